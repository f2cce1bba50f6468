// Sell's sale logic: one controller per visit to the screen, which the screen only renders.
//
// The rule. The controller takes the cashier's actions and the transport's answers as events,
// reaches the till, this browser's kept records and time only through what it is given (`SellDeps`),
// and answers one view value: the cart, its note, the words on the message line, which sheet is
// open, what is held beside the cart. Nothing else decides anything about a sale:
// - What the page knows of each sale it sent is its state (saleState.ts); every action on a cart
//   whose sale the till may hold first asks the till (`get_sale`) and acts on its answer: saved,
//   its receipt is named and what was rung meanwhile is a new sale; not saved, the cart (with
//   what was rung meanwhile) is finished under the same id; no answer, it stays as it is.
// - A sale's kept record ends only when its receipt is on screen for its person, when it was
//   refused before anything was saved, or when the cashier clears its cart: a not-saved cart is
//   never given up while this browser holds its only copy, and comes back after a reload.
// - What is rung while the cart's sale is checked is held beside the cart, shown at once, kept
//   with the cart in the tab's storage, and never waits behind the check.
// - The till, not the page, says which saved sales their person has not yet seen
//   (`unseen_sales`): every visit names each by its receipt before anything can be paid, and
//   tells the till `sale_seen` only once that receipt has been shown to its person (its sheet
//   closed by the cashier, or the next action taken with it on screen).
// - Disposing the controller stops the screen, not the sends: a Finish under way goes on, and
//   keeps its mark renewed, until its call ends.
import type { FinishingSale, FinishingStore, SentHereStore, SetAsideSale, SetAsideStore } from "../../lib/cart";
import { SET_ASIDE_FULL, SET_ASIDE_LIMIT } from "../../lib/cart";
import { cleanCode, looksLikeBarcode } from "../../lib/codes";
import { answerDropped, CommandError, errorText, refusedFor } from "../../lib/errors";
import type { CutOff, NewSale, SaleListRow, SaleSettled, SaleView, UnseenSales } from "../../lib/generated/contract";
import { indexOf } from "../../lib/itemIndex";
import { formatMoney } from "../../lib/money";
import { holdPage, pagesOpen, type LocksLike } from "../../lib/sellTab";
import { ASK_AGAIN_MS, GivenUpAnswer, markFor, MARK_RENEW_MS, SaleStates, type LookAnswer, type SaleState } from "./saleState";
import {
  asStoredCart, baseUnitsInCart, bringBack, countInCart, newSaleRecord, oneUnitPrice, overSellable, stockWarning, total, type Payment, type SellCart,
  type SellItem, type SellLine,
} from "./sellCart";
import {
  afterRefusedSale, cartReducer, checkingText, checkoutReducer, cutOffListText, CutOffWords, emptyCart, endsKept,
  heldLaterText, laterNewText, newCheckout, newSaleText, notSavedText, portMovedText, saleNameOf, savedBeforeStop, savedElsewhereText, sendingText,
  savedUnheardText, savedBeforeStopText, savedShownText, finishedBesideText, heldChangeText, unseenAskingText, settleFinishing, stopNewsText, takenUpText, unanswered, type CartAction, type Checkout, type CheckoutAction, type ListedSale,
  type Open,
} from "./sellModel";
import { creditFigures, readPayment, type PayState } from "./sheets";

// The message line; `code` is a barcode no item has, which an owner may add from here. `at` is
// how many codes had been taken from the box when it was shown.
// `sales`: stored sales listed under it, newest first, each with its time and total.
// `about`: the sale id whose not-saved word it holds, which goes once that sale is sent again.
// `watch`: the sales it tells as being saved elsewhere, asked about until the till has their end.
// `asking`: it names sales kept here that the till is still asked about.
// Words that name a sale still unsettled (`watch`, `asking`) stay through what is rung meanwhile.
export type Message = { text: string; parts?: string[]; beside?: string; watch?: string[]; gone?: string[]; asking?: boolean; warn?: boolean; code?: string; at?: number; sales?: ListedSale[]; about?: string };

// Said on the payment sheet of a scan made there.
export const scannedAtPaymentText = (name: string, sum: number) => `${name} was scanned: it is in the cart now, so this sale is ${formatMoney(sum)}.`;
export const scannedWhileSavingText = (name: string) =>
  `${name} was scanned while this sale is being saved: it is kept apart, and goes into the next sale once this one is saved.`;

export const UNANSWERED_SALE = "Don't ring this sale up again: once Vantolo answers, Sell says whether it was saved.";

// What the screen shows, as one value.
export interface SellView {
  cart: SellCart;
  // The state of the cart's sale, and the one note the cart carries while the till may hold it.
  sale: SaleState;
  note: string | null;
  // What was rung while the sale is checked, held beside the cart.
  held: string | null;
  message: Message | null;
  checkout: Checkout;
  items: SellItem[] | null;
  waiting: SetAsideSale[];
  // Codes taken at Enter and not yet looked up.
  lookingUp: number;
  // A barcode an owner is adding an item for.
  newCode: string | null;
  // Pharmacy: the prescription-only items in the cart, and whether stock refuses the cart.
  rx: string[];
  blocked: boolean;
}

export interface SellPerson {
  userId: string;
  name: string;
  role: string;
  sessionId: string | null;
  device: string | null;
  pharmacy: boolean;
  cashierCanWholesale: boolean;
  nameOf: (userId: string) => string | null;
}

export interface SellApi {
  completeSale(sale: NewSale, ended: () => void): Promise<SaleView>;
  sale(id: string): Promise<SaleView>;
  // The sale when the till has it, else the id given up for good.
  settleSale(id: string): Promise<SaleSettled>;
  // The run's news (an unclean stop, a port taken); `noted`: its person was told it.
  salesCutOff(noted: boolean): Promise<CutOff>;
  salesToday(): Promise<SaleListRow[]>;
  unseenSales(): Promise<UnseenSales>;
  // `shown`: its receipt is on screen, not yet seen.
  saleSeen(id: string, shown?: boolean): Promise<unknown>;
}

// The records this browser keeps, as the page's storage holds them.
export interface SellKept {
  finishing: FinishingStore;
  sentHere: SentHereStore;
  setAside: SetAsideStore;
  // The sales whose receipt Sell showed in this browser.
  told: { list(): Set<string>; add(id: string): void };
  // The open cart for each person, across visits to the screen.
  carts: { get(userId: string): SellCart | null; put(userId: string, cart: SellCart): void; takeWord?(userId: string): string | null };
  // The item list the last visit showed, for the role it was read for.
  items: { get(role: string): SellItem[] | null; put(role: string, items: SellItem[]): void };
  saveNetwork(provider: string): void;
}

export interface SellClock {
  now(): number;
  // Runs `fn` every `ms` until the answered stop is called.
  every(ms: number, fn: () => void): () => void;
  // Runs `fn` once, after what runs now.
  soon(fn: () => void): void;
}

// What lives for the page's life, across visits: what it knows of each sale, and the till's word
// on the sales an unclean stop cut off.
export interface SellPage {
  states: SaleStates;
  // The pages of this browser open now (null where the browser cannot tell): a send from a page
  // since gone is never said to be in another tab.
  pagesOpen?: () => Promise<Set<string> | null>;
  cutOff: CutOffWords;
  // The saved sales this page has shown to their person: the till is told again at each visit
  // while it still names one, and the page does not show it again.
  shown: Set<string>;
  // The visit to Sell on screen now: a Finish sent from an earlier visit of this page (the
  // cashier went to Sales and back meanwhile) hands its answer to it.
  screen?: SellController | null;
}

export function newSellPage(tab: string, load: string, api: Pick<SellApi, "salesCutOff">, locks: LocksLike | null = null): SellPage {
  holdPage(locks, tab, load);
  return {
    states: new SaleStates(tab, load),
    cutOff: new CutOffWords((_shown, noted) => api.salesCutOff(noted)),
    shown: new Set(),
    pagesOpen: locks ? () => pagesOpen(locks) : undefined,
  };
}

