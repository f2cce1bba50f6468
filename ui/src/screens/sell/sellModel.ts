// The sell screen's open cart as a model: every change is an action that the reducer applies,
// and the cart lives in one place, the session's held cart, so the screen, the phone transport's
// "is a sale open" and the next visit to the screen all read the same one.
import { useCallback, useState } from "preact/hooks";
import { heldCart, holdCart, newUuid, type FinishingSale } from "../../lib/cart";
import { answerDropped, CommandError, refusedFor } from "../../lib/errors";
import type { SaleView } from "../../lib/generated/contract";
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

// What became of the sales sent to the till whose answers never came, as the sell screen finds
// out when it opens, each on its own: the till stored it (its receipt is shown and nothing is
// sent again), or it never did (its cart returns under the same sale id, so Finish stores it
// once). A sale is settled only for the person who rang it up: anyone else is told it waits for
// them and never sees its cart. Nothing is asked for a sale of another till's data, nor for the
// cart this page still holds (Finish sends it again), and nothing is said while the till cannot
// tell. A sale kept longer than KEPT_FOR_MS is forgotten unasked: its customer has long gone.
export interface SettleHere {
  device: string | null;
  userId: string;
  // The sign-in the page acts in: a sale sent in it was not cut off by a restart.
  signIn: string | null;
  held: SellCart;
  now: Date;
  nameOf: (userId: string) => string | null;
}

export interface Settled {
  // The sale ids the screen forgets: stored, brought back, or too old.
  forget: string[];
  saved: { sale: SaleView; note: string } | null;
  back: { cart: SellCart; note: string } | null;
  // Said of the sales that wait for someone else.
  waiting: string;
}

// Longer than any stop, start and sign-in within a shop's day, shorter than the night before the
// next: a cart from an earlier day never comes back to be paid for again.
export const KEPT_FOR_MS = 12 * 60 * 60 * 1000;

export function tooOld(at: string, now: Date): boolean {
  const t = Date.parse(at);
  return !Number.isFinite(t) || Math.abs(now.getTime() - t) > KEPT_FOR_MS;
}

export const waitsForText = (name: string) => `A sale ${name} was finishing waits for ${name} to sign in: only ${name} is told what became of it.`;

export async function settleFinishing(
  kept: readonly FinishingSale[],
  here: SettleHere,
  lookUp: (saleId: string) => Promise<SaleView>,
  items: () => Promise<SellItem[]>,
): Promise<Settled> {
  const out: Settled = { forget: [], saved: null, back: null, waiting: "" };
  const alsoSaved: string[] = [];
  const waitingFor: string[] = [];
  for (const sale of kept) {
    if (sale.device !== here.device) continue;
    const id = sale.cart.saleId;
    if (tooOld(sale.at, here.now)) {
      out.forget.push(id);
      continue;
    }
    if (sale.by !== here.userId) {
      const name = sale.name ?? here.nameOf(sale.by) ?? "the person who rang it up";
      if (!waitingFor.includes(name)) waitingFor.push(name);
      continue;
    }
    if (id === here.held.saleId) continue;
    // Sent in this very sign-in: the page lost its answer, the program never stopped.
    const sameRun = !!sale.signIn && sale.signIn === here.signIn;
    try {
      const stored = await lookUp(id);
      out.forget.push(id);
      if (out.saved) alsoSaved.push(stored.receipt_no);
      else out.saved = { sale: stored, note: sameRun ? savedUnheardText(stored.receipt_no) : savedBeforeStopText(stored.receipt_no) };
      continue;
    } catch (e) {
      if (!(e instanceof CommandError) || e.code !== "not_found" || here.held.lines.length > 0 || out.back) continue;
    }
    out.back = await broughtBack(sale.cart, items, sameRun);
  }
  if (out.saved && alsoSaved.length > 0) {
    out.saved.note += ` Saved as well: ${alsoSaved.length === 1 ? "receipt" : "receipts"} ${alsoSaved.join(", ")}.`;
  }
  out.waiting = waitingFor.map(waitsForText).join(" ");
  return out;
}

async function broughtBack(stored: FinishingSale["cart"], items: () => Promise<SellItem[]>, sameRun: boolean): Promise<{ cart: SellCart; note: string }> {
  const { cart, missing } = bringBack({ saleId: stored.saleId, wholesale: stored.wholesale, discount: stored.discount, lines: stored.lines }, await items());
  const notes = [
    sameRun
      ? "This sale was never saved, so its cart is back: take the payment again."
      : "Vantolo stopped before this sale was saved, so its cart is back: take the payment again.",
  ];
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
export const savedBeforeStopText = (receiptNo: string) =>
  `This sale was saved before Vantolo stopped, as receipt ${receiptNo}. Don't ring it up again.`;
// The same when the program never stopped (the page was reloaded, or its answer was lost).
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
