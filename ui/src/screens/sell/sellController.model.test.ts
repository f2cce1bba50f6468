// Random walks of a cashier at Sell, driving the sell controller itself (the one the screen
// renders) with a fake api, clock and browser, against a model till that remembers which saved
// sales their person has not seen. The browser has tabs over one local storage, each with its own
// tab storage, and Sell moves between them through the page's own hold of Sell (lib/sellTab.ts)
// over a model of the browser's locks: the tab that gives Sell up has its controller disposed,
// its sends going on; the tab that takes it starts one of its own. The cashier behaves as one: she
// pays every cart shown, closes each receipt, and rings a sale again whenever the tab she is at,
// the one with Sell, shows nothing of items she finished.
// The network's ways: a Finish held, then landing or cut before the till; landing after a reload,
// or after a restart, where the new start's door refuses the earlier start's launch token (403)
// and runs nothing; a `get_sale` or a settle lost or held. The model till settles an id as the
// real one does: its sale, or the id given up for good, so a send of it landing later is refused.
// After every step: no payment sheet for a sale the till may hold, no word of a tab that does not
// exist, no sale this load is sending told as another tab's, no receipt told as sent from a tab
// that never sent it, no word "being saved" for a sale no live page has been sending for longer
// than the grace and one ask; at the end, once the till is back and every answer came: every item
// rung is sold exactly once and nothing held beside a cart is lost.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { makeFinishingStore, makeSentHereStore, makeSetAsideStore } from "../../lib/cart";
import { AnswerDropped, CommandError } from "../../lib/errors";
import type { NewSale, SaleSettled, SaleView } from "../../lib/generated/contract";
import { makeSellTab, PAGE_LOCK_PREFIX, sellShown, sendingFrom, type LocksLike, type SellTab } from "../../lib/sellTab";
import { memoryStorage } from "../../lib/testing";
import { makeKeptCarts } from "./keptCarts";
import { ASK_AGAIN_MS, MARK_TRUSTED_MS } from "./saleState";
import { lineKey, type SellCart, type SellItem } from "./sellCart";
import { newSellPage, SellController, type SellDeps, type SellPage, type SellRule } from "./sellController";
import { heldChangeText, notSavedText, savedElsewhereText, savedHereText, savedUnheardText, type CartAction } from "./sellModel";

type Fault = "none" | "lose" | "hold" | "kill_before" | "refuse_signed_out" | "refuse_invalid";
type Line = { item_id: string; qty: number };

interface Held {
  id: string;
  lines: Line[];
  by: string;
  // The start of the program it was sent to.
  start: number;
  finish: (lose: boolean) => void;
  // Cut in the network before it reached the till.
  cut: () => void;
}

// The till's own bound on a request whose body has begun to reach it: the most a page may wait
// on a send no live page is making before it asks the till to settle it.
const TILL_REQUEST_GRACE_MS = 10_000;

const GIVEN_UP = "this sale was not saved: its cart was given back to Sell to be finished there";

class Till {
  sales = new Map<string, { lines: Line[]; receipt: string; by: string; seen: boolean; shown: boolean; shownAt?: number }>();
  // Counts the calls the till has run: when each receipt was told as shown.
  tick = 0;
  up = true;
  fault: Fault = "none";
  readFault: "none" | "lose" | "hold" = "none";
  unseenFault: "none" | "lose" | "hold" = "none";
  held: Held[] = [];
  heldReads: (() => void)[] = [];
  // The ids settled as never to be saved, and the program's start (a restart is a new one).
  givenUp = new Set<string>();
  start = 1;
  private n = 0;

  view(id: string): SaleView {
    const s = this.sales.get(id)!;
    const lines = s.lines.map((l) => ({ item_id: l.item_id, name: l.item_id, qty: l.qty }));
    return { id, receipt_no: s.receipt, created_at: "2026-03-04T10:00:00Z", total: s.lines.reduce((t, l) => t + l.qty * 100, 0), lines } as unknown as SaleView;
  }

  private save(id: string, lines: Line[], by: string): SaleView {
    const had = this.sales.get(id);
    if (had) {
      if (JSON.stringify(had.lines) !== JSON.stringify(lines)) throw new CommandError("taken", "invalid", undefined, undefined, "sale_id_taken");
      return this.view(id);
    }
    if (this.givenUp.has(id)) throw new CommandError(GIVEN_UP, "invalid", undefined, undefined, "sale_given_up");
    this.n += 1;
    this.sales.set(id, { lines, receipt: `A-${this.n}`, by, seen: false, shown: false });
    return this.view(id);
  }

  complete(id: string, lines: Line[], by: string): Promise<SaleView> {
    const offline = () => new CommandError("Vantolo isn't answering.", "offline");
    if (!this.up) return Promise.reject(offline());
    const fault = this.fault;
    this.fault = "none";
    const saveNow = () => {
      try {
        return Promise.resolve(this.save(id, lines, by));
      } catch (e) {
        return Promise.reject(e);
      }
    };
    switch (fault) {
      case "refuse_signed_out":
        return Promise.reject(new CommandError("sign in", "signed_out"));
      case "refuse_invalid":
        return Promise.reject(new CommandError("no", "invalid"));
      case "kill_before":
        this.up = false;
        return Promise.reject(offline());
      case "lose":
        return saveNow().then(
          () => Promise.reject(offline()),
          () => Promise.reject(offline()),
        );
      case "hold":
        return new Promise<SaleView>((resolve, reject) => {
          const h: Held = {
            id,
            lines,
            by,
            start: this.start,
            finish: (lose) => {
              this.held = this.held.filter((x) => x !== h);
              if (!this.up) return reject(offline());
              // The new start's door refuses the launch token of the one it was sent to: nothing runs.
              if (h.start !== this.start) return reject(new CommandError("forbidden", "forbidden"));
              saveNow().then((v) => (lose ? reject(offline()) : resolve(v)), (e) => reject(lose ? offline() : e));
            },
            cut: () => {
              this.held = this.held.filter((x) => x !== h);
              reject(offline());
            },
          };
          this.held.push(h);
        });
      default:
        return saveNow();
    }
  }

