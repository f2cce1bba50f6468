// The sell screen's open cart as a model: every change is an action that the reducer applies,
// and the cart lives in one place, the session's held cart, so the screen, the phone transport's
// "is a sale open" and the next visit to the screen all read the same one.
import { useCallback, useState } from "preact/hooks";
import { heldCart, holdCart, newUuid, type FinishCut, type FinishingSale, type SentHere } from "../../lib/cart";
import { answerDropped, CommandError, refusedFor } from "../../lib/errors";
import type { CutOff, CutOffSale, PortMoved, SaleView } from "../../lib/generated/contract";
import { formatMoney } from "../../lib/money";
import { addLine, bringBack, setQty, switchPrices, total, withItemsOf, type SellCart, type SellItem } from "./sellCart";
import { newPayState, type PayState } from "./sheets";

export type CartAction =
  // n line units of an item, as single units or whole packs
  | { type: "add"; item: SellItem; n: number; pack: boolean }
  // a line's quantity; 0 takes the line out
  | { type: "set_qty"; key: string; qty: number }
  | { type: "discount"; amount: number }
  // the same lines under retail or wholesale prices
  | { type: "prices"; wholesale: boolean }
  // the till holds another cart under this sale's id (a lost reply): the lines stay, the id is new
  | { type: "id_taken" }
  // the lines go, the sale id stays: nothing under it reached the till
  | { type: "clear" }
  // a finished or set-aside sale: the next one is a new sale
  | { type: "new_sale" }
  // a sale brought back from waiting, or set aside
  | { type: "replace"; cart: SellCart }
  // the item list as the till now answers it: the lines take its prices and stock figures
  | { type: "items"; items: readonly SellItem[] };

export const emptyCart = (saleId: string = newUuid()): SellCart => ({ saleId, lines: [], discount: 0, wholesale: false });

export function cartReducer(cart: SellCart, action: CartAction, newId: () => string = newUuid): SellCart {
  switch (action.type) {
    case "add":
      return addLine(cart, action.item, action.n, action.pack);
    case "set_qty":
      return setQty(cart, action.key, action.qty);
    case "discount":
      return { ...cart, discount: action.amount };
    case "prices":
      return switchPrices(cart, action.wholesale);
    case "id_taken":
      return { ...cart, saleId: newId() };
    case "clear":
      return { ...cart, lines: [], discount: 0, wholesale: false };
    case "new_sale":
      return emptyCart(newId());
    case "replace":
      return action.cart;
    case "items":
      return withItemsOf(cart, action.items);
  }
}

// What a refused sale asks of the screen, read from the refusal's reason and never from its
// sentence: a taken sale id keeps the lines under a new id, so the next Pay records a sale of
// its own; a changed price reloads the items, whose prices the cart's lines then take.
export function afterRefusedSale(failure: unknown): { cart: CartAction | null; reloadItems: boolean } {
  return {
    cart: refusedFor(failure, "sale_id_taken") ? { type: "id_taken" } : null,
    reloadItems: refusedFor(failure, "price_changed"),
  };
}

// The refusals of a Finish that its person is shown on screen, each given before the till saved
// anything: they end the sale's kept record.
const SHOWN_REFUSALS: ReadonlySet<string> = new Set(["invalid", "not_found", "forbidden", "needs_owner_pin", "wrong_pin", "pin_locked", "internal"]);

// What a failed Finish leaves of the sale's kept record: null ends it (the till did not save the
// sale and its person sees why); otherwise it is kept, marked with why when an answer came.
// No answer ("unanswered"): the till may have stored it. Refused because its sign-in had ended
// ("signed_out"): not saved, but its person is no longer on screen to be told. Dropped: the page
// shows someone else now. Any failure the page cannot read keeps it too.
export function keptAfter(failure: unknown): FinishCut | "unanswered" | null {
  if (answerDropped(failure)) return "dropped";
  if (!(failure instanceof CommandError)) return "unanswered";
  if (failure.code === "signed_out") return "signed_out";
  return SHOWN_REFUSALS.has(failure.code) ? null : "unanswered";
}

