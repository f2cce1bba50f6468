// The shared pieces every screen is built from.
import type { ComponentChildren, JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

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
}: {
  label: string;
  value: number;
  onChange: (v: number) => void;
  min: number;
  max: number;
  step?: number;
  unit?: string;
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

export function Chip({ tone = "plain", children }: { tone?: "mint" | "amber" | "coral" | "plain"; children: ComponentChildren }) {
  return <span class={`chip chip-${tone}`}>{children}</span>;
}

export function Card({ title, children, class: extra }: { title?: string; children: ComponentChildren; class?: string }) {
  return (
    <section class={`card ${extra ?? ""}`}>
      {title && <h2 class="card-title">{title}</h2>}
      {children}
    </section>
  );
}

export function ErrorText({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p class="error-text" role="alert">
      {text}
    </p>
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

export function Sheet({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  const [viewport, setViewport] = useState<{ top: number; height: number } | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    const prev = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    // Follow the visible part of the window so a phone's keyboard does not cover the sheet.
    const vv = window.visualViewport;
    const track = () => vv && setViewport({ top: vv.offsetTop, height: vv.height });
    track();
    vv?.addEventListener("resize", track);
    vv?.addEventListener("scroll", track);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.body.style.overflow = prev;
      vv?.removeEventListener("resize", track);
      vv?.removeEventListener("scroll", track);
    };
  }, []);

  const style = viewport ? { top: `${viewport.top}px`, height: `${viewport.height}px` } : undefined;
  return (
    <div class="sheet-backdrop" style={style} onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-label={title}>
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
