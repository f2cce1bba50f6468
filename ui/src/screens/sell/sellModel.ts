// The sell screen's open cart as a model: every change is an action that the reducer applies,
// and the cart lives in one place, the session's held cart, so the screen, the phone transport's
// "is a sale open" and the next visit to the screen all read the same one.
import { useCallback, useState } from "preact/hooks";
import { heldCart, holdCart, newUuid, type FinishingSale, type SentHere } from "../../lib/cart";
import { answerDropped, CommandError, refusedFor } from "../../lib/errors";
import type { CutOff, PortMoved, SaleListRow, SaleView } from "../../lib/generated/contract";

// A sale saved just before an unclean stop, as the page names it.
export interface CutOffSale {
  id: string;
  receipt_no: string;
  at: string;
  total: number;
}
import { formatMoney } from "../../lib/money";
import { addLine, bringBack, setQty, switchPrices, total, withItemsOf, type SellCart, type SellItem, type SellLine } from "./sellCart";
import { GivenUpAnswer, type LookAnswer, type SaleStates } from "./saleState";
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
  | { type: "items"; items: readonly SellItem[] }
  // n units rung while the cart's sale is being checked: held beside the cart, never in it
  | { type: "later"; item: SellItem; n: number; pack: boolean }
  // the sale was not saved: what was rung meanwhile joins it
  | { type: "later_in" }
  // the sale was saved: what was rung meanwhile is a new sale
  | { type: "moved_on" }
  // The same cart under a new sale id: the till gave its id up.
  | { type: "renew" };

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
    case "items": {
      const next = withItemsOf(cart, action.items);
      if (!cart.later?.length) return next;
      const later = withItemsOf({ ...cart, lines: cart.later }, action.items).lines;
      return later === cart.later ? next : { ...next, later };
    }
    case "later":
      return { ...cart, later: addLine({ ...cart, lines: cart.later ?? [] }, action.item, action.n, action.pack).lines };
    case "later_in": {
      let next: SellCart = { ...cart, later: [] };
      for (const l of cart.later ?? []) next = addLine(next, l.item, l.qty, l.pack);
      return next;
    }
    case "moved_on":
      return { ...emptyCart(newId()), lines: cart.later ?? [] };
    case "renew":
      return { ...cart, saleId: newId() };
  }
}

// What a refused sale asks of the screen, read from the refusal's reason and never from its
// sentence: a taken sale id is the till holding a sale under this cart's id, which it is asked
// for at once, so its receipt is named and nothing under that id is sold again; a changed price
// reloads the items, whose prices the cart's lines then take.
export function afterRefusedSale(failure: unknown): { askTill: boolean; reloadItems: boolean } {
  return {
    askTill: refusedFor(failure, "sale_id_taken"),
    reloadItems: refusedFor(failure, "price_changed"),
  };
}

// The refusals of a Finish that its person is shown on screen, each given before the till saved
// anything: they end the sale's kept record. A 403 ran no command at all: it never ends one.
const SHOWN_REFUSALS: ReadonlySet<string> = new Set(["invalid", "not_found", "needs_owner_pin", "wrong_pin", "pin_locked", "internal"]);

// What a failed Finish leaves of the sale's kept record: false ends it (the till refused it
// before saving anything, and its person sees why), true keeps it. A refusal never says the sale
// was not saved: an earlier try of the same sale id may have been saved without its answer, so
// no answer, an answer dropped, a sign-in that had ended and any failure the page cannot read
// keep it, for the till to be asked about its sale id at the next visit to Sell.
export function keptAfter(failure: unknown): boolean {
  // Given up by the till: nothing was saved, and the record holds the cart to finish anew.
  if (answerDropped(failure) || !(failure instanceof CommandError) || refusedFor(failure, "sale_given_up")) return true;
  return !SHOWN_REFUSALS.has(failure.code);
}

// Whether a failed Finish ends the sale's kept record. `earlier`: a try of the same sale id was
// sent before and may have been saved without its answer, so no refusal of this one ends it,
// but for the till naming the sale it holds under that id (a taken id): nothing is left to ask.
export function endsKept(failure: unknown, earlier: boolean): boolean {
  return refusedFor(failure, "sale_id_taken") || (!earlier && !keptAfter(failure));
}

