// Random walks of a shop's selling against a model till: the cashier's actions in several pages
// (tabs, reloads, another address) and the till's faults, driving the sale states and the Sell
// model the way the sell screen does. After every step: no payment sheet opens and no line
// changes for a cart whose sale the till may hold; no rung item is sold twice or lost; every
// word on screen agrees with the till's record.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { makeFinishingStore, type FinishingStore } from "../../lib/cart";
import { AnswerDropped, CommandError } from "../../lib/errors";
import type { SaleView } from "../../lib/generated/contract";
import { memoryStorage } from "../../lib/testing";
import { MARK_RENEW_MS, MARK_TRUSTED_MS, markFor, SaleStates, type LookAnswer, type SaleState } from "./saleState";
import { asStoredCart, type SellCart, type SellItem } from "./sellCart";
import { afterRefusedSale, cartReducer, emptyCart, endsKept, notSavedText, settleFinishing, takenUpText } from "./sellModel";

// ---- the model till --------------------------------------------------------------------------

type Fault = "none" | "lose" | "hold" | "kill_before" | "kill_after" | "refuse_invalid" | "refuse_signed_out" | "refuse_internal" | "refuse_pin";
const lineKeyOf = (lines: readonly { item_id: string; qty: number }[]) => lines.map((l) => `${l.item_id}x${l.qty}`).join(",");

interface Held {
  saleId: string;
  lines: { item_id: string; qty: number }[];
  sentAt: number;
  finish: (lose: boolean) => void;
  drop: () => void;
}

class Till {
  sales = new Map<string, { lines: { item_id: string; qty: number }[]; receipt: string }>();
  up = true;
  fault: Fault = "none";
  readFault = false;
  held: Held[] = [];
  backup: Map<string, { lines: { item_id: string; qty: number }[]; receipt: string }> = new Map();
  restoredAway = new Set<string>();
  private n = 0;

  view(id: string): SaleView {
    const s = this.sales.get(id)!;
    return { id, receipt_no: s.receipt, created_at: "2026-03-04T10:00:00Z", total: s.lines.reduce((t, l) => t + l.qty * 100, 0) } as SaleView;
  }

  // What the till does with a sale that reaches it.
  private save(id: string, lines: { item_id: string; qty: number }[]): SaleView {
    const had = this.sales.get(id);
    if (had) {
      if (lineKeyOf(had.lines) !== lineKeyOf(lines)) throw new CommandError("This sale is already saved", "invalid", undefined, undefined, "sale_id_taken");
      return this.view(id);
    }
    this.n += 1;
    this.sales.set(id, { lines, receipt: `A-${String(this.n).padStart(6, "0")}` });
    this.restoredAway.delete(id);
    return this.view(id);
  }

  completeSale(id: string, lines: { item_id: string; qty: number }[], now: number): Promise<SaleView> {
    const offline = () => new CommandError("Vantolo isn't answering.", "offline");
    if (!this.up) return Promise.reject(offline());
    const fault = this.fault;
    this.fault = "none";
    switch (fault) {
      case "refuse_invalid":
        return Promise.reject(new CommandError("no", "invalid"));
      case "refuse_signed_out":
        return Promise.reject(new CommandError("sign in", "signed_out"));
      case "refuse_internal":
        return Promise.reject(new CommandError("Something went wrong", "internal"));
      case "refuse_pin":
        return Promise.reject(new CommandError("owner's PIN", "needs_owner_pin"));
      case "kill_before":
        this.up = false;
        return Promise.reject(offline());
      case "kill_after":
        try {
          this.save(id, lines);
        } catch {
          // refused: nothing saved
        }
        this.up = false;
        return Promise.reject(offline());
      case "lose":
        try {
          this.save(id, lines);
        } catch {
          // refused: its answer is lost as well
        }
        return Promise.reject(offline());
      case "hold":
        return new Promise<SaleView>((resolve, reject) => {
          const h: Held = {
            saleId: id,
            lines,
            sentAt: now,
            finish: (lose) => {
              this.held = this.held.filter((x) => x !== h);
              if (!this.up) return reject(offline());
              try {
                const sale = this.save(id, lines);
                if (lose) reject(offline());
                else resolve(sale);
              } catch (e) {
                reject(lose ? offline() : e);
              }
            },
            // Never reached the till: a call cannot take longer than the mark is trusted.
            drop: () => {
              this.held = this.held.filter((x) => x !== h);
              reject(offline());
            },
          };
          this.held.push(h);
        });
      default:
        try {
          return Promise.resolve(this.save(id, lines));
        } catch (e) {
          return Promise.reject(e);
        }
    }
  }

