// What the page knows of each sale it has rung up, one state per sale id, and what may be done
// with a cart of that sale. Nothing here shows anything, waits or asks: the sell screen and the
// transport's answers tell it what happened, and it answers what the cart may do.
//
// The rule. A sale id is in exactly one of these states:
// - open: nothing under it has reached the till, or the till refused it before saving anything
//   and no earlier try of it went unanswered. Its cart may change and be paid.
// - sending: a Finish of it is on its way, from this page, or from another tab or an earlier load
//   of this page in this browser (a mark in its kept record, renewed while that send lasts and
//   dropped when it settles, trusted for MARK_TRUSTED_MS after its last renewal: the grace in
//   which a send still under way may land, after which the till is asked to settle it).
// - unknown: a send of it ended without telling: no answer, an answer dropped because the page
//   showed another sign-in, or a refusal that does not prove the sale was not saved (an earlier
//   try may have been). A kept record this page did not send is unknown too, until asked.
// - saved: the till's record of it (receipt, time, total), from a Finish's answer or `get_sale`.
// - not saved: the till answered that it has no such sale, to a question asked once every send of
//   that id had ended (none on its way here, no live mark elsewhere, none started since), or the
//   till settled the id as given up (`settle_sale`): it then refuses every send of that id, from
//   wherever and whenever it comes, so the cart is finished under a new id. When
//   another page ended the kept record this page had of it, that page took its cart back to be
//   finished there: the cart here is a copy, given up rather than finished twice (`elsewhere`).
// A cart whose sale is sending or unknown takes no payment and no change to its lines: every
// action on it first asks the till and acts on the answer: `settle_sale` once no send of it from
// this page is on its way and no other page's mark is live, `get_sale` before. Saved: its receipt
// is named first, and what was rung meanwhile starts a new sale. Not saved: the cart is finished
// under the same id, or under a new one once the till gave the id up. No answer: it stays as it
// is, and is asked about again. Only the till's answer moves an unknown sale on, and only to saved
// or not saved; nothing but a new send moves a saved sale, and a saved one stays saved; a given-up
// one stays not saved.
import { answerDropped, CommandError, refusedFor } from "../../lib/errors";
import { pageKey } from "../../lib/sellTab";
import type { SaleView } from "../../lib/generated/contract";

// A mark not renewed for this long is of a page gone (reloaded, closed, or Sell moved on) while
// its send was held: the till is asked to settle the id rather than waited on, and a send still
// held in the network is refused when it lands. The grace is the till's own bound on a request
// whose body has begun to reach it (ten seconds for the body to arrive, or its connection is
// cut), so a send the till is reading is answered before it is given up.
export const MARK_TRUSTED_MS = 10_000;
// How often a page renews the mark of a send it has on its way.
export const MARK_RENEW_MS = 2_000;
// How soon a sale the till could not tell about is asked about again.
export const ASK_AGAIN_MS = 3_000;

// The mark a send leaves in its sale's kept record: which tab and which load of it sent it, and
// until when others trust that it may still reach the till.
export interface SendMark {
  tab: string;
  load: string;
  until: number;
}

export type SaleState =
  | { kind: "open" }
  // another_tab: a page open now in another tab; gone_page: a page of another tab since gone
  | { kind: "sending"; by: "here" | "another_tab" | "earlier_load" | "gone_page" }
  | { kind: "unknown" }
  | { kind: "saved"; sale: SaleView }
  | { kind: "not_saved"; elsewhere: boolean };

// What a kept record in this browser says of a sale: that it is kept, and its mark if any.
export interface KeptMark {
  saleId: string;
  mark?: SendMark | null;
}

// What a question about a sale started with: the sends of it this page had started by then, and
// whether another page's mark was live, so an answer of "no such sale" that may predate a send
// is never taken for "not saved".
export interface Asked {
  saleId: string;
  sends: number;
  markLive: boolean;
}

// `givenUp`: the till settled the id as never to be saved.
export type LookAnswer = { sale: SaleView } | { none: true } | { givenUp: true } | { failed: unknown };

// One send of a sale from this page: it lasts until both its promise has settled and the call
// itself has ended (a call whose answer was dropped may still be on its way to the till).
export interface Send {
  // The promise settled: the till's record, or the failure.
  answered(answer: { sale: SaleView } | { failed: unknown }): void;
  // The call itself ended, answered or not.
  over(): void;
}

