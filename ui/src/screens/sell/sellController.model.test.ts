// Random walks of a cashier at Sell, driving the sell controller itself (the one the screen
// renders) with a fake api, storage and clock, against a model till that remembers which saved
// sales their person has not seen. The cashier behaves as one: she pays every cart shown, closes
// each receipt, and rings a sale again whenever the screen shows nothing of items she finished.
// After every step: no payment sheet for a sale the till may hold, no word of a tab that does not
// exist; at the end, once the till is back and every answer came: every item rung is sold
// exactly once and nothing held beside a cart is lost.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { makeFinishingStore, makeSentHereStore, makeSetAsideStore } from "../../lib/cart";
import { AnswerDropped, CommandError } from "../../lib/errors";
import type { NewSale, SaleView } from "../../lib/generated/contract";
import { memoryStorage } from "../../lib/testing";
import { MARK_TRUSTED_MS } from "./saleState";
import type { SellCart, SellItem } from "./sellCart";
import { newSellPage, SellController, type SellDeps, type SellPage, type SellRule } from "./sellController";

type Fault = "none" | "lose" | "hold" | "kill_before" | "refuse_signed_out" | "refuse_invalid";
type Line = { item_id: string; qty: number };

interface Held {
  id: string;
  lines: Line[];
  by: string;
  finish: (lose: boolean) => void;
}