// What became of the sales sent to the till whose answers never came, as the sell screen finds
// out when it opens, each on its own and each from what the till answers for its sale id at
// that moment: stored (its receipt is named, with its time and total, and nothing is sent
// again), or no such sale (its cart returns under the same sale id, so Finish stores it once,
// with the word that the customer may already have paid). Any other answer (no answer, a
// refusal, a sign-in that changed meanwhile) says nothing and keeps the sale for the next
// visit. The cart still on this page is asked about too, before it can be paid. A sale is
// settled only for the person who rang it up: anyone else is told it waits for them and never
// sees its cart. Nothing is asked for a sale of another till's data, nor for a sale this page is
// sending now. A sale kept longer than KEPT_FOR_MS is forgotten unasked: its customer has long
// gone. This tab's own sales come first. A sale this tab sent that another tab settled is told
// here too, and so are the sales the till names as saved just before an unclean stop that no
// record of this browser knows (a page at another address), each listed with its time and
// total; the sale id joins the two, so each is said once.
export interface SettleHere {
  device: string | null;
  userId: string;
  held: SellCart;
  now: Date;
  nameOf: (userId: string) => string | null;
  // The sales this tab sent and has not yet said the end of.
  sentHere?: readonly SentHere[];
  // The signed-in person's sales the till saved just before an unclean stop, newest first.
  cutOff?: readonly CutOffSale[];
  // What this page knows of each sale: the settling reports every answer of the till to it, and
  // asks nothing of a sale this page is sending now.
  states?: SaleStates;
}

export interface Settled {
  // The sale ids the screen forgets: stored, brought back, or too old.
  forget: string[];
  // The sales of this tab's own list whose end is said now.
  told: string[];
  saved: { sale: SaleView; note: string } | null;
  back: { cart: SellCart; note: string } | null;
  // The till's word on sales this browser kept no record of, newest first.
  listed: CutOffSale[];
  // Said of the sales that wait for someone else, and of those settled elsewhere.
  waiting: string;
  // The sales the till named that this visit shows as saved: the till may forget them. One the
  // visit could not tell is named again at the next.
  cutOffShown: string[];
  // The sales told as being saved in another tab or an earlier load: asked about again until
  // the till has their end.
  watch: string[];
  // Of those, the ones whose page has gone.
  gone: string[];
  // Not-saved sales kept here whose cart cannot come back while the one on screen is being rung:
  // named now, and brought back once that cart is paid or cleared.
  behind: string[];
}

// Longer than any stop, start and sign-in within a shop's day, shorter than the night before the
// next: a cart from an earlier day never comes back to be finished again.
export const KEPT_FOR_MS = 12 * 60 * 60 * 1000;

export function tooOld(at: string, now: Date): boolean {
  const t = Date.parse(at);
  return !Number.isFinite(t) || Math.abs(now.getTime() - t) > KEPT_FOR_MS;
}

// A sale's time as Sell names it: the hour and minute on this device's clock.
export function saleTimeText(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
}

// A stored sale as Sell names it: its receipt, time and total.
export const storedText = (sale: { receipt_no: string; at: string; total: number }) =>
  `receipt ${sale.receipt_no} at ${saleTimeText(sale.at)}, total ${formatMoney(sale.total)}`;
const ofView = (sale: SaleView) => ({ receipt_no: sale.receipt_no, at: sale.created_at, total: sale.total });

export const waitsForText = (name: string) => `A sale ${name} was finishing waits for ${name} to sign in: only ${name} is told what became of it.`;
// A sale this tab sent, settled in another tab.
export const savedHereText = (sale: SaleView) => `The sale sent from this tab was saved as ${storedText(ofView(sale))}. Don't ring it up again.`;
export const takenUpText = "The sale sent from this tab was not saved: its cart went back to Sell in another tab, to be finished there.";
export const settledForText = (name: string) => `A sale ${name} was finishing in this tab was settled for ${name} in another tab.`;
// A not-saved sale kept here whose cart waits for the one on screen.
export const behindText = (cart: FinishingSale["cart"]) =>
  `The ${saleOf(storedName(cart))} was not saved: Vantolo has no record of it. Its cart comes back here once this cart is paid or cleared; the customer may already have paid.`;
