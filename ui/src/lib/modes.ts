// Where the page runs: inside the shell (a till's window or a local browser with the loopback
// bridge) or in a phone's browser talking to the main computer. Decided once at load.

export interface RunModes {
  inShell: boolean;
  inPhoneBrowser: boolean;
  onAndroidShell: boolean;
}

export function detectModes(bridgePresent: boolean, userAgent: string): RunModes {
  return {
    inShell: bridgePresent,
    inPhoneBrowser: !bridgePresent,
    onAndroidShell: bridgePresent && /android/i.test(userAgent),
  };
}

// The loopback bridge is installed by main.tsx before any module reads these, because the
// entry imports the bridge first; reading them lazily keeps that order from mattering.
let cached: RunModes | null = null;

export function runModes(): RunModes {
  if (cached) return cached;
  const hasWindow = typeof window !== "undefined";
  cached = detectModes(
    hasWindow && !!window.__VANTOLO_IPC__,
    typeof navigator !== "undefined" ? navigator.userAgent : "",
  );
  return cached;
}

export function inShell(): boolean {
  return runModes().inShell;
}

export function inPhoneBrowser(): boolean {
  return runModes().inPhoneBrowser;
}

export function onAndroidShell(): boolean {
  return runModes().onAndroidShell;
}

export const APP_VERSION = "1.1.0";
