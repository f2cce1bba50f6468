import type { UpdateStatus } from "./generated/contract";

// The Updates card's texts, from the update_status reply. Release notes come from outside: the
// card shows them as text, never as markup.

// The reply as the command table describes it.
export type UpdateStatusReply = UpdateStatus;

export function megabytes(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function updateTitle(s: UpdateStatusReply): string {
  const v = s.version ?? "";
  if (s.stage === "ready") return s.rollback ? `Go back to Vantolo ${v}` : `Update available: Vantolo ${v}`;
  return `Vantolo ${v}`;
}

export function downloadingLine(s: UpdateStatusReply): string {
  let line = "Getting it " + (s.fromMainComputer ? "from the main computer" : "from Orrinde");
  if (s.total > 0) line += `: ${megabytes(s.done)} of ${megabytes(s.total)}`;
  line += ". ";
  line += s.reason !== null ? `Waiting: ${s.reason}.` : "Vantolo works as normal meanwhile.";
  return line;
}

export function failedLine(s: UpdateStatusReply): string {
  return `The update didn't arrive whole (${s.reason ?? ""}). It is tried again by itself.`;
}

export function noUpdateLine(s: UpdateStatusReply): string {
  return `Vantolo ${s.running}: no update waiting.`;
}
