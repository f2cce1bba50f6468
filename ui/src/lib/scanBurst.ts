// A barcode scanner types its code into whatever has the focus, a few milliseconds a key, and
// ends it with Enter; a person types far slower. This reader tells such a burst from typing, so a
// screen can take it as the scan it is: its Enter presses nothing, and the field its keys fell
// into is put back as it was before them.
//
// Keys are timed by the stamp the keyboard gave them (`timeStamp`), not by when the page got to
// them: a busy page handles a person's keys in a bunch, which must not look like a scan, and a
// scanner's keys keep their own spacing however late they are handled.
import { useEffect, useRef } from "preact/hooks";
import { looksLikeBarcode } from "./codes";
import { keyTime, looksScanned, msPerCharacter, SCANNER_BELOW_MS } from "./scanTiming";

// A pause this long between two keys ends a burst.
export const BURST_GAP_MS = 2 * SCANNER_BELOW_MS;

type Field = HTMLInputElement | HTMLTextAreaElement;

export interface BurstReader {
  // A key as it is pressed, before it does anything. Answers the code when the key is the Enter
  // that ends a scanner's burst (the caller then stops the Enter), else null.
  key(key: string, at: number, target: EventTarget | null): string | null;
}

const isField = (t: EventTarget | null): t is Field => {
  if (typeof HTMLTextAreaElement !== "undefined" && t instanceof HTMLTextAreaElement) return true;
  if (typeof HTMLInputElement === "undefined" || !(t instanceof HTMLInputElement)) return false;
  return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(t.type);
};

export function makeBurstReader(): BurstReader {
  let keys = "";
  let times: number[] = [];
  // The field the burst's first key fell into, and what it held just before.
  let field: Field | null = null;
  let before = "";
  const reset = () => {
    keys = "";
    times = [];
    field = null;
  };
  return {
    key(key, at, target) {
      const last = times[times.length - 1];
      const onTime = last !== undefined && at - last < BURST_GAP_MS;
      if (key === "Enter") {
        const code = keys;
        const scanned = onTime && looksLikeBarcode(code) && looksScanned(msPerCharacter([...times, at]));
        const into = field;
        const was = before;
        reset();
        if (!scanned) return null;
        // The keys went into a field as they came: it holds again what it held before them.
        if (into && into.value !== was) {
          into.value = was;
          into.dispatchEvent(new Event("input", { bubbles: true }));
        }
        return code;
      }
      if (key.length !== 1) {
        reset();
        return null;
      }
      if (!onTime) {
        reset();
        field = isField(target) ? target : null;
        before = field?.value ?? "";
      }
      keys += key;
      times.push(at);
      return null;
    },
  };
}

// While `active`, a scanner's burst anywhere on the page is handed to `onCode` and its Enter
// stops there, before any field, button or form sees it.
export function useScanBursts(active: boolean, onCode: (code: string) => void): void {
  const handler = useRef(onCode);
  handler.current = onCode;
  useEffect(() => {
    if (!active) return;
    const reader = makeBurstReader();
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
      const at = keyTime(e);
      const code = reader.key(e.key, at, e.target);
      if (code === null) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      handler.current(code);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [active]);
}