  getSale(id: string): Promise<SaleView> {
    if (!this.up || this.readFault) {
      this.readFault = false;
      return Promise.reject(new CommandError("Vantolo isn't answering.", "offline"));
    }
    return this.sales.has(id) ? Promise.resolve(this.view(id)) : Promise.reject(new CommandError("no such sale", "not_found"));
  }

  mayHold(id: string): boolean {
    return this.sales.has(id) || this.held.some((h) => h.saleId === id);
  }

  // Items of the sales a restore took away: the restore's own loss, not the page's.
  restoredItems = new Set<string>();
  restore(): void {
    for (const [id, s] of this.sales)
      if (!this.backup.has(id)) {
        this.restoredAway.add(id);
        for (const l of s.lines) this.restoredItems.add(l.item_id);
      }
    this.sales = new Map(this.backup);
  }
}

// ---- the pages -------------------------------------------------------------------------------

interface World {
  till: Till;
  now: number;
  pages: Page[];
  addresses: Storage[];
  nextItem: number;
  nextId: number;
  // Every item rung, and those the cashier took out or a page lost with its memory.
  rung: Set<string>;
  gone: Set<string>;
  log: string[];
  failure: string | null;
}

const PEOPLE = ["ama", "kofi"];
const itemOf = (id: string): SellItem => ({ id, name: id, active: true, sell_price: 100, base_unit: "each", on_hand: 1000, sellable: 1000 });
const linesOf = (cart: SellCart) => cart.lines.map((l) => ({ item_id: l.item.id, qty: l.qty }));

class Page {
  states: SaleStates;
  carts = new Map<string, SellCart>();
  user: string | null = null;
  private signIn = 0;
  private underWay = new Set<(e: unknown) => void>();
  sheet: null | "pay" | "done" = null;
  done: SaleView | null = null;
  busy = false;
  payError = "";
  message: { text: string; about?: string } | null = null;
  alive = true;
  finishing: FinishingStore;

  constructor(
    private readonly w: World,
    readonly address: number,
    readonly tab: string,
    load: string,
  ) {
    this.states = new SaleStates(tab, load);
    const storage = w.addresses[address];
    this.finishing = makeFinishingStore(() => storage);
  }

  private newId = () => `s${++this.w.nextId}`;
  cart(): SellCart {
    const u = this.user!;
    let c = this.carts.get(u);
    if (!c) {
      c = emptyCart(this.newId());
      this.carts.set(u, c);
    }
    return c;
  }
  private dispatch(a: Parameters<typeof cartReducer>[1]) {
    // The rule: no change to the lines of a cart whose sale the till may hold.
    if (["add", "set_qty", "clear", "discount", "prices", "later_in", "replace"].includes(a.type) && this.w.till.mayHold(this.cart().saleId) && this.cart().lines.length > 0)
      this.w.failure ??= `the cart of ${this.cart().saleId} changed (${a.type}) while the till may hold its sale`;
    this.carts.set(this.user!, cartReducer(this.cart(), a, this.newId));
  }
  private endKept(id: string) {
    this.states.unkept(id);
    this.finishing.end(id);
  }
  private sync() {
    this.states.kept(this.finishing.list().map((k) => ({ saleId: k.cart.saleId, mark: k.sending ?? null })));
  }

