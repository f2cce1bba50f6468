// The cart held in memory for the selling screen, and the sales set aside in this browser.
import {
  FINISHING_KEY, FINISHING_PREFIX, SENT_HERE_KEY, SET_ASIDE_KEY, localStore, readJson, safeGet, safeKeys, safeRemove, safeSet, sessionStore,
} from "./storage";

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

// The selling screen's open cart, held for each person who signs in for the session (not across
// reloads): the one place it lives, which the screen's model writes and everything else reads.
// Each person's stays theirs while someone else uses the till, so an unsent cart is never lost to
// another person's visit to Sell.
const held = new Map<string, { lines: readonly unknown[] }>();

export function heldCart<C extends { lines: readonly unknown[] }>(userId: string): C | null {
  return (held.get(userId) as C | undefined) ?? null;
}

export function holdCart(userId: string, cart: { lines: readonly unknown[] }): void {
  held.set(userId, cart);
}

export function saleOpen(): boolean {
  for (const cart of held.values()) if (cart.lines.length > 0) return true;
  return false;
}

// The sales set aside in this browser, shared by every tab at the address. The rule: every change
// is one read of the stored list, one change to it and one write, in the same step, so a sale
// another tab set aside a moment ago is never written over; records are told apart by their own
// id, so a record brought back or removed goes alone, and only the first of two tabs that bring
// the same one back gets it (`take`). What is shown is read afresh each time, and `watch` says
// when another tab changed the list. Where storage cannot be written the list still changes for
// this page, as it was before storage failed.
export interface SetAsideStore {
  // The list as stored now, oldest first.
  list(): SetAsideSale[];
  // Adds the cart to the list; throws SET_ASIDE_FULL when 10 already wait.
  setAside(cart: StoredCart, label: string, by: string, now?: Date): SetAsideSale[];
  remove(id: string): SetAsideSale[];
  // Takes the record out to bring it back: null when it was no longer there (another tab took it).
  take(id: string): { record: SetAsideSale | null; list: SetAsideSale[] };
  // Calls back with the list as another tab left it; answers the way to stop.
  watch(changed: (list: SetAsideSale[]) => void): () => void;
}

function readSetAside(value: unknown): SetAsideSale[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  return value.filter((v): v is SetAsideSale => {
    if (typeof v !== "object" || v === null) return false;
    const r = v as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.saleId !== "string" || !Array.isArray(r.lines) || seen.has(r.id)) return false;
    seen.add(r.id);
    return true;
  });
}

type StorageWatch = (changed: (key: string | null) => void) => () => void;

const watchWindow: StorageWatch = (changed) => {
  if (typeof window === "undefined") return () => undefined;
  const on = (e: StorageEvent) => changed(e.key);
  window.addEventListener("storage", on);
  return () => window.removeEventListener("storage", on);
};

export function makeSetAsideStore(storage: () => Storage | null, onStorage: StorageWatch = watchWindow): SetAsideStore {
  // The list as this page last had it: what serves while storage cannot be read or written.
  let mine: SetAsideSale[] = [];
  let unsaved = false;
  const read = (): SetAsideSale[] => {
    if (unsaved) return mine;
    const s = storage();
    let text: string | null;
    try {
      if (!s) return mine;
      text = s.getItem(SET_ASIDE_KEY);
    } catch {
      return mine;
    }
    let parsed: unknown;
    try {
      parsed = text === null ? [] : JSON.parse(text);
    } catch {
      parsed = [];
    }
    mine = readSetAside(parsed);
    return mine;
  };
  const write = (list: SetAsideSale[]): SetAsideSale[] => {
    mine = list;
    try {
      const s = storage();
      if (!s) throw new Error("no storage");
      s.setItem(SET_ASIDE_KEY, JSON.stringify(list));
      unsaved = false;
    } catch {
      unsaved = true;
    }
    return list;
  };
  return {
    list: read,
    setAside(cart, label, by, now = new Date()) {
      const current = read();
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
      return write([...current, record]);
    },
    remove(id) {
      const current = read();
      return current.some((r) => r.id === id) ? write(current.filter((r) => r.id !== id)) : current;
    },
    take(id) {
      const current = read();
      const record = current.find((r) => r.id === id) ?? null;
      return { record, list: record ? write(current.filter((r) => r.id !== id)) : current };
    },
    watch(changed) {
      return onStorage((key) => {
        if (key === null || key === SET_ASIDE_KEY) changed(read());
      });
    },
  };
}

const store = makeSetAsideStore(localStore);
export const setAsideList = (): SetAsideSale[] => store.list();
export const setAside = (cart: StoredCart, label: string, by: string): SetAsideSale[] => store.setAside(cart, label, by);
export const removeSetAside = (id: string): SetAsideSale[] => store.remove(id);
export const takeSetAside = (id: string): { record: SetAsideSale | null; list: SetAsideSale[] } => store.take(id);
export const watchSetAside = (changed: (list: SetAsideSale[]) => void): (() => void) => store.watch(changed);

