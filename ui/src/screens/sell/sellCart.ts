// The sell screen's cart: lines priced the way the till prices a finished sale, the stock checks
// of pharmacy mode, quick tenders, discounts and what goes to the native side.
import type { SetAsideSale } from "../../lib/cart";
import type { ItemView } from "../../lib/generated/contract";
import { formatMoney } from "../../lib/money";
import { quantityText } from "../../lib/stockText";

// An item as the item list gives it (the contract's ItemView), narrowed to the fields selling
// uses; the picture's version names the thumbnail.
export type SellItem = Pick<ItemView, "id" | "name" | "active" | "sell_price" | "base_unit" | "on_hand" | "sellable"> &
  Partial<
    Pick<
      ItemView,
      "generic_name" | "strength" | "barcode" | "rx_only" | "wholesale_price" | "pack_price" | "pack_unit" | "pack_size" | "expired_qty" | "photo"
    >
  >;

export interface SellLine {
  item: SellItem;
  qty: number;
  pack: boolean;
}

export interface SellCart {
  saleId: string;
  lines: SellLine[];
  discount: number;
  wholesale: boolean;
  // Rung while the sale was being checked with the till: never part of it until the till says it
  // was not saved, and a new sale if it was.
  later?: SellLine[];
}

export const MAX_LINE_QTY = 100_000;

export const lineKey = (l: { item: { id: string }; pack: boolean }): string => (l.pack ? `${l.item.id}#pack` : l.item.id);

export const per = (l: SellLine): number => (l.pack ? l.item.pack_size ?? 1 : 1);

export function unitPrice(l: SellLine, wholesale: boolean): number {
  if (wholesale && l.item.wholesale_price != null) return l.item.wholesale_price * per(l);
  return l.pack ? l.item.pack_price ?? 0 : l.item.sell_price;
}

// The price of one base unit, as the search results show it.
export function oneUnitPrice(item: SellItem, wholesale: boolean): number {
  return wholesale && item.wholesale_price != null ? item.wholesale_price : item.sell_price;
}

export function canSellPacks(item: SellItem, wholesale: boolean): boolean {
  return !!item.pack_unit && (item.pack_size ?? 1) > 1 && (item.pack_price != null || (wholesale && item.wholesale_price != null));
}

export function baseUnitsInCart(cart: SellCart, itemId: string): number {
  return cart.lines.filter((l) => l.item.id === itemId).reduce((n, l) => n + l.qty * per(l), 0);
}

export const subtotal = (cart: SellCart): number => cart.lines.reduce((s, l) => s + l.qty * unitPrice(l, cart.wholesale), 0);
export const total = (cart: SellCart): number => subtotal(cart) - cart.discount;
export const countInCart = (cart: SellCart): number => cart.lines.reduce((n, l) => n + l.qty, 0);

// Adds n line units (capped like a typed quantity); a line with the same key grows.
export function addLine(cart: SellCart, item: SellItem, n: number, pack: boolean): SellCart {
  const key = lineKey({ item, pack });
  const at = cart.lines.findIndex((l) => lineKey(l) === key);
  if (at < 0) return { ...cart, lines: [...cart.lines, { item, qty: Math.min(n, MAX_LINE_QTY), pack }] };
  const lines = cart.lines.map((l, i) => (i === at ? { ...l, qty: Math.min(l.qty + n, MAX_LINE_QTY) } : l));
  return { ...cart, lines };
}

export function setQty(cart: SellCart, key: string, qty: number): SellCart {
  if (qty <= 0) return { ...cart, lines: cart.lines.filter((l) => lineKey(l) !== key) };
  return { ...cart, lines: cart.lines.map((l) => (lineKey(l) === key ? { ...l, qty: Math.min(qty, MAX_LINE_QTY) } : l)) };
}

// The lines carry the items as the till last answered them: a list that comes after the cart was
// filled (the kept list of an earlier visit, then the fresh one) brings its prices and stock
// figures to the lines of the same item. The cart itself answers unchanged when nothing moved.
export function withItemsOf(cart: SellCart, items: readonly SellItem[]): SellCart {
  if (cart.lines.length === 0) return cart;
  const wanted = new Set(cart.lines.map((l) => l.item.id));
  const fresh = new Map<string, SellItem>();
  for (const i of items) if (wanted.has(i.id)) fresh.set(i.id, i);
  let moved = false;
  const lines = cart.lines.map((l) => {
    const item = fresh.get(l.item.id);
    if (!item || item === l.item) return l;
    moved = true;
    return { ...l, item };
  });
  return moved ? { ...cart, lines } : cart;
}

// Adds a line under the price mode of `cart`: a pack line that cannot sell whole packs there
// becomes its single units.
function addUnder(cart: SellCart, item: SellItem, qty: number, pack: boolean): SellCart {
  if (pack && !canSellPacks(item, cart.wholesale)) return addLine(cart, item, qty * (item.pack_size ?? 1), false);
  return addLine(cart, item, qty, pack);
}