// Said of saved sales whose answers never reached a page, as the till names them; `shown` of
// them, listed last, had their receipts shown on a page.
export const unseenListText = (n: number, more: number, shown = 0) => {
  const before = more > 0 ? `, and ${more} more before them (see Today's sales)` : "";
  if (shown === 0)
    return n === 1 && more === 0
      ? "Vantolo saved this sale of yours, though its answer never reached a page. Don't ring it up again."
      : `Vantolo saved these sales of yours, though their answers never reached a page, newest first${before}. Don't ring them up again.`;
  if (shown === n)
    return n === 1 && more === 0
      ? "Vantolo saved this sale of yours, and its receipt was shown before. Don't ring it up again."
      : `Vantolo saved these sales of yours, and their receipts were shown before, newest first${before}. Don't ring them up again.`;
  return `Vantolo saved these sales of yours: the answers of the first ${n - shown} never reached a page, and the receipts of the other ${shown} were shown before${before}. Don't ring them up again.`;
};
// Said while Sell asks the till about a sale this browser kept with no cart on screen.
export const askingText = (cart: FinishingSale["cart"]) => {
  const lines = cart.lines.map((l) => `${l.name} × ${l.qty}`).join(", ");
  const sum = cart.lines.reduce((t, l) => t + l.qty * l.unit_price, 0) - cart.discount;
  return `Sell is asking Vantolo whether the sale of ${lines}, ${formatMoney(sum)}, was saved: don't ring it up again.`;
};

export interface SellDeps {
  api: SellApi;
  kept: SellKept;
  clock: SellClock;
  person: SellPerson;
  page: SellPage;
  // The item list as the till answers it now.
  items(): Promise<SellItem[]>;
  // The sign-in a call is sent in, and whether its answer is still the page's to show.
  sentIn(name: string): string | null;
  stillShown(sentAs: string | null): boolean;
  // The port this page is served on.
  port(): string;
  // Hears another tab change this browser's kept records; answers the stop.
  watchKept(changed: () => void): () => void;
  print(saleId: string, failed: (message: string) => void): void;
  // Rules taken away, for the walk that shows each one is needed; the page never sets this.
  without?: ReadonlySet<SellRule>;
}

export type SellRule = "unseen_sales" | "unsettled_words" | "sheet_stays" | "unseen_asked_again";

// The till's unseen sales, as one visit's ask heard them; `shown`: those whose receipt a page showed.
type UnseenAnswer = { sales: SaleView[]; more: number; shown: Set<string> };
// `late`: the visit went on without it, its first ask unanswered; its answer then settles again.
type UnseenRound = { answered: boolean; late: boolean; answer: Promise<UnseenAnswer>; take: (a: UnseenAnswer) => void };

export type ScanAnswer = { message: string; tone?: "warn"; close?: boolean };

export type SellEvent =
  | { type: "add"; item: SellItem; n?: number; pack?: boolean }
  | { type: "enter"; text: string; highlighted: number }
  | { type: "change"; action: CartAction }
  | { type: "pay" }
  | { type: "finish"; tender: number | null }
  | { type: "show"; sheet: "discount" | "aside" | "waiting" }
  | { type: "close" }
  | { type: "edit_pay"; pay: PayState }
  | { type: "back_to_pay" }
  | { type: "done_say"; text: string }
  | { type: "done_closed" }
  | { type: "discount"; amount: number }
  | { type: "set_aside"; label: string }
  | { type: "bring_back"; record: SetAsideSale }
  | { type: "remove_waiting"; record: SetAsideSale }
  | { type: "add_item"; code: string }
  | { type: "item_closed" }
  | { type: "item_saved"; id: string }
  | { type: "problem"; text: string }
  // A scanner's code typed over a sheet (the payment, a receipt), told from typing by its keys.
  | { type: "scanned"; code: string };

// What stands in for an item list that did not come.
const NO_LIST: SellItem[] = [];

// Runs jobs one after another in the order they were given; `waiting` counts those not finished.
class Queue {
  private tail: Promise<unknown> = Promise.resolve();
  waiting = 0;
  constructor(private readonly changed: () => void) {}
  run<T>(job: () => T | Promise<T>): Promise<T> {
    this.waiting += 1;
    this.changed();
    const done = this.tail.then(job);
    const finished = () => {
      this.waiting -= 1;
      this.changed();
    };
    this.tail = done.then(finished, finished);
    return done;
  }
}

export class SellController {
  private cartNow: SellCart;
  private message: Message | null = null;
  private checkout: Checkout = newCheckout();
  private items: SellItem[] | null;
  private waiting: SetAsideSale[];
  private newCode: string | null = null;
  private readonly listeners = new Set<() => void>();
  private viewNow: SellView | null = null;
  private loading: Promise<SellItem[]> | null = null;
  private answered = false;
  private asked = 0;
  private taken = 0;
  private readonly queue: Queue;
  private onScreen = false;
  private readonly stops: (() => void)[] = [];
  private askingNow = false;
  private settlingAgain = false;
  // Saved sales the open receipt sheet names besides its own.
  private alsoOnSheet: string[] = [];
  private readonly states: SaleStates;
  // The visit's ask of the sales the till names as not yet seen, asked again every few seconds
  // until it is answered: nothing is paid before that.
  private unseenRound: UnseenRound | null = null;
  // Kept sales asked about with no cart on screen and no answer yet: asked again every few seconds.
  private unsettled = false;
  // The word of a cart that came back holding only what was rung beside a sale finished elsewhere,
  // said with the visit's first words.
  private broughtAlone: string | null = null;

  constructor(private readonly d: SellDeps) {
    this.states = d.page.states;
    this.items = d.kept.items.get(d.person.role);
    this.cartNow = this.ownCopy(d.kept.carts.get(d.person.userId) ?? emptyCart());
    d.kept.carts.put(d.person.userId, this.cartNow);
    this.broughtAlone = d.kept.carts.takeWord?.(d.person.userId) ?? null;
    if (this.broughtAlone) this.message = { text: this.broughtAlone };
    this.waiting = d.kept.setAside.list();
    this.queue = new Queue(() => this.changed());
  }

  // Sell is here, so a tab the cart's record names as holding it has Sell no longer (it was left,
  // closed, reloaded or lost with the browser): the record, which that tab kept up to date, is
  // the cart, and it is this tab's now. It is on screen at once in place of this tab's older copy,
  // so the cashier never sees the sale gone while the till is asked about it; only when an item
  // of it is not known here yet does the copy go, and the visit takes the record's cart up as it
  // takes up any kept cart once the till says it has no such sale.
  private ownCopy(cart: SellCart, onlyWhole = false): SellCart {
    const record = this.d.kept.finishing.list().find((k) => k.cart.saleId === cart.saleId);
    const tab = this.d.page.states.tab;
    if (!record?.heldBy || record.heldBy === tab) return cart;
    if (record.sending && record.sending.until > this.d.clock.now()) return cart;
    const known = [...(this.items ?? []), ...cart.lines.map((l) => l.item)];
    const { cart: kept, missing } = bringBack(record.cart, known);
    if (missing.length === 0) {
      this.d.kept.finishing.start({ ...record, heldBy: tab });
      return cart.later?.length ? { ...kept, later: cart.later } : kept;
    }
    if (onlyWhole) return cart;
    return cart.later?.length ? { ...emptyCart(), later: cart.later } : emptyCart();
  }

  // The cart on screen was kept as this tab's own copy because another tab's send of it was on
  // its way when Sell came here; once that send has ended, the record that tab kept is the cart,
  // taken up here before anything more is rung into it, so no line of either tab is lost.
  private ownCopyNow() {
    if (!this.onScreen) return;
    const cart = this.cartNow;
    const next = this.ownCopy(cart, true);
    if (next === cart) return;
    this.cartNow = next;
    this.d.kept.carts.put(this.d.person.userId, next);
    this.viewNow = null;
  }

