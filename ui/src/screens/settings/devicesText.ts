// The sentences and figures of the "Devices and sync" card, from the till's sync answers, kept
// apart from the card so each rule can be checked on its own.
import type { CloudDevice, HostingStatus, PairingCode, SyncStatus } from "../../lib/generated/contract";

export type { CloudDevice, HostingStatus, PairingCode, SyncStatus };

const DAY_TIME = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

// How long ago a Unix second was, as the card's facts and device rows say it.
export function relativeTime(at: number | null | undefined, nowSeconds: number): string {
  if (!at) return "never";
  const ago = nowSeconds - at;
  if (ago < 60) return "just now";
  if (ago < 3600) return `${Math.floor(ago / 60)} min ago`;
  if (ago < 86400) return `${Math.floor(ago / 3600)} h ago`;
  return DAY_TIME.format(new Date(at * 1000));
}

export function withoutScheme(url: string | null | undefined): string {
  return (url ?? "").replace(/^https?:\/\//, "");
}

// The sync address of a till joined to a main computer on the shop's network is plain HTTP;
// the cloud's is not.
export function linkedToMainComputer(status: SyncStatus): boolean {
  return (status.server_url ?? "").startsWith("http://");
}

export function pendingText(pending: number): string {
  if (pending === 0) return "Nothing: all sent";
  return `${pending} ${pending === 1 ? "change" : "changes"}`;
}

export type Tone = "mint" | "amber" | "coral";

// The one chip of a linked till: a main computer that did not start outranks a failing round.
export function linkedChip(status: SyncStatus, hosting: HostingStatus): [string, Tone] {
  if (hosting.hosting && !hosting.running) return ["NOT RUNNING", "coral"];
  if (status.last_error) return ["NOT SYNCING", "amber"];
  return ["CONNECTED", "mint"];
}

export function linkedTitle(status: SyncStatus, hosting: HostingStatus): [string, string] {
  if (hosting.hosting) return ["This is the main computer", "monitor"];
  if (linkedToMainComputer(status)) return ["Joined to the main computer", "wifi"];
  return ["Cloud backup and sync", "cloud"];
}

// Where a new device joins: this main computer, the main computer this till joined, or nowhere
// to show for a cloud link (the code alone is typed there).
export function joinAddress(status: SyncStatus, hosting: HostingStatus): string | null {
  if (hosting.hosting) return hosting.addresses[0] ?? null;
  if (linkedToMainComputer(status)) return withoutScheme(status.server_url);
  return null;
}

export function codeText(code: string): string {
  return `${code.slice(0, 4)} ${code.slice(4)}`;
}

export function secondsLeft(expiresAt: number, nowSeconds: number): number {
  return Math.max(0, expiresAt - nowSeconds);
}

export function remainingText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `Works once, for ${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")} more.`;
}

export const CODE_RAN_OUT = "This code has run out. Close and get a new one.";

// Whether an answer is the program's QR picture: an SVG document, with or without the XML
// declaration before it. Anything else is not drawn.
export function isSvgPicture(markup: unknown): markup is string {
  return typeof markup === "string" && /^\s*(<\?xml[^>]*\?>\s*)?<svg[\s>]/.test(markup);
}

// The program's QR picture as an image address: the page shows it as a picture and never reads
// it as markup.
export function svgDataUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