// The till has no sale of the cart's id.
export const notSavedText = "This sale was not saved: Vantolo has no record of it. Its cart is here to be finished; the customer may already have paid.";
// A sale as its words name it where it has no receipt: its lines and its total.
type NamedLine = { name: string; qty: number };
const linesText = (lines: readonly NamedLine[]) => lines.map((l) => `${l.name} × ${l.qty}`).join(", ");
export const saleNameOf = (cart: SellCart): { lines: NamedLine[]; total: number } => ({
  lines: cart.lines.map((l: SellLine) => ({ name: l.item.name, qty: l.qty })),
  total: total(cart),
});
const storedName = (cart: FinishingSale["cart"]) => ({
  lines: cart.lines.map((l) => ({ name: l.name, qty: l.qty })),
  total: cart.lines.reduce((sum, l) => sum + l.qty * l.unit_price, 0) - cart.discount,
});
type SaleName = { lines: readonly NamedLine[]; total: number };
const saleOf = (n: SaleName) => `sale of ${linesText(n.lines)}, total ${formatMoney(n.total)},`;
const ONCE_ANSWERED = "Don't ring it up again: Sell says here what became of it once Vantolo answers.";
// The one note the cart on screen carries while the till may hold its sale.
export const beingSavedText = (n: SaleName) => `The ${saleOf(n)} is being saved. ${ONCE_ANSWERED}`;
export const otherTabText = (n: SaleName) => `The ${saleOf(n)} is being saved in another tab. ${ONCE_ANSWERED}`;
export const earlierLoadText = (n: SaleName) => `The ${saleOf(n)} was being saved when this page was loaded again. ${ONCE_ANSWERED}`;
export const gonePageText = (n: SaleName) => `The ${saleOf(n)} was being saved when the page it was sent from closed. ${ONCE_ANSWERED}`;
// What is said of a sale some page of this browser is sending, by which page that is.
export const sendingText = (by: "here" | "another_tab" | "earlier_load" | "gone_page", n: SaleName) =>
  by === "here" ? beingSavedText(n) : by === "another_tab" ? otherTabText(n) : by === "earlier_load" ? earlierLoadText(n) : gonePageText(n);
export const checkingText = (n: SaleName) => `Vantolo hasn't said yet whether the ${saleOf(n)} was saved: Sell is checking. Don't ring it up again.`;
const otherTabSaleText = (cart: FinishingSale["cart"]) => otherTabText(storedName(cart));
// The till has no sale of a kept cart's id: the word names the sale by what it held.
export const notSavedOf = (cart: FinishingSale["cart"]) => {
  const n = storedName(cart);
  return `${notSavedText} It is the sale of ${linesText(n.lines)}, total ${formatMoney(n.total)}.`;
};
// What was rung while the sale was checked, held beside it.
export const heldLaterText = (later: readonly SellLine[]) =>
  `Rung while Sell checks this sale: ${linesText(later.map((l) => ({ name: l.item.name, qty: l.qty })))}. They go into it if it was not saved, or into a new sale if it was.`;
export const laterNewText = (later: readonly SellLine[]) =>
  `This is a new sale: ${linesText(later.map((l) => ({ name: l.item.name, qty: l.qty })))}, rung after that sale went to another tab.`;
export const newSaleText = (later: readonly SellLine[], receipt: string) =>
  `This is a new sale: ${linesText(later.map((l) => ({ name: l.item.name, qty: l.qty })))}, rung after receipt ${receipt} was saved, not on it.`;
// Kept for the words an earlier visit said of a cart the till did not answer for.
export const unsureText = "Vantolo hasn't said yet whether this sale was saved: Sell is checking. Don't ring it up again.";
// A stored sale whose answer never reached this page; the till names it as saved just before an
// unclean stop, or the page lost its answer while the program ran on.
export const savedUnheardText = (sale: SaleView) =>
  `This sale was saved as ${storedText(ofView(sale))}, though its answer never reached this page. Don't ring it up again.`;