  // ---- what the screen reads -----------------------------------------------------------------

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  view(): SellView {
    if (this.viewNow) return this.viewNow;
    this.syncKept();
    const cart = this.cartNow;
    const sale = this.states.stateOf(cart.saleId, this.d.clock.now());
    const pharmacy = this.d.person.pharmacy;
    this.viewNow = {
      cart,
      sale,
      note: saleNote(sale, cart),
      held: cart.later && cart.later.length > 0 ? heldLaterText(cart.later) : null,
      message: this.message,
      checkout: this.checkout,
      items: this.items,
      waiting: this.waiting,
      lookingUp: this.queue.waiting,
      newCode: this.newCode,
      rx: pharmacy ? Array.from(new Set(cart.lines.filter((l) => l.item.rx_only).map((l) => l.item.name))) : [],
      blocked: pharmacy && overSellable(cart) !== null,
    };
    return this.viewNow;
  }

  private changed() {
    this.viewNow = null;
    for (const fn of [...this.listeners]) fn();
  }

  // ---- the visit -----------------------------------------------------------------------------

  // The visit opens: the items are read, what this browser kept is settled, and while the till
  // may hold the cart's sale and cannot yet say, it is asked again every few seconds.
  start(): void {
    this.onScreen = true;
    this.d.page.screen = this;
    // The cart's Finish, sent from an earlier visit of this page, was answered saved meanwhile:
    // its receipt now, before anything is asked, never the paid cart open to be paid again.
    const st = this.states.stateOf(this.current().saleId, this.d.clock.now());
    if (st.kind === "saved" && this.current().lines.length > 0) this.answeredElsewhere(st.sale);
    void this.loadItems();
    this.settleKeptSale().catch(() => undefined);
    const again = () => {
      this.changed();
      if (!this.d.without?.has("unseen_asked_again")) void this.askUnseen();
      if (this.unsettled && !this.settlingAgain) {
        this.settlingAgain = true;
        void this.settleKeptSale()
          .catch(() => undefined)
          .finally(() => (this.settlingAgain = false));
      }
      void this.askAboutCart().catch(() => undefined);
      void this.askAboutWatched().catch(() => undefined);
    };
    this.stops.push(this.d.clock.every(ASK_AGAIN_MS, again));
    this.stops.push(
      this.d.watchKept(() => {
        this.ownCopyNow();
        this.changed();
      }),
    );
    // Another tab's change to the sales set aside shows here as it is made.
    this.stops.push(
      this.d.kept.setAside.watch((list) => {
        this.waiting = list;
        this.changed();
      }),
    );
  }

  // The visit ends: nothing more is shown; sends under way go on to their end.
  dispose(): void {
    this.onScreen = false;
    if (this.d.page.screen === this) this.d.page.screen = null;
    for (const stop of this.stops.splice(0)) stop();
    this.listeners.clear();
  }

  send(ev: SellEvent): void {
    if (ev.type === "add" || ev.type === "enter" || ev.type === "change" || ev.type === "pay" || ev.type === "show") this.actionTaken();
    switch (ev.type) {
      case "add":
        this.add(ev.item, ev.n ?? 1, ev.pack ?? false);
        return;
      case "enter":
        this.enter(ev.text, ev.highlighted);
        return;
      case "change":
        this.change(ev.action);
        return;
      case "pay":
        void this.openPayment().catch(() => undefined);
        return;
      case "finish":
        void this.finish(ev.tender).catch(() => undefined);
        return;
      case "show":
        if (ev.sheet === "waiting") this.step({ type: "show", sheet: "waiting" });
        else void this.whenFree(() => this.step({ type: "show", sheet: ev.sheet })).catch(() => undefined);
        return;
      case "close":
        this.step({ type: "close" });
        return;
      case "edit_pay":
        this.step({ type: "edit_pay", pay: ev.pay });
        return;
      case "back_to_pay":
        this.step({ type: "back_to_pay" });
        return;
      case "done_say":
        this.step({ type: "say", text: ev.text });
        return;
      case "done_closed": {
        const done = this.checkout.done;
        if (done) {
          this.states.forget(done.id);
          this.seen(done.id);
          // The sheet named these as saved as well: closing it is seeing them.
          for (const id of this.alsoOnSheet) this.seen(id);
        }
        this.alsoOnSheet = [];
        this.step({ type: "close" });
        return;
      }
      case "discount":
        this.step({ type: "close" });
        this.change({ type: "discount", amount: ev.amount });
        return;
      case "set_aside":
        void this.whenFree(() => this.setAsideNow(ev.label))
          .then((ran) => {
            if (!ran && this.checkout.open === "aside") this.step({ type: "close" });
          })
          .catch(() => undefined);
        return;
      case "bring_back":
        this.bringBackNow(ev.record).catch((e: unknown) => {
          if (!answerDropped(e)) this.say({ text: errorText(e), warn: true });
        });
        return;
      case "remove_waiting": {
        this.waiting = this.d.kept.setAside.remove(ev.record.id);
        if (this.waiting.length === 0) this.step({ type: "close" });
        else this.changed();
        return;
      }
      case "add_item":
        this.newCode = ev.code;
        this.step({ type: "show", sheet: "item" });
        return;
      case "item_closed":
        this.newCode = null;
        this.step({ type: "close" });
        return;
      case "item_saved":
        void this.newItemSaved(ev.id);
        return;
      case "problem":
        this.say({ text: ev.text, warn: true });
        return;
      case "scanned":
        this.scannedOverSheet(ev.code);
        return;
    }
  }

  // A scan is an item whatever sheet is up, never a payment. Over a receipt it starts the next
  // sale, the receipt seen as Next sale sees it; at the payment it goes into the cart, or beside
  // it while the sale is being saved (then into the next sale), and the sheet says which.
  private scannedOverSheet(code: string) {
    if (this.sheetOpen === "done") this.send({ type: "done_closed" });
    this.actionTaken();
    const index = ++this.taken;
    this.queue
      .run(async () => {
        const picked = await this.lookUp(code, 0, index);
        if (this.sheetOpen !== "pay") return;
        const cart = this.current();
        const word = !picked
          ? (this.message?.text ?? "")
          : this.states.mayChange(cart.saleId, this.d.clock.now())
            ? scannedAtPaymentText(picked.name, total(cart))
            : scannedWhileSavingText(picked.name);
        if (word) this.step({ type: "pay_invalid", error: word });
      })
      .catch((e: unknown) => this.say({ text: errorText(e), warn: true }));
  }

  // A camera scan, in its turn behind the codes typed before it; answers what the scan dialog says.
  scan(code: string): Promise<ScanAnswer> {
    this.actionTaken();
    return this.queue.run(() => this.scannedNow(code));
  }

  // The owner's PIN for the payment as filled in; a refusal is thrown back to the PIN sheet.
  async approve(pin: string): Promise<void> {
    const payment = readPayment(this.checkout.pay, total(this.current()), this.view().rx);
    if (typeof payment === "string") throw new CommandError(payment, "invalid");
    await this.sendSale(payment, pin);
  }

  // Why the owner's approval is asked for, in the sheet's words.
  approvalLine(): string {
    const c = this.current();
    const pay = this.checkout.pay;
    const parts: string[] = [];
    if (c.wholesale && !this.d.person.cashierCanWholesale) parts.push("This sale is at wholesale prices.");
    if (pay.method === "credit" && pay.customer) {
      const { owes } = creditFigures(pay, total(c));
      if (owes != null && pay.customer.credit_limit >= 0 && owes > pay.customer.credit_limit) {
        parts.push(`${pay.customer.name} would owe ${formatMoney(owes)}, over their limit of ${formatMoney(pay.customer.credit_limit)}.`);
      }
    }
    if (c.discount > 0) parts.push(`A discount of ${formatMoney(c.discount)} may be above the cashier's limit.`);
    return parts.length ? parts.join(" ") : "This sale needs the owner's approval.";
  }

  // ---- what the person has been shown ---------------------------------------------------------

  // The till is told that a saved sale's receipt was shown to its person.
  private seen(id: string) {
    this.d.page.shown.add(id);
    void this.d.api.saleSeen(id).catch(() => undefined);
  }

  // A receipt is on screen: named again before its person sees it (a reload, a Lock), it is
  // named as shown, never as one whose answer was lost.
  private shownNow(id: string) {
    if (!this.d.page.shown.has(id)) void this.d.api.saleSeen(id, true).catch(() => undefined);
  }

