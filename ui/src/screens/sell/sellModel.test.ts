// The sell screen's cart model: what each action does to the open cart, and a set-aside sale
// brought back under today's items and the till's own pack prices.
import { describe, expect, it } from "vitest";
import { heldCart, holdCart, saleOpen } from "../../lib/cart";
import { bringBack, lineKey, subtotal, type SellCart, type SellItem } from "./sellCart";
import { AnswerDropped, CommandError, toCommandError } from "../../lib/errors";
import type { CutOff, SaleListRow, SaleView } from "../../lib/generated/contract";
import {
  afterRefusedSale, cartReducer, checkoutReducer, cutOffListText, CutOffWords, emptyCart, endsKept, InOrder, keptAfter, newCheckout, notSavedText, portMovedText, saleTimeText,
  savedBeforeStop, savedHereText, savedUnheardText, settledForText, settleFinishing, stopNewsText, takenUpText, tooOld, unsureText,
  type CartAction, type CheckoutAction, type CutOffSale, type SettleHere, type Settled,
} from "./sellModel";
import type { FinishingSale } from "../../lib/cart";
import { SaleStates } from "./saleState";

const item = (over: Partial<SellItem>): SellItem => ({
  id: "i", name: "Item", active: true, sell_price: 100, base_unit: "piece", on_hand: 0, sellable: 0, ...over,
});
const rice = item({ id: "rice", name: "Rice", sell_price: 1000, pack_unit: "bag", pack_size: 25, pack_price: 20000, wholesale_price: 900 });
const soap = item({ id: "soap", name: "Soap", sell_price: 500 });
const oldTea = item({ id: "tea", name: "Tea", sell_price: 300, active: false });

const ids = () => {
  let n = 0;
  return () => `id-${++n}`;
};
const run = (cart: SellCart, ...actions: CartAction[]) => {
  const next = ids();
  return actions.reduce((c, a) => cartReducer(c, a, next), cart);
};

describe("cart model", () => {
  const start = (): SellCart => emptyCart("sale-0");

  it("applies each action to the cart, keeping or renewing the sale id as the action says", () => {
    const cases: [string, CartAction[], (c: SellCart) => unknown, unknown][] = [
      ["adds units and packs as separate lines", [{ type: "add", item: rice, n: 2, pack: false }, { type: "add", item: rice, n: 1, pack: true }, { type: "add", item: rice, n: 1, pack: false }],
        (c) => c.lines.map((l) => [lineKey(l), l.qty]), [["rice", 3], ["rice#pack", 1]]],
      ["takes a line out at quantity 0", [{ type: "add", item: soap, n: 2, pack: false }, { type: "set_qty", key: "soap", qty: 0 }], (c) => c.lines.length, 0],
      ["sets a discount", [{ type: "add", item: soap, n: 2, pack: false }, { type: "discount", amount: 150 }], (c) => [c.discount, subtotal(c)], [150, 1000]],
      ["reprices at wholesale", [{ type: "add", item: rice, n: 2, pack: false }, { type: "prices", wholesale: true }], (c) => [c.wholesale, subtotal(c)], [true, 1800]],
      ["keeps the lines under a new id when the id is taken", [{ type: "add", item: soap, n: 1, pack: false }, { type: "id_taken" }], (c) => [c.saleId, c.lines.length], ["id-1", 1]],
      ["clears the lines under the same id", [{ type: "add", item: soap, n: 1, pack: false }, { type: "discount", amount: 10 }, { type: "prices", wholesale: true }, { type: "clear" }],
        (c) => [c.saleId, c.lines.length, c.discount, c.wholesale], ["sale-0", 0, 0, false]],
      ["starts a new sale after one is finished", [{ type: "add", item: soap, n: 1, pack: false }, { type: "new_sale" }], (c) => [c.saleId, c.lines.length], ["id-1", 0]],
      ["takes a cart brought back", [{ type: "replace", cart: { saleId: "back", lines: [], discount: 0, wholesale: true } }], (c) => [c.saleId, c.wholesale], ["back", true]],
      ["takes the till's newer prices into its lines, packs and all, and keeps lines of items the list lacks",
        [{ type: "add", item: rice, n: 1, pack: true }, { type: "add", item: soap, n: 2, pack: false }, { type: "add", item: oldTea, n: 1, pack: false },
          { type: "items", items: [{ ...rice, pack_price: 21000 }, { ...soap, sell_price: 550 }] }],
        (c) => [c.lines.map((l) => [lineKey(l), l.qty]), subtotal(c)], [[["rice#pack", 1], ["soap", 2], ["tea", 1]], 21000 + 1100 + 300]],
    ];
    for (const [what, actions, read, want] of cases) expect(read(run(start(), ...actions)), what).toEqual(want);
  });

  it("stays the same cart when the list brings nothing new for its lines", () => {
    const cart = run(start(), { type: "add", item: soap, n: 1, pack: false });
    expect(cartReducer(cart, { type: "items", items: [soap, rice] })).toBe(cart);
    expect(cartReducer(start(), { type: "items", items: [soap] }).lines).toEqual([]);
  });

  it("is held in one place for the signed-in person, which tells whether a sale is open", () => {
    holdCart("u1", emptyCart("a"));
    expect(saleOpen()).toBe(false);
    holdCart("u1", run(emptyCart("a"), { type: "add", item: soap, n: 1, pack: false }));
    expect(saleOpen()).toBe(true);
    expect(heldCart<SellCart>("u1")?.saleId).toBe("a");
    expect(heldCart("u2")).toBeNull();
  });
});