  // A call in this sign-in: dropped at once when the page turns to another sign-in.
  private call<T>(p: () => Promise<T>, ended?: () => void): Promise<T> {
    const at = this.signIn;
    return new Promise<T>((resolve, reject) => {
      const drop = (e: unknown) => reject(e);
      this.underWay.add(drop);
      p().then(
        (v) => {
          ended?.();
          this.underWay.delete(drop);
          if (this.alive && at === this.signIn) resolve(v);
          else reject(new AnswerDropped());
        },
        (e) => {
          ended?.();
          this.underWay.delete(drop);
          if (this.alive && at === this.signIn) reject(e);
          else reject(new AnswerDropped());
        },
      );
    });
  }
  private turn() {
    this.signIn += 1;
    for (const drop of [...this.underWay]) drop(new AnswerDropped());
    this.underWay.clear();
    this.sheet = null;
    this.done = null;
    this.message = null;
    this.payError = "";
    this.busy = false;
  }

  private async checkSale(id: string): Promise<SaleState> {
    this.sync();
    const asked = this.states.asking(id, this.w.now);
    let answer: LookAnswer;
    try {
      answer = { sale: await this.call(() => this.w.till.getSale(id)) };
    } catch (e) {
      answer = e instanceof CommandError && e.code === "not_found" ? { none: true } : { failed: e };
    }
    return this.states.looked(asked, answer, this.w.now);
  }

  private movedOn(sale: SaleView) {
    this.endKept(sale.id);
    this.dispatch({ type: "moved_on" });
  }

  private actOn(id: string, state: SaleState) {
    if (!this.user || this.cart().saleId !== id) return;
    if (state.kind === "saved") {
      this.movedOn(state.sale);
      this.sheet = "done";
      this.done = state.sale;
      this.states.forget(id);
    } else if (state.kind === "not_saved" && state.elsewhere) {
      this.dispatch({ type: "moved_on" });
      if (this.sheet === "pay") this.sheet = null;
      this.message = { text: takenUpText };
    } else if (state.kind === "not_saved") {
      this.endKept(id);
      if (this.cart().later?.length) this.dispatch({ type: "later_in" });
      if (this.sheet === "pay") this.payError = notSavedText;
      else this.message = { text: notSavedText, about: id };
    }
  }

  private async whenFree(act: () => void): Promise<boolean> {
    const id = this.cart().saleId;
    this.sync();
    if (this.states.mayChange(id, this.w.now)) {
      act();
      return true;
    }
    const state = await this.checkSale(id);
    this.actOn(id, state);
    if (state.kind !== "not_saved" || !this.user || this.cart().saleId !== id) return false;
    act();
    return true;
  }

  // ---- the cashier's actions, as the sell screen takes them ----

  async scan() {
    if (!this.user || this.sheet !== null) return;
    const item = itemOf(`i${++this.w.nextItem}`);
    this.w.rung.add(item.id);
    this.sync();
    if (!this.states.mayChange(this.cart().saleId, this.w.now)) {
      this.dispatch({ type: "later", item, n: 1, pack: false });
      await this.ask();
      return;
    }
    this.dispatch({ type: "add", item, n: 1, pack: false });
  }

  async quantity(qty: number) {
    if (!this.user || this.sheet !== null || this.cart().lines.length === 0) return;
    const key = this.cart().lines[0].item.id;
    await this.whenFree(() => {
      if (qty === 0) this.w.gone.add(key);
      this.dispatch({ type: "set_qty", key, qty });
    });
  }

  async clear() {
    if (!this.user || this.sheet !== null || this.cart().lines.length === 0) return;
    await this.whenFree(() => {
      for (const l of this.cart().lines) this.w.gone.add(l.item.id);
      this.dispatch({ type: "clear" });
    });
  }

  async pay() {
    if (!this.user || this.sheet !== null || this.cart().lines.length === 0) return;
    const id = this.cart().saleId;
    if (!(await this.whenFree(() => undefined)) || !this.user || this.cart().saleId !== id || this.sheet !== null) return;
    // The rule: no payment sheet opens for a cart whose sale the till may hold.
    if (this.w.till.mayHold(id)) this.w.failure ??= `a payment sheet opened for ${id}, which the till may hold`;
    this.sheet = "pay";
    this.payError = "";
  }