// What became of the sales sent to the till whose answers never came, as the sell screen finds
// out when it opens, each on its own: the till stored it (its receipt is shown and nothing is
// sent again), or it never did (its cart returns under the same sale id, so Finish stores it
// once). A sale is settled only for the person who rang it up: anyone else is told it waits for
// them and never sees its cart. Nothing is asked for a sale of another till's data, nor for the
// cart this page still holds (Finish sends it again), and nothing is said while the till cannot
// tell. A sale kept longer than KEPT_FOR_MS is forgotten unasked: its customer has long gone.
// This tab's own sales come first. A sale this tab sent that another tab settled is told here
// too, and so is a sale the till names as saved just before it stopped uncleanly that no record
// of this browser knows (a page at another address); the sale id joins the two, so each is said
// once.
export interface SettleHere {
  device: string | null;
  userId: string;
  // The sign-in the page acts in: a sale sent in it was not cut off by a restart.
  signIn: string | null;
  held: SellCart;
  now: Date;
  nameOf: (userId: string) => string | null;
  // The sales this tab sent and has not yet said the end of.
  sentHere?: readonly SentHere[];
  // The signed-in person's sales the till saved just before an unclean stop.
  cutOff?: readonly CutOffSale[];
}

export interface Settled {
  // The sale ids the screen forgets: stored, brought back, or too old.
  forget: string[];
  // The sales of this tab's own list whose end is said now.
  told: string[];
  saved: { sale: SaleView; note: string } | null;
  back: { cart: SellCart; note: string } | null;
  // Said of the sales that wait for someone else, and of those settled elsewhere.
  waiting: string;
  // The sales the till named whose end this visit says, by this browser's record or the till's
  // word, or whose cart this page still holds (its Finish answers with the receipt): the till
  // may forget them. One the visit could not tell is named again at the next.
  cutOffShown: string[];
}

// Longer than any stop, start and sign-in within a shop's day, shorter than the night before the
// next: a cart from an earlier day never comes back to be paid for again.
export const KEPT_FOR_MS = 12 * 60 * 60 * 1000;

export function tooOld(at: string, now: Date): boolean {
  const t = Date.parse(at);
  return !Number.isFinite(t) || Math.abs(now.getTime() - t) > KEPT_FOR_MS;
}

export const waitsForText = (name: string) => `A sale ${name} was finishing waits for ${name} to sign in: only ${name} is told what became of it.`;
// A sale this tab sent, settled in another tab.
export const savedHereText = (receiptNo: string) => `The sale sent from this tab was saved as receipt ${receiptNo}. Don't ring it up again.`;
export const takenUpText = "The sale sent from this tab was not saved: its cart went back to Sell in another tab. Take the payment there, not here.";
export const settledForText = (name: string) => `A sale ${name} was finishing in this tab was settled for ${name} in another tab.`;
// The cart this page still holds, of a sale the till refused because its sign-in had ended.
export const heldNotSavedText = "This sale was not saved: the sign-in ended before Vantolo finished it. Take the payment again.";

// Why the page's address changed: the port of the last start was taken meanwhile.
export const portMovedText = (port: { taken: number; served: number }) =>
  `Vantolo now serves this page on port ${port.served}, a new address: port ${port.taken}, its address before, was taken by another program. What this browser kept at the old address isn't seen here; the sales Vantolo saved just before it stopped are named here to whoever rang them up.`;

const isNotFound = (e: unknown) => e instanceof CommandError && e.code === "not_found";