// What the page promises about the sales it sends (its statement of promises, transport.ts, says
// the same): every sale sent with Finish is kept in this browser, per address, from the moment it
// is sent until the till's answer reaches its person on screen: stored, or refused for a reason
// they are shown before anything was saved. Whatever else came (no answer, a dropped answer, a
// refusal for an ended sign-in, any refusal of a sale id whose earlier try went unanswered), it
// stays, and what Sell says of it comes from what the till answers for its sale id when Sell
// next opens for the person who rang it up, and every few seconds while Sell shows it: its
// receipt, or its cart back because the till has no such sale, never while its mark says a send
// of it is still on its way (screens/sell/saleState.ts holds the rule). Anyone else is told only that it waits for that person; it is forgotten 12 hours
// after it was sent. Each tab keeps the sales it sent and, when another tab settled one, says
// what became of it. What another address or browser cannot see, the till says: the sales it
// saved in the last two minutes before an unclean stop, listed to their person on Sell, and,
// once per person at a new address, why the address changed.

// Each sale being finished, kept in this browser under its own sale id from the moment it is
// sent until the till answers. A page that never heard back (the program stopped, the page was
// reloaded) finds it again and asks the till what became of it, so the cashier never rings a
// paid sale up twice. `device` is the till it was sent to: another till's data never hears of
// it; `by` is the person who rang it up, the only one it is settled for, and `signIn` the
// sign-in it was sent in. It says nothing of why it is kept: whatever answer came, the till is
// asked about its sale id before anything is said of it (a record an earlier version marked
// with why is read without the mark).
export interface FinishingSale {
  device: string | null;
  by: string;
  name?: string;
  signIn?: string | null;
  at: string;
  cart: StoredCart;
  // While a Finish of it is on its way: the tab and load sending it, and until when others trust
  // that it may still reach the till (screens/sell/saleState.ts says how it is used).
  sending?: { tab: string; load: string; until: number };
  // The tab whose Sell holds its cart (the one that sent it, or took its cart back since): a
  // copy of the cart in any other tab is no longer that tab's to finish.
  heldBy?: string;
}

function readMark(v: unknown): FinishingSale["sending"] | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const m = v as Record<string, unknown>;
  if (typeof m.tab !== "string" || typeof m.load !== "string" || typeof m.until !== "number" || !Number.isFinite(m.until)) return undefined;
  return { tab: m.tab, load: m.load, until: m.until };
}

function isStoredLine(l: unknown): l is StoredLine {
  if (typeof l !== "object" || l === null) return false;
  const r = l as Record<string, unknown>;
  return typeof r.item_id === "string" && typeof r.name === "string" && Number.isSafeInteger(r.qty) && typeof r.pack === "boolean" && Number.isSafeInteger(r.unit_price);
}

function readFinishing(value: unknown): FinishingSale | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  const cart = r.cart as Record<string, unknown> | null | undefined;
  if (typeof cart !== "object" || cart === null) return null;
  if (typeof cart.saleId !== "string" || !Array.isArray(cart.lines) || !cart.lines.every(isStoredLine)) return null;
  if (!Number.isSafeInteger(cart.discount) || typeof cart.wholesale !== "boolean") return null;
  if (!(typeof r.device === "string" || r.device === null) || typeof r.by !== "string" || typeof r.at !== "string") return null;
  const sale: FinishingSale = {
    device: r.device as string | null,
    by: r.by,
    at: r.at,
    cart: { saleId: cart.saleId, lines: cart.lines as StoredLine[], discount: cart.discount as number, wholesale: cart.wholesale },
  };
  if (typeof r.name === "string") sale.name = r.name;
  if (typeof r.signIn === "string") sale.signIn = r.signIn;
  const mark = readMark(r.sending);
  if (mark) sale.sending = mark;
  if (typeof r.heldBy === "string") sale.heldBy = r.heldBy;
  return sale;
}

export interface FinishingStore {
  // Every sale kept, oldest first.
  list(): FinishingSale[];
  start(sale: FinishingSale): void;
  // Forgets that sale once the till answered for it; every other stays.
  end(saleId: string): void;
  // Sets or drops the mark of a send on its way, on the record if it is still kept.
  mark(saleId: string, mark: FinishingSale["sending"] | null): void;
}