describe("checkout", () => {
  const walk = (...actions: CheckoutAction[]) => actions.reduce(checkoutReducer, newCheckout());
  const sale = { id: "s1", receipt_no: "A-000001" } as SaleView;

  it("takes a payment through refusal, the owner's PIN and the finished sale", () => {
    const filled = { ...newCheckout().pay, cash: "50", tender: 5000 };
    const cases: [string, CheckoutAction[], Partial<ReturnType<typeof walk>>][] = [
      ["a fresh payment forgets the last one's refusal", [{ type: "start_pay" }, { type: "pay_refused", error: "x" }, { type: "close" }, { type: "start_pay" }], { open: "pay", error: "" }],
      ["a refusal ends the wait and stays on the payment", [{ type: "start_pay" }, { type: "paying" }, { type: "pay_refused", error: "Le 10.00 is not enough" }], { open: "pay", busy: false, error: "Le 10.00 is not enough" }],
      ["the owner's PIN keeps the payment as filled in", [{ type: "start_pay" }, { type: "paying" }, { type: "needs_pin", pay: filled }], { open: "pin", busy: false, pay: filled }],
      ["back from the PIN, a quick amount is not kept", [{ type: "start_pay" }, { type: "needs_pin", pay: filled }, { type: "back_to_pay" }], { open: "pay", pay: { ...filled, tender: null } }],
      ["a finished sale shows its sheet with no line yet", [{ type: "start_pay" }, { type: "paying" }, { type: "say", text: "old" }, { type: "sold", sale }], { open: "done", busy: false, done: sale, doneMessage: "" }],
      ["closing the finished sale lets it go", [{ type: "sold", sale }, { type: "say", text: "Printed" }, { type: "close" }], { open: null, done: null }],
      ["a payment refused before sending waits for nothing", [{ type: "start_pay" }, { type: "pay_invalid", error: "Choose whose account this goes on." }], { busy: false, error: "Choose whose account this goes on." }],
      ["another method drops the refusal of the one before", [{ type: "start_pay" }, { type: "pay_invalid", error: "Choose whose account this goes on." }, { type: "edit_pay", pay: { ...newCheckout().pay, method: "credit" } }, { type: "edit_pay", pay: { ...newCheckout().pay, method: "cash" } }], { error: "" }],
      ["typing within the same method keeps its refusal", [{ type: "start_pay" }, { type: "pay_invalid", error: "Le 10.00 is not enough" }, { type: "edit_pay", pay: filled }], { error: "Le 10.00 is not enough", pay: filled }],
    ];
    for (const [what, actions, want] of cases) expect(walk(...actions), what).toMatchObject(want);
  });
});