  // The cashier acts with words on screen: the receipts they named have been seen.
  private actionTaken() {
    if (this.checkout.open === "done" && this.checkout.done) this.seen(this.checkout.done.id);
    for (const s of this.message?.sales ?? []) this.seen(s.id);
  }

  // The saved sales the till names as not yet seen by this person: those this page showed are
  // told again, the rest are named now. Answers the first answer of the till, or null once its
  // first ask failed: the round is asked again until answered, and its answer then settles the
  // visit again. An answer of a round since replaced is not heard.
  private readUnseen(): Promise<UnseenAnswer | null> {
    if (this.d.without?.has("unseen_sales")) return Promise.resolve({ sales: [], more: 0, shown: new Set() });
    let take: (a: UnseenAnswer) => void = () => undefined;
    const answer = new Promise<UnseenAnswer>((resolve) => (take = resolve));
    const round: UnseenRound = { answered: false, late: false, answer, take };
    this.unseenRound = round;
    return Promise.race([answer, this.askUnseen().then(() => (round.answered ? answer : null))]);
  }

  private askUnseen(): Promise<void> {
    const round = this.unseenRound;
    if (!round || round.answered) return Promise.resolve();
    return this.d.api.unseenSales().then(
      (answer) => {
        if (round.answered || round !== this.unseenRound) return;
        round.answered = true;
        const fresh: SaleView[] = [];
        for (const s of answer.sales) {
          if (this.d.page.shown.has(s.id)) void this.d.api.saleSeen(s.id).catch(() => undefined);
          else fresh.push(s);
        }
        round.take({ sales: fresh, more: answer.more, shown: new Set(answer.shown) });
        if (round.late) this.settleAgain();
      },
      () => undefined,
    );
  }

  // The visit's settling runs again, one at a time; Pay waits for it.
  private resettled: Promise<void> | null = null;
  private settleAgain() {
    if (this.settlingAgain || !this.onScreen) return;
    this.settlingAgain = true;
    this.resettled = this.settleKeptSale()
      .catch(() => undefined)
      .finally(() => {
        this.settlingAgain = false;
        this.resettled = null;
      });
  }

  // ---- the cart, the checkout and the message line -------------------------------------------

  private current(): SellCart {
    return this.cartNow;
  }

  private dispatch(action: CartAction): SellCart {
    this.ownCopyNow();
    this.cartNow = cartReducer(this.cartNow, action);
    this.d.kept.carts.put(this.d.person.userId, this.cartNow);
    this.keepHeldCart();
    this.changed();
    return this.cartNow;
  }

  // A not-saved cart this tab holds is kept in its record as it changes: the tab Sell moves to
  // takes it up from there with every line rung here, so nothing rung in one tab is lost when the
  // cart is finished in another.
  private keepHeldCart() {
    const cart = this.cartNow;
    const now = this.d.clock.now();
    const s = this.states.stateOf(cart.saleId, now);
    if (s.kind !== "not_saved" || s.elsewhere || cart.lines.length === 0) return;
    const record = this.d.kept.finishing.list().find((k) => k.cart.saleId === cart.saleId);
    if (!record || (record.heldBy && record.heldBy !== this.states.tab)) return;
    const stored = asStoredCart(cart);
    if (JSON.stringify(stored) !== JSON.stringify(record.cart)) this.d.kept.finishing.start({ ...record, cart: stored, heldBy: this.states.tab });
  }

  // This tab takes a kept cart back to be finished here: a copy in another tab is given up there.
  private takeUp(saleId: string) {
    const record = this.d.kept.finishing.list().find((k) => k.cart.saleId === saleId);
    if (record && record.heldBy !== this.states.tab) this.d.kept.finishing.start({ ...record, heldBy: this.states.tab });
    this.syncKept();
  }

  private step(action: CheckoutAction) {
    this.checkout = checkoutReducer(this.checkout, action);
    this.changed();
  }

  private get sheetOpen(): Open {
    return this.checkout.open;
  }

  private setMessage(m: Message | null | ((m: Message | null) => Message | null)) {
    this.message = typeof m === "function" ? m(this.message) : m;
    this.changed();
  }

  private say(m: Message) {
    this.setMessage({ ...m, at: this.taken });
  }

  // A word of what was just rung goes beside words naming a sale still unsettled, never in their
  // place: a cashier who no longer reads "don't ring it up again" rings it again.
  private sayRungBeside(m: Message) {
    const was = this.message;
    if (!was || !this.namesUnsettled(was)) return this.say(m);
    const parts = [...(was.parts ?? [was.text]).filter((p) => p !== was.beside), m.text];
    this.setMessage({ ...was, text: parts.join(" "), parts, beside: m.text, warn: true });
  }

  // The finished sale's sheet, its receipt noted as told in this browser and as shown at the till.
  private showSold(sale: SaleView, note?: string) {
    this.d.kept.told.add(sale.id);
    this.shownNow(sale.id);
    this.step({ type: "sold", sale, note });
  }

  // A saved sale named in the words, with its receipt listed, beside a sheet that stays.
  private nameBeside(sale: SaleView, text: string) {
    this.d.kept.told.add(sale.id);
    this.shownNow(sale.id);
    const listed: ListedSale = { id: sale.id, receipt_no: sale.receipt_no, at: sale.created_at, total: sale.total };
    this.setMessage((m) => {
      const parts = m ? m.parts ?? [m.text] : [];
      if (m?.sales?.length) return { ...m, text: [...parts, text].join(" "), parts: [...parts, text], sales: [...m.sales, listed] };
      return { ...m, text: [text, ...parts].join(" "), parts: [text, ...parts], sales: [listed], at: this.taken };
    });
  }

  // Words that said a sale was not saved, with its cart here, go once that cart is cleared or set
  // aside: nothing of it is left on screen.
  private dropNotSaved(id: string) {
    this.setMessage((m) => {
      if (m?.about !== id) return m;
      const parts = (m.parts ?? [m.text]).filter((p) => !p.includes(notSavedText));
      return parts.length > 0 ? { ...m, text: parts.join(" "), parts, about: undefined } : null;
    });
  }

  // ---- the kept records ----------------------------------------------------------------------

  private namesUnsettled(m: Message): boolean {
    return !this.d.without?.has("unsettled_words") && (!!m.asking || (m.watch?.length ?? 0) > 0);
  }

  private sendingHere(id: string): boolean {
    const s = this.states.stateOf(id, this.d.clock.now());
    return s.kind === "sending" && s.by === "here";
  }

  // This page ends a sale's kept record: another page's ending of it means that page took it over.
  private endKept(id: string) {
    this.states.unkept(id);
    this.d.kept.finishing.end(id);
  }

  // The kept records of this browser, as every tab at this address shares them.
  private syncKept() {
    const records = this.d.kept.finishing.list();
    this.states.kept(
      records.map((k) => ({ saleId: k.cart.saleId, mark: k.sending ?? null })),
      this.d.clock.now(),
    );
    if (records.some((k) => k.sending)) this.askPagesOpen();
  }

  // Which pages of this browser are open, asked again while a record carries another page's mark:
  // the words of a sale being saved change once its page is known to be gone.
  // An ask made while one is on its way goes once that one is in, so the last answer is never
  // older than the last record read.
  private pagesAsked: "no" | "asking" | "again" = "no";
  private askPagesOpen() {
    const ask = this.d.page.pagesOpen;
    if (!ask) return;
    if (this.pagesAsked !== "no") {
      this.pagesAsked = "again";
      return;
    }
    this.pagesAsked = "asking";
    void ask()
      .then((open) => {
        if (this.states.openPages(open) && this.onScreen) this.changed();
      })
      .catch(() => undefined)
      .finally(() => {
        const again = this.pagesAsked === "again";
        this.pagesAsked = "no";
        if (again && this.onScreen) this.askPagesOpen();
      });
  }

  // The till's answer for a sale id, told to its state as it comes.
  private async checkSale(id: string): Promise<SaleState> {
    this.syncKept();
    const asked = this.states.asking(id, this.d.clock.now());
    let answer: LookAnswer;
    try {
      answer = { sale: await this.tillHas(id) };
    } catch (e) {
      answer = e instanceof GivenUpAnswer ? { givenUp: true } : e instanceof CommandError && e.code === "not_found" ? { none: true } : { failed: e };
    }
    return this.states.looked(asked, answer, this.d.clock.now());
  }