export async function settleFinishing(
  kept: readonly FinishingSale[],
  here: SettleHere,
  lookUp: (saleId: string) => Promise<SaleView>,
  items: () => Promise<SellItem[]>,
): Promise<Settled> {
  const out: Settled = { forget: [], told: [], saved: null, back: null, waiting: "", cutOffShown: [] };
  // The sales whose end is said this visit, or whose cart is on screen.
  const spoken = new Set<string>();
  const alsoSaved: string[] = [];
  const waitingFor: string[] = [];
  const said: string[] = [];
  const sentHere = here.sentHere ?? [];
  const ownTab = new Set(sentHere.map((s) => s.saleId));
  const known = new Set(kept.map((k) => k.cart.saleId));
  const save = (sale: SaleView, note: string) => {
    if (out.saved) alsoSaved.push(sale.receipt_no);
    else out.saved = { sale, note };
  };
  // This tab's own sales first: the receipt or the cart it shows is of a sale it sent.
  const ordered = [...kept.filter((k) => ownTab.has(k.cart.saleId)), ...kept.filter((k) => !ownTab.has(k.cart.saleId))];
  for (const sale of ordered) {
    if (sale.device !== here.device) continue;
    const id = sale.cart.saleId;
    if (tooOld(sale.at, here.now)) {
      out.forget.push(id);
      out.told.push(id);
      continue;
    }
    if (sale.by !== here.userId) {
      const name = sale.name ?? here.nameOf(sale.by) ?? "the person who rang it up";
      if (!waitingFor.includes(name)) waitingFor.push(name);
      continue;
    }
    if (id === here.held.saleId) {
      // Still on this page: Finish sends it again. Refused for an ended sign-in, it was not
      // saved, which its person is told now.
      if (sale.cut === "signed_out" && here.held.lines.length > 0) {
        said.push(heldNotSavedText);
        out.forget.push(id);
        out.told.push(id);
      }
      if (here.held.lines.length > 0) spoken.add(id);
      continue;
    }
    // Sent in this very sign-in: the page lost its answer, the program never stopped.
    const sameRun = !!sale.signIn && sale.signIn === here.signIn;
    try {
      const stored = await lookUp(id);
      out.forget.push(id);
      out.told.push(id);
      spoken.add(id);
      save(stored, sameRun || sale.cut ? savedUnheardText(stored.receipt_no) : savedBeforeStopText(stored.receipt_no));
      continue;
    } catch (e) {
      if (!isNotFound(e) || here.held.lines.length > 0 || out.back) continue;
    }
    out.back = await broughtBack(sale.cart, items, sale.cut === "signed_out" ? "signed_out" : sameRun || sale.cut ? "unheard" : "stopped");
    out.told.push(id);
  }
  // This tab's sales whose record another tab settled.
  for (const sent of sentHere) {
    if (known.has(sent.saleId)) continue;
    if (tooOld(sent.at, here.now)) {
      out.told.push(sent.saleId);
      continue;
    }
    if (sent.by !== here.userId) {
      said.push(settledForText(sent.name ?? here.nameOf(sent.by) ?? "the person who rang it up"));
      out.told.push(sent.saleId);
      continue;
    }
    try {
      const stored = await lookUp(sent.saleId);
      save(stored, savedHereText(stored.receipt_no));
    } catch (e) {
      if (!isNotFound(e)) continue;
      said.push(takenUpText);
    }
    out.told.push(sent.saleId);
    spoken.add(sent.saleId);
  }
  // What the till names that this browser kept no record of.
  for (const cut of here.cutOff ?? []) {
    if (known.has(cut.id) || ownTab.has(cut.id) || spoken.has(cut.id)) continue;
    try {
      save(await lookUp(cut.id), savedBeforeStopText(cut.receipt_no));
    } catch {
      said.push(savedBeforeStopText(cut.receipt_no));
    }
    spoken.add(cut.id);
  }
  out.cutOffShown = [...new Set((here.cutOff ?? []).map((c) => c.id).filter((id) => spoken.has(id)))];
  if (out.saved && alsoSaved.length > 0) {
    out.saved.note += ` Saved as well: ${alsoSaved.length === 1 ? "receipt" : "receipts"} ${alsoSaved.join(", ")}.`;
  }
  out.waiting = [...said, ...waitingFor.map(waitsForText)].join(" ");
  return out;
}