describe("lookups in order", () => {
  it("runs each job once, in the order given, whether the ones before it answer late or fail", async () => {
    const seen: string[] = [];
    const counts: number[] = [];
    const order = new InOrder((n) => counts.push(n));
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const first = order.run(async () => {
      await held;
      seen.push("first");
      return 1;
    });
    const second = order.run(() => {
      seen.push("second");
      throw new Error("no such code");
    });
    const third = order.run(() => seen.push("third"));
    expect(order.waiting).toBe(3);
    expect(seen).toEqual([]);
    release();
    await expect(first).resolves.toBe(1);
    await expect(second).rejects.toThrow("no such code");
    await third;
    await Promise.resolve();
    expect(seen).toEqual(["first", "second", "third"]);
    expect(order.waiting).toBe(0);
    expect(counts).toEqual([1, 2, 3, 2, 1, 0]);
  });
});

describe("a refused sale", () => {
  it("acts on the refusal's reason whatever its sentence, and on nothing else", () => {
    const cases: [string, unknown, ReturnType<typeof afterRefusedSale>][] = [
      ["a taken id, reworded", toCommandError({ code: "invalid", message: "reworded", reason: "sale_id_taken" }), { askTill: true, reloadItems: false }],
      ["a changed price, reworded", toCommandError({ code: "invalid", message: "reworded", reason: "price_changed" }), { askTill: false, reloadItems: true }],
      ["the old sentence without a reason", new CommandError("this sale is already saved as receipt A-000001: start a new sale", "invalid"), { askTill: false, reloadItems: false }],
      ["the owner's PIN", new CommandError("this needs the owner's PIN", "needs_owner_pin"), { askTill: false, reloadItems: false }],
      ["a lost reply", new Error("network"), { askTill: false, reloadItems: false }],
    ];
    for (const [what, failure, want] of cases) expect(afterRefusedSale(failure), what).toEqual(want);
  });
});

describe("what a failed Finish leaves of its kept record", () => {
  it("ends it only on a refusal its person is shown before anything was saved, and keeps it otherwise", () => {
    const cases: [string, unknown, boolean][] = [
      ["no answer", new CommandError("Vantolo isn't answering.", "offline"), true],
      ["the main computer cut off", new CommandError("cut off", "disconnected"), true],
      ["an answer dropped for another person on screen", new AnswerDropped(), true],
      ["refused: the sign-in had ended", new CommandError("signed out", "signed_out"), true],
      ["a failure the page cannot read", new Error("network"), true],
      ["an unknown code", new CommandError("?", "something_new"), true],
      ["a changed price", toCommandError({ code: "invalid", message: "m", reason: "price_changed" }), false],
      ["a taken sale id", toCommandError({ code: "invalid", message: "m", reason: "sale_id_taken" }), false],
      ["a customer not found", new CommandError("no customer", "not_found"), false],
      ["a 403 that ran no command (an earlier start's launch token)", new CommandError("no", "forbidden"), true],
      ["the owner's PIN asked", new CommandError("pin", "needs_owner_pin"), false],
      ["a wrong owner's PIN", new CommandError("wrong", "wrong_pin"), false],
      ["PINs locked", new CommandError("locked", "pin_locked"), false],
      ["the till's own failure, rolled back", new CommandError("Something went wrong", "internal"), false],
    ];
    for (const [what, failure, want] of cases) expect(keptAfter(failure), what).toBe(want);
    // A retry of a sale id whose earlier try went unanswered: no refusal ends it, but for the
    // till naming the sale it holds under that id.
    for (const [what, failure, kept] of cases) {
      const taken = what === "a taken sale id";
      expect(endsKept(failure, true), `${what}, a retry`).toBe(taken);
      expect(endsKept(failure, false), what).toBe(!kept);
    }
  });
});

