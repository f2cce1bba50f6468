// The four-digit PIN pad used to set up, sign in, change PINs and approve as the owner.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Icon } from "./icons";

export interface PinPadProps {
  onComplete: (pin: string) => Promise<unknown> | unknown;
  disabled?: boolean;
  error?: string | null;
  resetKey?: unknown;
}

const KEYS = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", "del"];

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
  const state = useRef({ digits, busy, disabled, onComplete });
  state.current = { digits, busy, disabled, onComplete };

  // Layout effects, not effects: both take hold in the same task that shows the pad, so digits
  // typed the moment a step appears are neither missed nor wiped by a late reset.
  useLayoutEffect(() => {
    state.current.digits = "";
    setDigits("");
  }, [resetKey]);
  useEffect(() => {
    if (error) setShakes((n) => n + 1);
  }, [error]);

  const press = (d: string) => {
    const s = state.current;
    if (s.disabled || s.busy || s.digits.length >= 4) return;
    const next = s.digits + d;
    state.current.digits = next;
    setDigits(next);
    if (next.length === 4) {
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
      if (/^[0-9]$/.test(e.key)) {
        e.preventDefault();
        press(e.key);
      } else if (e.key === "Backspace") {
        e.preventDefault();
        del();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const message = digits.length === 0 && error ? error : "";
  return (
    <div class="pinpad">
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