  // The sale the till holds under an id; GivenUpAnswer when it gave the id up. The till is asked
  // for its record (`get_sale`); when it has none and no send of it is on its way, here or by a
  // live mark elsewhere, it settles the id, so a send held in the network can never save it later.
  private async tillHas(id: string): Promise<SaleView> {
    try {
      return await this.d.api.sale(id);
    } catch (e) {
      if (!(e instanceof CommandError && e.code === "not_found") || this.states.stateOf(id, this.d.clock.now()).kind === "sending") throw e;
    }
    const settled = await this.d.api.settleSale(id);
    if (settled.state === "saved") return settled.sale;
    throw new GivenUpAnswer();
  }

  // ---- the items -----------------------------------------------------------------------------

  private loadItems(): Promise<SellItem[]> {
    const ask = ++this.asked;
    const p = this.d.items();
    this.loading = p;
    // Only the latest ask speaks for the till: an earlier answer that comes late is dropped.
    p.then(
      (list) => {
        if (ask !== this.asked) return;
        this.answered = true;
        this.d.kept.items.put(this.d.person.role, list);
        this.items = list;
        // The index of the new list is made while the cashier is not typing.
        this.d.clock.soon(() => indexOf(list).prepare());
        this.dispatch({ type: "items", items: list });
      },
      (e: unknown) => {
        if (ask !== this.asked || answerDropped(e)) return;
        this.answered = true;
        this.say({ text: errorText(e), warn: true });
        if (!this.items) this.items = NO_LIST;
        this.changed();
      },
    );
    return p;
  }

  // The items as loaded, waiting for the first load when it has not come yet.
  private async loaded(): Promise<SellItem[]> {
    return this.items ?? (await (this.loading ?? this.loadItems()).catch(() => [] as SellItem[]));
  }

  // The same for a cart put back from storage, which fails when no list came: an empty stand-in
  // would bring the cart back without its lines and lose the sale it was kept for.
  private async loadedForCart(): Promise<SellItem[]> {
    return this.items && this.items !== NO_LIST ? this.items : await (this.loading ?? this.loadItems());
  }

  // The first item `pick` finds. A list kept from an earlier visit may lack what was added since
  // (on this till or another), so what it does not find waits for this visit's answer.
  private async find(pick: (list: SellItem[]) => SellItem | undefined): Promise<SellItem | undefined> {
    const hit = pick(await this.loaded());
    if (hit || this.answered) return hit;
    await this.loading?.catch(() => undefined);
    return pick(this.items ?? []);
  }

  // ---- settling what this browser kept -------------------------------------------------------

  // A sale this browser sent without hearing back (the program stopped, the page was reloaded, the
  // answer was lost or refused): what the till now answers for its sale id, its receipt when it
  // stored it, else its cart back for Finish under the same id. The cart on screen is asked
  // about too, before Pay can take a payment for it. The till's own word goes with it: the sales
  // it saved just before an unclean stop (named to their person, whatever address the page is
  // opened at, until a page has shown them) and, to a page at the new address when the last port
  // was taken, why the address changed and, after an unclean stop, the person's sales saved
  // before it, said to each person once.
  private async settleKeptSale(): Promise<void> {
    const d = this.d;
    const unseenP = this.readUnseen();
    const round = this.unseenRound;
    const held = this.current();
    // While the till is asked about a sale kept here with no cart on screen, the words name it.
    const mine = d.kept.finishing
      .list()
      .filter((k) => k.device === d.person.device && k.by === d.person.userId && k.cart.saleId !== held.saleId && !this.sendingHere(k.cart.saleId));
    const askingWords = mine.map((k) => askingText(k.cart));
    if (askingWords.length > 0 && !this.message?.parts?.some((p) => askingWords.includes(p))) {
      this.setMessage({ text: askingWords.join(" "), parts: askingWords, at: this.taken, asking: true });
    }
    const cutOff = await d.page.cutOff.read();
    // Which pages are open, before anything is said of a sale another page is sending.
    if (d.page.pagesOpen && d.kept.finishing.list().some((k) => k.sending)) this.states.openPages(await d.page.pagesOpen().catch(() => null));
    const told = d.kept.told.list();
    const here = {
      device: d.person.device,
      userId: d.person.userId,
      held,
      now: new Date(d.clock.now()),
      nameOf: d.person.nameOf,
      // A sale sent from this tab whose receipt another tab of this browser has shown since is
      // no news here either.
      sentHere: d.kept.sentHere.list().filter((s) => !told.has(s.saleId)),
      // A sale whose receipt this browser showed is no news, whatever the till names.
      cutOff: (cutOff?.fresh ?? []).filter((c) => !told.has(c.id)),
      states: this.states,
    };
    const settled = await settleFinishing(d.kept.finishing.list(), here, (id) => this.tillHas(id), () => this.loadedForCart());
    // The run's news, for a page at the new address (a phone's page is served elsewhere). After an
    // unclean stop it lists what the till saved for the person, or waits for a visit that can.
    let news: { text: string; sales: ListedSale[] } | null = null;
    const port = cutOff?.port ?? null;
    if (cutOff && port && d.port() === String(port.served)) {
      if (!cutOff.stopped) news = { text: portMovedText(port), sales: [] };
      else {
        const today = await d.api.salesToday().catch(() => null);
        if (today) {
          const sales = savedBeforeStop(settled.listed, today, d.person.name, cutOff.stopped);
          news = { text: stopNewsText(port, sales.length), sales };
        }
      }
    }
    let heard = await unseenP;
    // Answered by a later ask meanwhile: that answer is the one; else it settles again once heard.
    if (!heard && round?.answered) heard = await round.answer;
    else if (!heard && round) round.late = true;
    const unseen = heard ?? { sales: [], more: 0, shown: new Set<string>() };
    // Left before the answers came: everything stays for the next visit to say.
    if (!this.onScreen) return;
    // A sale the till names as saved is saved, whatever `get_sale` could not answer for it: its
    // cart or kept record moves on rather than waiting under its receipt.
    const keptIds = new Set([held.saleId, ...d.kept.finishing.list().map((k) => k.cart.saleId)]);
    for (const s of unseen.sales) {
      if (keptIds.has(s.id) && this.states.stateOf(s.id, d.clock.now()).kind !== "saved") {
        this.states.looked(this.states.asking(s.id, d.clock.now()), { sale: s }, d.clock.now());
        if (s.id !== held.saleId) this.endKept(s.id);
      }
    }
    // The asking words stay while a sale kept here is still not settled.
    const askedFor = new Set(mine.map((k) => k.cart.saleId));
    this.unsettled = d.kept.finishing.list().some((k) => askedFor.has(k.cart.saleId) && this.states.stateOf(k.cart.saleId, d.clock.now()).kind === "unknown");
    if (!this.unsettled && this.message?.parts?.some((p) => askingWords.includes(p))) this.setMessage(null);
    // What another tab took over while the till was being asked is theirs now: read the records
    // again before ending or taking back any.
    this.syncKept();
    const stillKept = new Set(d.kept.finishing.list().map((k) => k.cart.saleId));
    // A not-saved cart waiting behind the one on screen is asked about again until it comes back.
    if (settled.behind.some((id) => stillKept.has(id))) this.unsettled = true;
    for (const id of settled.forget) this.endKept(id);
    d.kept.sentHere.remove([...settled.told, ...d.kept.sentHere.list().filter((s) => told.has(s.saleId)).map((s) => s.saleId)]);
    const said: string[] = [];
    let listed: ListedSale[] = [];
    if (news) {
      said.push(news.text);
      listed = news.sales;
    } else if (settled.listed.length > 0) {
      said.push(cutOffListText(settled.listed.length));
      listed = settled.listed;
    }
    const heldNow = this.states.stateOf(held.saleId, d.clock.now());
    if (heldNow.kind === "saved" && this.current().saleId === held.saleId) said.push(...this.movedOn(heldNow.sale));
    this.changed();
    const takenElsewhere = heldNow.kind === "not_saved" && heldNow.elsewhere && this.current().saleId === held.saleId;
    if (takenElsewhere) {
      this.dispatch({ type: "moved_on" });
      // Said once, though this tab's own list of what it sent may say it too.
      if (!settled.waiting.includes(takenUpText)) said.push(takenUpText);
    }
    if (heldNow.kind === "not_saved" && !heldNow.elsewhere && this.current().saleId === held.saleId && this.current().later?.length) this.dispatch({ type: "later_in" });
    if (settled.back && this.current().lines.length === 0 && stillKept.has(settled.back.cart.saleId)) {
      this.takeUp(settled.back.cart.saleId);
      this.dispatch({ type: "replace", cart: { ...settled.back.cart, later: this.current().later } });
      if (this.current().later?.length) this.dispatch({ type: "later_in" });
      said.push(settled.back.note);
    }
    // The cart another tab took is not here to be finished: no word says it is.
    if (settled.waiting && !(takenElsewhere && settled.waiting.includes(notSavedText))) said.push(settled.waiting);
    const about = settled.back?.cart.saleId ?? (settled.waiting.includes(notSavedText) ? held.saleId : undefined);
    // A receipt already on its sheet stays there: the cashier may be closing it this moment, and a
    // sheet changed under her hand would be closed unread. A saved sale found meanwhile is named
    // in the words instead. (A payment sheet does give way: nothing is paid before the till's
    // unseen sales are named.)
    const onScreen = this.checkout.done?.id ?? null;
    // So does a payment sheet whose Finish is on its way: its answer has the sheet next.
    const paying = (this.sheetOpen === "pay" || this.sheetOpen === "pin") && this.sendingHere(this.current().saleId) && !this.d.without?.has("sheet_stays");
    const stays = (onScreen !== null || paying) && !this.d.without?.has("sheet_stays");
    const saved = settled.saved && (!stays || onScreen === settled.saved.sale.id) ? settled.saved : null;
    const unseenSales = settled.saved && !saved && !unseen.sales.some((s) => s.id === settled.saved?.sale.id) ? [settled.saved.sale, ...unseen.sales] : unseen.sales;
    // The sales the till names as not yet seen that nothing here named: the newest on its sheet
    // when no other is, the rest listed by receipt.
    const named = new Set([...listed.map((s) => s.id), ...(saved ? [saved.sale.id] : []), ...(onScreen ? [onScreen] : [])]);
    const toName = unseenSales.filter((s) => !named.has(s.id));
    // A sale saved before the unclean stop the run's news tells of is said to be so.
    const stopped = cutOff?.stopped ? Date.parse(cutOff.stopped) : NaN;
    const unheard = (sale: SaleView) =>
      unseen.shown.has(sale.id) ? savedShownText(sale) : Date.parse(sale.created_at) <= stopped ? savedBeforeStopText(sale) : savedUnheardText(sale);
    let sheet: { sale: SaleView; note: string } | null = saved;
    if (sheet && sheet.note === savedUnheardText(sheet.sale)) sheet = { sale: sheet.sale, note: unheard(sheet.sale) };
    if (!sheet && !this.checkout.done && !paying && toName.length > 0) sheet = { sale: toName[0], note: unheard(toName[0]) };
    // Those whose receipts were shown last, as the words say.
    const rest = toName.filter((s) => s.id !== sheet?.sale.id).sort((a, b) => Number(unseen.shown.has(a.id)) - Number(unseen.shown.has(b.id)));
    if (rest.length > 0) {
      said.unshift(unseenListText(rest.length, unseen.more, rest.filter((s) => unseen.shown.has(s.id)).length));
      listed = [...rest.map((s) => ({ id: s.id, receipt_no: s.receipt_no, at: s.created_at, total: s.total })), ...listed];
    }
    if (this.unsettled) said.push(...askingWords);
    if (this.broughtAlone && said.length > 0) said.push(this.broughtAlone);
    this.broughtAlone = null;
    // Each sale's word on a line of its own, so no "this sale" is left to guess.
    if (said.length > 0) this.say({ text: said.join(" "), parts: said, sales: listed, about, watch: settled.watch, gone: settled.gone, asking: this.unsettled });
    if (sheet) this.showSold(sheet.sale, sheet.note);
    // The receipts named in the words or as saved as well on the sheet are shown in this browser
    // too: another tab that sent one of them has no news of it.
    const onSheet = sheet ? unseenSales.filter((s) => s.id !== sheet.sale.id && sheet.note.includes(s.receipt_no)).map((s) => s.id) : [];
    if (sheet) this.alsoOnSheet = onSheet;
    for (const s of unseenSales) {
      if (!listed.some((l) => l.id === s.id) && !onSheet.includes(s.id)) continue;
      d.kept.told.add(s.id);
      this.shownNow(s.id);
    }
    if (cutOff) void d.page.cutOff.shown(cutOff.named, [...settled.cutOffShown, ...cutOff.named.filter((id) => told.has(id))], news !== null);
  }

