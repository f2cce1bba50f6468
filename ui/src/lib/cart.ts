// The cart held in memory for the selling screen, and the sales set aside in this browser.
import { SET_ASIDE_KEY, localStore, readJson, safeSet } from "./storage";

// A cart as a set-aside record is made from: its lines with their names and prices.
export interface StoredLine {
  item_id: string;
  name: string;
  qty: number;
  pack: boolean;
  unit_price: number;
}

export interface StoredCart {
  saleId: string;
  lines: StoredLine[];
  discount: number;
  wholesale: boolean;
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

function storedTotal(cart: StoredCart): number {
  return cart.lines.reduce((sum, l) => sum + l.qty * l.unit_price, 0) - cart.discount;
}

// The selling screen's open cart, held for the signed-in person for the session (not across
// reloads): the one place it lives, which the screen's model writes and everything else reads.
let held: { userId: string; cart: { lines: readonly unknown[] } } | null = null;

export function heldCart<C extends { lines: readonly unknown[] }>(userId: string): C | null {
  return held && held.userId === userId ? (held.cart as C) : null;
}

export function holdCart(userId: string, cart: { lines: readonly unknown[] }): void {
  held = { userId, cart };
}

export function saleOpen(): boolean {
  return !!held && held.cart.lines.length > 0;
}

export interface SetAsideStore {
  list(): SetAsideSale[];
  setAside(cart: StoredCart, label: string, by: string, now?: Date): SetAsideSale[];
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
        total: storedTotal(cart),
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
export const setAside = (cart: StoredCart, label: string, by: string): SetAsideSale[] => store.setAside(cart, label, by);
export const removeSetAside = (id: string): SetAsideSale[] => store.remove(id);
