// The shared pieces every screen is built from.
import type { ComponentChildren, JSX } from "preact";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { formatMoney } from "../lib/money";

type ButtonProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "class"> & {
  variant?: "primary" | "secondary" | "ghost";
  full?: boolean;
  class?: string;
  type?: "button" | "submit";
  disabled?: boolean;
};

export function Button({ variant = "secondary", full, class: extra, type = "button", ...rest }: ButtonProps) {
  const cls = ["btn", `btn-${variant}`, full ? "btn-full" : "", extra ?? ""].filter(Boolean).join(" ");
  return <button type={type} class={cls} {...rest} />;
}

// One choice of a few, as a row of buttons read out as radio buttons. `class` and `optionClass`
// draw the group another way (cards, pills) with the same keys.
export function Segmented<T extends string | number | boolean>({
  label,
  value,
  choices,
  onChange,
  disabled,
  class: groupClass = "segmented",
  optionClass,
}: {
  label: string;
  value: T | null;
  choices: readonly (readonly [T, ComponentChildren])[];
  onChange: (v: T) => void;
  disabled?: boolean;
  class?: string;
  optionClass?: string;
}) {
  // One Tab stop for the group, on the chosen option (the first when none is): the arrow keys move
  // the choice and the focus with it, round from the last option to the first, as a radio group's do.
  const at = choices.findIndex(([v]) => v === value);
  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (step === 0 || disabled || choices.length === 0) return;
    e.preventDefault();
    const options = Array.from((e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="radio"]'));
    const from = options.indexOf(document.activeElement as HTMLElement);
    const next = ((from < 0 ? Math.max(at, 0) : from) + step + options.length) % options.length;
    onChange(choices[next][0]);
    options[next]?.focus();
  };
  return (
    <div class={groupClass} role="radiogroup" aria-label={label} onKeyDown={onKeyDown}>
      {choices.map(([v, text], i) => (
        <button
          key={String(v)}
          type="button"
          role="radio"
          aria-checked={value === v}
          tabIndex={i === Math.max(at, 0) ? 0 : -1}
          class={[optionClass, value === v ? "chosen" : ""].filter(Boolean).join(" ")}
          disabled={disabled}
          onClick={() => onChange(v)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

// `group` is for controls made of several buttons, which a label element would click through.
export function Field({ label, hint, group, children }: { label: string; hint?: string; group?: boolean; children: ComponentChildren }) {
  const inner = (
    <>
      <span class="field-label">{label}</span>
      {children}
    </>
  );
  return (
    <div class="field">
      {group ? <div role="group" aria-label={label}>{inner}</div> : <label>{inner}</label>}
      {hint && <small class="field-hint">{hint}</small>}
    </div>
  );
}

export function Toggle({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <button type="button" role="switch" aria-checked={checked} class="toggle" onClick={() => onChange(!checked)}>
      <span class="toggle-text">
        <span class="toggle-label">{label}</span>
        {hint && <small class="field-hint">{hint}</small>}
      </span>
      <span class={`knob ${checked ? "on" : ""}`} aria-hidden="true">
        {checked ? "ON" : "OFF"}
      </span>
    </button>
  );
}

export function Stepper({
  label,
  value,
  onChange,
  min,
  max,
  step = 1,
  unit,
  onKeyDown,
}: {
  label: string;
  value: number;
  onChange: (v: number) => void;
  min: number;
  max: number;
  step?: number;
  unit?: string;
  onKeyDown?: (e: KeyboardEvent) => void;
}) {
  const clamp = (v: number) => Math.min(max, Math.max(min, v));
  return (
    <div class="stepper">
      <button type="button" class="btn btn-secondary step" aria-label="Less" disabled={value <= min} onClick={() => onChange(clamp(value - step))}>
        −
      </button>
      <input
        type="text"
        inputMode="numeric"
        aria-label={label}
        value={String(value)}
        onKeyDown={onKeyDown}
        onInput={(e) => {
          const digits = e.currentTarget.value.replace(/\D/g, "");
          const next = clamp(digits === "" ? min : Number(digits));
          e.currentTarget.value = String(next);
          onChange(next);
        }}
      />
      <button type="button" class="btn btn-secondary step" aria-label="More" disabled={value >= max} onClick={() => onChange(clamp(value + step))}>
        +
      </button>
      {unit && <span class="unit">{unit}</span>}
    </div>
  );
}

// An amount inside a sentence: "Le" and its figure never part at the end of a line.
export function Money({ value }: { value: number }) {
  return <span class="money">{formatMoney(value)}</span>;
}

export function Chip({ tone = "plain", children }: { tone?: "mint" | "amber" | "coral" | "plain"; children: ComponentChildren }) {
  return <span class={`chip chip-${tone}`}>{children}</span>;
}

// `arrive`: the card is the result of an action whose control went away, and its title takes the
// focus when it is put into the page, so the keyboard goes on from there.
export function Card({ title, children, class: extra, arrive }: { title?: string; children: ComponentChildren; class?: string; arrive?: boolean }) {
  return (
    <section class={`card ${extra ?? ""}`}>
      {title && (
        <h2 class="card-title" tabIndex={arrive ? -1 : undefined} autoFocus={arrive}>
          {title}
        </h2>
      )}
      {children}
    </section>
  );
}

// With `onRetry`, the failure offers to run the same call again.
export function ErrorText({ text, onRetry }: { text: string | null | undefined; onRetry?: () => void }) {
  if (!text) return null;
  const line = (
    <p class="error-text" role="alert">
      {text}
    </p>
  );
  if (!onRetry) return line;
  return (
    <div class="error-row">
      {line}
      <Button variant="ghost" onClick={onRetry}>
        Try again
      </Button>
    </div>
  );
}

export function useNotice(delay = 2500): [string, (m: string) => void] {
  const [notice, setNotice] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const show = useCallback(
    (m: string) => {
      if (timer.current) clearTimeout(timer.current);
      setNotice(m);
      timer.current = setTimeout(() => setNotice(""), delay);
    },
    [delay],
  );
  return [notice, show];
}

export function Notice({ text }: { text: string }) {
  return (
    <p class="notice" role="status" aria-live="polite">
      {text}
    </p>
  );
}

// Everything a keyboard can reach inside a sheet, in the order Tab visits it.
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hidden && el.getClientRects().length > 0,
  );
}

// Open sheets, the newest last: only the top one answers Escape and holds Tab.
const openSheets: HTMLElement[] = [];

export function Sheet({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  const [viewport, setViewport] = useState<{ top: number; height: number } | null>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // A layout effect, so focus is inside before the next key press can land behind the sheet.
  useLayoutEffect(() => {
    const box = dialog.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openSheets.push(box);
    const first = box.querySelector<HTMLElement>("[autofocus]") ?? focusables(box).find((el) => !el.closest(".sheet-head")) ?? box;
    first.focus();

    const onKey = (e: KeyboardEvent) => {
      if (openSheets[openSheets.length - 1] !== box) return;
      if (e.key === "Escape") {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key !== "Tab") return;
      // Only the ends need help: in between, the browser's own order stays inside. Focus that
      // was lost (its element went away) or left the sheet comes back in as well.
      const inside = focusables(box);
      if (inside.length === 0) {
        e.preventDefault();
        box.focus();
        return;
      }
      const at = document.activeElement;
      const firstEl = inside[0];
      const lastEl = inside[inside.length - 1];
      if (!(at instanceof Node) || !box.contains(at) || at === box) {
        e.preventDefault();
        (e.shiftKey ? lastEl : firstEl).focus();
      } else if (e.shiftKey && at === firstEl) {
        e.preventDefault();
        lastEl.focus();
      } else if (!e.shiftKey && at === lastEl) {
        e.preventDefault();
        firstEl.focus();
      }
    };
    // A click or a script may still move focus outside; it is brought back.
    const onFocusIn = (e: FocusEvent) => {
      if (openSheets[openSheets.length - 1] !== box) return;
      if (e.target instanceof Node && !box.contains(e.target)) box.focus();
    };
    // When the focused element goes away (a step of the sheet replaced by the next), focus
    // would drop to the page behind; the sheet keeps it.
    const watch = new MutationObserver(() => {
      const at = document.activeElement;
      if (openSheets[openSheets.length - 1] === box && (!at || at === document.body)) box.focus();
    });
    watch.observe(box, { childList: true, subtree: true });
    window.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    const prev = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    // Follow the visible part of the window so a phone's keyboard does not cover the sheet.
    const vv = window.visualViewport;
    const track = () => vv && setViewport({ top: vv.offsetTop, height: vv.height });
    track();
    vv?.addEventListener("resize", track);
    vv?.addEventListener("scroll", track);
    return () => {
      watch.disconnect();
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      const i = openSheets.indexOf(box);
      if (i >= 0) openSheets.splice(i, 1);
      if (openSheets.length === 0) document.body.style.overflow = prev;
      vv?.removeEventListener("resize", track);
      vv?.removeEventListener("scroll", track);
      // Back to where the person was, when that is still on the page.
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  const style = viewport ? { top: `${viewport.top}px`, height: `${viewport.height}px` } : undefined;
  return (
    // The second click of a double click is no click on the backdrop: a double click on the
    // button that opens a sheet lands it there, the moment the sheet is up. A press on the
    // backdrop leaves the focus where it is in the sheet.
    <div
      class="sheet-backdrop"
      style={style}
      onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}
      onClick={(e) => e.target === e.currentTarget && e.detail < 2 && onClose()}
    >
      <div ref={dialog} class="sheet" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1}>
        <div class="sheet-head">
          <h2>{title}</h2>
          <Button variant="ghost" onClick={onClose}>
            Close
          </Button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function Badge({ name, large }: { name: string; large?: boolean }) {
  return (
    <span class={`badge ${large ? "badge-large" : ""}`} aria-hidden="true">
      {(Array.from(name)[0] ?? "?").toUpperCase()}
    </span>
  );
}

// The mark and the product's name, as the panels and the rail show them.
export function Brand() {
  return (
    <div class="brand">
      <BrandMark />
      <span class="brand-name">Vantolo</span>
    </div>
  );
}

export function BrandMark() {
  return (
    <span class="brand-mark" aria-hidden="true">
      <svg width="28" height="28" viewBox="0 0 28 28">
        <rect x="1" y="1" width="26" height="26" rx="8" fill="var(--mint)" />
        <path d="M8 9l6 11 6-11" fill="none" stroke="var(--on-mint)" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" />
      </svg>
    </span>
  );
}