  // The cart's sale is saved: the till's receipt was named, and the cart moves on to a new sale,
  // with what was rung meanwhile and the word that it is one. Answers that word, if any.
  private movedOn(sale: SaleView): string[] {
    const later = this.current().later ?? [];
    this.endKept(sale.id);
    this.d.kept.sentHere.remove([sale.id]);
    this.dispatch({ type: "moved_on" });
    return later.length > 0 ? [newSaleText(later, sale.receipt_no)] : [];
  }

  // What the till's answer for the cart's sale asks of the screen: saved, its receipt first; not
  // saved, the cart back to be finished under its id, with what was rung meanwhile.
  private actOn(id: string, state: SaleState): void {
    this.changed();
    if (this.current().saleId !== id) return;
    if (state.kind === "saved") {
      const words = this.movedOn(state.sale);
      this.setMessage(words.length > 0 ? { text: words.join(" "), at: this.taken } : null);
      this.showSold(state.sale, savedUnheardText(state.sale));
      this.states.forget(id);
    } else if (state.kind === "not_saved" && state.elsewhere) {
      // Another tab took its cart back to be finished there: this copy goes, and what was rung
      // meanwhile is a sale of its own.
      const later = this.current().later ?? [];
      this.dispatch({ type: "moved_on" });
      if (this.sheetOpen === "pay") this.step({ type: "close" });
      this.say({ text: [takenUpText, ...(later.length > 0 ? [laterNewText(later)] : [])].join(" ") });
    } else if (state.kind === "not_saved") {
      // Taken back by another tab while the till was asked: the elsewhere word, not this one.
      this.syncKept();
      const now = this.states.stateOf(id, this.d.clock.now());
      if (now.kind === "not_saved" && now.elsewhere) return this.actOn(id, now);
      // Its record stays until the cart is paid, cleared or set aside: this browser's only copy.
      if (this.current().later?.length) this.dispatch({ type: "later_in" });
      if (this.sheetOpen === "pay") this.step({ type: "pay_refused", error: notSavedText });
      else this.say({ text: notSavedText, about: id });
    }
  }

  // Runs `act` on the cart only while its sale may change: else the till is asked first, and the
  // act runs once it answers that it has no such sale. Answers whether it ran.
  private async whenFree(act: () => void | Promise<void>, quiet = false): Promise<boolean> {
    const id = this.current().saleId;
    this.syncKept();
    if (this.states.mayChange(id, this.d.clock.now())) {
      await act();
      return true;
    }
    const state = await this.checkSale(id);
    this.actOn(id, state);
    if (state.kind !== "not_saved" || this.current().saleId !== id) {
      // Still unsettled: the cashier is told why the press did nothing.
      if (!quiet && this.current().saleId === id && (state.kind === "sending" || state.kind === "unknown")) this.sayBeside(heldChangeText);
      return false;
    }
    await act();
    return true;
  }

  // Why a press did nothing, said beside any words that name a sale still unsettled.
  private sayBeside(text: string) {
    this.setMessage((m) => {
      if (m && (m.parts ?? [m.text]).includes(text)) return m;
      if (!m || !this.namesUnsettled(m)) return { text, warn: true, at: this.taken };
      const parts = [...(m.parts ?? [m.text]), text];
      return { ...m, text: parts.join(" "), parts };
    });
  }

