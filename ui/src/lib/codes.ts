// Texts read from cameras and typed into search boxes: cleaning codes, telling a barcode from a
// name, and reading the main computer's join link.

export function cleanCode(text: string): string {
  return text.replace(/\s+/gu, "");
}

export function looksLikeBarcode(text: string): boolean {
  return text.length >= 6 && /^[0-9A-Z\-.$/+%]+$/.test(text) && /[0-9]{4}/.test(text);
}

export interface JoinLink {
  address: string;
  code: string;
}

export function parseJoinLink(text: string): JoinLink | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "http:") return null;
  if (url.pathname === "/join") return { address: url.host, code: url.searchParams.get("code") ?? "" };
  const join = url.searchParams.get("join");
  if (url.pathname === "/" && join !== null) return { address: url.host, code: join };
  return null;
}

export function cameraAvailable(): boolean {
  if (typeof window === "undefined") return true;
  const md = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  return !!md && typeof md.getUserMedia === "function" && window.isSecureContext;
}

// A short tone for a read; any failure (no audio output, autoplay rules) is ignored.
export function beep(kind: "good" | "warn" = "good"): void {
  try {
    const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    const [freq, secs] = kind === "warn" ? [300, 0.25] : [1200, 0.08];
    osc.type = "sine";
    osc.frequency.value = freq;
    gain.gain.value = 0.08;
    osc.connect(gain).connect(ctx.destination);
    osc.onended = () => void ctx.close().catch(() => {});
    osc.start();
    osc.stop(ctx.currentTime + secs);
  } catch {
    // no sound is no problem
  }
}
