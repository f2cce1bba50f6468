// The four-digit PIN pad used to set up, sign in, change PINs and approve as the owner.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Icon } from "./icons";
import { keyTime, looksScanned, msPerCharacter, SCANNER_BELOW_MS } from "../lib/scanTiming";

export interface PinPadProps {
  onComplete: (pin: string) => Promise<unknown> | unknown;
  disabled?: boolean;
  error?: string | null;
  resetKey?: unknown;
}

const KEYS = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", "del"];

export const SCAN_AT_PAD = "That was a scan: sign in first, then scan again.";
// A PIN typed faster than a person types waits this long after its fourth key's stamp for a
// fifth digit: a scanner types on through it (8 to 14 digits a few milliseconds apart), a PIN
// ends at four. It is long beside a scanner's pace, as a busy machine can hand a scan's later
// keys to the page well after their stamps; no person types a PIN that fast, so none waits.
const HOLD_FAST_PIN_MS = 400;
// The rest of a scan is taken in until the keys pause this long.
const SCAN_ENDS_AFTER_MS = 2 * SCANNER_BELOW_MS;

function typingInField(): boolean {
  const el = document.activeElement as HTMLElement | null;
  if (!el) return false;
  if (el.tagName === "TEXTAREA" || el.isContentEditable) return true;
  if (el.tagName !== "INPUT") return false;
  const type = (el as HTMLInputElement).type;
  return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(type);
}

export function PinPad({ onComplete, disabled = false, error, resetKey }: PinPadProps) {
  const [digits, setDigits] = useState("");
  const [busy, setBusy] = useState(false);
  const [shakes, setShakes] = useState(0);
  const [scanSeen, setScanSeen] = useState(false);
  // While a scan's keys are still coming in.
  const [scanning, setScanning] = useState(false);
  const [scans, setScans] = useState(0);
  const state = useRef({ digits, busy, disabled, onComplete });
  state.current = { digits, busy, disabled, onComplete };
  // The times of the digits of this PIN that came from the keyboard, the hold of a fast PIN,
  // and the end of a scan still coming in.
  const keyboard = useRef<{
    times: number[];
    held: ReturnType<typeof setTimeout> | null;
    scanUntil: number;
    scanEnd: ReturnType<typeof setTimeout> | null;
  }>({ times: [], held: null, scanUntil: 0, scanEnd: null });

  // Layout effects, not effects: both take hold in the same task that shows the pad, so digits
  // typed the moment a step appears are neither missed nor wiped by a late reset.
  useLayoutEffect(() => {
    state.current.digits = "";
    setDigits("");
    keyboard.current.times = [];
  }, [resetKey]);
  useEffect(
    () => () => {
      if (keyboard.current.held) clearTimeout(keyboard.current.held);
      if (keyboard.current.scanEnd) clearTimeout(keyboard.current.scanEnd);
    },
    [],
  );
  useEffect(() => {
    if (error) setShakes((n) => n + 1);
  }, [error]);

  const submit = (next: string) => {
    const s = state.current;
    {
      state.current.busy = true;
      setBusy(true);
      Promise.resolve()
        .then(() => s.onComplete(next))
        .then(
          (answer) => {
            if (answer === false) setDigits("");
          },
          () => setDigits(""),
        )
        .finally(() => {
          state.current.busy = false;
          setBusy(false);
        });
    }
  };

  const press = (d: string, at?: number) => {
    const s = state.current;
    const k = keyboard.current;
    if (s.disabled || s.busy || s.digits.length >= 4) return;
    if (at === undefined || s.digits.length === 0) k.times = [];
    if (at !== undefined) k.times.push(at);
    setScanSeen(false);
    const next = s.digits + d;
    state.current.digits = next;
    setDigits(next);
    if (next.length < 4) return;
    // Four keys typed faster than a person types may be the start of a scan: the PIN is sent
    // only once no fifth digit follows.
    if (k.times.length === 4 && looksScanned(msPerCharacter(k.times))) {
      const until = k.times[3] + HOLD_FAST_PIN_MS;
      const wait = () => {
        // Held from the fourth key's stamp, not from when the page got to it.
        const left = until - performance.now();
        if (left > 0) return void (k.held = setTimeout(wait, left));
        k.held = null;
        k.times = [];
        if (state.current.digits === next) submit(next);
      };
      k.held = setTimeout(wait, until - performance.now());
      return;
    }
    k.times = [];
    submit(next);
  };

  // A scan is no try: its digits are dropped, nothing is sent, and the pad says what happened.
  const scanned = (at: number) => {
    const k = keyboard.current;
    if (k.held) clearTimeout(k.held);
    k.held = null;
    k.times = [];
    state.current.digits = "";
    setDigits("");
    setScanSeen(true);
    setScans((n) => n + 1);
    takeScanKey(at);
  };

  const takeScanKey = (at: number) => {
    const k = keyboard.current;
    k.scanUntil = at + SCAN_ENDS_AFTER_MS;
    if (k.scanEnd) clearTimeout(k.scanEnd);
    // Over once the page's clock passes the end the stamps set: no later key is of this scan.
    k.scanEnd = setTimeout(() => {
      k.scanEnd = null;
      setScanning(false);
    }, Math.max(0, k.scanUntil - performance.now()));
    setScanning(true);
  };

  const del = () => {
    const s = state.current;
    if (s.disabled || s.busy || s.digits.length === 0) return;
    const next = s.digits.slice(0, -1);
    state.current.digits = next;
    setDigits(next);
  };

  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || typingInField()) return;
      const k = keyboard.current;
      const at = keyTime(e);
      if (at < k.scanUntil && (/^[0-9]$/.test(e.key) || e.key === "Enter")) {
        // The rest of a scan, its closing Enter too: taken in, never a digit or a press.
        e.preventDefault();
        takeScanKey(at);
        return;
      }
      if (/^[0-9]$/.test(e.key)) {
        e.preventDefault();
        if (k.held) scanned(at);
        else press(e.key, at);
      } else if (e.key === "Backspace") {
        e.preventDefault();
        del();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const message = scanSeen ? SCAN_AT_PAD : digits.length === 0 && error ? error : "";
  return (
    <div class="pinpad" aria-busy={scanning} data-scans={scans}>
      <div
        key={shakes}
        class={`pin-dots ${error && shakes > 0 ? "shake" : ""}`}
        role="img"
        aria-label={`${digits.length} of 4 digits entered`}
      >
        {[0, 1, 2, 3].map((i) => (
          <span key={i} class={`pin-dot ${i < digits.length ? "filled" : ""}`} />
        ))}
      </div>
      <p class="pin-message" aria-live="polite">
        {message}
      </p>
      <div class="pin-keys">
        {KEYS.map((k) =>
          k === "" ? (
            <span key="gap" />
          ) : k === "del" ? (
            <button key={k} type="button" class="pin-key pin-del" aria-label="Delete last digit" disabled={disabled || busy || digits.length === 0} onClick={del}>
              <Icon name="delete" />
            </button>
          ) : (
            <button key={k} type="button" class="pin-key" disabled={disabled} onClick={() => press(k)}>
              {k}
            </button>
          ),
        )}
      </div>
    </div>
  );
}
