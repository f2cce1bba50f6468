// Tells a barcode scanner from a person typing: a scanner types a whole code in well under a
// second, so the average time between its characters is tiny.

export const SCANNER_BELOW_MS = 40;

// Milliseconds per character over the times the box changed: first to last change divided by
// the changes less one, rounded; 0 for a single change (or none).
export function msPerCharacter(changes: number[]): number {
  if (changes.length < 2) return 0;
  return Math.round((changes[changes.length - 1] - changes[0]) / (changes.length - 1));
}

export function looksScanned(ms: number): boolean {
  return ms > 0 && ms < SCANNER_BELOW_MS;
}

// Keeps the chosen port while the machine still has it, else the first one, else none.
export function choosePort(current: string, ports: string[]): string {
  if (current && ports.includes(current)) return current;
  return ports[0] ?? "";
}