// One key per sale, so two tabs finishing at once never write over each other's record. The
// one record an earlier version kept under FINISHING_KEY is moved to a key of its own when first
// read.
export function makeFinishingStore(storage: () => Storage | null): FinishingStore {
  const keyOf = (saleId: string) => `${FINISHING_PREFIX}${saleId}`;
  const start = (sale: FinishingSale) => safeSet(storage(), keyOf(sale.cart.saleId), JSON.stringify(sale));
  const list = (): FinishingSale[] => {
    const s = storage();
    const old = readFinishing(readJson(s, FINISHING_KEY));
    if (old) start(old);
    if (safeGet(s, FINISHING_KEY) !== null && (!old || safeGet(s, keyOf(old.cart.saleId)) !== null)) safeRemove(s, FINISHING_KEY);
    const out: FinishingSale[] = [];
    for (const key of safeKeys(s)) {
      if (!key.startsWith(FINISHING_PREFIX)) continue;
      const sale = readFinishing(readJson(s, key));
      if (sale && keyOf(sale.cart.saleId) === key) out.push(sale);
      else safeRemove(s, key);
    }
    return out.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
  };
  return {
    list,
    start,
    end: (saleId) => safeRemove(storage(), keyOf(saleId)),
    mark: (saleId, mark) => {
      const sale = readFinishing(readJson(storage(), keyOf(saleId)));
      if (!sale) return;
      if (mark) sale.sending = mark;
      else delete sale.sending;
      start(sale);
    },
  };
}

const finishing = makeFinishingStore(localStore);
export const finishingSales = (): FinishingSale[] => finishing.list();
export const startFinishing = (sale: FinishingSale): void => finishing.start(sale);
export const endFinishing = (saleId: string): void => finishing.end(saleId);
export const markFinishing = (saleId: string, mark: FinishingSale["sending"] | null): void => finishing.mark(saleId, mark);

// The sales whose receipt Sell showed in this browser, kept 12 hours, newest last: the till's word
// on the sales an unclean stop cut off never names one of them again as news.
const TOLD_KEY = "vantolo.told";
const TOLD_FOR_MS = 12 * 60 * 60 * 1000;
type Told = { id: string; at: number };
function readTold(): Told[] {
  const v = readJson(localStore(), TOLD_KEY);
  if (!Array.isArray(v)) return [];
  const now = Date.now();
  return v.filter((t): t is Told => typeof t === "object" && t !== null && typeof t.id === "string" && typeof t.at === "number" && now - t.at < TOLD_FOR_MS);
}
export const toldSales = (): Set<string> => new Set(readTold().map((t) => t.id));
export function addTold(id: string): void {
  const list = [...readTold().filter((t) => t.id !== id), { id, at: Date.now() }].slice(-200);
  safeSet(localStore(), TOLD_KEY, JSON.stringify(list));
}

// This tab's name, kept across its reloads (a tab's own storage), and this load's: a send's mark
// tells a reload of the tab that sent it from another tab.
const TAB_KEY = "vantolo.tab";
export const loadId = newUuid();
let tab: string | null = null;
export function tabId(): string {
  if (tab) return tab;
  const s = sessionStore();
  tab = safeGet(s, TAB_KEY) ?? newUuid();
  safeSet(s, TAB_KEY, tab);
  return tab;
}

// The sales this tab sent with Finish and has not yet said the end of, in the tab's own storage:
// another tab may settle one (the browser's record is shared by every tab at an address), and
// this tab still says what became of it when it next opens Sell. Each is added as it is sent
// and goes once this tab heard the till's answer or said what became of it.
export interface SentHere {
  saleId: string;
  by: string;
  name?: string;
  at: string;
}

function readSentHere(value: unknown): SentHere[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (v): v is SentHere =>
      typeof v === "object" && v !== null && typeof v.saleId === "string" && typeof v.by === "string" && typeof v.at === "string" && (v.name === undefined || typeof v.name === "string"),
  );
}

export interface SentHereStore {
  list(): SentHere[];
  add(sale: SentHere): void;
  remove(saleIds: readonly string[]): void;
}

export function makeSentHereStore(storage: () => Storage | null): SentHereStore {
  const list = () => readSentHere(readJson(storage(), SENT_HERE_KEY));
  const write = (all: SentHere[]) => {
    if (all.length === 0) safeRemove(storage(), SENT_HERE_KEY);
    else safeSet(storage(), SENT_HERE_KEY, JSON.stringify(all));
  };
  return {
    list,
    add: (sale) => write([...list().filter((s) => s.saleId !== sale.saleId), sale]),
    remove: (ids) => {
      const all = list();
      const left = all.filter((s) => !ids.includes(s.saleId));
      if (left.length !== all.length) write(left);
    },
  };
}

const sentHere = makeSentHereStore(sessionStore);
export const sentHereSales = (): SentHere[] => sentHere.list();
export const addSentHere = (sale: SentHere): void => sentHere.add(sale);
export const removeSentHere = (saleIds: readonly string[]): void => sentHere.remove(saleIds);
