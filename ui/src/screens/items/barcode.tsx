// A label's bars drawn as a picture that stretches to the space it is given, and a whole label.
import { formatMoney } from "../../lib/money";
import { barModules, barRuns, QUIET_ZONE, type Printable } from "./ean";

export function Bars({ code }: { code: Printable }) {
  const modules = barModules(code);
  const width = modules.length + 2 * QUIET_ZONE;
  return (
    <svg class="bars" viewBox={`0 0 ${width} 40`} preserveAspectRatio="none" role="img" aria-label={`Barcode ${code.text}`}>
      <rect x="0" y="0" width={width} height="40" fill="#fff" />
      {barRuns(modules).map((b) => (
        <rect key={b.x} x={b.x} y="0" width={b.width} height="40" fill="#000" />
      ))}
    </svg>
  );
}

export interface LabelContent {
  name: string;
  code: Printable;
  price: number;
}

export function Label({ label, shopName, showPrice }: { label: LabelContent; shopName: string | null; showPrice: boolean }) {
  return (
    <div class="label">
      {shopName && <div class="label-shop">{shopName}</div>}
      <div class="label-name">{label.name}</div>
      <div class="label-bars">
        <Bars code={label.code} />
      </div>
      <div class={`label-foot ${showPrice ? "" : "alone"}`}>
        <span class="label-code">{label.code.text}</span>
        {showPrice && <strong class="label-price">{formatMoney(label.price)}</strong>}
      </div>
    </div>
  );
}
