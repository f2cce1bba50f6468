// The item texts the stock screens share with the catalogue and sell screens: quantities with
// their unit words, packs, dates, expiry words, typed whole numbers, badges and search.

import { countOf, countText } from "./counts";

const UNCOUNTED = new Set(["kg", "g", "ml", "l", "litre", "liter", "dozen", "pair"]);

export interface ItemViewLike {
  name: string;
  generic_name?: string | null;
  strength?: string | null;
  barcode?: string | null;
  base_unit: string;
  pack_unit?: string | null;
  pack_size?: number | null;
  active?: boolean;
  needs_count?: boolean;
  expired_qty?: number;
  expiry_state?: string | null;
  sellable?: number;
  low?: boolean;
  rx_only?: boolean;
}

function plural(n: number, unit: string): string {
  const u = unit.trim();
  const lower = u.toLowerCase();
  if (Math.abs(n) === 1 || UNCOUNTED.has(lower) || lower.endsWith("s")) return u;
  if (lower.endsWith("x") || lower.endsWith("ch") || lower.endsWith("sh")) return `${u}es`;
  return `${u}s`;
}

export function quantityText(n: number, unit: string): string {
  return `${countText(n)} ${plural(n, unit)}`;
}

export function unitPlural(unit: string): string {
  return plural(2, unit);
}

// The pack of an item when it is bought in packs of more than one.
export function packOf(item: ItemViewLike): number {
  return item.pack_unit && item.pack_size && item.pack_size > 1 ? item.pack_size : 1;
}

export function packQuantityText(n: number, item: ItemViewLike): string {
  const pack = packOf(item);
  if (pack > 1 && item.pack_unit && n >= pack) {
    const packs = Math.floor(n / pack);
    const rest = n % pack;
    const text = quantityText(packs, item.pack_unit);
    return rest > 0 ? `${text} + ${quantityText(rest, item.base_unit)}` : text;
  }
  return quantityText(n, item.base_unit);
}

export function shortDate(date: string): string {
  const d = new Date(`${date}T12:00:00Z`);
  if (Number.isNaN(d.getTime())) return date;
  return d.toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });
}

export function expiryText(days: number): string {
  if (days === 0) return "expires today";
  if (days > 0) return `expires in ${countOf(days, "day", "days")}`;
  return `expired ${countOf(-days, "day", "days")} ago`;
}

// Digits only (commas allowed), within the safe integers; anything else is not a number.
export function wholeNumber(text: string): number | null {
  const t = text.replace(/,/g, "").trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

export type Badge = { text: string; tone: "plain" | "mint" | "amber" | "coral" };

export function itemBadges(item: ItemViewLike): Badge[] {
  const out: Badge[] = [];
  const active = item.active !== false;
  if (!active) out.push({ text: "ARCHIVED", tone: "plain" });
  if (item.needs_count) out.push({ text: "COUNT", tone: "coral" });
  if ((item.expired_qty ?? 0) > 0) out.push({ text: "EXPIRED", tone: "coral" });
  if (item.expiry_state === "expiring") out.push({ text: "EXPIRING", tone: "amber" });
  if ((item.sellable ?? 0) <= 0 && active) out.push({ text: "OUT", tone: "coral" });
  else if (item.low) out.push({ text: "LOW", tone: "amber" });
  if (item.rx_only) out.push({ text: "RX ONLY", tone: "plain" });
  return out;
}

export function matchesSearch(item: ItemViewLike, text: string): boolean {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [item.name, item.generic_name, item.strength, item.barcode].map((s) => s ?? "").join(" ").toLowerCase();
  return words.every((w) => hay.includes(w));
}

// The day, full month and year of a date, as the reorder list is headed: 13 December 2026.
export function longDate(now: Date): string {
  return now.toLocaleDateString("en-GB", { day: "numeric", month: "long", year: "numeric" });
}

// The unit words the item form suggests.
export const UNIT_CHOICES = ["piece", "bottle", "tin", "packet", "sachet", "bag", "box", "tablet", "strip", "tube", "cup", "kg", "litre"];