// The till's word on the sales it saved just before an unclean stop, as a page reads it. The till
// forgets a sale only when a page says it has shown it, so an answer lost on its way (the page
// reloaded or closed, the connection dropped, the sign-in changed meanwhile) loses no word. A
// page shows each at most once in its life, and every visit that finds one it showed still named
// tells the till again: a lost acknowledgement costs at most a second word at another page or
// after a reload, never a sale rung twice.
export class CutOffWords {
  private readonly shownHere = new Set<string>();
  constructor(private readonly ask: (shown: string[]) => Promise<CutOff>) {}

  // What the till names, less what this page has shown; null when no answer came.
  async read(): Promise<{ fresh: CutOffSale[]; named: string[]; port: PortMoved | null } | null> {
    const answer = await this.ask([]).catch(() => null);
    if (!answer) return null;
    const named = answer.sales.map((s) => s.id);
    const fresh = answer.sales.filter((s, i) => !this.shownHere.has(s.id) && named.indexOf(s.id) === i);
    return { fresh, named, port: answer.port };
  }

  // Once the visit's words are on screen: the sales it showed join what this page has shown, and
  // the till is told each sale it named that this page has shown. What the till answers then is
  // not shown; a failure waits for the next visit, which tells it again.
  async shown(named: readonly string[], shownNow: readonly string[]): Promise<void> {
    for (const id of shownNow) this.shownHere.add(id);
    const told = [...new Set(named.filter((id) => this.shownHere.has(id)))];
    if (told.length > 0) await this.ask(told).catch(() => null);
  }
}

// Why a kept sale's cart comes back: the till refused it for an ended sign-in, its answer was lost
// while the program ran on, or the program stopped before it saved it.
type BackWhy = "signed_out" | "unheard" | "stopped";
const BACK_TEXT: Record<BackWhy, string> = {
  signed_out: "This sale was not saved: the sign-in ended before Vantolo finished it, so its cart is back: take the payment again.",
  unheard: "This sale was never saved, so its cart is back: take the payment again.",
  stopped: "Vantolo stopped before this sale was saved, so its cart is back: take the payment again.",
};

async function broughtBack(stored: FinishingSale["cart"], items: () => Promise<SellItem[]>, why: BackWhy): Promise<{ cart: SellCart; note: string }> {
  const { cart, missing } = bringBack({ saleId: stored.saleId, wholesale: stored.wholesale, discount: stored.discount, lines: stored.lines }, await items());
  const notes = [BACK_TEXT[why]];
  if (missing.length > 0) notes.push(`No longer for sale, so left out: ${missing.join(", ")}.`);
  const was = stored.lines.reduce((sum, l) => sum + l.qty * l.unit_price, 0) - stored.discount;
  if (total(cart) !== was) notes.push(`Prices changed since then: the total is now ${formatMoney(total(cart))}.`);
  return { cart, note: notes.join(" ") };
}

// No answer came from the till, or it came for a sign-in the page no longer shows: the call may
// or may not have been carried out, and its sale is settled for its person later.
export const unanswered = (failure: unknown): boolean =>
  (failure instanceof CommandError && failure.code === "offline") || answerDropped(failure);

// The line the finished sale's sheet says of a sale the till stored before the page heard back.
// The till names it too when a page at another address opens Sell.
export const savedBeforeStopText = (receiptNo: string) =>
  `This sale was saved before Vantolo stopped, as receipt ${receiptNo}. Don't ring it up again.`;
// The same when the program never stopped (the page was reloaded, or its answer was lost or
// dropped).
export const savedUnheardText = (receiptNo: string) =>
  `This sale was saved as receipt ${receiptNo}, though its answer never reached this page. Don't ring it up again.`;

// The signed-in person's open cart and its dispatcher. `current` reads the held cart itself, so
// a handler that runs after an await never acts on a cart from an earlier render.
export function useSellCart(userId: string): { cart: SellCart; current: () => SellCart; dispatch: (a: CartAction) => SellCart } {
  const current = useCallback(() => {
    const held = heldCart<SellCart>(userId);
    if (held) return held;
    const fresh = emptyCart();
    holdCart(userId, fresh);
    return fresh;
  }, [userId]);
  const [cart, setCart] = useState<SellCart>(current);
  const dispatch = useCallback(
    (action: CartAction) => {
      const next = cartReducer(current(), action);
      holdCart(userId, next);
      setCart(next);
      return next;
    },
    [userId, current],
  );
  return { cart, current, dispatch };
}