describe("bringing back a set-aside sale", () => {
  it("leaves out archived items, breaks unsellable packs into units and caps the discount", () => {
    const record = {
      id: "r", label: "x", at: "", by: "Ama", saleId: "sale-1", discount: 999999, wholesale: false, total: 0,
      lines: [
        { item_id: "rice", name: "Rice", qty: 2, pack: true },
        { item_id: "tea", name: "Tea", qty: 1, pack: false },
        { item_id: "soap", name: "Soap", qty: 3, pack: false },
        { item_id: "gone", name: "Gone", qty: 1, pack: false },
      ],
    };
    const { cart, missing } = bringBack(record, [rice, soap, oldTea]);
    expect(missing).toEqual(["Tea", "Gone"]);
    expect(cart.saleId).toBe("sale-1");
    expect(cart.lines.map((l) => [l.item.id, l.qty, l.pack])).toEqual([["rice", 2, true], ["soap", 3, false]]);
    // A pack is priced at the item's pack price, as the till prices it.
    expect(cart.discount).toBe(2 * 20000 + 3 * 500);

    const noPacks = bringBack(record, [{ ...rice, pack_size: null }, soap]);
    expect(noPacks.cart.lines[0]).toMatchObject({ qty: 2, pack: false });
    expect(noPacks.cart.lines[0].item.id).toBe("rice");
  });
});