interface Entry {
  // Sends of this id from this page on their way now, and ever started.
  sending: number;
  sends: number;
  // Of those, the first ones the till refused before saving anything, each ended: none of them
  // can have saved the sale, so a later send or question need not doubt them.
  refused: number;
  end: "open" | "unknown" | "saved" | "not_saved";
  sale?: SaleView;
  // The kept record's mark, when another page (or an earlier load) is sending it.
  mark?: SendMark | null;
  // The mark as the record said it, before its trust was capped.
  markRead?: SendMark | null;
  // Whether this browser keeps a record of it, and whether another page ended the one it had.
  kept: boolean;
  goneElsewhere: boolean;
  // The till gave the id up: no send of it can be saved, whatever else is heard.
  givenUp: boolean;
}

// The refusals of a Finish that come before the till saved anything, and that its person sees.
// A taken sale id is the till naming a sale it holds under that id: nothing before saving. A 403
// (a door refusing an earlier start's launch token, or a phone's place) ran no command, and says
// nothing of an earlier try: it is no refusal of the sale.
const BEFORE_SAVING: ReadonlySet<string> = new Set(["invalid", "not_found", "needs_owner_pin", "wrong_pin", "pin_locked", "internal"]);

// The till's settle of an id it does not hold, where a look-up answers a sale or throws: read as
// "no such sale", and for good.
export class GivenUpAnswer extends CommandError {
  constructor() {
    super("", "not_found");
    this.name = "GivenUpAnswer";
  }
}

// Whether a failed Finish proves nothing was saved under its id by this try.
export function refusedBeforeSaving(failure: unknown): boolean {
  if (answerDropped(failure) || !(failure instanceof CommandError) || refusedFor(failure, "sale_id_taken")) return false;
  return BEFORE_SAVING.has(failure.code);
}

export class SaleStates {
  private readonly sales = new Map<string, Entry>();
  constructor(
    readonly tab: string,
    readonly load: string,
  ) {}

  // The pages of this browser open now, as the browser last told it (null: it cannot tell).
  private open: ReadonlySet<string> | null = null;
  openPages(open: ReadonlySet<string> | null): boolean {
    const same = open === this.open || (!!open && !!this.open && open.size === this.open.size && [...open].every((k) => this.open!.has(k)));
    this.open = open;
    return !same;
  }

  private entry(id: string): Entry {
    let e = this.sales.get(id);
    if (!e) {
      e = { sending: 0, sends: 0, refused: 0, end: "open", kept: false, goneElsewhere: false, givenUp: false };
      this.sales.set(id, e);
    }
    return e;
  }

  private markLive(e: Entry, now: number): boolean {
    return !!e.mark && e.mark.until > now && !(e.mark.tab === this.tab && e.mark.load === this.load);
  }

  stateOf(id: string, now: number): SaleState {
    const e = this.sales.get(id);
    if (!e) return { kind: "open" };
    if (e.end === "saved" && e.sale) return { kind: "saved", sale: e.sale };
    if (e.sending > 0) return { kind: "sending", by: "here" };
    // Given up, no other page's send of it can be saved: its mark says nothing.
    if (e.givenUp) return { kind: "not_saved", elsewhere: e.goneElsewhere };
    if (this.markLive(e, now)) {
      const m = e.mark!;
      if (m.tab === this.tab) return { kind: "sending", by: "earlier_load" };
      return { kind: "sending", by: this.open && !this.open.has(pageKey(m.tab, m.load)) ? "gone_page" : "another_tab" };
    }
    if (e.end === "not_saved") return { kind: "not_saved", elsewhere: e.goneElsewhere };
    if (e.end === "unknown") return { kind: "unknown" };
    return { kind: "open" };
  }

  // Whether a cart of this sale may take a change to its lines or a payment.
  mayChange(id: string, now: number): boolean {
    const s = this.stateOf(id, now);
    return s.kind === "open" || (s.kind === "not_saved" && !s.elsewhere);
  }

  // Whether the till should be asked about this sale: it may hold it and the page cannot tell.
  needsAsking(id: string, now: number): boolean {
    const s = this.stateOf(id, now);
    return s.kind === "unknown" || (s.kind === "sending" && s.by !== "here");
  }