// A stored sale whose receipt a page showed, though its person has not closed it yet: the till
// says so, so no word says its answer was lost.
export const savedShownText = (sale: SaleView) => `This sale was saved as ${storedText(ofView(sale))}, and its receipt was shown before. Don't ring it up again.`;
// Said of a Finish whose answer came while another sale's receipt was on its sheet.
export const finishedBesideText = (sale: SaleView) => `The sale you finished was saved as ${storedText(ofView(sale))}. Don't ring it up again.`;
// Said when a change to a cart waits for the till's word on its sale.
export const heldChangeText = "Quantity, ✕, Discount, Clear, Wholesale and Set aside change nothing while Vantolo is asked whether this sale was saved: try again once Sell says.";
// Said when Pay waits for the till to say which sales of this person it saved.
export const unseenAskingText = "Vantolo hasn't said yet which of your sales it saved: Sell asks again, and takes no payment until it answers.";
// A sale told as being saved in another tab, once the till has it.
export const savedElsewhereText = (sale: SaleView, pageGone = false) =>
  `The sale being saved ${pageGone ? "when the page it was sent from closed" : "in another tab"} was saved as ${storedText(ofView(sale))}. Don't ring it up again.`;
export const savedBeforeStopText = (sale: SaleView) =>
  `This sale was saved as ${storedText(ofView(sale))}, just before Vantolo stopped. Don't ring it up again.`;

const isNotFound = (e: unknown) => e instanceof CommandError && e.code === "not_found";