  async finish() {
    if (!this.user || this.sheet !== "pay" || this.busy) return;
    {
      const id = this.cart().saleId;
      this.sync();
      const mine = this.finishing.list().find((k) => k.cart.saleId === id);
      const retry = this.states.stateOf(id, this.w.now).kind === "unknown" && mine && JSON.stringify(mine.cart.lines) === JSON.stringify(asStoredCart(this.cart()).lines);
      if (!this.states.mayChange(id, this.w.now) && !retry) {
        const state = await this.checkSale(id);
        this.actOn(id, state);
        if (!this.user || this.cart().saleId !== id || !this.states.mayChange(id, this.w.now) || this.sheet !== "pay") return;
      }
    }
    const cart = this.cart();
    const id = cart.saleId;
    const lines = linesOf(cart);
    const earlier = this.finishing.list().some((k) => k.cart.saleId === id);
    const sending = this.states.sent(id, earlier);
    this.finishing.start({ device: "till", by: this.user, at: new Date(this.w.now).toISOString(), cart: asStoredCart(cart), sending: markFor(this.states, this.w.now) });
    if (this.message?.about === id) this.message = null;
    this.busy = true;
    this.payError = "";
    const page = this;
    const over = () => {
      sending.over();
      page.finishing.mark(id, null);
    };
    this.renewing.set(id, () => this.finishing.mark(id, markFor(this.states, this.w.now)));
    try {
      const sale = await this.call(() => this.w.till.completeSale(id, lines, this.w.now), () => {
        this.renewing.delete(id);
        over();
      });
      sending.answered({ sale });
      this.endKept(id);
      this.sheet = "done";
      this.done = sale;
      if (this.cart().saleId === id) this.dispatch({ type: "moved_on" });
    } catch (e) {
      sending.answered({ failed: e });
      if (endsKept(e, earlier)) this.endKept(id);
      if (this.user && this.cart().saleId === id && this.cart().later?.length && this.states.mayChange(id, this.w.now)) this.dispatch({ type: "later_in" });
      if (afterRefusedSale(e).askTill) await this.ask();
      if (this.sheet === "pay") this.payError = String((e as Error).message);
    } finally {
      this.busy = false;
    }
  }
  renewing = new Map<string, () => void>();

  escape() {
    if (this.sheet === "done" && this.done) this.states.forget(this.done.id);
    this.sheet = null;
    this.done = null;
  }

  lock() {
    this.turn();
    this.user = null;
  }

  async signInAs(user: string) {
    this.turn();
    this.user = user;
    const held = this.cart();
    const settled = await settleFinishing(
      this.finishing.list(),
      { device: "till", userId: user, held, now: new Date(this.w.now), nameOf: () => null, states: this.states },
      (id) => this.call(() => this.w.till.getSale(id)),
      async () => [...this.w.rung].map(itemOf),
    );
    if (this.user !== user) return;
    for (const id of settled.forget) this.endKept(id);
    const heldNow = this.states.stateOf(held.saleId, this.w.now);
    if (heldNow.kind === "saved" && this.cart().saleId === held.saleId) this.movedOn(heldNow.sale);
    if (settled.back && this.cart().lines.length === 0) {
      this.endKept(settled.back.cart.saleId);
      this.dispatch({ type: "replace", cart: settled.back.cart });
    }
    const about = settled.back?.cart.saleId ?? (settled.waiting.includes(notSavedText) ? held.saleId : undefined);
    const text = [settled.back?.note ?? "", settled.waiting].filter(Boolean).join(" ");
    if (text) this.message = { text, about };
    if (settled.saved) {
      this.sheet = "done";
      this.done = settled.saved.sale;
    }
  }

  // The screen's timer: the cart's sale asked about while the till may hold it.
  async ask() {
    if (!this.user) return;
    const id = this.cart().saleId;
    this.sync();
    if (!this.states.needsAsking(id, this.w.now)) return;
    this.actOn(id, await this.checkSale(id));
  }

  // Everything this page holds of rung items.
  items(): string[] {
    const out: string[] = [];
    for (const c of this.carts.values()) for (const l of [...c.lines, ...(c.later ?? [])]) out.push(l.item.id);
    return out;
  }
}

// ---- the walk --------------------------------------------------------------------------------