// The same lines again in order under the other price mode, same sale id and discount.
export function switchPrices(cart: SellCart, wholesale: boolean): SellCart {
  let next: SellCart = { ...cart, lines: [], wholesale };
  for (const l of cart.lines) next = addUnder(next, l.item, l.qty, l.pack);
  return next;
}

// Pharmacy mode: the warning for adding `more` base units of `item`, or null when they can be sold.
export function stockWarning(cart: SellCart, item: SellItem, more: number): string | null {
  if (baseUnitsInCart(cart, item.id) + more <= item.sellable) return null;
  const expired = item.expired_qty ?? 0;
  if (item.sellable <= 0 && expired > 0) {
    return `${item.name}: all ${quantityText(expired, item.base_unit)} in stock have expired and can't be sold. The owner writes them off on the Stock screen.`;
  }
  if (item.sellable <= 0) return `${item.name}: none in stock.`;
  return `${item.name}: only ${quantityText(item.sellable, item.base_unit)} can be sold${expired > 0 ? ` (${expired} expired)` : ""}.`;
}

// The first line whose item the cart asks more of than can be sold.
export function overSellable(cart: SellCart): SellLine | null {
  return cart.lines.find((l) => baseUnitsInCart(cart, l.item.id) > l.item.sellable) ?? null;
}

const STEPS = [1000, 5000, 10000, 20000, 50000, 100000];

// Exact first, then the total rounded up to the usual notes, each once and above the total.
export function quickTenders(amount: number): number[] {
  const out = [amount];
  for (const step of STEPS) {
    const up = Math.ceil(amount / step) * step;
    if (up > amount && !out.includes(up)) out.push(up);
    if (out.length === 4) break;
  }
  return out;
}

// round(subtotal × percent / 100), halves up, worked in whole numbers so that a typed 12.5 %
// rounds the way the owner does it on paper; null for anything but a percentage from 0 to 100.
export function percentOff(sub: number, percent: number | string): number | null {
  const m = /^(\d+)(?:\.(\d+))?$/.exec(String(percent).trim());
  if (!m) return null;
  const places = (m[2] ?? "").length;
  const scaled = BigInt(m[1] + (m[2] ?? ""));
  const hundred = 100n * 10n ** BigInt(places);
  if (scaled > hundred) return null;
  return Number((2n * BigInt(sub) * scaled + hundred) / (2n * hundred));
}

export type Method = "cash" | "mobile_money" | "credit";

export interface Payment {
  method: Method;
  tendered: number | null;
  customerId: string | null;
  paidNow: number | null;
  mobileMoney: { provider: string; reference: string | null } | null;
  prescription: { patient: string; prescriber: string; reference: string | null } | null;
}

export function newSaleRecord(cart: SellCart, pay: Payment, ownerPin: string | null) {
  return {
    id: cart.saleId,
    lines: cart.lines.map((l) => ({ item_id: l.item.id, qty: l.qty, unit_price: unitPrice(l, cart.wholesale), pack: l.pack })),
    wholesale: cart.wholesale,
    discount: cart.discount,
    method: pay.method,
    tendered: pay.method === "cash" ? pay.tendered : null,
    customer_id: pay.method === "credit" ? pay.customerId : null,
    paid_now: pay.method === "credit" ? pay.paidNow : null,
    owner_pin: ownerPin,
    mobile_money: pay.method === "mobile_money" ? pay.mobileMoney : null,
    prescription: pay.prescription,
  };
}

// A set-aside sale comes back against today's items: archived ones are left out and named, and
// the discount never passes the new subtotal.
export function bringBack(record: Pick<SetAsideSale, "saleId" | "wholesale" | "discount" | "lines">, items: SellItem[]): { cart: SellCart; missing: string[] } {
  let cart: SellCart = { saleId: record.saleId, lines: [], discount: 0, wholesale: record.wholesale };
  const missing: string[] = [];
  for (const line of record.lines) {
    const item = items.find((i) => i.id === line.item_id && i.active);
    if (!item) missing.push(line.name);
    else cart = addUnder(cart, item, line.qty, line.pack);
  }
  return { cart: { ...cart, discount: Math.min(record.discount, subtotal(cart)) }, missing };
}

// What a set-aside record keeps of a cart (lib/cart's store writes it).
export function asStoredCart(cart: SellCart) {
  return {
    saleId: cart.saleId,
    discount: cart.discount,
    wholesale: cart.wholesale,
    lines: cart.lines.map((l) => ({ item_id: l.item.id, name: l.item.name, qty: l.qty, pack: l.pack, unit_price: unitPrice(l, cart.wholesale) })),
  };
}

export const money = formatMoney;