export async function settleFinishing(
  kept: readonly FinishingSale[],
  here: SettleHere,
  lookUp: (saleId: string) => Promise<SaleView>,
  items: () => Promise<SellItem[]>,
): Promise<Settled> {
  const out: Settled = { forget: [], told: [], saved: null, back: null, listed: [], waiting: "", cutOffShown: [], watch: [], gone: [], behind: [] };
  // The sales this visit shows as saved, or whose end it says.
  const spoken = new Set<string>();
  const alsoSaved: string[] = [];
  const waitingFor: string[] = [];
  const said: string[] = [];
  const sentHere = here.sentHere ?? [];
  const states = here.states;
  const at = here.now.getTime();
  states?.kept(
    kept.map((k) => ({ saleId: k.cart.saleId, mark: k.sending ?? null })),
    at,
  );
  // Each answer of the till goes to the sale's state as it comes.
  const ask = async (id: string): Promise<SaleView> => {
    const asked = states?.asking(id, at);
    let answer: LookAnswer;
    try {
      answer = { sale: await lookUp(id) };
    } catch (e) {
      answer = e instanceof GivenUpAnswer ? { givenUp: true } : isNotFound(e) ? { none: true } : { failed: e };
      if (asked) states!.looked(asked, answer, at);
      throw e;
    }
    if (asked) states!.looked(asked, answer, at);
    return answer.sale;
  };
  const sendingHere = (id: string) => {
    const st = states?.stateOf(id, at);
    return st?.kind === "sending" && st.by === "here";
  };
  const sendingElsewhere = (id: string) => {
    const st = states?.stateOf(id, at);
    return st?.kind === "sending" && st.by !== "here";
  };
  const cutOff = here.cutOff ?? [];
  const cutIds = new Set(cutOff.map((c) => c.id));
  const ownTab = new Set(sentHere.map((s) => s.saleId));
  const known = new Set(kept.map((k) => k.cart.saleId));
  const heldLines = here.held.lines.length > 0;
  const save = (sale: SaleView, note: string) => {
    spoken.add(sale.id);
    if (out.saved) alsoSaved.push(storedText(ofView(sale)));
    else out.saved = { sale, note };
  };
  // The cart on screen first, then this tab's own sales: the receipt or the cart it shows is of a
  // sale it holds or sent.
  const rank = (k: FinishingSale) => (k.cart.saleId === here.held.saleId ? 0 : ownTab.has(k.cart.saleId) ? 1 : 2);
  const ordered = [...kept].sort((a, b) => rank(a) - rank(b));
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
    if (sendingHere(id)) continue;
    const onScreen = id === here.held.saleId && heldLines;
    // Another tab, or this one before a reload, is sending it: only its receipt is news.
    const elsewhere = sendingElsewhere(id);
    let stored: SaleView;
    try {
      stored = await ask(id);
    } catch (e) {
      if (!isNotFound(e) || elsewhere) {
        if (elsewhere && !onScreen) {
          const st = states!.stateOf(id, at);
          said.push(st.kind === "sending" && st.by !== "here" ? sendingText(st.by, storedName(sale.cart)) : otherTabSaleText(sale.cart));
          out.watch.push(id);
          if (st.kind === "sending" && st.by === "gone_page") out.gone.push(id);
        }
        continue;
      }
      if (onScreen) {
        // Still on this page: Finish sends it again, under the same id.
        said.push(notSavedOf(sale.cart));
        out.told.push(id);
      } else if (!heldLines && !out.back) {
        out.back = await broughtBack(sale.cart, items);
        out.told.push(id);
      } else {
        said.push(behindText(sale.cart));
        out.behind.push(id);
      }
      continue;
    }
    out.forget.push(id);
    out.told.push(id);
    save(stored, cutIds.has(id) ? savedBeforeStopText(stored) : savedUnheardText(stored));
  }
  // This tab's sales whose record another tab settled.
  for (const sent of sentHere) {
    if (known.has(sent.saleId) || sendingHere(sent.saleId)) continue;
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
      save(await ask(sent.saleId), "");
      out.saved!.note ||= savedHereText(out.saved!.sale);
    } catch (e) {
      if (!isNotFound(e)) continue;
      said.push(takenUpText);
    }
    out.told.push(sent.saleId);
  }
  // What the till names that this browser kept no record of: listed as the till answered it.
  for (const cut of cutOff) {
    if (known.has(cut.id) || ownTab.has(cut.id) || spoken.has(cut.id)) continue;
    out.listed.push(cut);
    spoken.add(cut.id);
  }
  out.listed.sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
  out.cutOffShown = [...cutIds].filter((id) => spoken.has(id));
  if (out.saved && alsoSaved.length > 0) out.saved.note += ` Saved as well: ${alsoSaved.join("; ")}.`;
  out.waiting = [...said, ...waitingFor.map(waitsForText)].join(" ");
  return out;
}

// What Sell says of the till's word on an unclean stop and on a port taken, where the page at the
// new address cannot know what this browser kept at the old one. `listed`: the person's sales the
// till saved before the stop, newest first; null when the till could not say.
// A browser keeps what a page stores per address, so the sales set aside at the old one stay there.
export const asideLeftText = (port: PortMoved) =>
  `Any sale set aside at the old address waits there: it is back in Waiting once Vantolo serves port ${port.taken} again (close the program that took it, then start Vantolo again).`;
export const portMovedText = (port: PortMoved) =>
  `Vantolo now serves this page at a new address, on port ${port.served}: port ${port.taken}, its address before, was taken by another program. ${asideLeftText(port)}`;
export function stopNewsText(port: PortMoved | null, listed: number): string {
  const moved = port
    ? `Vantolo stopped without closing properly, and now serves this page at a new address, on port ${port.served}: port ${port.taken}, its address before, was taken by another program.`
    : "Vantolo stopped without closing properly.";
  const aside = port ? ` ${asideLeftText(port)}` : "";
  if (listed > 0) {
    return `${moved} The sales of yours it saved before it stopped are listed here, newest first. A sale you were finishing when it stopped that isn't listed was not saved: ring it up again; the customer may already have paid.${aside}`;
  }
  return `${moved} It saved no sale of yours today before it stopped, so a sale you were finishing then was not saved: ring it up again; the customer may already have paid.${aside}`;
}
export const cutOffListText = (n: number) =>
  `Vantolo saved ${n === 1 ? "this sale" : "these sales"} of yours just before it stopped${n === 1 ? "" : ", newest first"}. Don't ring ${n === 1 ? "it" : "them"} up again.`;