// The item list as the till last answered it, kept for the next visit to the screen, so a code
// scanned before the list comes again is found at once. The list a cashier gets lacks the costs
// an owner's shows, so a list is kept for the role that asked for it.
let keptList: { role: string; items: SellItem[] } | null = null;

export function keptItems(role: string): SellItem[] | null {
  return keptList && keptList.role === role ? keptList.items : null;
}

export function keepItems(role: string, items: SellItem[]): void {
  keptList = { role, items };
}

// Runs jobs one after another in the order they were given, each once, whatever any of them
// answers; `waiting` counts those given and not yet finished.
export class InOrder {
  private tail: Promise<unknown> = Promise.resolve();
  waiting = 0;
  constructor(private readonly changed: (waiting: number) => void = () => {}) {}

  run<T>(job: () => T | Promise<T>): Promise<T> {
    this.waiting += 1;
    this.changed(this.waiting);
    const done = this.tail.then(job);
    this.tail = done.then(
      () => this.finished(),
      () => this.finished(),
    );
    return done;
  }

  private finished() {
    this.waiting -= 1;
    this.changed(this.waiting);
  }
}

// The sheet the screen shows over the cart.
export type Open = null | "discount" | "pay" | "pin" | "aside" | "waiting" | "done" | "item";

// Taking a sale through to its end: which sheet is open, the payment being filled in, the
// refusal it met, and the finished sale with the line its sheet says.
export interface Checkout {
  open: Open;
  pay: PayState;
  busy: boolean;
  error: string;
  done: SaleView | null;
  doneMessage: string;
  // What the finished sale's sheet says first: a sale found stored after the till stopped.
  doneNote: string;
}

export type CheckoutAction =
  | { type: "show"; sheet: Exclude<Open, "pay" | "pin" | "done"> }
  // a fresh payment for the cart
  | { type: "start_pay" }
  | { type: "edit_pay"; pay: PayState }
  // a payment the screen refuses before sending
  | { type: "pay_invalid"; error: string }
  | { type: "paying" }
  | { type: "pay_refused"; error: string }
  // the till asks for the owner's PIN for the payment as filled in
  | { type: "needs_pin"; pay: PayState }
  // back from the owner's PIN to the payment, where a quick amount is pressed again if wanted
  | { type: "back_to_pay" }
  | { type: "sold"; sale: SaleView; note?: string }
  | { type: "say"; text: string }
  | { type: "close" };

export const newCheckout = (): Checkout => ({ open: null, pay: newPayState(), busy: false, error: "", done: null, doneMessage: "", doneNote: "" });

export function checkoutReducer(state: Checkout, action: CheckoutAction): Checkout {
  switch (action.type) {
    case "show":
      return { ...state, open: action.sheet };
    case "start_pay":
      return { ...state, open: "pay", pay: newPayState(), error: "" };
    case "edit_pay":
      // A refusal speaks of the method it was given for: another method starts without it.
      return { ...state, pay: action.pay, error: action.pay.method === state.pay.method ? state.error : "" };
    case "pay_invalid":
      return { ...state, error: action.error };
    case "paying":
      return { ...state, error: "", busy: true };
    case "pay_refused":
      return { ...state, error: action.error, busy: false };
    case "needs_pin":
      return { ...state, pay: action.pay, open: "pin", busy: false };
    case "back_to_pay":
      return { ...state, pay: { ...state.pay, tender: null }, open: "pay" };
    case "sold":
      return { ...state, open: "done", done: action.sale, doneMessage: "", doneNote: action.note ?? "", busy: false };
    case "say":
      return { ...state, doneMessage: action.text };
    case "close":
      return { ...state, open: null, done: null };
  }
}