  get(id: string): Promise<SaleView> {
    const answer = () => (this.sales.has(id) ? Promise.resolve(this.view(id)) : Promise.reject(new CommandError("no such sale", "not_found")));
    if (!this.up) return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const fault = this.readFault;
    this.readFault = "none";
    if (fault === "lose") return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    if (fault === "hold") return new Promise((resolve, reject) => this.heldReads.push(() => answer().then(resolve, reject)));
    return answer();
  }

  // As settle_sale: the sale when held (its person's alone), else the id given up, in one step.
  settle(id: string, by: string): Promise<SaleSettled> {
    const answer = (): Promise<SaleSettled> => {
      const s = this.sales.get(id);
      if (s && s.by !== by) return Promise.reject(new CommandError("another person's", "invalid"));
      if (s) return Promise.resolve({ state: "saved", sale: this.view(id) } as SaleSettled);
      this.givenUp.add(id);
      return Promise.resolve({ state: "given_up" } as SaleSettled);
    };
    if (!this.up) return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const fault = this.readFault;
    this.readFault = "none";
    if (fault === "lose") return answer().then(() => Promise.reject(new CommandError("Vantolo isn't answering.", "offline")));
    if (fault === "hold") return new Promise((resolve, reject) => this.heldReads.push(() => (this.up ? answer() : Promise.reject(new CommandError("Vantolo isn't answering.", "offline"))).then(resolve, reject)));
    return answer();
  }

  // As the till answers it: those never shown first, each part newest first.
  unseen(by: string): Promise<{ sales: SaleView[]; more: number; shown: string[]; at: number }> {
    if (!this.up) return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const fault = this.unseenFault;
    this.unseenFault = "none";
    if (fault === "lose") return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const answer = () => {
      const ids = [...this.sales.entries()].filter(([, s]) => s.by === by && !s.seen).map(([id]) => id).reverse();
      ids.sort((a, b) => Number(this.sales.get(a)!.shown) - Number(this.sales.get(b)!.shown));
      const named = ids.slice(0, 20);
      this.tick += 1;
      return { sales: named.map((id) => this.view(id)), more: Math.max(0, ids.length - 20), shown: named.filter((id) => this.sales.get(id)!.shown), at: this.tick };
    };
    if (fault === "hold") return new Promise((resolve) => this.heldReads.push(() => resolve(answer())));
    return Promise.resolve(answer());
  }

  seen(id: string, by: string, shown?: boolean): Promise<null> {
    if (!this.up) return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const s = this.sales.get(id);
    if (!s || s.by !== by) return Promise.reject(new CommandError("not yours", "forbidden"));
    this.tick += 1;
    if (shown && !s.shown) {
      s.shown = true;
      s.shownAt = this.tick;
    } else if (!shown) s.seen = true;
    return Promise.resolve(null);
  }

  mayHold(id: string): boolean {
    return this.sales.has(id) || (!this.givenUp.has(id) && this.held.some((h) => h.id === id && h.start === this.start));
  }
}

// ---- one browser: its storage, its locks, its tabs, each a page that may be reloaded ---------

// The browser's Web Locks as the hold of Sell uses them: asked if free, or stolen, and a stolen
// hold's request ends in an error at once.
class BrowserLocks {
  private holder: { page: string; stolen: () => void } | null = null;
  // Each page's lock of its own, held for its life: its name, by the page.
  private pages = new Map<string, string>();
  // The locks as the page `page` asks for them.
  of(page: string): LocksLike {
    return {
      query: () => Promise.resolve({ held: [...this.pages.keys()].map((name) => ({ name })) }),
      request: (name, options, grant) =>
        new Promise((resolve, reject) => {
          if (name.startsWith(PAGE_LOCK_PREFIX)) {
            this.pages.set(name, page);
            return;
          }
          void Promise.resolve().then(() => {
            if (this.holder && !options.steal) return resolve(grant(null));
            this.holder?.stolen();
            const me = { page, stolen: () => reject(new Error("AbortError: the lock was stolen")) };
            this.holder = me;
            const end = () => {
              if (this.holder === me) this.holder = null;
            };
            Promise.resolve(grant({ name })).then(
              (v) => (end(), resolve(v)),
              (e: unknown) => (end(), reject(e)),
            );
          });
        }),
    };
  }
  // The page is gone: the browser lets go what it held.
  gone(page: string): void {
    if (this.holder?.page === page) this.holder = null;
    for (const [name, by] of this.pages) if (by === page) this.pages.delete(name);
  }
}

interface Timer {
  at: number;
  every: number;
  fn: () => void;
  load: Load;
}

interface Load {
  tab: Tab;
  name: string;
  page: SellPage;
  held: Map<string, SellCart>;
  items: Map<string, SellItem[]>;
  alive: boolean;
  // The sign-in the page shows, and what drops the answers of calls sent in another.
  signIn: number;
  underWay: Set<{ sentAs: number; drop: () => void }>;
  // This load's hold of Sell, and the screen's controller while it has Sell.
  sell: SellTab;
  ctrl: SellController | null;
  sheetWas: string | null;
  // The start of the program this page was loaded from.
  start: number;
  // Whether the till has answered the screen's ask of the sales not yet seen.
  unseenHeard: boolean;
  unseenAt: number;
}

interface Tab {
  name: string;
  session: Storage;
  load: Load | null;
}