class Till {
  sales = new Map<string, { lines: Line[]; receipt: string; by: string; seen: boolean }>();
  up = true;
  fault: Fault = "none";
  readFault: "none" | "lose" | "hold" = "none";
  held: Held[] = [];
  heldReads: (() => void)[] = [];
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
    this.n += 1;
    this.sales.set(id, { lines, receipt: `A-${this.n}`, by, seen: false });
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
            finish: (lose) => {
              this.held = this.held.filter((x) => x !== h);
              if (!this.up) return reject(offline());
              saveNow().then((v) => (lose ? reject(offline()) : resolve(v)), (e) => reject(lose ? offline() : e));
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

  unseen(by: string): Promise<{ sales: SaleView[]; more: number }> {
    if (!this.up) return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const ids = [...this.sales.entries()].filter(([, s]) => s.by === by && !s.seen).map(([id]) => id);
    return Promise.resolve({ sales: ids.reverse().slice(0, 20).map((id) => this.view(id)), more: Math.max(0, ids.length - 20) });
  }

  seen(id: string, by: string): Promise<null> {
    if (!this.up) return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    const s = this.sales.get(id);
    if (!s || s.by !== by) return Promise.reject(new CommandError("not yours", "forbidden"));
    s.seen = true;
    return Promise.resolve(null);
  }

  mayHold(id: string): boolean {
    return this.sales.has(id) || this.held.some((h) => h.id === id);
  }
}

// ---- one browser: its storage, its tabs, each a page that may be reloaded -------------------------

interface Timer {
  at: number;
  every: number;
  fn: () => void;
  load: Load;
}

interface Load {
  tab: Tab;
  page: SellPage;
  carts: Map<string, SellCart>;
  items: Map<string, SellItem[]>;
  alive: boolean;
  // The sign-in the page shows, and what drops the answers of calls sent in another.
  signIn: number;
  underWay: Set<{ sentAs: number; drop: () => void }>;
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
  tabs: Tab[];
  timers: Timer[];
  catalogue: SellItem[];
  nextId: number;
  // The one tab Sell is open in, and who is signed in there.
  at: Tab;
  who: string;
  ctrl: SellController | null;
  sheetWas: string | null;
  // What the cashier rang and has not yet seen a receipt for; every item ever rung.
  pending: Set<string>;
  rung: Set<string>;
  log: string[];
}

const itemOf = (id: string): SellItem => ({ id, name: `Item ${id}`, active: true, sell_price: 100, base_unit: "each", on_hand: 1000, sellable: 1000 });

function newLoad(w: World, tab: Tab): Load {
  const load: Load = { tab, page: null as unknown as SellPage, carts: new Map(), items: new Map(), alive: true, signIn: 1, underWay: new Set() };
  load.page = newSellPage(tab.name, `load${++w.nextId}`, { salesCutOff: () => Promise.resolve({ port: null, stopped: null } as never) });
  tab.load = load;
  return load;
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

function depsFor(w: World, load: Load, who: string, without?: SellRule): SellDeps {
  const till = w.till;
  return {
    api: {
      completeSale: (sale: NewSale, ended) => called(load, () => till.complete(sale.id, sale.lines.map((l) => ({ item_id: l.item_id, qty: l.qty })), who), ended),
      sale: (id) => called(load, () => till.get(id)),
      salesCutOff: () => Promise.resolve({ port: null, stopped: null } as never),
      salesToday: () => Promise.resolve([]),
      unseenSales: () => called(load, () => till.unseen(who)),
      saleSeen: (id) => called(load, () => till.seen(id, who)),
    },
    kept: {
      finishing: makeFinishingStore(() => w.local),
      sentHere: makeSentHereStore(() => load.tab.session),
      setAside: makeSetAsideStore(
        () => w.local,
        () => () => undefined,
      ),
      told: { list: () => new Set(), add: () => undefined },
      carts: {
        get: (u) => load.carts.get(u) ?? (JSON.parse(load.tab.session.getItem(`cart.${u}`) ?? "null") as SellCart | null),
        put: (u, cart) => {
          load.carts.set(u, cart);
          const worth = (cart.later?.length ?? 0) > 0 || (cart.lines.length > 0 && makeFinishingStore(() => w.local).list().some((k) => k.cart.saleId === cart.saleId));
          if (worth) load.tab.session.setItem(`cart.${u}`, JSON.stringify(cart));
          else load.tab.session.removeItem(`cart.${u}`);
        },
      },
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
    items: () => called(load, () => (till.up ? Promise.resolve([...w.catalogue]) : Promise.reject(new CommandError("Vantolo isn't answering.", "offline")))),
    sentIn: () => String(load.signIn),
    stillShown: (s) => s === String(load.signIn),
    port: () => "8080",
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
  | { a: "scan" | "again" | "pay" | "finish" | "close_done" | "clear" | "lock_same" | "other_person" | "reload" | "items_and_back" | "new_tab" | "restart" | "time" }
  | { a: "release"; lost: boolean }
  | { a: "fault"; fault: Fault }
  | { a: "read_fault"; fault: "lose" | "hold" }
  | { a: "release_reads" };

let dropRule: SellRule | undefined;

async function openSell(w: World, who: string) {
  w.ctrl?.dispose();
  const load = w.at.load!;
  w.who = who;
  w.ctrl = new SellController(depsFor(w, load, who, dropRule));
  w.ctrl.start();
  await flush();
}

// Another sign-in shows in this load: calls of the one before are dropped.
function signInAgain(load: Load) {
  load.signIn += 1;
  for (const c of [...load.underWay]) if (c.sentAs !== load.signIn) c.drop();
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

// Everything the screen shows, as text the cashier reads.
function shownText(w: World): string {
  const v = w.ctrl!.view();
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

// The cashier reads the screen: a receipt shown settles its items for her; an item she finished
// that the screen says nothing of is rung again.
function cashierReads(w: World) {
  const v = w.ctrl!.view();
  const receipts = [...(v.checkout.done ? [v.checkout.done.id] : []), ...(v.message?.sales ?? []).map((s) => s.id)];
  for (const id of receipts) for (const l of w.till.view(id).lines) w.pending.delete(l.item_id);
}

function ringAgain(w: World) {
  const text = shownText(w);
  const missing = [...w.pending].filter((id) => !text.includes(`Item ${id}`));
  for (const id of missing) w.ctrl!.send({ type: "add", item: itemOf(id) });
}

function check(w: World): string | null {
  const v = w.ctrl!.view();
  // A payment sheet opened for a sale the till may hold (one left open after a lost answer sends
  // the same sale again, which the till answers with the sale it has).
  const opened = v.checkout.open === "pay" && w.sheetWas !== "pay";
  w.sheetWas = v.checkout.open;
  if (opened && w.till.mayHold(v.cart.saleId)) return `a payment sheet opened for ${v.cart.saleId}, which the till may hold`;
  const text = shownText(w);
  const otherTabs = w.tabs.filter((t) => t !== w.at && t.load?.alive).length;
  if (otherTabs === 0 && /in another tab/.test(text)) return `a word names another tab, and there is none: ${text}`;
  return null;
}

async function apply(w: World, s: Step) {
  const c = () => w.ctrl!;
  switch (s.a) {
    case "scan": {
      const id = `i${++w.nextId}`;
      w.catalogue.push(itemOf(id));
      w.rung.add(id);
      w.pending.add(id);
      c().send({ type: "add", item: itemOf(id) });
      break;
    }
    case "again":
      ringAgain(w);
      break;
    case "pay":
      c().send({ type: "pay" });
      break;
    case "finish":
      if (c().view().checkout.open === "pay") c().send({ type: "finish", tender: null });
      break;
    case "close_done":
      cashierReads(w);
      if (c().view().checkout.open === "done") c().send({ type: "done_closed" });
      break;
    case "clear":
      // She clears only a cart of nothing she rang (a cart she gave up): never in this walk.
      break;
    case "lock_same":
      signInAgain(w.at.load!);
      await openSell(w, w.who);
      break;
    case "other_person":
      signInAgain(w.at.load!);
      await openSell(w, "kofi");
      signInAgain(w.at.load!);
      await openSell(w, "ama");
      break;
    case "items_and_back":
      await openSell(w, w.who);
      break;
    case "reload": {
      const old = w.at.load!;
      old.alive = false;
      w.ctrl?.dispose();
      w.ctrl = null;
      newLoad(w, w.at);
      await openSell(w, w.who);
      break;
    }
    case "new_tab": {
      // Sell moves to another tab of the browser: the one before gives it up, its sends go on.
      w.ctrl?.dispose();
      w.ctrl = null;
      const tab: Tab = { name: `tab${w.tabs.length}`, session: memoryStorage(), load: null };
      w.tabs.push(tab);
      newLoad(w, tab);
      w.at = tab;
      await openSell(w, w.who);
      break;
    }
    case "restart":
      w.till.up = true;
      for (const t of w.tabs) if (t.load) t.load.alive = false;
      w.ctrl?.dispose();
      w.ctrl = null;
      newLoad(w, w.at);
      await openSell(w, w.who);
      break;
    case "time":
      await advance(w, 40_000);
      break;
    case "release":
      w.till.held[0]?.finish(s.lost);
      break;
    case "fault":
      w.till.fault = s.fault;
      break;
    case "read_fault":
      w.till.readFault = s.fault;
      break;
    case "release_reads":
      for (const r of w.till.heldReads.splice(0)) r();
      break;
  }
  await flush();
}

const stepArb: fc.Arbitrary<Step> = fc.oneof(
  { weight: 8, arbitrary: fc.constant<Step>({ a: "scan" }) },
  { weight: 8, arbitrary: fc.constantFrom<Step>({ a: "pay" }, { a: "finish" }, { a: "close_done" }, { a: "again" }) },
  { weight: 3, arbitrary: fc.constantFrom<Step>({ a: "lock_same" }, { a: "other_person" }, { a: "items_and_back" }, { a: "time" }) },
  { weight: 1, arbitrary: fc.constantFrom<Step>({ a: "reload" }, { a: "new_tab" }, { a: "restart" }) },
  { weight: 4, arbitrary: fc.constantFrom<Fault>("lose", "hold", "kill_before", "refuse_signed_out", "refuse_invalid").map((fault): Step => ({ a: "fault", fault })) },
  { weight: 3, arbitrary: fc.boolean().map((lost): Step => ({ a: "release", lost })) },
  { weight: 2, arbitrary: fc.constantFrom<Step>({ a: "read_fault", fault: "lose" }, { a: "read_fault", fault: "hold" }, { a: "release_reads" }) },
);

class StepCommand implements fc.AsyncCommand<object, World> {
  constructor(readonly s: Step) {}
  check = () => true;
  async run(_m: object, w: World): Promise<void> {
    w.log.push(JSON.stringify(this.s));
    await apply(w, this.s);
    cashierReads(w);
    const bad = check(w);
    if (bad) throw new Error(`${bad}\nafter steps:\n${w.log.join("\n")}`);
  }
  toString = () => JSON.stringify(this.s);
}

// The shop's day ends well: the till is back, every answer comes, and the cashier finishes what
// the screen shows her, ringing again what it shows nothing of.
async function endOfDay(w: World): Promise<string | null> {
  w.till.up = true;
  w.till.fault = "none";
  w.till.readFault = "none";
  for (const r of w.till.heldReads.splice(0)) r();
  for (const h of [...w.till.held]) h.finish(false);
  await flush();
  await advance(w, MARK_TRUSTED_MS + 10_000);
  await openSell(w, "ama");
  for (let round = 0; round < 12; round++) {
    await advance(w, 4_000);
    cashierReads(w);
    const v = w.ctrl!.view();
    if (v.checkout.open === "done") {
      w.ctrl!.send({ type: "done_closed" });
      await flush();
      continue;
    }
    if (v.checkout.open === "pay") {
      w.ctrl!.send({ type: "finish", tender: null });
      await flush();
      continue;
    }
    if (v.cart.lines.length > 0 || (v.cart.later?.length ?? 0) > 0) {
      w.ctrl!.send({ type: "pay" });
      await flush();
      continue;
    }
    if (w.pending.size === 0) break;
    ringAgain(w);
    await flush();
  }
  const sold = new Map<string, number>();
  for (const s of w.till.sales.values()) for (const l of s.lines) sold.set(l.item_id, (sold.get(l.item_id) ?? 0) + l.qty);
  for (const id of w.rung) {
    const n = sold.get(id) ?? 0;
    if (n !== 1) return `item ${id} was sold ${n} times: ${JSON.stringify([...w.till.sales.entries()])}`;
  }
  return null;
}

function newWorld(): World {
  const tab: Tab = { name: "tab0", session: memoryStorage(), load: null };
  const w: World = {
    till: new Till(), now: Date.parse("2026-03-04T10:00:00Z"), local: memoryStorage(), tabs: [tab], timers: [], catalogue: [], nextId: 0, at: tab, who: "ama", ctrl: null, sheetWas: null,
    pending: new Set(), rung: new Set(), log: [],
  };
  newLoad(w, tab);
  return w;
}

const walked = { steps: 0, sales: 0 };
async function walk(runs: number, seed: number): Promise<void> {
  await fc.assert(
    fc.asyncProperty(fc.commands([stepArb.map((s) => new StepCommand(s))], { maxCommands: 40, size: "max" }), async (cmds) => {
      const w = newWorld();
      await openSell(w, "ama");
      await fc.asyncModelRun(() => ({ model: {}, real: w }), cmds);
      const bad = await endOfDay(w);
      w.ctrl?.dispose();
      if (bad) throw new Error(`${bad}\nafter steps:\n${w.log.join("\n")}`);
      walked.steps += w.log.length;
      walked.sales += w.till.sales.size;
    }),
    { numRuns: runs, seed },
  );
}

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};

describe("the sell controller walked at random by a cashier against a model till", () => {
  it("sells every item rung exactly once, never opens a payment the till may hold and never names a tab that is not there", async () => {
    await walk(Number(env.SALE_WALK_RUNS ?? 2000), Number(env.SALE_WALK_SEED ?? 20261225));
    console.log(`walked ${walked.steps} steps, ${walked.sales} sales saved`);
  }, 120_000);

});

// Each rule taken away in turn, through the controller's own options, must fail the walk.
describe("the walk without one of the controller's rules", () => {
  const cases: [SellRule, string][] = [
    // A sale saved whose answer was lost is never named once its cart has gone: rung again.
    ["unseen_sales", "the visit does not ask the till which sales their person has not seen"],
    // "Being saved when this page was loaded again" goes at the next scan: rung again.
    ["unsettled_words", "words naming a sale still unsettled go at the next scan"],
  ];
  for (const [rule, what] of cases) {
    it(`fails when ${what}`, async () => {
      dropRule = rule;
      let failed = "";
      try {
        await walk(3000, 99);
      } catch (e) {
        failed = String(e);
      } finally {
        dropRule = undefined;
      }
      expect(failed).toMatch(/Property failed/);
      console.log(`${what}:\n${failed.split("\n").slice(0, 4).join("\n")}`);
    }, 120_000);
  }
});