type Step =
  | { a: "scan" | "pay" | "finish" | "checkout" | "escape" | "clear" | "lock" | "ask" | "release" | "release_lost" | "time" | "restart" | "backup" | "restore" | "read_lost"; p: number }
  | { a: "qty"; p: number; qty: number }
  | { a: "sign_in"; p: number; who: number }
  | { a: "new_tab" | "reload" | "other_address"; p: number; who: number }
  | { a: "fault"; fault: Fault };

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function check(w: World): string | null {
  if (w.failure) return w.failure;
  const t = w.till;
  // Each rung item in one sale at most.
  const soldIn = new Map<string, string>();
  for (const [id, s] of t.sales)
    for (const l of s.lines) {
      if (soldIn.has(l.item_id)) return `${l.item_id} sold twice: in ${soldIn.get(l.item_id)} and ${id}`;
      soldIn.set(l.item_id, id);
    }
  const alive = w.pages.filter((p) => p.alive);
  for (const p of alive) {
    for (const c of p.carts.values()) {
      const rec = t.sales.get(c.saleId);
      // A cart of a saved sale shown as open to more lines.
      if (rec && c.lines.length > 0 && p.states.mayChange(c.saleId, w.now) && p.user !== null && p.cart() === c)
        return `the cart of saved ${c.saleId} is open to changes`;
    }
    // No word that contradicts the till.
    if (p.sheet === "done" && p.done && !t.sales.has(p.done.id) && !t.restoredAway.has(p.done.id)) return `receipt shown for ${p.done.id}, which the till has not`;
    const notSaved = [p.message?.about, p.payError === notSavedText && p.user ? p.cart().saleId : undefined].filter((x): x is string => !!x);
    for (const id of notSaved) if (t.mayHold(id) && (p.message?.text.includes(notSavedText) || p.payError === notSavedText)) return `"not saved" said of ${id}, which the till may hold`;
    if (p.user) {
      const c = p.cart();
      if (p.states.stateOf(c.saleId, w.now).kind === "not_saved" && t.mayHold(c.saleId)) return `${c.saleId} held as not saved while the till may hold it`;
    }
  }
  // No rung item lost: in the till, in a live page, or taken out by the cashier or with a page's memory.
  const kept = new Set<string>(soldIn.keys());
  for (const p of alive) for (const i of p.items()) kept.add(i);
  for (const i of w.rung) if (!kept.has(i) && !w.gone.has(i) && !t.restoredItems.has(i)) return `${i} was rung and is nowhere`;
  return null;
}

async function apply(w: World, s: Step): Promise<void> {
  const alive = w.pages.filter((p) => p.alive);
  const page = "p" in s ? alive[s.p % alive.length] : undefined;
  const forget = (p: Page) => {
    for (const i of p.items()) w.gone.add(i);
  };
  switch (s.a) {
    case "scan":
      await page!.scan();
      break;
    case "qty":
      await page!.quantity(s.qty);
      break;
    case "pay":
      await page!.pay();
      break;
    case "finish":
      void page!.finish();
      break;
    case "checkout":
      await page!.pay();
      void page!.finish();
      break;
    case "escape":
      page!.escape();
      break;
    case "clear":
      await page!.clear();
      break;
    case "lock":
      page!.lock();
      break;
    case "ask":
      await page!.ask();
      break;
    case "sign_in":
      await page!.signInAs(PEOPLE[s.who % PEOPLE.length]);
      break;
    case "new_tab": {
      const p = new Page(w, page!.address, `t${++w.nextId}`, `l${w.nextId}`);
      w.pages.push(p);
      await p.signInAs(PEOPLE[s.who % PEOPLE.length]);
      break;
    }
    case "reload": {
      page!.alive = false;
      forget(page!);
      const p = new Page(w, page!.address, page!.tab, `l${++w.nextId}`);
      w.pages.push(p);
      await p.signInAs(PEOPLE[s.who % PEOPLE.length]);
      break;
    }
    case "other_address": {
      w.addresses.push(memoryStorage());
      const p = new Page(w, w.addresses.length - 1, `t${++w.nextId}`, `l${w.nextId}`);
      w.pages.push(p);
      await p.signInAs(PEOPLE[s.who % PEOPLE.length]);
      break;
    }
    case "fault":
      w.till.fault = s.fault;
      break;
    case "read_lost":
      w.till.readFault = true;
      break;
    case "release":
    case "release_lost":
      w.till.held[0]?.finish(s.a === "release_lost");
      break;
    case "time":
      w.now += 40_000;
      // Live pages renew the marks of their sends; a send older than any call can take never
      // reaches the till.
      for (const p of alive) for (const renew of p.renewing.values()) renew();
      for (const h of [...w.till.held]) if (w.now - h.sentAt > MARK_TRUSTED_MS - 2 * MARK_RENEW_MS) h.drop();
      break;
    case "restart":
      w.till.up = true;
      break;
    case "backup":
      w.till.backup = new Map(w.till.sales);
      break;
    case "restore":
      w.till.restore();
      break;
  }
  await flush();
}