interface World {
  till: Till;
  now: number;
  local: Storage;
  locks: BrowserLocks;
  told: Set<string>;
  tabs: Tab[];
  timers: Timer[];
  catalogue: SellItem[];
  nextId: number;
  // The tab the cashier is at, and who is signed in in this browser.
  at: Tab;
  who: string;
  // What the cashier rang and has not yet seen a receipt for, with the tab she last rang it in or
  // finished it in, and whether she finished it; every item ever rung.
  pending: Map<string, { tab: string; finished: boolean }>;
  rung: Set<string>;
  // Which tabs sent each sale, and which loads are sending it now.
  sentFrom: Map<string, Set<string>>;
  sending: Map<string, Set<string>>;
  // When the last live page sending each sale stopped sending it (its call ended, or it went).
  stoppedAt: Map<string, number>;
  // When the asks held in the network were last let through.
  readsBack: number;
  // How often Sell moved from one tab to another.
  moves: number;
  // Items on the shelf from the start, each scanned by its barcode once; how many scans went over
  // a sheet.
  shelf: string[];
  overSheet: number;
  // Scanned over a sheet and not yet seen anywhere on screen: she heard the scanner's beep and
  // takes it as rung, so she never rings it again by herself.
  trusted: Set<string>;
  log: string[];
}

const itemOf = (id: string): SellItem => ({ id, name: `Item ${id}`, barcode: `29${Array.from(id, (ch) => ch.charCodeAt(0)).join("")}`, active: true, sell_price: 100, base_unit: "each", on_hand: 1000, sellable: 1000 });

let dropRule: SellRule | undefined;
// A rule of the page's wiring taken away: Sell shown in a tab without its hold.
let dropWiring: "hold_of_sell" | undefined;

function newLoad(w: World, tab: Tab): Load {
  const name = `load${++w.nextId}`;
  const sell = makeSellTab({
    locks: w.locks.of(name),
    local: () => w.local,
    session: () => tab.session,
    channel: () => null,
    onStorage: () => () => undefined,
    now: () => w.now,
    tab: tab.name,
    load: name,
  });
  const load: Load = {
    tab, name, page: newSellPage(tab.name, name, { salesCutOff: () => Promise.resolve({ port: null, stopped: null } as never) }, w.locks.of(name)), held: new Map(), items: new Map(),
    alive: true, signIn: 1, underWay: new Set(), sell, ctrl: null, sheetWas: null, start: w.till.start, unseenHeard: false, unseenAt: -1,
  };
  tab.load = load;
  // As the page's Sell gate renders it: the screen, and so its controller, only while it has Sell.
  sell.watch((state) => {
    if (!load.alive) return;
    if (sellShown(state)) w.moves += w.tabs.some((t) => t !== tab && t.load?.ctrl) ? 1 : 0;
    if (sellShown(state) || dropWiring === "hold_of_sell") mount(w, load);
    else unmount(load);
  });
  return load;
}

function mount(w: World, load: Load) {
  load.ctrl?.dispose();
  load.unseenHeard = false;
  load.unseenAt = -1;
  load.ctrl = new SellController(depsFor(w, load, w.who, dropRule));
  load.sheetWas = null;
  load.ctrl.start();
}

function unmount(load: Load) {
  load.ctrl?.dispose();
  load.ctrl = null;
}

// The page is gone (a reload, a closed tab, the program's window restarted): its calls are never
// answered, and the browser lets its hold of Sell go with it, whether or not it said so first.
function pageGone(w: World, load: Load, saidSo: boolean) {
  if (saidSo) load.sell.close();
  unmount(load);
  load.alive = false;
  for (const [id, loads] of w.sending) if (loads.has(load.name)) w.stoppedAt.set(id, w.now);
  // Whatever the page said, the browser lets go every lock it held as it goes.
  w.locks.gone(load.name);
}

// A call as the transport makes it: dropped when the page shows another sign-in, never answered
// once the page is gone (a reload), whatever the till did with it.
function called<T>(load: Load, run: () => Promise<T>, ended?: () => void): Promise<T> {
  const sentAs = load.signIn;
  return new Promise<T>((resolve, reject) => {
    const entry = { sentAs, drop: () => reject(new AnswerDropped()) };
    load.underWay.add(entry);
    const end = (ok: boolean, v: unknown) => {
      ended?.();
      load.underWay.delete(entry);
      if (!load.alive) return;
      if (load.signIn !== sentAs) return reject(new AnswerDropped());
      if (ok) resolve(v as T);
      else reject(v);
    };
    run().then(
      (v) => end(true, v),
      (e: unknown) => end(false, e),
    );
  });
}

function addTo(map: Map<string, Set<string>>, key: string, value: string) {
  map.set(key, (map.get(key) ?? new Set()).add(value));
}

function depsFor(w: World, load: Load, who: string, without?: SellRule): SellDeps {
  const till = w.till;
  // A page loaded from an earlier start of the program sends that start's launch token: the
  // door of the start now running refuses it (403), and no command runs.
  const door =
    <T>(run: () => Promise<T>) =>
    (): Promise<T> =>
      till.up && load.start !== till.start ? Promise.reject(new CommandError("forbidden", "forbidden")) : run();
  const finishing = makeFinishingStore(() => w.local);
  return {
    api: {
      completeSale: (sale: NewSale, ended) => {
        addTo(w.sentFrom, sale.id, load.tab.name);
        addTo(w.sending, sale.id, load.name);
        // A page gone hears nothing of its calls, not even that they ended: its mark stays.
        const over = () => {
          w.sending.get(sale.id)?.delete(load.name);
          w.stoppedAt.set(sale.id, w.now);
          if (load.alive) ended();
        };
        return called(load, door(() => till.complete(sale.id, sale.lines.map((l) => ({ item_id: l.item_id, qty: l.qty })), who)), over);
      },
      sale: (id) => called(load, door(() => till.get(id))),
      settleSale: (id) => called(load, door(() => till.settle(id, who))),
      salesCutOff: () => Promise.resolve({ port: null, stopped: null } as never),
      salesToday: () => Promise.resolve([]),
      unseenSales: () => {
        const ctrl = load.ctrl;
        return called(load, door(() => till.unseen(who))).then((a) => {
          if (load.ctrl === ctrl) {
            load.unseenHeard = true;
            load.unseenAt = a.at;
          }
          return a;
        });
      },
      saleSeen: (id, shown) => called(load, door(() => till.seen(id, who, shown))),
    },
    kept: {
      finishing,
      sentHere: makeSentHereStore(() => load.tab.session),
      setAside: makeSetAsideStore(
        () => w.local,
        () => () => undefined,
      ),
      told: { list: () => new Set(w.told), add: (id) => void w.told.add(id) },
      carts: makeKeptCarts(finishing, () => load.tab.session, { get: (u) => load.held.get(u) ?? null, put: (u, cart) => void load.held.set(u, cart) }),
      items: { get: (r) => load.items.get(r) ?? null, put: (r, list) => void load.items.set(r, list) },
      saveNetwork: () => undefined,
    },
    clock: {
      now: () => w.now,
      every: (ms, fn) => {
        const t: Timer = { at: w.now + ms, every: ms, fn, load };
        w.timers.push(t);
        return () => (w.timers = w.timers.filter((x) => x !== t));
      },
      soon: (fn) => void Promise.resolve().then(fn),
    },
    person: { userId: who, name: who, role: "cashier", sessionId: `s-${load.signIn}`, device: "till-1", pharmacy: false, cashierCanWholesale: false, nameOf: (id) => id },
    page: load.page,
    items: () => called(load, door(() => (till.up ? Promise.resolve([...w.catalogue]) : Promise.reject(new CommandError("Vantolo isn't answering.", "offline"))))),
    sentIn: () => String(load.signIn),
    stillShown: (s) => s === String(load.signIn),
    port: () => "8080",
    // Another tab's change to the kept records: every live screen looks again after each step.
    watchKept: () => () => undefined,
    print: () => undefined,
    without: without ? new Set([without]) : undefined,
  };
}

