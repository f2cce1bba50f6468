// Tells a barcode scanner from a person typing: a scanner types a whole code in well under a
// second, so the average time between its characters is tiny.

export const SCANNER_BELOW_MS = 40;

// Milliseconds per character over the times the box changed: first to last change divided by
// the changes less one, rounded; 0 for a single change (or none).
export function msPerCharacter(changes: number[]): number {
  if (changes.length < 2) return 0;
  return Math.round((changes[changes.length - 1] - changes[0]) / (changes.length - 1));
}

// When a key was pressed, by the stamp the keyboard gave it, in the page's own clock: a busy
// page handles a person's keys in a bunch and a scanner's keys late, and neither changes the
// stamps. A stamp from another clock (an older engine's time since 1970) gives way to the time
// the key is handled.
export function keyTime(e: { timeStamp: number }, now: number = performance.now()): number {
  return e.timeStamp > 0 && Math.abs(now - e.timeStamp) < 60_000 ? e.timeStamp : now;
}

export function looksScanned(ms: number): boolean {
  return ms > 0 && ms < SCANNER_BELOW_MS;
}

// Keeps the chosen port while the machine still has it, else the first one, else none.
export function choosePort(current: string, ports: string[]): string {
  if (current && ports.includes(current)) return current;
  return ports[0] ?? "";
}
