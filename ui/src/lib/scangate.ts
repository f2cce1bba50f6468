// Which codes a live scanner hands on: one at a time, and a code held in front of the camera
// counts once every two seconds at most.

export const REPEAT_MS = 2000;

export interface ScanGate {
  // Answers true when the code should be handled now; the caller then calls done().
  accept(code: string, now: number): boolean;
  done(now: number): void;
}

export function makeScanGate(): ScanGate {
  let busy = false;
  let last: { code: string; at: number } | null = null;
  let pending = "";
  return {
    accept(code, now) {
      if (busy) return false;
      if (last && last.code === code && now - last.at < REPEAT_MS) return false;
      busy = true;
      pending = code;
      return true;
    },
    done(now) {
      busy = false;
      last = { code: pending, at: now };
    },
  };
}