// Every answer already given has been heard: Node's next turn runs after every pending promise.
const nextTurn = (globalThis as unknown as { setImmediate: (fn: () => void) => void }).setImmediate;
const flush = async () => {
  for (let i = 0; i < 4; i++) await new Promise<void>((r) => nextTurn(r));
};

type Step =
  | { a: "scan" | "barcode" | "again" | "pay" | "finish" | "lock_same" | "other_person" | "items_and_back" | "new_tab" | "restart" | "time" | "sell_here" }
  // The program starts again while its pages stay open on the earlier start's launch token.
  | { a: "restart_pages_stay" }
  | { a: "reload"; saidSo: boolean }
  | { a: "go_to"; tab: number }
  | { a: "release"; lost: boolean }
  | { a: "cut" }
  | { a: "fault"; fault: Fault }
  | { a: "read_fault"; fault: "lose" | "hold" }
  | { a: "unseen_fault"; fault: "lose" | "hold" }
  | { a: "release_reads" }
  // She reads the receipt sheet and presses its Next sale; with `late`, the till's answers held
  // meanwhile land between her reading and her press.
  | { a: "close_done"; late: boolean };

// The controller of the tab the cashier is at, while that tab has Sell.
const here = (w: World): SellController | null => (w.at.load?.alive ? w.at.load.ctrl : null);

// Another sign-in shows in this browser: calls of the one before are dropped in every tab, and
// each screen of Sell opens again for whoever signed in.
async function signInAs(w: World, who: string) {
  w.who = who;
  for (const t of w.tabs) {
    const load = t.load;
    if (!load?.alive) continue;
    load.signIn += 1;
    for (const c of [...load.underWay]) if (c.sentAs !== load.signIn) c.drop();
    if (load.ctrl) mount(w, load);
  }
  await flush();
}

// The cashier is at a tab: a page gone is loaded again; Sell is asked for as the page's gate does
// when its screen shows (a tab told Sell is elsewhere asks again as it is shown).
async function visit(w: World, tab: Tab) {
  w.at = tab;
  if (!tab.load?.alive) {
    newLoad(w, tab);
    tab.load!.sell.open();
  } else if (tab.load.sell.state() === "elsewhere") tab.load.sell.open();
  await flush();
}

async function advance(w: World, ms: number) {
  const until = w.now + ms;
  for (;;) {
    const due = w.timers.filter((t) => t.at <= until && t.load.alive).sort((a, b) => a.at - b.at)[0];
    if (!due) break;
    w.now = Math.max(w.now, due.at);
    due.at += due.every;
    due.fn();
    await flush();
  }
  w.now = until;
}

// Everything the screen of the tab the cashier is at shows, as text she reads.
function shownText(w: World): string {
  const load = w.at.load;
  const c = here(w);
  if (!c) {
    // Sell's gate: where Sell is, and whether a sale this load was finishing is still being saved.
    const sending = load?.alive && sendingFrom(makeFinishingStore(() => w.local).list(), w.at.name, load.name, w.now);
    return `Sell is ${load?.sell.state()} ${sending ? "A sale this tab was finishing is still being saved." : ""}`;
  }
  const v = c.view();
  const parts: string[] = [];
  for (const l of v.cart.lines) parts.push(l.item.name);
  for (const l of v.cart.later ?? []) parts.push(l.item.name);
  if (v.note) parts.push(v.note);
  if (v.held) parts.push(v.held);
  if (v.message) parts.push(...(v.message.parts ?? [v.message.text]));
  for (const s of v.message?.sales ?? []) for (const l of w.till.view(s.id).lines) parts.push(`Item ${l.item_id}`);
  if (v.checkout.done) for (const l of w.till.view(v.checkout.done.id).lines) parts.push(`Item ${l.item_id}`);
  return parts.join("\n");
}

// The cashier reads the screen: a receipt shown settles its items for her.
function cashierReads(w: World) {
  const v = here(w)?.view();
  if (!v) return;
  const text = shownText(w);
  // Shown, or a word about its code (none found): from then on it is as any item she rang.
  for (const id of w.trusted) if (text.includes(`Item ${id}`) || text.includes(itemOf(id).barcode!)) w.trusted.delete(id);
  const receipts = [...(v.checkout.done ? [v.checkout.done.id] : []), ...(v.message?.sales ?? []).map((s) => s.id)];
  for (const id of receipts) for (const l of w.till.view(id).lines) w.pending.delete(l.item_id);
  // A cart shown open again (refused, or not saved and back) is an open cart of this tab to her.
  if (v.sale.kind === "open" || v.sale.kind === "not_saved") {
    for (const l of v.cart.lines) if (w.pending.has(l.item.id)) w.pending.set(l.item.id, { tab: w.at.name, finished: false });
  }
}

