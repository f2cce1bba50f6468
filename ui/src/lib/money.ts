// Money and cost texts, character for character the same as the native side's, so a figure
// reads the same on a receipt, a screen and a spreadsheet.

export type AmountError = "empty" | "not_a_number" | "too_many_decimals" | "negative" | "too_large";
export type ParseResult = { ok: true; value: number } | { ok: false; error: AmountError };

const AMOUNT_ERRORS: Record<AmountError, string> = {
  empty: "enter an amount",
  not_a_number: "that is not an amount",
  too_many_decimals: "too many decimal places",
  negative: "the amount cannot be negative",
  too_large: "that amount is too large",
};

export function amountErrorText(kind: AmountError): string {
  return AMOUNT_ERRORS[kind];
}

// The highest price of an item, the program's own ceiling (Le 100,000,000.00; a cost price the
// same in ten-thousandths): a longer number in a price box is a barcode scanned into the wrong
// box, far more often than a price.
export const MAX_PRICE = 10_000_000_000;
export const MAX_COST_PRICE = MAX_PRICE * 100;

// What a price box says of a price above the ceiling; null for a price within it.
export function priceCeilingText(value: number, cost = false): string | null {
  return value > (cost ? MAX_COST_PRICE : MAX_PRICE) ? "a price can be at most Le 100,000,000.00. Was a barcode scanned into this box?" : null;
}

function group(whole: number): string {
  return String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export function formatMoney(value: number): string {
  if (!Number.isSafeInteger(value)) throw new Error(`not a whole number of cents: ${value}`);
  const sign = value < 0 ? "-" : "";
  const abs = Math.abs(value);
  const whole = Math.trunc(abs / 100);
  const cents = abs % 100;
  return `${sign}Le ${group(whole)}.${String(cents).padStart(2, "0")}`;
}

const fail = (error: AmountError): ParseResult => ({ ok: false, error });
const DIGITS = /^[0-9]*$/;

export function parseMoney(text: string): ParseResult {
  let t = text.trim();
  if (t.startsWith("Le")) t = t.slice(2).trim();
  if (t === "") return fail("empty");
  if (t.startsWith("-")) return fail("negative");
  t = t.replace(/,/g, "");
  const dot = t.indexOf(".");
  const whole = dot < 0 ? t : t.slice(0, dot);
  const decimals = dot < 0 ? "" : t.slice(dot + 1);
  if ((whole === "" && decimals === "") || !DIGITS.test(whole) || !DIGITS.test(decimals)) {
    return fail("not_a_number");
  }
  if (decimals.length > 2) return fail("too_many_decimals");
  const value = Number(whole || "0") * 100 + Number(decimals.padEnd(2, "0"));
  if (!Number.isSafeInteger(value)) return fail("too_large");
  return { ok: true, value };
}

function stripForInput(text: string): string {
  return text.replace(/^-?Le /, "").replace(/,/g, "").replace(/\.00$/, "");
}

export function moneyInputText(value: number): string {
  return stripForInput(formatMoney(value));
}

export function costText(cost: number): string {
  if (cost % 100 === 0) return formatMoney(cost / 100);
  const sign = cost < 0 ? "-" : "";
  const abs = Math.abs(cost);
  const whole = Math.trunc(abs / 10000);
  const rest = String(abs % 10000).padStart(4, "0").replace(/0+$/, "");
  return `${sign}Le ${group(whole)}.${rest}`;
}

export function parseCost(text: string): ParseResult {
  let t = text.trim();
  if (t.startsWith("Le")) t = t.slice(2).replace(/^ +/, "");
  const dot = t.indexOf(".");
  const decimals = dot < 0 ? "" : t.slice(dot + 1);
  if (decimals.length <= 2) {
    const r = parseMoney(text);
    if (!r.ok) return r;
    const value = r.value * 100;
    return Number.isSafeInteger(value) ? { ok: true, value } : fail("too_large");
  }
  if (decimals.length > 4) return fail("too_many_decimals");
  if (!/^[0-9]+$/.test(decimals)) return fail("not_a_number");
  const head = parseMoney(`${t.slice(0, dot)}.${decimals.slice(0, 2)}`);
  if (!head.ok) return head;
  const value = head.value * 100 + Number(decimals.slice(2).padEnd(2, "0"));
  return Number.isSafeInteger(value) ? { ok: true, value } : fail("too_large");
}

export function costInputText(cost: number): string {
  return cost === 0 ? "" : stripForInput(costText(cost));
}