  // A change to the cart's lines, once its sale may change.
  private change(action: CartAction) {
    void this.whenFree(() => {
      // The cashier cleared a cart whose earlier try the till has no record of: nothing is left
      // to keep of it.
      if (action.type === "clear") {
        this.endKept(this.current().saleId);
        this.dropNotSaved(this.current().saleId);
      }
      this.dispatch(action);
    }).catch(() => undefined);
  }

  // Puts n line units of an item into the cart; answers the warning when pharmacy stock refuses it.
  private put(item: SellItem, n: number, pack: boolean): string | null {
    const more = n * (pack ? item.pack_size ?? 1 : 1);
    const warning = this.d.person.pharmacy ? stockWarning(this.current(), item, more) : null;
    if (warning) {
      this.say({ text: warning, warn: true });
      return warning;
    }
    // Rung while the till may hold the cart's sale: held beside it until the till says, and asked.
    if (!this.states.mayChange(this.current().saleId, this.d.clock.now())) {
      this.dispatch({ type: "later", item, n, pack });
      void this.askAboutCart().catch(() => undefined);
      return null;
    }
    this.dispatch({ type: "add", item, n, pack });
    return null;
  }

  // Adds n line units of an item chosen on the screen.
  private add(item: SellItem, n = 1, pack = false): string | null {
    const warning = this.put(item, n, pack);
    if (!warning) this.setMessage((m) => (m && this.namesUnsettled(m) ? m : null));
    return warning;
  }

  // The sales Sell told as being saved elsewhere: once one is no longer on its way, the visit's
  // settling runs again and says what the till has for it.
  private async askAboutWatched(): Promise<void> {
    const watched = this.message?.watch ?? [];
    if (this.settlingAgain || watched.length === 0) return;
    this.settlingAgain = true;
    try {
      for (const id of watched) {
        const state = await this.checkSale(id);
        if (state.kind === "sending") continue;
        const pageGone = this.message?.gone?.includes(id) ?? false;
        this.setMessage((m) => (m?.watch?.includes(id) ? null : m));
        // Saved: said here too, in place of "being saved"; the settling then says the rest.
        if (state.kind === "saved" && !this.d.kept.finishing.list().some((k) => k.cart.saleId === id)) {
          this.d.kept.told.add(id);
          this.say({ text: savedElsewhereText(state.sale, pageGone) });
        }
        await this.settleKeptSale();
        break;
      }
    } finally {
      this.settlingAgain = false;
    }
  }

  // Asks the till about the cart's sale, one question at a time, and acts on its answer.
  private async askAboutCart(): Promise<void> {
    const id = this.current().saleId;
    if (this.askingNow || !this.states.needsAsking(id, this.d.clock.now())) return;
    this.askingNow = true;
    try {
      this.actOn(id, await this.checkSale(id));
    } finally {
      this.askingNow = false;
    }
  }

  private async openPayment(): Promise<void> {
    // Every sale the till names as not yet seen is named before anything is paid: unanswered, it
    // is asked again now, and no payment opens until an answer comes.
    const round = this.d.without?.has("unseen_asked_again") ? null : this.unseenRound;
    if (round && !round.answered) {
      await this.askUnseen();
      if (!round.answered) return this.sayBeside(unseenAskingText);
    }
    await round?.answer;
    await this.resettled;
    const cart = this.current();
    const over = this.d.person.pharmacy ? overSellable(cart) : null;
    if (over) {
      this.say({ text: stockWarning({ ...cart, lines: [] }, over.item, baseUnitsInCart(cart, over.item.id)) ?? "", warn: true });
      return;
    }
    if (cart.lines.length === 0) return;
    const id = cart.saleId;
    if (!(await this.whenFree(() => undefined, true)) || this.current().saleId !== id || this.sheetOpen !== null) return;
    this.step({ type: "start_pay" });
  }

  // The code or name taken as the `index`th, with the result that was highlighted then.
  private async lookUp(text: string, highlighted: number, index: number): Promise<SellItem | undefined> {
    const code = cleanCode(text);
    const byCode = code === "" ? undefined : await this.find((list) => indexOf(list).byBarcode(code));
    const picked =
      byCode ??
      (await this.find((list) => {
        const shown = indexOf(list).search(text, 8);
        return shown.length > 0 ? shown[Math.min(highlighted, shown.length - 1)] : undefined;
      }));
    const owner = this.d.person.role === "owner";
    if (picked) {
      // A message shown before this code was taken has been seen; one that a code taken with it
      // raised has not, and stays.
      if (this.put(picked, 1, false)) return undefined;
      this.setMessage((m) => (m && ((m.at ?? 0) >= index || this.namesUnsettled(m)) ? m : null));
    } else if (looksLikeBarcode(code)) {
      this.sayRungBeside(owner ? { text: `No item has the barcode ${code}.`, warn: true, code } : { text: `No item has the barcode ${code}. Ask the owner to add it.`, warn: true });
    } else this.sayRungBeside({ text: `Nothing called "${text}".`, warn: true });
    return picked;
  }

  // What the box held at the key press is looked up in its turn: a scanner sends the next code
  // straight after. An empty Enter asks for payment once every code before it is in the cart.
  private enter(text: string, highlighted: number) {
    const payment = () => {
      // Not over a sheet that opened meanwhile, such as the payment an earlier Enter opened.
      if (this.sheetOpen === null) return this.openPayment();
    };
    const index = text.trim() === "" ? 0 : ++this.taken;
    // The payment waits for the codes before it, but no code after it waits for the payment's
    // check with the till: what is rung meanwhile is held beside the cart and shown at once.
    const pay = () => void Promise.resolve(payment()).catch((e: unknown) => this.say({ text: errorText(e), warn: true }));
    this.queue
      .run(index === 0 ? pay : () => this.lookUp(text, highlighted, index))
      .catch((e: unknown) => this.say({ text: errorText(e), warn: true }));
  }

  // The owner's new item comes from the reloaded list, so the cart holds it as the till stores it.
  private async newItemSaved(id: string) {
    this.newCode = null;
    this.step({ type: "close" });
    const list = await this.loadItems().catch(() => null);
    const made = list?.find((i) => i.id === id);
    if (made) this.add(made);
  }

  private async scannedNow(code: string): Promise<ScanAnswer> {
    const item = await this.find((list) => indexOf(list).byBarcode(code));
    if (!item && this.d.person.role === "owner") {
      // The form opens once the scan dialog has gone, so the dialog hands the focus back first.
      this.d.clock.soon(() => this.send({ type: "add_item", code }));
      return { message: `New barcode ${code}`, close: true };
    }
    if (!item) return { message: `No item has the barcode ${code}. Ask the owner to add it.`, tone: "warn" };
    const warning = this.add(item);
    if (warning) return { message: warning, tone: "warn" };
    return { message: `${item.name} · ${formatMoney(oneUnitPrice(item, this.current().wholesale))} · ${countInCart(this.current())} in the cart` };
  }

  // ---- Finish --------------------------------------------------------------------------------

  private finished(sale: SaleView) {
    const later = this.current().saleId === sale.id ? this.current().later ?? [] : [];
    // Another sale's receipt took the payment sheet's place meanwhile: it stays, and this one is
    // named in the words.
    const beside = this.checkout.open === "done" && this.checkout.done !== null && this.checkout.done.id !== sale.id && !this.d.without?.has("sheet_stays");
    if (!beside) this.showSold(sale);
    if (this.current().saleId === sale.id) this.dispatch({ type: "moved_on" });
    if (later.length > 0) this.say({ text: newSaleText(later, sale.receipt_no) });
    if (beside) this.nameBeside(sale, finishedBesideText(sale));
    void this.loadItems();
    this.d.print(sale.id, (m) => this.say({ text: `Printing failed: ${m}`, warn: true }));
  }

  // The answer of a Finish an earlier visit of this page sent, for the cart on screen.
  answeredElsewhere(sale: SaleView) {
    if (!this.onScreen || this.current().saleId !== sale.id) return;
    this.endKept(sale.id);
    this.d.kept.sentHere.remove([sale.id]);
    this.finished(sale);
    this.changed();
  }