// What a tab shows, as the cashier would read it there.
function textOf(w: World, tab: Tab): string {
  const at = w.at;
  w.at = tab;
  try {
    return tab.load?.alive ? shownText(w) : "";
  } finally {
    w.at = at;
  }
}

// At the tab with Sell, she rings again what it says nothing of: what she rang here, and what she
// finished in a tab that now shows nothing of it either.
function ringAgain(w: World) {
  const c = here(w);
  if (!c) return;
  const text = shownText(w);
  const elsewhere = new Map<string, string>();
  const nothingThere = (id: string, tab: string) => {
    if (!elsewhere.has(tab)) elsewhere.set(tab, textOf(w, w.tabs.find((t) => t.name === tab)!));
    const there = elsewhere.get(tab)!;
    return !there.includes(`Item ${id}`) && !/still being saved/.test(there);
  };
  for (const [id, p] of w.pending) {
    if (text.includes(`Item ${id}`) || w.trusted.has(id)) continue;
    if (p.tab !== w.at.name && !(p.finished && nothingThere(id, p.tab))) continue;
    w.pending.set(id, { tab: w.at.name, finished: false });
    c.send({ type: "add", item: itemOf(id) });
  }
}

// She presses Finish on what the cart shows.
function finishes(w: World, c: SellController) {
  for (const l of c.view().cart.lines) if (w.pending.has(l.item.id)) w.pending.set(l.item.id, { tab: w.at.name, finished: true });
  c.send({ type: "finish", tender: null });
}

function check(w: World): string | null {
  const alive = w.tabs.filter((t) => t.load?.alive);
  const shown = alive.filter((t) => t.load!.ctrl);
  if (shown.length > 1) return `Sell is shown in ${shown.map((t) => t.name).join(" and ")} at once`;
  const load = w.at.load;
  const c = here(w);
  if (!load || !c) return null;
  const v = c.view();
  // A payment sheet opened for a sale the till may hold (one left open after a lost answer sends
  // the same sale again, which the till answers with the sale it has).
  const opened = v.checkout.open === "pay" && load.sheetWas !== "pay";
  load.sheetWas = v.checkout.open;
  if (opened && w.till.mayHold(v.cart.saleId)) return `a payment sheet opened for ${v.cart.saleId}, which the till may hold`;
  if (opened && !load.unseenHeard && dropRule !== "unseen_sales") return "a payment sheet opened before the till answered which sales it saved that their person has not seen";
  const text = shownText(w);
  // Words about a saved sale say what the till has: never that its answer was lost once a page showed its receipt.
  // (A receipt shown after the till answered this screen may still be named so: that was true then.)
  const shownBefore = (id: string) => (w.till.sales.get(id)?.shownAt ?? Infinity) < load.unseenAt;
  for (const [id, sale] of w.till.sales) {
    if (shownBefore(id) && text.includes(savedUnheardText(w.till.view(id)))) return `receipt ${sale.receipt}, shown before, is named as never reached: ${text}`;
  }
  const listWords = v.message?.parts?.[0] ?? v.message?.text ?? "";
  if (/never reached a page/.test(listWords) && !/receipts of the other/.test(listWords)) {
    for (const s of v.message?.sales ?? []) if (shownBefore(s.id)) return `receipt ${s.receipt_no}, shown before, is listed as never reached: ${text}`;
  }
  if (alive.length === 1 && /in another tab/.test(text)) return `a word names another tab, and there is none: ${text}`;
  // A sale this load is sending is its own, never another tab's.
  const mine = (id: string) => w.sending.get(id)?.has(load.name) ?? false;
  if (v.note && /in another tab/.test(v.note) && mine(v.cart.saleId)) return `the cart's sale, which this load is sending, is told as another tab's: ${v.note}`;
  for (const id of v.message?.watch ?? []) if (mine(id)) return `a sale this load is sending is told as another tab's: ${text}`;
  // "Being saved" lasts while a live page sends the sale, then the grace and one ask at most.
  const liveSend = (id: string) => [...(w.sending.get(id) ?? [])].some((name) => w.tabs.some((t) => t.load?.alive && t.load.name === name));
  // An ask held in the network is one ask not yet over: the bound runs from its answer.
  const since = (id: string) => Math.max(w.stoppedAt.get(id) ?? w.now, w.readsBack);
  const outlived = (id: string) => !liveSend(id) && w.till.heldReads.length === 0 && w.now - since(id) > TILL_REQUEST_GRACE_MS + ASK_AGAIN_MS;
  const sendingShown = [...(v.sale.kind === "sending" && v.sale.by !== "here" && v.cart.lines.length > 0 ? [v.cart.saleId] : []), ...(v.message?.watch ?? [])];
  for (const id of sendingShown) if (outlived(id)) return `${id} is still told as being saved, ${w.now - since(id)} ms after its last send stopped: ${text}`;
  for (const [id] of w.till.sales) {
    const sale = w.till.view(id);
    const from = w.sentFrom.get(id) ?? new Set();
    if (text.includes(savedHereText(sale)) && !from.has(w.at.name)) return `receipt ${sale.receipt_no} is told as sent from ${w.at.name}, which never sent it: ${text}`;
    if (text.includes(savedElsewhereText(sale)) && [...from].every((t) => t === w.at.name) && mine(id)) return `receipt ${sale.receipt_no}, sent here, is told as another tab's: ${text}`;
  }
  return null;
}