describe("the sales sent without an answer", () => {
  const now = new Date("2026-03-04T12:00:00Z");
  const keptSale = (saleId: string, by = "ama", at = "2026-03-04T10:00:00Z"): FinishingSale => ({
    device: "till-1", by, name: by === "ama" ? "Ama" : "Kofi", signIn: "sign-in-1", at,
    cart: { saleId, discount: 0, wholesale: false, lines: [{ item_id: "soap", name: "Soap", qty: 2, pack: false, unit_price: 450 }, { item_id: "gone", name: "Gone", qty: 1, pack: false, unit_price: 200 }] },
  });
  const kept = keptSale("sale-9");
  const stored = (id: string, receipt_no: string, created_at = "2026-03-04T10:00:05Z", total = 900) => ({ id, receipt_no, created_at, total }) as SaleView;
  const found = async (id: string) => stored(id, id === "sale-9" ? "A-000007" : "A-000008");
  const refusedWith = (e: unknown) => async (): Promise<SaleView> => {
    throw e;
  };
  const missing = refusedWith(new CommandError("no sale has that id", "not_found"));
  const unreachable = refusedWith(new CommandError("Vantolo isn't answering.", "offline"));
  const hereFor = (more: Partial<SettleHere> = {}): SettleHere => ({
    device: "till-1", userId: "ama", held: emptyCart("sale-new"), now, nameOf: () => null, states: new SaleStates("tab", "load"), ...more,
  });
  const sendingHere = (id: string) => {
    const states = new SaleStates("tab", "load");
    states.sent(id);
    return states;
  };
  const theirs: SellCart = { ...emptyCart("sale-9"), lines: [{ item: soap, qty: 2, pack: false }] };
  // What the settling left of the cart on screen is its sale's state.
  const outcome = (s: Settled, here?: SettleHere) => {
    const held = here?.states?.stateOf(here.held.saleId, now.getTime()).kind;
    return [
      s.saved ? `saved ${s.saved.sale.receipt_no}` : "",
      held === "saved" ? "held saved" : "",
      held === "unknown" && (here?.held.lines.length ?? 0) > 0 ? "held unsure" : "",
      s.back ? `back ${s.back.cart.saleId}` : "",
      s.waiting ? "said" : "",
    ]
      .filter(Boolean)
      .join(", ") || "none";
  };

  it("settles each kept sale for the person who rang it up, and no one else, from what the till answers for its id", async () => {
    const busy: SellCart = { ...emptyCart("sale-other"), lines: [{ item: soap, qty: 1, pack: false }] };
    const asked: string[] = [];
    const cases: [string, FinishingSale[], Partial<SettleHere>, (id: string) => Promise<SaleView>, string, string[]][] = [
      ["nothing kept", [], {}, found, "none", []],
      ["another till's data", [kept], { device: "till-2" }, found, "none", []],
      ["stored by the till", [kept], {}, found, "saved A-000007", ["sale-9"]],
      ["stored, whatever the cart held now", [kept], { held: busy }, found, "saved A-000007", ["sale-9"]],
      ["never stored", [kept], {}, missing, "back sale-9", []],
      // Named while it waits behind the cart on screen, and brought back once that is free.
      ["never stored, another sale on the go", [kept], { held: busy }, missing, "said", []],
      ["the till not answering", [kept], {}, unreachable, "none", []],
      // The cart still on this page is asked about before it can be paid again.
      ["the cart on this page, stored", [kept], { held: theirs }, found, "saved A-000007, held saved", ["sale-9"]],
      // The record stays: it is this browser's only copy of the cart until it is paid or cleared.
      ["the cart on this page, never stored", [kept], { held: theirs }, missing, "said", []],
      // Its note is the cart's own, which the sale's state gives.
      ["the cart on this page, the till not answering", [kept], { held: theirs }, unreachable, "held unsure", []],
      ["the cart on this page, being sent now", [kept], { held: theirs, states: sendingHere("sale-9") }, found, "none", []],
      ["rung up by someone else", [kept], { userId: "kofi" }, found, "said", []],
      ["rung up by someone else, never stored", [kept], { userId: "kofi" }, missing, "said", []],
      ["from the day before", [keptSale("sale-9", "ama", "2026-03-03T18:00:00Z")], {}, missing, "none", ["sale-9"]],
      ["someone else's, from the day before", [keptSale("sale-9", "kofi", "2026-03-03T18:00:00Z")], {}, found, "none", ["sale-9"]],
      ["a time that is no time", [keptSale("sale-9", "ama", "yesterday")], {}, missing, "none", ["sale-9"]],
      ["one stored, one never", [kept, keptSale("sale-10", "ama", "2026-03-04T11:00:00Z")], {}, (id) => (id === "sale-9" ? found(id) : missing()), "saved A-000007, back sale-10", ["sale-9"]],
      ["two stored", [kept, keptSale("sale-10")], {}, found, "saved A-000007", ["sale-9", "sale-10"]],
      ["two never stored: one back at a time, the other named", [kept, keptSale("sale-10")], {}, missing, "back sale-9, said", []],
      ["one of each person's", [kept, keptSale("sale-10", "kofi")], {}, found, "saved A-000007, said", ["sale-9"]],
    ];
    for (const [what, k, here, lookUp, want, forget] of cases) {
      const at = hereFor(here);
      const settled = await settleFinishing(k, at, (id) => (asked.push(id), lookUp(id)), async () => [soap]);
      expect(outcome(settled, at), what).toBe(want);
      expect(settled.forget, what).toEqual(forget);
    }
    expect(asked.every((id) => id === "sale-9" || id === "sale-10")).toBe(true);
  });

  it("never takes a refusal for 'not saved': only the till's answer that it has no such sale says so", async () => {
    const refusals: [string, unknown][] = [
      ["the sign-in ended", new CommandError("signed out", "signed_out")],
      ["the answer dropped", new AnswerDropped()],
      ["no answer", new CommandError("Vantolo isn't answering.", "offline")],
      ["the till's own failure", new CommandError("Something went wrong", "internal")],
      ["a failure the page cannot read", new Error("network")],
    ];
    for (const [what, e] of refusals) {
      for (const held of [theirs, emptyCart("sale-new")]) {
        const settled = await settleFinishing([kept], hereFor({ held }), refusedWith(e), async () => [soap]);
        expect(settled.waiting, what).not.toMatch(/not saved/);
        expect(settled.back, what).toBeNull();
        expect(settled.forget, what).toEqual([]);
        expect(settled.cutOffShown, what).toEqual([]);
      }
    }
    const heard = await settleFinishing([kept], hereFor({ held: theirs }), missing, async () => [soap]);
    // Named by what it held, so it is told apart from any other sale said beside it.
    expect(heard.waiting).toBe(`${notSavedText} It is the sale of Soap × 2, Gone × 1, total Le 11.00.`);
  });

  it("names a stored sale by its receipt, time and total, and brings back a cart with the word that the customer may already have paid", async () => {
    const time = saleTimeText("2026-03-04T10:00:05Z");
    const back = await settleFinishing([kept], hereFor(), missing, async () => [soap]);
    expect(back.back?.cart.saleId).toBe("sale-9");
    expect(back.back?.cart.lines.map((l) => [l.item.id, l.qty])).toEqual([["soap", 2]]);
    expect(back.back?.note).toBe(`${notSavedText} It is the sale of Soap × 2, Gone × 1, total Le 11.00. No longer for sale, so left out: Gone. Prices changed since then: the total is now Le 10.00.`);
    const reloaded = await settleFinishing([kept], hereFor(), found, async () => [soap]);
    expect(reloaded.saved?.note).toBe(`This sale was saved as receipt A-000007 at ${time}, total Le 9.00, though its answer never reached this page. Don't ring it up again.`);
    const twice = await settleFinishing([kept, keptSale("sale-10")], hereFor(), found, async () => [soap]);
    expect(twice.saved?.note).toBe(`${savedUnheardText(stored("sale-9", "A-000007"))} Saved as well: receipt A-000008 at ${time}, total Le 9.00.`);
    // Said to have been saved before a stop only where the till names it so.
    const cut = await settleFinishing([kept], hereFor({ cutOff: [{ id: "sale-9", receipt_no: "A-000007", at: "2026-03-04T10:00:05Z", total: 900 }] }), found, async () => [soap]);
    expect(cut.saved?.note).toBe(`This sale was saved as receipt A-000007 at ${time}, total Le 9.00, just before Vantolo stopped. Don't ring it up again.`);
    const waits = await settleFinishing([{ ...keptSale("sale-9", "kofi"), name: undefined }], hereFor({ nameOf: (id) => (id === "kofi" ? "Kofi" : null) }), found, async () => [soap]);
    expect(waits.waiting).toBe("A sale Kofi was finishing waits for Kofi to sign in: only Kofi is told what became of it.");
    // No word asks to take a payment again.
    const words = [back.back?.note, notSavedText, unsureText, takenUpText, stopNewsText(null, 0), stopNewsText({ taken: 1, served: 2 }, 2), cutOffListText(1), portMovedText({ taken: 1, served: 2 })];
    for (const w of words) expect(w).not.toMatch(/payment again|pay again|take the payment/i);
    expect(tooOld("2026-03-04T00:00:01Z", now)).toBe(false);
    expect(tooOld("2026-03-03T23:59:59Z", now)).toBe(true);
  });

  it("says in each tab what became of the sales it sent, wherever they were settled, and lists the till's word by sale id, newest first", async () => {
    const mine = (saleId: string, by = "ama") => ({ saleId, by, name: by === "ama" ? "Ama" : "Kofi", at: "2026-03-04T10:00:00Z" });
    const cut = (id: string, receipt_no: string, at = "2026-03-04T10:00:00Z"): CutOffSale => ({ id, receipt_no, at, total: 500 });
    const lookUp = async (id: string) => (id === "gone" ? missing() : stored(id, { x: "A-000001", y: "A-000002", z: "A-000003", w: "A-000009" }[id] ?? "A-000000"));
    // Three tabs' sales after a crash: x and y were stored, z never was. The first tab to open
    // Sell (it sent x) settles every record; each other tab then says what became of its own.
    const all = [keptSale("x"), keptSale("y", "ama", "2026-03-04T10:01:00Z"), keptSale("gone", "ama", "2026-03-04T10:02:00Z")];
    const first = await settleFinishing(all, hereFor({ sentHere: [mine("x")] }), lookUp, async () => [soap]);
    expect(outcome(first)).toBe("saved A-000001, back gone");
    expect(first.saved?.note).toContain("Saved as well: receipt A-000002");
    expect(first.told).toEqual(["x", "y", "gone"]);
    const second = await settleFinishing([], hereFor({ sentHere: [mine("y")] }), lookUp, async () => [soap]);
    expect(second.saved?.note).toBe(savedHereText(stored("y", "A-000002")));
    expect(second.told).toEqual(["y"]);
    const third = await settleFinishing([], hereFor({ sentHere: [mine("gone")] }), lookUp, async () => [soap]);
    expect([outcome(third), third.waiting]).toEqual(["said", takenUpText]);
    const other = await settleFinishing([], hereFor({ sentHere: [mine("y", "kofi")] }), lookUp, async () => [soap]);
    expect([outcome(other), other.waiting]).toEqual(["said", settledForText("Kofi")]);
    const later = await settleFinishing([], hereFor({ sentHere: [mine("y")] }), unreachable, async () => [soap]);
    expect([outcome(later), later.told]).toEqual(["none", []]);
    const stale = await settleFinishing([], hereFor({ sentHere: [{ ...mine("gone"), at: "2026-03-03T18:00:00Z" }] }), lookUp, async () => [soap]);
    expect([outcome(stale), stale.told]).toEqual(["none", ["gone"]]);

    // The till names x, v and w as saved before an unclean stop: x is this browser's own record
    // and opens its receipt; v and w, kept by a page at another address, are listed as the till
    // answered them, newest first, and never open a receipt of their own.
    const named = [cut("v", "A-000008", "2026-03-04T09:59:00Z"), cut("x", "A-000001"), cut("w", "A-000009", "2026-03-04T10:01:00Z")];
    const joined = await settleFinishing([keptSale("x")], hereFor({ cutOff: named }), lookUp, async () => [soap]);
    expect(joined.saved?.sale.id).toBe("x");
    expect(joined.listed.map((s) => s.id)).toEqual(["w", "v"]);
    const elsewhere = await settleFinishing([], hereFor({ cutOff: named }), lookUp, async () => [soap]);
    expect(elsewhere.saved).toBeNull();
    expect(elsewhere.listed.map((s) => s.receipt_no)).toEqual(["A-000009", "A-000001", "A-000008"]);

    // Which of the till's sales the visit has shown as saved, so the till may forget them; one
    // the visit could not tell waits.
    const shownCases: [string, FinishingSale[], Partial<SettleHere>, (id: string) => Promise<SaleView>, string[]][] = [
      ["joined with this browser's record, and one it never knew", [keptSale("x")], { cutOff: [cut("x", "A-000001"), cut("w", "A-000009")] }, lookUp, ["x", "w"]],
      ["named only by the till", [], { cutOff: [cut("w", "A-000009")] }, lookUp, ["w"]],
      ["listed by the till's word while the sale itself cannot be read", [], { cutOff: [cut("w", "A-000009")] }, unreachable, ["w"]],
      ["sent from this tab, settled in another", [], { sentHere: [mine("x")], cutOff: [cut("x", "A-000001")] }, lookUp, ["x"]],
      ["this browser's record, the till not answering its read", [keptSale("x")], { cutOff: [cut("x", "A-000001")] }, unreachable, []],
      ["this tab's, the till not answering its read", [], { sentHere: [mine("x")], cutOff: [cut("x", "A-000001")] }, unreachable, []],
      ["its cart still on this page, shown stored", [keptSale("x")], { held: { ...theirs, saleId: "x" }, cutOff: [cut("x", "A-000001")] }, lookUp, ["x"]],
      ["its cart still on this page, the till not answering", [keptSale("x")], { held: { ...theirs, saleId: "x" }, cutOff: [cut("x", "A-000001")] }, unreachable, []],
      ["named twice in one answer", [], { cutOff: [cut("w", "A-000009"), cut("w", "A-000009")] }, lookUp, ["w"]],
    ];
    for (const [what, k, here, look, want] of shownCases) {
      const settled = await settleFinishing(k, hereFor(here), look, async () => [soap]);
      expect(settled.cutOffShown, what).toEqual(want);
    }
  });

  it("lists the person's sales saved before an unclean stop, newest first, the till's word on those cut off among them", () => {
    const row = (id: string, at: string, cashier = "Ama", status = "completed"): SaleListRow => ({ id, receipt_no: `R-${id}`, at, cashier, total: 100, status, items: 1, methods: ["cash"] });
    const today = [
      row("a", "2026-03-04T09:00:00Z"), row("b", "2026-03-04T09:10:00Z"), row("kofi", "2026-03-04T09:20:00Z", "Kofi"),
      row("void", "2026-03-04T09:25:00Z", "Ama", "voided"), row("after", "2026-03-04T11:00:00Z"),
      ...Array.from({ length: 6 }, (_, i) => row(`m${i}`, `2026-03-04T08:0${i}:00Z`)),
    ];
    const cut: CutOffSale[] = [{ id: "b", receipt_no: "R-b", at: "2026-03-04T09:10:00Z", total: 100 }, { id: "late", receipt_no: "R-late", at: "2026-03-04T09:30:00Z", total: 700 }];
    const listed = savedBeforeStop(cut, today, "Ama", "2026-03-04T10:00:00Z");
    expect(listed.map((s) => s.id)).toEqual(["late", "b", "a", "m5", "m4", "m3", "m2"]);
    expect(savedBeforeStop([], [], "Ama", "2026-03-04T10:00:00Z")).toEqual([]);
  });

  it("reads the till's news of the last stop without losing it, and tells the till once it was told", async () => {
    let news = true;
    let ackFails = true;
    const asked: [string[], boolean][] = [];
    // The till: a read answers the run's news until `noted` says it was told. The sales an
    // unclean stop cut off come from the till's unseen record, never from this answer.
    const till = async (shown: string[], noted: boolean): Promise<CutOff> => {
      asked.push([shown, noted]);
      if (noted && ackFails) throw new CommandError("Vantolo isn't answering.", "offline");
      if (noted) news = false;
      return { port: null, stopped: news ? "2026-03-04T10:05:00Z" : null };
    };
    const page = new CutOffWords(till);
    const first = await page.read();
    expect(asked).toEqual([[[], false]]);
    expect(first?.fresh).toEqual([]);
    expect(first?.stopped).toBe("2026-03-04T10:05:00Z");
    // The news reached the screen; telling the till fails, so the next read says it again.
    await page.shown(first?.named ?? [], [], true);
    expect(asked[asked.length - 1]).toEqual([[], true]);
    ackFails = false;
    const second = await page.read();
    expect(second?.stopped, "the news waits for a page that tells the till").toBe("2026-03-04T10:05:00Z");
    await page.shown(second?.named ?? [], [], true);
    expect(news).toBe(false);
    // Nothing told: the till is not asked again.
    const calls = asked.length;
    await page.shown([], [], false);
    expect(asked.length).toBe(calls);
    // A page whose read's answer was lost has nothing to show, and the till forgot nothing.
    news = true;
    const lost = new CutOffWords(async (shown, noted) => {
      await till(shown, noted);
      throw new AnswerDropped();
    });
    expect(await lost.read(), "no answer, nothing to show").toBeNull();
    expect((await new CutOffWords(till).read())?.stopped).toBe("2026-03-04T10:05:00Z");
  });
});

describe("the words at a new address", () => {
  it("say where the sales set aside at the old address are kept, and only when the address changed", () => {
    const port = { taken: 8080, served: 8081 };
    const left = "Any sale set aside at the old address waits there: it is back in Waiting once Vantolo serves port 8080 again (close the program that took it, then start Vantolo again).";
    for (const words of [portMovedText(port), stopNewsText(port, 0), stopNewsText(port, 2)]) expect(words.endsWith(` ${left}`)).toBe(true);
    expect(stopNewsText(null, 0)).not.toMatch(/set aside|Waiting/);
  });
});