const stepArb: fc.Arbitrary<Step> = fc.oneof(
  { weight: 10, arbitrary: fc.record({ a: fc.constant("scan" as const), p: fc.nat(3) }) },
  { weight: 2, arbitrary: fc.record({ a: fc.constant("qty" as const), p: fc.nat(3), qty: fc.nat(3) }) },
  { weight: 9, arbitrary: fc.record({ a: fc.constantFrom("pay" as const, "finish" as const, "checkout" as const), p: fc.nat(3) }) },
  { weight: 3, arbitrary: fc.record({ a: fc.constantFrom("escape" as const, "clear" as const, "lock" as const, "ask" as const), p: fc.nat(3) }) },
  { weight: 2, arbitrary: fc.record({ a: fc.constant("sign_in" as const), p: fc.nat(3), who: fc.nat(1) }) },
  { weight: 1, arbitrary: fc.record({ a: fc.constantFrom("new_tab" as const, "reload" as const, "other_address" as const), p: fc.nat(3), who: fc.nat(1) }) },
  {
    weight: 4,
    arbitrary: fc.record({
      a: fc.constant("fault" as const),
      fault: fc.constantFrom<Fault>("lose", "hold", "kill_before", "kill_after", "refuse_invalid", "refuse_signed_out", "refuse_internal", "refuse_pin"),
    }),
  },
  { weight: 4, arbitrary: fc.record({ a: fc.constantFrom("release" as const, "release_lost" as const, "time" as const, "restart" as const, "read_lost" as const), p: fc.nat(3) }) },
  { weight: 1, arbitrary: fc.record({ a: fc.constantFrom("backup" as const, "restore" as const), p: fc.nat(3) }) },
);

// fast-check's model-based commands: each step is a command run against the real pieces, and its
// check runs after it.
class StepCommand implements fc.AsyncCommand<{ steps: number }, World> {
  constructor(readonly s: Step) {}
  check = () => true;
  async run(m: { steps: number }, w: World): Promise<void> {
    m.steps += 1;
    w.log.push(JSON.stringify(this.s));
    await apply(w, this.s);
    const bad = check(w);
    if (bad) throw new Error(`${bad}\nafter steps:\n${w.log.join("\n")}`);
  }
  toString = () => JSON.stringify(this.s);
}

const newWorld = (): World => {
  const w: World = { till: new Till(), now: Date.parse("2026-03-04T10:00:00Z"), pages: [], addresses: [memoryStorage()], nextItem: 0, nextId: 0, rung: new Set(), gone: new Set(), log: [], failure: null };
  return w;
};

const walked = { steps: 0, sales: 0 };
export async function walk(runs: number, seed: number): Promise<void> {
  await fc.assert(
    fc.asyncProperty(fc.commands([stepArb.map((s) => new StepCommand(s))], { maxCommands: 50, size: "max" }), async (cmds) => {
      const w = newWorld();
      const first = new Page(w, 0, "t0", "l0");
      w.pages.push(first);
      await first.signInAs("ama");
      await fc.asyncModelRun(() => ({ model: { steps: 0 }, real: w }), cmds);
      walked.steps += w.log.length;
      walked.sales += w.till.sales.size;
    }),
    { numRuns: runs, seed },
  );
}