async function apply(w: World, s: Step) {
  const c = here(w);
  switch (s.a) {
    case "scan": {
      if (!c) break;
      const id = `i${++w.nextId}`;
      w.catalogue.push(itemOf(id));
      w.rung.add(id);
      w.pending.set(id, { tab: w.at.name, finished: false });
      c.send({ type: "add", item: itemOf(id) });
      break;
    }
    case "barcode": {
      // A scanner's code and Enter, wherever the cursor is: over the payment or a receipt it is a
      // burst the screen tells from typing, else it goes into the box.
      const id = w.shelf.shift();
      if (!c || !id) break;
      w.rung.add(id);
      w.pending.set(id, { tab: w.at.name, finished: false });
      const open = c.view().checkout.open;
      if (open === "pay" || open === "done") {
        w.overSheet += 1;
        w.trusted.add(id);
        c.send({ type: "scanned", code: itemOf(id).barcode! });
      } else c.send({ type: "enter", text: itemOf(id).barcode!, highlighted: 0 });
      break;
    }
    case "again":
      ringAgain(w);
      break;
    case "pay":
      c?.send({ type: "pay" });
      break;
    case "finish":
      if (c?.view().checkout.open === "pay") finishes(w, c);
      break;
    case "close_done": {
      // Her press is on the sheet she read, whatever it shows by the time her finger is there.
      const read = c?.view().checkout.open === "done";
      cashierReads(w);
      if (s.late) {
        w.readsBack = w.now;
        for (const r of w.till.heldReads.splice(0)) r();
        await flush();
      }
      if (read && c?.view().checkout.open === "done") c.send({ type: "done_closed" });
      break;
    }
    case "lock_same":
      await signInAs(w, w.who);
      break;
    case "other_person":
      await signInAs(w, "kofi");
      await signInAs(w, "ama");
      break;
    case "items_and_back": {
      // Another screen and back: the gate gives Sell up and asks for it again.
      const load = w.at.load;
      if (!load?.alive || !sellShown(load.sell.state())) break;
      load.sell.close();
      await flush();
      load.sell.open();
      break;
    }
    case "reload": {
      if (w.at.load?.alive) pageGone(w, w.at.load, s.saidSo);
      await visit(w, w.at);
      break;
    }
    case "new_tab": {
      const tab: Tab = { name: `tab${w.tabs.length}`, session: memoryStorage(), load: null };
      w.tabs.push(tab);
      await visit(w, tab);
      break;
    }
    case "go_to":
      await visit(w, w.tabs[s.tab % w.tabs.length]);
      break;
    case "sell_here":
      w.at.load?.sell.take();
      break;
    case "restart":
      // The program starts again: every page of it is gone, and the cashier opens Sell again.
      w.till.up = true;
      w.till.start += 1;
      for (const t of w.tabs) if (t.load?.alive) pageGone(w, t.load, true);
      await visit(w, w.at);
      break;
    case "restart_pages_stay":
      w.till.up = true;
      w.till.start += 1;
      break;
    case "time":
      await advance(w, 40_000);
      break;
    case "release":
      w.till.held[0]?.finish(s.lost);
      break;
    case "cut":
      w.till.held[0]?.cut();
      break;
    case "fault":
      w.till.fault = s.fault;
      break;
    case "read_fault":
      w.till.readFault = s.fault;
      break;
    case "unseen_fault":
      w.till.unseenFault = s.fault;
      break;
    case "release_reads":
      w.readsBack = w.now;
      for (const r of w.till.heldReads.splice(0)) r();
      break;
  }
  await flush();
}

const stepArb: fc.Arbitrary<Step> = fc.oneof(
  { weight: 8, arbitrary: fc.constant<Step>({ a: "scan" }) },
  { weight: 4, arbitrary: fc.constant<Step>({ a: "barcode" }) },
  { weight: 8, arbitrary: fc.constantFrom<Step>({ a: "pay" }, { a: "finish" }, { a: "close_done", late: false }, { a: "close_done", late: true }, { a: "again" }) },
  { weight: 3, arbitrary: fc.constantFrom<Step>({ a: "lock_same" }, { a: "other_person" }, { a: "items_and_back" }, { a: "time" }) },
  { weight: 1, arbitrary: fc.constantFrom<Step>({ a: "reload", saidSo: true }, { a: "reload", saidSo: false }, { a: "new_tab" }, { a: "restart" }, { a: "restart_pages_stay" }) },
  { weight: 3, arbitrary: fc.oneof(fc.constant<Step>({ a: "sell_here" }), fc.nat(3).map((tab): Step => ({ a: "go_to", tab }))) },
  { weight: 4, arbitrary: fc.constantFrom<Fault>("lose", "hold", "kill_before", "refuse_signed_out", "refuse_invalid").map((fault): Step => ({ a: "fault", fault })) },
  { weight: 3, arbitrary: fc.oneof(fc.boolean().map((lost): Step => ({ a: "release", lost })), fc.constant<Step>({ a: "cut" })) },
  { weight: 2, arbitrary: fc.constantFrom<Step>({ a: "read_fault", fault: "lose" }, { a: "read_fault", fault: "hold" }, { a: "release_reads" }) },
  { weight: 1, arbitrary: fc.constantFrom<Step>({ a: "unseen_fault", fault: "lose" }, { a: "unseen_fault", fault: "hold" }) },
);

class StepCommand implements fc.AsyncCommand<object, World> {
  constructor(readonly s: Step) {}
  check = () => true;
  async run(_m: object, w: World): Promise<void> {
    w.log.push(`${w.at.name}: ${JSON.stringify(this.s)}`);
    await apply(w, this.s);
    cashierReads(w);
    if (env.SALE_WALK_TRACE) w.log.push(`    shows: ${shownText(w).replace(/\n/g, " | ")}`);
    const bad = check(w);
    if (bad) throw new Error(`${bad}\nafter steps:\n${w.log.join("\n")}`);
  }
  toString = () => JSON.stringify(this.s);
}

async function finishAll(w: World): Promise<string | null> {
  for (let round = 0; round < 12; round++) {
    await advance(w, 4_000);
    cashierReads(w);
    if (env.SALE_WALK_TRACE) w.log.push(`  end of day at ${w.at.name} shows: ${shownText(w).replace(/\n/g, " | ")}`);
    const c = here(w);
    if (!c) return `Sell is not shown in ${w.at.name}, which took it`;
    const v = c.view();
    if (v.checkout.open === "done") {
      c.send({ type: "done_closed" });
      await flush();
      continue;
    }
    if (v.checkout.open === "pay") {
      finishes(w, c);
      await flush();
      continue;
    }
    if (v.cart.lines.length > 0 || (v.cart.later?.length ?? 0) > 0) {
      c.send({ type: "pay" });
      await flush();
      continue;
    }
    if (w.pending.size === 0) break;
    ringAgain(w);
    await flush();
  }
  return null;
}

