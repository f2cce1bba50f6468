// The one error type of the interface and the texts screens show for any caught failure.

export class CommandError extends Error {
  readonly code: string;
  readonly triesLeft?: number;
  readonly secondsLeft?: number;

  constructor(message: string, code: string, triesLeft?: number, secondsLeft?: number) {
    super(message);
    this.name = "CommandError";
    this.code = code;
    if (triesLeft !== undefined) this.triesLeft = triesLeft;
    if (secondsLeft !== undefined) this.secondsLeft = secondsLeft;
  }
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
