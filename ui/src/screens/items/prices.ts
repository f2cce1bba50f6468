// The price-change rule: raise or lower by a percentage or by an amount on each single unit,
// then round to a step, upwards when raising and downwards when lowering.
import { countText } from "../../lib/counts";
import { amountErrorText, parseMoney } from "../../lib/money";

export interface PriceRule {
  raise: boolean;
  byPercent: boolean;
  // Percent as an exact fraction: numerator over `denominator` (12.5 % is 125 over 1,000).
  numerator: number;
  denominator: number;
  // By amount: hundredths on each single unit.
  amount: number;
  // Hundredths; 0 does not round.
  step: number;
}

export const ROUNDING_STEPS: { label: string; step: number }[] = [
  { label: "Don't round", step: 0 },
  { label: "Le 0.50", step: 50 },
  { label: "Le 1", step: 100 },
  { label: "Le 5", step: 500 },
  { label: "Le 10", step: 1000 },
];

// The program changes at most this many items in one call: a larger choice is refused there after
// the whole list has travelled, so the sheet says so as soon as the choice passes it.
export const MOST_AT_ONCE = 5000;

export function tooManyText(chosen: number): string | null {
  return chosen > MOST_AT_ONCE ? "Change at most 5,000 items at a time" : null;
}

export type RuleRead = { ok: true; rule: PriceRule } | { ok: false; error: string };

// Reads what was typed into the amount box. An empty box is not a rule but says nothing.
export function readRule(text: string, raise: boolean, byPercent: boolean, step: number): RuleRead {
  const base = { raise, byPercent, numerator: 0, denominator: 1, amount: 0, step };
  if (byPercent) {
    const t = text.replace("%", "").trim();
    const refused: RuleRead = { ok: false, error: text.trim() === "" ? "" : raise ? "Enter a percentage, e.g. 10." : "Enter a percentage below 100, e.g. 10." };
    const m = /^([0-9]*)(?:\.([0-9]*))?$/.exec(t);
    if (!m || (m[1] === "" && !m[2])) return refused;
    const decimals = m[2] ?? "";
    if (decimals.length > 6) return refused;
    const scale = 10 ** decimals.length;
    const numerator = Number(m[1] || "0") * scale + Number(decimals || "0");
    const hundred = 100 * scale;
    if (!Number.isSafeInteger(numerator) || numerator <= 0) return refused;
    if (raise ? numerator > 10 * hundred : numerator > 0.99 * hundred) return refused;
    return { ok: true, rule: { ...base, numerator, denominator: hundred } };
  }
  const r = parseMoney(text);
  if (!r.ok) return { ok: false, error: r.error === "empty" ? "" : amountErrorText(r.error) };
  if (r.value <= 0) return { ok: false, error: "Enter an amount above Le 0." };
  return { ok: true, rule: { ...base, amount: r.value } };
}

// Halves go up; exact in whole numbers, so no price lands a cent off through a binary fraction.
function roundedShare(price: number, rule: PriceRule): number {
  const d = BigInt(rule.denominator);
  const factor = rule.raise ? d + BigInt(rule.numerator) : d - BigInt(rule.numerator);
  const scaled = BigInt(price) * factor;
  return Number((2n * scaled + d) / (2n * d));
}

// The new price of one price in hundredths; `units` is 1 for a single unit, the pack size for a
// pack's price.
export function newPrice(price: number, rule: PriceRule, units = 1): number {
  const r = rule.byPercent ? roundedShare(price, rule) : price + (rule.raise ? 1 : -1) * rule.amount * units;
  if (rule.step <= 0) return r;
  return (rule.raise ? Math.ceil(r / rule.step) : Math.floor(r / rule.step)) * rule.step;
}

export interface PricedItem {
  id: string;
  sell_price: number;
  pack_size: number | null;
  pack_price: number | null;
  wholesale_price: number | null;
}

export interface NewPrices {
  item_id: string;
  sell_price: number;
  pack_price: number | null;
  wholesale_price: number | null;
}

export function newPrices(item: PricedItem, rule: PriceRule, packsToo: boolean): NewPrices {
  const change = (p: number | null, units: number) => (p != null && packsToo ? newPrice(p, rule, units) : p);
  return {
    item_id: item.id,
    sell_price: newPrice(item.sell_price, rule),
    pack_price: change(item.pack_price, item.pack_size ?? 1),
    wholesale_price: change(item.wholesale_price, 1),
  };
}

export function goesToNothing(p: NewPrices): boolean {
  return p.sell_price <= 0 || (p.pack_price != null && p.pack_price <= 0) || (p.wholesale_price != null && p.wholesale_price <= 0);
}

// What the owner is told once a price change is made: the items it changed, and by name those
// it left as they were because a new price was longer than any price.
export function pricesChangedText(done: { changed: number; above_ceiling: string[] }): string {
  const n = done.changed;
  const saved = n === 0 ? "No price changed." : n === 1 ? "New prices saved for 1 item." : `New prices saved for ${countText(n)} items.`;
  if (done.above_ceiling.length === 0) return saved;
  return `${saved} Not changed, as a new price would be above Le 100,000,000.00: ${done.above_ceiling.join(", ")}.`;
}