// The shop's day ends well: the till is back, every answer comes, and the cashier, at the tab
// she is at with Sell taken there, finishes what it shows her, ringing again what it shows
// nothing of.
async function endOfDay(w: World): Promise<string | null> {
  w.till.up = true;
  w.till.fault = "none";
  w.till.readFault = "none";
  w.till.unseenFault = "none";
  for (const r of w.till.heldReads.splice(0)) r();
  for (const h of [...w.till.held]) h.finish(false);
  await flush();
  await advance(w, MARK_TRUSTED_MS + 10_000);
  // A page of an earlier start is opened again from the address the new start printed.
  for (const t of w.tabs) if (t.load?.alive && t.load.start !== w.till.start) pageGone(w, t.load, true);
  // Each tab in turn, the one she is at last: Sell taken there, what it shows finished.
  const last = w.at;
  for (const tab of [...w.tabs.filter((t) => t !== last), last]) {
    await visit(w, tab);
    tab.load!.sell.take();
    await flush();
    await signInAs(w, "ama");
    const bad = await finishAll(w);
    if (bad) return bad;
  }
  const sold = new Map<string, number>();
  for (const s of w.till.sales.values()) for (const l of s.lines) sold.set(l.item_id, (sold.get(l.item_id) ?? 0) + l.qty);
  for (const id of w.rung) {
    const n = sold.get(id) ?? 0;
    if (n !== 1) return `item ${id} was sold ${n} times: ${JSON.stringify([...w.till.sales.entries()])}`;
  }
  return null;
}

// Two tabs of one browser: Sell in the first, the second told it is elsewhere.
async function newWorld(): Promise<World> {
  const tab: Tab = { name: "tab0", session: memoryStorage(), load: null };
  const other: Tab = { name: "tab1", session: memoryStorage(), load: null };
  const w: World = {
    till: new Till(), now: Date.parse("2026-03-04T10:00:00Z"), local: memoryStorage(), locks: new BrowserLocks(), told: new Set(), tabs: [tab, other], timers: [], catalogue: [],
    nextId: 0, at: tab, who: "ama", pending: new Map(), rung: new Set(), sentFrom: new Map(), sending: new Map(), stoppedAt: new Map(), readsBack: 0, moves: 0, log: [],
    shelf: Array.from({ length: 40 }, (_, i) => `s${i}`), overSheet: 0, trusted: new Set(),
  };
  w.catalogue.push(...w.shelf.map(itemOf));
  await visit(w, tab);
  await visit(w, other);
  await visit(w, tab);
  return w;
}

const walked = { steps: 0, sales: 0, moves: 0, tabs: 0, overSheet: 0 };
async function walk(runs: number, seed: number): Promise<void> {
  await fc.assert(
    fc.asyncProperty(fc.commands([stepArb.map((s) => new StepCommand(s))], { maxCommands: 40, size: "max" }), async (cmds) => {
      const w = await newWorld();
      await fc.asyncModelRun(() => ({ model: {}, real: w }), cmds);
      const bad = await endOfDay(w);
      for (const t of w.tabs) if (t.load?.alive) pageGone(w, t.load, true);
      if (bad) throw new Error(`${bad}\nafter steps:\n${w.log.join("\n")}`);
      walked.steps += w.log.length;
      walked.sales += w.till.sales.size;
      walked.moves += w.moves;
      walked.tabs += w.tabs.length;
      walked.overSheet += w.overSheet;
    }),
    { numRuns: runs, seed },
  );
}

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};

describe("the sell controller walked at random by a cashier against a model till", () => {
  it("sells every item rung exactly once, never opens a payment the till may hold and never names a tab or a sale wrongly, in one tab or several", async () => {
    const started = Date.now();
    await walk(Number(env.SALE_WALK_RUNS ?? 2000), Number(env.SALE_WALK_SEED ?? 20261225));
    console.log(`walked ${walked.steps} steps over ${walked.tabs} tabs, ${walked.sales} sales saved, Sell moved between tabs ${walked.moves} times, ${walked.overSheet} scans over a sheet, in ${Date.now() - started} ms`);
  }, 120_000);
});

// One walk written out: tab1's Finish is held while Sell moves to tab0, where the next sale is
// finished and its receipt is on screen; tab1's call lands, and the till's answer about it comes
// as the cashier presses Next sale on the receipt she read.
const sheetUnderHand: Step[] = [
  { a: "go_to", tab: 1 }, { a: "sell_here" }, { a: "fault", fault: "hold" }, { a: "scan" }, { a: "pay" }, { a: "finish" },
  { a: "go_to", tab: 0 }, { a: "sell_here" }, { a: "scan" }, { a: "pay" }, { a: "finish" },
  { a: "release", lost: false }, { a: "read_fault", fault: "hold" }, { a: "time" }, { a: "close_done", late: true },
];
async function walkOf(steps: Step[]): Promise<string | null> {
  const w = await newWorld();
  try {
    for (const s of steps) await new StepCommand(s).run({}, w);
  } catch (e) {
    return String(e);
  }
  const bad = await endOfDay(w);
  for (const t of w.tabs) if (t.load?.alive) pageGone(w, t.load, true);
  if (env.SALE_WALK_TRACE) console.log(w.log.join("\n"));
  return bad ? `${bad}\nafter steps:\n${w.log.join("\n")}` : null;
}