  // This page sends a Finish of the sale. `earlier`: an earlier try of this id went unanswered,
  // whatever this page knew of it (its kept record was there before the send).
  sent(id: string, earlier = false): Send {
    const e = this.entry(id);
    const wasUnsure = earlier || e.end === "unknown" || e.sends > e.refused;
    e.sending += 1;
    e.sends += 1;
    // The page writes the sale's kept record as it sends.
    e.kept = true;
    let answer: { sale: SaleView } | { failed: unknown } | null = null;
    let over = false;
    const settle = () => {
      if (!answer || !over) return;
      e.sending -= 1;
      if ("sale" in answer || e.end === "saved" || e.givenUp) return;
      if (!wasUnsure && e.sending === 0 && refusedBeforeSaving(answer.failed)) {
        e.end = "open";
        e.refused = e.sends;
      } else e.end = "unknown";
    };
    return {
      answered: (a) => {
        if (answer) return;
        answer = a;
        // The till's record stands at once, whatever else is still on its way.
        if ("sale" in a) {
          e.end = "saved";
          e.sale = a.sale;
        }
        settle();
      },
      over: () => {
        if (over) return;
        over = true;
        settle();
      },
    };
  }

  // The kept records of this browser as read now: a record this page knows nothing of is of a
  // sale sent elsewhere or earlier, unknown until asked; a mark says another page is sending it.
  // A mark is trusted for MARK_TRUSTED_MS from when this page first read it at most, whatever
  // date it carries: a tab whose clock runs fast never blocks a cart for longer.
  kept(records: readonly KeptMark[], now: number = Date.now()): void {
    const seen = new Set<string>();
    for (const r of records) {
      seen.add(r.saleId);
      const e = this.entry(r.saleId);
      e.kept = true;
      e.goneElsewhere = false;
      const m = r.mark ?? null;
      const same = !!m && !!e.mark && !!e.markRead && e.markRead.tab === m.tab && e.markRead.load === m.load && e.markRead.until === m.until;
      e.markRead = m;
      e.mark = m && { ...m, until: Math.min(m.until, same ? e.mark!.until : now + MARK_TRUSTED_MS) };
      if (e.end === "open" && e.sending === 0 && e.sends === 0) e.end = "unknown";
      // Another page is sending it: an earlier "no such sale" no longer holds once that send may
      // have reached the till, and the till is asked again before anything is said of it.
      if (e.end === "not_saved" && !e.givenUp && this.markLive(e, now)) e.end = "unknown";
    }
    for (const [id, e] of this.sales) {
      if (seen.has(id)) continue;
      e.mark = null;
      if (e.kept && e.end !== "saved") {
        e.goneElsewhere = true;
        // The page that ended it may have finished it meanwhile: an earlier "no such sale" no
        // longer holds, and the till is asked again before anything is said of it.
        if (e.end === "not_saved" && !e.givenUp) e.end = "unknown";
      }
      e.kept = false;
    }
  }

  // This page ended the sale's kept record itself.
  unkept(id: string): void {
    const e = this.sales.get(id);
    if (e) e.kept = false;
  }

  // Taken before asking the till about a sale, and given back with its answer.
  asking(id: string, now: number): Asked {
    const e = this.entry(id);
    return { saleId: id, sends: e.sends, markLive: this.markLive(e, now) };
  }

  // The till's answer to `get_sale`: its record settles the sale as saved; "no such sale" does
  // only when no send of it could still reach the till; anything else says nothing.
  looked(asked: Asked, answer: LookAnswer, now: number): SaleState {
    const e = this.entry(asked.saleId);
    if ("sale" in answer) {
      e.end = "saved";
      e.sale = answer.sale;
    } else if ("givenUp" in answer) {
      this.givenUp(asked.saleId);
    } else if ("none" in answer && e.end !== "saved" && e.sending === 0 && e.sends === asked.sends && !asked.markLive) {
      e.end = "not_saved";
    } else if ("failed" in answer && e.end === "open" && e.sends > e.refused) {
      e.end = "unknown";
    }
    return this.stateOf(asked.saleId, now);
  }

  // The till gave the id up, in answer to a settle or in refusing a send of it.
  givenUp(id: string): void {
    const e = this.entry(id);
    if (e.end === "saved") return;
    e.end = "not_saved";
    e.givenUp = true;
  }

  // Whether a cart of this sale must be finished under a new id.
  isGivenUp(id: string): boolean {
    return this.sales.get(id)?.givenUp ?? false;
  }

  // The sale's receipt has been told and its cart has moved on: nothing more is said of it, and a
  // later question about it starts from what the till answers.
  forget(id: string): void {
    const e = this.sales.get(id);
    if (e && e.sending === 0 && e.end === "saved") this.sales.delete(id);
  }

  // The sale ids whose state this page holds, for a test or a screen to walk.
  ids(): string[] {
    return [...this.sales.keys()];
  }
}

// A page's mark for a send it has on its way.
export const markFor = (states: SaleStates, now: number): SendMark => ({ tab: states.tab, load: states.load, until: now + MARK_TRUSTED_MS });
