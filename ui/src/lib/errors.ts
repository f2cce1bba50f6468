// The one error type of the interface and the texts screens show for any caught failure.
import { ERROR_REASONS, type ErrorReason } from "./generated/contract";

export class CommandError extends Error {
  readonly code: string;
  readonly triesLeft?: number;
  readonly secondsLeft?: number;
  // Why a refusal refused, where a screen acts on it (an "invalid" one, or a sign-out whose cause
  // the sign-in screen tells); the message is only shown.
  readonly reason?: ErrorReason;

  constructor(message: string, code: string, triesLeft?: number, secondsLeft?: number, reason?: ErrorReason) {
    super(message);
    this.name = "CommandError";
    this.code = code;
    if (triesLeft !== undefined) this.triesLeft = triesLeft;
    if (secondsLeft !== undefined) this.secondsLeft = secondsLeft;
    if (reason !== undefined) this.reason = reason;
  }
}

// The failure of a call whose answer is no longer the page's to show: the page was locked, or
// shows another person, since it was sent. The call may or may not have been carried out. Screens
// show nothing of it to whoever the page shows now; what the call was for is settled for the
// person who sent it.
export const ANSWER_DROPPED = "answer_dropped";
export class AnswerDropped extends CommandError {
  constructor() {
    super("", ANSWER_DROPPED);
    this.name = "AnswerDropped";
  }
}

export function answerDropped(failure: unknown): boolean {
  return failure instanceof AnswerDropped;
}

// True when `failure` is a refusal for `reason`.
export function refusedFor(failure: unknown, reason: ErrorReason): boolean {
  return failure instanceof CommandError && failure.reason === reason;
}

function knownReason(value: unknown): ErrorReason | undefined {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(ERROR_REASONS, value) ? (value as ErrorReason) : undefined;
}

const SOMETHING_WRONG = "Something went wrong";

function optionalNumber(value: unknown): number | undefined {
  return typeof value === "number" ? value : undefined;
}

// The native side answers an error object, the dispatcher a plain text; anything else is ours.
export function toCommandError(failure: unknown): CommandError {
  if (failure instanceof CommandError) return failure;
  if (typeof failure === "object" && failure !== null && "code" in failure && "message" in failure) {
    const body = failure as Record<string, unknown>;
    return new CommandError(
      String(body.message),
      String(body.code),
      "tries_left" in body ? optionalNumber(body.tries_left) : undefined,
      "seconds_left" in body ? optionalNumber(body.seconds_left) : undefined,
      knownReason(body.reason),
    );
  }
  if (typeof failure === "string") return new CommandError(failure, "internal");
  return new CommandError(SOMETHING_WRONG, "internal");
}

// Native sentences start in lower case; on screen they start with a capital.
export function errorText(failure: unknown): string {
  if (failure instanceof CommandError) {
    const m = failure.message;
    return m.length === 0 ? "" : m.charAt(0).toUpperCase() + m.slice(1);
  }
  return SOMETHING_WRONG;
}