// The network's ways written out. A Finish held on its way, the page reloaded, and the held call
// cut before the till: within the grace and one ask the cart is back as not saved, never "being
// saved" for minutes.
const reloadThenCut: Step[] = [{ a: "fault", fault: "hold" }, { a: "scan" }, { a: "pay" }, { a: "finish" }, { a: "reload", saidSo: false }, { a: "cut" }, { a: "time" }];
// The same with Sell taken up in another tab while the call is held, the tab that sent it gone.
const sellHereThenCut: Step[] = [
  { a: "fault", fault: "hold" }, { a: "scan" }, { a: "pay" }, { a: "finish" }, { a: "go_to", tab: 1 }, { a: "sell_here" }, { a: "go_to", tab: 0 }, { a: "reload", saidSo: true },
  { a: "go_to", tab: 1 }, { a: "cut" }, { a: "time" },
];
// A tab's stored copy of a sent cart, with a line rung beside it, whose sale another tab took up
// and finished with one more line: the reloaded tab brings back only the line rung beside it.
const copyOfFinished: Step[] = [
  { a: "fault", fault: "hold" }, { a: "scan" }, { a: "pay" }, { a: "finish" }, { a: "scan" }, { a: "go_to", tab: 1 }, { a: "sell_here" }, { a: "cut" }, { a: "time" },
  { a: "scan" }, { a: "pay" }, { a: "finish" }, { a: "close_done", late: false }, { a: "go_to", tab: 0 }, { a: "reload", saidSo: true }, { a: "sell_here" }, { a: "pay" },
];

describe("the network's ways, walk by walk", () => {
  const cases: [string, Step[]][] = [
    ["a Finish held, the page reloaded, the held call cut", reloadThenCut],
    ["a Finish held, Sell taken up in another tab, the held call cut", sellHereThenCut],
    ["a tab's stored copy of a sale another tab finished", copyOfFinished],
  ];
  for (const [what, steps] of cases) {
    it(`${what}: sold once, and "being saved" no longer than the grace and one ask`, async () => {
      expect(await walkOf(steps)).toBeNull();
    });
  }
});

describe("a receipt on its sheet as the cashier closes it", () => {
  it("stays there, and a sale the till names meanwhile is named in the words: sold once", async () => {
    expect(await walkOf(sheetUnderHand)).toBeNull();
    dropRule = "sheet_stays";
    try {
      expect(await walkOf(sheetUnderHand)).toMatch(/sold 2 times/);
    } finally {
      dropRule = undefined;
    }
  });
});

// Each rule taken away in turn, through the controller's own options or the page's wiring, must
// fail the walk.
describe("the walk without one of the rules", () => {
  // Each with the seed of a walk that meets it: the settle ends most unsettled words within
  // seconds, so a walk that meets the words' rule is rarer than the others'.
  const cases: [SellRule | "hold_of_sell", string, number][] = [
    // A sale saved whose answer was lost is never named once its cart has gone: rung again.
    ["unseen_sales", "the visit does not ask the till which sales their person has not seen", 1],
    // An ask of them that got no answer is taken as an answer of none: Pay opens before one.
    ["unseen_asked_again", "the visit does not ask again which sales their person has not seen", 1],
    // "Being saved when this page was loaded again" goes at the next scan: rung again.
    ["unsettled_words", "words naming a sale still unsettled go at the next scan", 3],
    // A tab that gave Sell up keeps its screen: two tabs sell at once.
    ["hold_of_sell", "a tab's screen of Sell stays when another tab takes Sell", 1],
  ];
  for (const [rule, what, seed] of cases) {
    it(`fails when ${what}`, async () => {
      if (rule === "hold_of_sell") dropWiring = rule;
      else dropRule = rule;
      let failed = "";
      try {
        await walk(Number(env.SALE_WALK_WITHOUT_RUNS ?? 3000), Number(env.SALE_WALK_WITHOUT_SEED ?? seed));
      } catch (e) {
        failed = `${String(e)}${env.SALE_WALK_TRACE ? `\n${String((e as { cause?: unknown }).cause)}` : ""}`;
      } finally {
        dropRule = undefined;
        dropWiring = undefined;
      }
      expect(failed).toMatch(/Property failed/);
      console.log(`${what}:\n${failed.split("\n").slice(0, env.SALE_WALK_TRACE ? 200 : 4).join("\n")}`);
    }, 120_000);
  }
});

// Two walks written out and then a press of the cashier's: the words she reads then say what the
// till has.
describe("the words after a press", () => {
  const at = async (steps: Step[]) => {
    const w = await newWorld();
    for (const s of steps) await new StepCommand(s).run({}, w);
    return w;
  };
  const words = (w: World) => here(w)?.view().message?.parts ?? [here(w)?.view().message?.text ?? ""];
  const press = async (w: World, action: CartAction) => {
    here(w)!.send({ type: "change", action });
    await flush();
    return words(w);
  };

  it("drop the not-saved words of a cart brought back once it is cleared", async () => {
    // The Finish never reached the till, which stopped; started again, the cart comes back.
    const w = await at([{ a: "scan" }, { a: "fault", fault: "kill_before" }, { a: "pay" }, { a: "finish" }, { a: "restart" }, { a: "time" }]);
    expect(words(w).some((p) => p.includes(notSavedText))).toBe(true);
    expect(here(w)!.view().cart.lines).toHaveLength(1);
    const after = await press(w, { type: "clear" });
    expect(here(w)!.view().cart.lines).toHaveLength(0);
    expect(after.filter((p) => p.includes(notSavedText))).toEqual([]);
  });

  it("say why a change does nothing while the cart's send is held", async () => {
    const w = await at([{ a: "scan" }, { a: "fault", fault: "hold" }, { a: "pay" }, { a: "finish" }]);
    here(w)!.send({ type: "close" });
    await flush();
    const line = here(w)!.view().cart.lines[0];
    const presses: CartAction[] = [{ type: "set_qty", key: lineKey(line), qty: 3 }, { type: "prices", wholesale: true }, { type: "discount", amount: 50 }, { type: "clear" }];
    for (const action of presses) {
      expect(await press(w, action)).toContain(heldChangeText);
      expect(here(w)!.view().cart.lines.map((l) => l.qty)).toEqual([1]);
    }
    w.till.held[0].finish(false);
    await flush();
    expect(here(w)!.view().checkout.done?.lines).toHaveLength(1);
  });
});