  // Sends the sale; a refusal is thrown back to the caller, which shows it where it belongs.
  private async sendSale(payment: Payment, ownerPin: string | null): Promise<void> {
    const d = this.d;
    // The network is this device's choice from the moment a mobile-money payment is sent.
    if (payment.mobileMoney) d.kept.saveNetwork(payment.mobileMoney.provider);
    // The till gave this cart's id up: it is finished under a new one, its record kept till then.
    const givenUp = this.states.isGivenUp(this.current().saleId) ? this.current().saleId : null;
    const cart = givenUp ? this.dispatch({ type: "renew" }) : this.current();
    const record = newSaleRecord(cart, payment, ownerPin);
    // Kept until the till's answer reaches its person: without an answer the page cannot tell a
    // stored sale from one that never arrived, and a refusal given once its person has gone from
    // the screen is told to them at their next visit to Sell. This tab notes it as its own.
    const kept: FinishingSale = {
      device: d.person.device,
      by: d.person.userId,
      name: d.person.name,
      signIn: d.person.sessionId,
      at: new Date(d.clock.now()).toISOString(),
      cart: asStoredCart(cart),
      heldBy: this.states.tab,
    };
    // A try of this sale id went unanswered before: whatever this one is refused, that one may
    // have been saved, and the till is asked before anything is said of it.
    const earlier = d.kept.finishing.list().some((k) => k.cart.saleId === record.id);
    // Its mark tells every other tab, and a reload of this one, that it is on its way.
    const states = this.states;
    const sending = states.sent(record.id, earlier);
    d.kept.finishing.start({ ...kept, sending: markFor(states, d.clock.now()) });
    d.kept.sentHere.add({ saleId: record.id, by: kept.by, name: kept.name, at: kept.at });
    if (givenUp) {
      this.endKept(givenUp);
      d.kept.sentHere.remove([givenUp]);
      // Its end is told in this browser: its cart is this send. Another tab that sent it says
      // nothing more of it.
      d.kept.told.add(givenUp);
    }
    // The mark lasts as long as the call itself, past a dropped answer and past this visit.
    const stopRenew = d.clock.every(MARK_RENEW_MS, () => d.kept.finishing.mark(record.id, markFor(states, d.clock.now())));
    const over = () => {
      stopRenew();
      sending.over();
      d.kept.finishing.mark(record.id, null);
      this.changed();
    };
    // Words that said this sale was not saved go as it is sent again.
    this.setMessage((m) => (m?.about === record.id ? null : m));
    // The sign-in the Finish was sent in: its receipt ends the kept record only once it is on
    // screen for that person; an answer heard as the page turns to someone else leaves it kept.
    const sentAs = d.sentIn("complete_sale");
    try {
      const sale = await d.api.completeSale(record as NewSale, over);
      sending.answered({ sale });
      if (d.stillShown(sentAs) && this.onScreen) {
        this.endKept(record.id);
        d.kept.sentHere.remove([record.id]);
        this.finished(sale);
      } else if (d.stillShown(sentAs)) {
        // Sent from an earlier visit of this page: the visit on screen shows the receipt of its
        // cart, rather than a paid cart left open to be paid again.
        d.page.screen?.answeredElsewhere(sale);
      }
    } catch (e) {
      // Given up meanwhile (a settle from another page): never saved, and the cart is finished
      // under a new id at the next Finish.
      if (refusedFor(e, "sale_given_up")) states.givenUp(record.id);
      sending.answered({ failed: e });
      if (endsKept(e, earlier)) {
        this.endKept(record.id);
        d.kept.sentHere.remove([record.id]);
      }
      // Refused before anything was saved: what was rung meanwhile joins the cart again.
      if (this.current().saleId === record.id && this.current().later?.length && states.mayChange(record.id, d.clock.now())) this.dispatch({ type: "later_in" });
      const next = afterRefusedSale(e);
      if (next.askTill) void this.askAboutCart().catch(() => undefined);
      if (next.reloadItems) void this.loadItems();
      throw e;
    } finally {
      this.changed();
    }
  }

  // Finish sends the cart's sale while it may change, or again after its own try went unanswered
  // while this browser still keeps that try's record with the same lines; else the till is asked.
  private async mayFinish(): Promise<boolean> {
    const id = this.current().saleId;
    this.syncKept();
    const now = this.d.clock.now();
    if (this.states.mayChange(id, now)) return true;
    const mine = this.d.kept.finishing.list().find((k) => k.cart.saleId === id);
    if (this.states.stateOf(id, now).kind === "unknown" && mine && JSON.stringify(mine.cart.lines) === JSON.stringify(asStoredCart(this.current()).lines)) return true;
    const state = await this.checkSale(id);
    this.actOn(id, state);
    return this.current().saleId === id && this.states.mayChange(id, this.d.clock.now());
  }

  private async finish(tender: number | null): Promise<void> {
    if (!(await this.mayFinish())) return;
    const pay = this.checkout.pay;
    const state = tender == null ? pay : { ...pay, tender };
    const payment = readPayment(state, total(this.current()), this.view().rx);
    if (typeof payment === "string") return this.step({ type: "pay_invalid", error: payment });
    this.step({ type: "paying" });
    try {
      await this.sendSale(payment, null);
    } catch (e) {
      if (e instanceof CommandError && e.code === "needs_owner_pin") this.step({ type: "needs_pin", pay: state });
      else if (unanswered(e)) this.step({ type: "pay_refused", error: `${errorText(e)} ${UNANSWERED_SALE}` });
      else this.step({ type: "pay_refused", error: errorText(e) });
    }
  }

  // ---- set aside and back --------------------------------------------------------------------

  private setAsideNow(label: string) {
    const full = () => {
      this.step({ type: "close" });
      this.say({ text: SET_ASIDE_FULL, warn: true });
    };
    if (this.d.kept.setAside.list().length >= SET_ASIDE_LIMIT) return full();
    try {
      this.waiting = this.d.kept.setAside.setAside({ ...asStoredCart(this.current()) }, label, this.d.person.name, new Date(this.d.clock.now()));
    } catch {
      return full();
    }
    // The set-aside list holds the cart now, under the same sale id.
    this.endKept(this.current().saleId);
    this.dropNotSaved(this.current().saleId);
    this.dispatch({ type: "new_sale" });
    this.step({ type: "close" });
    this.say({ text: "Set aside. Bring it back from Waiting when the customer returns." });
  }

  private async bringBackNow(record: SetAsideSale) {
    if (!(await this.whenFree(() => undefined))) {
      if (this.sheetOpen === "waiting") this.step({ type: "close" });
      return;
    }
    const known = await this.loadedForCart();
    const store = this.d.kept.setAside;
    const taken = store.take(record.id);
    let list = taken.list;
    if (!taken.record) {
      // Brought back or removed elsewhere meanwhile: it is not brought back twice.
      this.waiting = list;
      if (this.sheetOpen === "waiting") this.step({ type: "close" });
      this.say({ text: "That sale is no longer waiting: it was brought back or removed meanwhile." });
      return;
    }
    const notes: string[] = [];
    if (this.current().lines.length > 0) {
      list = store.setAside({ ...asStoredCart(this.current()) }, "", this.d.person.name, new Date(this.d.clock.now()));
      this.endKept(this.current().saleId);
      notes.push("The sale you had open is waiting now.");
    }
    this.waiting = list;
    const { cart: back, missing } = bringBack(record, known);
    if (missing.length > 0) notes.push(`No longer for sale, so left out: ${missing.join(", ")}.`);
    if (total(back) !== record.total) notes.push(`Prices changed since it was set aside: the total is now ${formatMoney(total(back))}.`);
    this.dispatch({ type: "replace", cart: back });
    this.step({ type: "close" });
    this.setMessage(notes.length ? { text: notes.join(" ") } : null);
  }
}

// The one note the cart carries while the till may hold its sale.
function saleNote(state: SaleState, cart: SellCart): string | null {
  if (cart.lines.length === 0) return null;
  const name = saleNameOf(cart);
  if (state.kind === "sending") return sendingText(state.by, name);
  if (state.kind === "unknown") return checkingText(name);
  return null;
}

export type { SellLine };