describe("a shop's selling walked at random against a model till", () => {
  it("never opens a payment or changes a cart the till may hold, sells nothing twice, loses nothing and says nothing the till contradicts", async () => {
    const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
    await walk(Number(env.SALE_WALK_RUNS ?? 5000), Number(env.SALE_WALK_SEED ?? 20261224));
    console.log(`walked ${walked.steps} steps, ${walked.sales} sales saved`);
  }, 120_000);
});

// Each rule taken away in turn must fail the walk: the walk finds what the page did before.
describe("the walk without one of the rules", () => {
  const cases: [string, () => () => void][] = [
    [
      "a cart whose sale the till may hold changes and pays freely",
      () => {
        const was = SaleStates.prototype.mayChange;
        SaleStates.prototype.mayChange = () => true;
        return () => (SaleStates.prototype.mayChange = was);
      },
    ],
    [
      "another tab's mark of a send on its way is not trusted",
      () => {
        const proto = SaleStates.prototype as unknown as { markLive: () => boolean };
        const was = proto.markLive;
        proto.markLive = () => false;
        return () => (proto.markLive = was);
      },
    ],
    [
      "a send whose answer was dropped is taken as ended, though its call may still reach the till",
      () => {
        const was = SaleStates.prototype.sent;
        SaleStates.prototype.sent = function (id: string, earlier?: boolean) {
          const send = was.call(this, id, earlier);
          return { answered: (a) => (send.answered(a), send.over()), over: () => send.over() };
        };
        return () => (SaleStates.prototype.sent = was);
      },
    ],
    [
      "another tab's taking back of a cart is not seen",
      () => {
        const was = SaleStates.prototype.kept;
        SaleStates.prototype.kept = function (records) {
          was.call(this, records);
          for (const id of this.ids()) (this as unknown as { sales: Map<string, { goneElsewhere: boolean }> }).sales.get(id)!.goneElsewhere = false;
        };
        return () => (SaleStates.prototype.kept = was);
      },
    ],
  ];
  for (const [what, takeAway] of cases) {
    it(`fails when ${what}`, async () => {
      const putBack = takeAway();
      let failed = "";
      try {
        await walk(2000, 7);
      } catch (e) {
        failed = String(e);
      } finally {
        putBack();
      }
      expect(failed).toMatch(/Property failed/);
      console.log(`${what}:\n${failed.split("\n").slice(0, 6).join("\n")}`);
    }, 120_000);
  }
});

describe("a sale the till refused before saving anything", () => {
  // Each try refused outright (a price the till will not take, say) leaves nothing that could
  // have been saved: the cashier mends the cart and tries again as often as it is refused.
  const refusals: [string, unknown][] = [
    ["invalid", new CommandError("no", "invalid")],
    ["needs the owner's PIN", new CommandError("owner", "needs_owner_pin")],
  ];
  for (const [what, refusal] of refusals) {
    it(`stays the cart's to change however often it is refused: ${what}`, () => {
      const states = new SaleStates("tab", "load");
      for (let i = 0; i < 3; i++) {
        const send = states.sent("s1");
        send.answered({ failed: refusal });
        send.over();
        expect(states.stateOf("s1", 0)).toEqual({ kind: "open" });
        expect(states.mayChange("s1", 0)).toBe(true);
        // Nor does a question the till could not answer put it in doubt.
        states.looked(states.asking("s1", 0), { failed: new AnswerDropped() }, 0);
        expect(states.stateOf("s1", 0)).toEqual({ kind: "open" });
      }
    });
  }

  it("is in doubt again once a try of it went unanswered", () => {
    const states = new SaleStates("tab", "load");
    const refused = states.sent("s1");
    refused.answered({ failed: new CommandError("no", "invalid") });
    refused.over();
    const lost = states.sent("s1");
    lost.answered({ failed: new AnswerDropped() });
    lost.over();
    const after = states.sent("s1");
    after.answered({ failed: new CommandError("no", "invalid") });
    after.over();
    expect(states.stateOf("s1", 0).kind).toBe("unknown");
  });
});