// The person's sales the till saved before this run started, as Sell lists them at a new address
// after an unclean stop: the till's word on the sales cut off, with the day's sales of the person
// saved before `stopped`, newest first, LISTED_BEFORE_STOP at most beyond those cut off.
export const LISTED_BEFORE_STOP = 5;
export interface ListedSale {
  id: string;
  receipt_no: string;
  at: string;
  total: number;
}
export function savedBeforeStop(cutOff: readonly CutOffSale[], today: readonly SaleListRow[], name: string, stopped: string): ListedSale[] {
  const out: ListedSale[] = cutOff.map((c) => ({ id: c.id, receipt_no: c.receipt_no, at: c.at, total: c.total }));
  const before = Date.parse(stopped);
  const theirs = today
    .filter((r) => r.cashier === name && r.status !== "voided" && Date.parse(r.at) < before && !out.some((o) => o.id === r.id))
    .sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0))
    .slice(0, LISTED_BEFORE_STOP);
  for (const r of theirs) out.push({ id: r.id, receipt_no: r.receipt_no, at: r.at, total: r.total });
  return out.sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
}

// The till's word on the sales it saved just before an unclean stop, and on how this run
// started, as a page reads it. The till forgets a sale only when a page says it has shown it,
// and the run's news for a person only when a page says it told them, so an answer lost on its
// way (the page reloaded or closed, the connection dropped, the sign-in changed meanwhile) loses
// no word. A page shows each sale at most once in its life, and every visit that finds one it
// showed still named tells the till again: a lost acknowledgement costs at most a second word at
// another page or after a reload, never a sale rung twice.
export class CutOffWords {
  private readonly shownHere = new Set<string>();
  constructor(private readonly ask: (shown: string[], noted: boolean) => Promise<CutOff>) {}

  // What the till names, less what this page has shown; null when no answer came.
  async read(): Promise<{ fresh: CutOffSale[]; named: string[]; port: PortMoved | null; stopped: string | null } | null> {
    const answer = await this.ask([], false).catch(() => null);
    if (!answer) return null;
    // The till names those sales through its unseen record now; this answer holds only the news.
    const sales: CutOffSale[] = [];
    const named = sales.map((s) => s.id);
    const fresh = sales.filter((s, i) => !this.shownHere.has(s.id) && named.indexOf(s.id) === i);
    return { fresh, named, port: answer.port, stopped: answer.stopped ?? null };
  }

  // Once the visit's words are on screen: the sales it showed join what this page has shown, and
  // the till is told each sale it named that this page has shown, and whether the run's news was
  // told. What the till answers then is not shown; a failure waits for the next visit, which
  // tells it again.
  async shown(named: readonly string[], shownNow: readonly string[], noted = false): Promise<void> {
    for (const id of shownNow) this.shownHere.add(id);
    const told = [...new Set(named.filter((id) => this.shownHere.has(id)))];
    if (told.length > 0 || noted) await this.ask(told, noted).catch(() => null);
  }
}

async function broughtBack(stored: FinishingSale["cart"], items: () => Promise<SellItem[]>): Promise<{ cart: SellCart; note: string }> {
  const { cart, missing } = bringBack({ saleId: stored.saleId, wholesale: stored.wholesale, discount: stored.discount, lines: stored.lines }, await items());
  const notes = [notSavedOf(stored)];
  if (missing.length > 0) notes.push(`No longer for sale, so left out: ${missing.join(", ")}.`);
  const was = stored.lines.reduce((sum, l) => sum + l.qty * l.unit_price, 0) - stored.discount;
  if (total(cart) !== was) notes.push(`Prices changed since then: the total is now ${formatMoney(total(cart))}.`);
  return { cart, note: notes.join(" ") };
}

// No answer came from the till, or it came for a sign-in the page no longer shows: the call may
// or may not have been carried out, and its sale is settled for its person later.
export const unanswered = (failure: unknown): boolean =>
  (failure instanceof CommandError && failure.code === "offline") || answerDropped(failure);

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
