// The cart held in memory for the selling screen, and the sales set aside in this browser.
import { SET_ASIDE_KEY, localStore, readJson, safeSet } from "./storage";

export interface CartLine {
  item_id: string;
  name: string;
  qty: number;
  pack: boolean;
  unit_price: number;
}

export interface Cart {
  saleId: string;
  lines: CartLine[];
  discount: number;
  wholesale: boolean;
}

// The item fields a cart line is priced from (the catalogue's item record has more).
export interface SellableItem {
  id: string;
  name: string;
  active: boolean;
  sell_price: number;
  pack_size?: number | null;
  pack_price?: number | null;
  wholesale_price?: number | null;
}

export interface SetAsideLine {
  item_id: string;
  name: string;
  qty: number;
  pack: boolean;
}

export interface SetAsideSale {
  id: string;
  label: string;
  at: string;
  by: string;
  saleId: string;
  discount: number;
  wholesale: boolean;
  lines: SetAsideLine[];
  total: number;
}

export const SET_ASIDE_LIMIT = 10;
export const SET_ASIDE_FULL = "10 sales are already waiting. Finish or remove one first.";

// Version 4 UUID from the browser's cryptographic generator; the sale keeps it so that
// repeating complete_sale answers the stored sale instead of selling twice.
export function newUuid(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function newCart(saleId: string = newUuid(), wholesale = false): Cart {
  return { saleId, lines: [], discount: 0, wholesale };
}

export function linesTotal(cart: Cart): number {
  return cart.lines.reduce((sum, l) => sum + l.qty * l.unit_price, 0);
}

export function cartTotal(cart: Cart): number {
  return linesTotal(cart) - cart.discount;
}

let held: { userId: string; cart: Cart } | null = null;

export function heldCart(userId: string): Cart {
  return held && held.userId === userId ? held.cart : newCart();
}

export function holdCart(userId: string, cart: Cart): void {
  held = { userId, cart };
}

export function saleOpen(): boolean {
  return !!held && held.cart.lines.length > 0;
}

export function canSellPackDefault(item: SellableItem, _wholesale: boolean): boolean {
  return typeof item.pack_size === "number" && item.pack_size > 1;
}

export function priceFor(item: SellableItem, pack: boolean, wholesale: boolean): number {
  if (pack) return item.pack_price ?? (item.pack_size ?? 1) * item.sell_price;
  if (wholesale && item.wholesale_price) return item.wholesale_price;
  return item.sell_price;
}

export interface CartRules {
  canSellPack: (item: SellableItem, wholesale: boolean) => boolean;
  addItem: (cart: Cart, item: SellableItem, qty: number, pack: boolean) => Cart;
}

function addItemDefault(cart: Cart, item: SellableItem, qty: number, pack: boolean): Cart {
  const line: CartLine = { item_id: item.id, name: item.name, qty, pack, unit_price: priceFor(item, pack, cart.wholesale) };
  return { ...cart, lines: [...cart.lines, line] };
}

export const DEFAULT_RULES: CartRules = { canSellPack: canSellPackDefault, addItem: addItemDefault };

export interface SetAsideStore {
  list(): SetAsideSale[];
  setAside(cart: Cart, label: string, by: string, now?: Date): SetAsideSale[];
  remove(id: string): SetAsideSale[];
}

export function makeSetAsideStore(storage: () => Storage | null): SetAsideStore {
  let loaded: SetAsideSale[] | null = null;
  const write = (list: SetAsideSale[]) => safeSet(storage(), SET_ASIDE_KEY, JSON.stringify(list));
  const list = (): SetAsideSale[] => {
    if (loaded === null) {
      const stored = readJson(storage(), SET_ASIDE_KEY);
      loaded = Array.isArray(stored) ? (stored as SetAsideSale[]) : [];
    }
    return loaded;
  };
  return {
    list,
    setAside(cart, label, by, now = new Date()) {
      const current = list();
      if (current.length >= SET_ASIDE_LIMIT) throw new Error(SET_ASIDE_FULL);
      const record: SetAsideSale = {
        id: newUuid(),
        label: Array.from(label.trim()).slice(0, 60).join(""),
        at: now.toISOString(),
        by,
        saleId: cart.saleId,
        discount: cart.discount,
        wholesale: cart.wholesale,
        lines: cart.lines.map((l) => ({ item_id: l.item_id, name: l.name, qty: l.qty, pack: l.pack })),
        total: cartTotal(cart),
      };
      loaded = [...current, record];
      write(loaded);
      return loaded;
    },
    remove(id) {
      loaded = list().filter((r) => r.id !== id);
      write(loaded);
      return loaded;
    },
  };
}

const store = makeSetAsideStore(localStore);
export const setAsideList = (): SetAsideSale[] => store.list();
export const setAside = (cart: Cart, label: string, by: string): SetAsideSale[] => store.setAside(cart, label, by);
export const removeSetAside = (id: string): SetAsideSale[] => store.remove(id);

// Items may have been archived or repriced since the sale was set aside: the cart is rebuilt
// from today's items, and what cannot come back is named for the cashier.
export function restoreSetAside(
  record: SetAsideSale,
  items: SellableItem[],
  rules: CartRules = DEFAULT_RULES,
): { cart: Cart; missing: string[] } {
  let cart = newCart(record.saleId, record.wholesale);
  const missing: string[] = [];
  for (const line of record.lines) {
    const item = items.find((i) => i.id === line.item_id && i.active);
    if (!item) {
      missing.push(line.name);
      continue;
    }
    if (line.pack && !rules.canSellPack(item, cart.wholesale)) {
      cart = rules.addItem(cart, item, line.qty * (item.pack_size ?? 1), false);
    } else {
      cart = rules.addItem(cart, item, line.qty, line.pack);
    }
  }
  cart = { ...cart, discount: Math.min(record.discount, linesTotal(cart)) };
  return { cart, missing };
}
