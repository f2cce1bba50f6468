// The sell screen's cart model: what each action does to the open cart, and a set-aside sale
// brought back under today's items and the till's own pack prices.
import { describe, expect, it } from "vitest";
import { heldCart, holdCart, saleOpen } from "../../lib/cart";
import { bringBack, lineKey, subtotal, type SellCart, type SellItem } from "./sellCart";
import { AnswerDropped, CommandError, toCommandError } from "../../lib/errors";
import type { CutOff, SaleView } from "../../lib/generated/contract";
import {
  afterRefusedSale, cartReducer, checkoutReducer, CutOffWords, emptyCart, heldNotSavedText, savedBeforeStopText, InOrder, keptAfter, newCheckout, savedHereText, settledForText, settleFinishing, takenUpText, tooOld,
  type CartAction, type CheckoutAction, type SettleHere, type Settled,
} from "./sellModel";
import type { FinishingSale } from "../../lib/cart";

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
      ["a taken id, reworded", toCommandError({ code: "invalid", message: "reworded", reason: "sale_id_taken" }), { cart: { type: "id_taken" }, reloadItems: false }],
      ["a changed price, reworded", toCommandError({ code: "invalid", message: "reworded", reason: "price_changed" }), { cart: null, reloadItems: true }],
      ["the old sentence without a reason", new CommandError("this sale is already saved as receipt A-000001: start a new sale", "invalid"), { cart: null, reloadItems: false }],
      ["the owner's PIN", new CommandError("this needs the owner's PIN", "needs_owner_pin"), { cart: null, reloadItems: false }],
      ["a lost reply", new Error("network"), { cart: null, reloadItems: false }],
    ];
    for (const [what, failure, want] of cases) expect(afterRefusedSale(failure), what).toEqual(want);
  });
});

describe("what a failed Finish leaves of its kept record", () => {
  it("ends it only on a refusal its person is shown before anything was saved, and keeps it otherwise", () => {
    const cases: [string, unknown, ReturnType<typeof keptAfter>][] = [
      ["no answer", new CommandError("Vantolo isn't answering.", "offline"), "unanswered"],
      ["the main computer cut off", new CommandError("cut off", "disconnected"), "unanswered"],
      ["an answer dropped for another person on screen", new AnswerDropped(), "dropped"],
      ["refused: the sign-in had ended", new CommandError("signed out", "signed_out"), "signed_out"],
      ["a failure the page cannot read", new Error("network"), "unanswered"],
      ["an unknown code", new CommandError("?", "something_new"), "unanswered"],
      ["a changed price", toCommandError({ code: "invalid", message: "m", reason: "price_changed" }), null],
      ["a taken sale id", toCommandError({ code: "invalid", message: "m", reason: "sale_id_taken" }), null],
      ["a customer not found", new CommandError("no customer", "not_found"), null],
      ["not allowed", new CommandError("no", "forbidden"), null],
      ["the owner's PIN asked", new CommandError("pin", "needs_owner_pin"), null],
      ["a wrong owner's PIN", new CommandError("wrong", "wrong_pin"), null],
      ["PINs locked", new CommandError("locked", "pin_locked"), null],
      ["the till's own failure, rolled back", new CommandError("Something went wrong", "internal"), null],
    ];
    for (const [what, failure, want] of cases) expect(keptAfter(failure), what).toBe(want);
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
  const keptSale = (saleId: string, by = "ama", at = "2026-03-04T10:00:00Z", more: Partial<FinishingSale> = {}): FinishingSale => ({
    device: "till-1", by, name: by === "ama" ? "Ama" : "Kofi", signIn: "sign-in-1", at,
    cart: { saleId, discount: 0, wholesale: false, lines: [{ item_id: "soap", name: "Soap", qty: 2, pack: false, unit_price: 450 }, { item_id: "gone", name: "Gone", qty: 1, pack: false, unit_price: 200 }] },
    ...more,
  });
  const kept = keptSale("sale-9");
  const stored = (id: string, receipt_no: string) => ({ id, receipt_no }) as SaleView;
  const found = async (id: string) => stored(id, id === "sale-9" ? "A-000007" : "A-000008");
  const missing = async (): Promise<SaleView> => {
    throw new CommandError("no sale has that id", "not_found");
  };
  const unreachable = async (): Promise<SaleView> => {
    throw new CommandError("Vantolo isn't answering.", "offline");
  };
  const hereFor = (more: Partial<SettleHere> = {}): SettleHere => ({
    device: "till-1", userId: "ama", signIn: "sign-in-2", held: emptyCart("sale-new"), now, nameOf: () => null, ...more,
  });
  const outcome = (s: Settled) => [s.saved ? `saved ${s.saved.sale.receipt_no}` : "", s.back ? `back ${s.back.cart.saleId}` : "", s.waiting ? "waiting" : ""].filter(Boolean).join(", ") || "none";

  it("settles each kept sale for the person who rang it up, and no one else", async () => {
    const busy: SellCart = { ...emptyCart("sale-other"), lines: [{ item: soap, qty: 1, pack: false }] };
    const asked: string[] = [];
    const cases: [string, FinishingSale[], Partial<SettleHere>, (id: string) => Promise<SaleView>, string, string[]][] = [
      ["nothing kept", [], {}, found, "none", []],
      ["another till's data", [kept], { device: "till-2" }, found, "none", []],
      ["the cart still held by this page", [kept], { held: emptyCart("sale-9") }, found, "none", []],
      ["stored by the till", [kept], {}, found, "saved A-000007", ["sale-9"]],
      ["stored, whatever the cart held now", [kept], { held: busy }, found, "saved A-000007", ["sale-9"]],
      ["never stored", [kept], {}, missing, "back sale-9", []],
      ["never stored, another sale on the go", [kept], { held: busy }, missing, "none", []],
      ["the till not answering", [kept], {}, unreachable, "none", []],
      ["rung up by someone else", [kept], { userId: "kofi" }, found, "waiting", []],
      ["rung up by someone else, never stored", [kept], { userId: "kofi" }, missing, "waiting", []],
      ["from the day before", [keptSale("sale-9", "ama", "2026-03-03T18:00:00Z")], {}, missing, "none", ["sale-9"]],
      ["someone else's, from the day before", [keptSale("sale-9", "kofi", "2026-03-03T18:00:00Z")], {}, found, "none", ["sale-9"]],
      ["a time that is no time", [keptSale("sale-9", "ama", "yesterday")], {}, missing, "none", ["sale-9"]],
      ["one stored, one never", [kept, keptSale("sale-10", "ama", "2026-03-04T11:00:00Z")], {}, (id) => (id === "sale-9" ? found(id) : missing()), "saved A-000007, back sale-10", ["sale-9"]],
      ["two stored", [kept, keptSale("sale-10")], {}, found, "saved A-000007", ["sale-9", "sale-10"]],
      ["two never stored: one back at a time", [kept, keptSale("sale-10")], {}, missing, "back sale-9", []],
      ["one of each person's", [kept, keptSale("sale-10", "kofi")], {}, found, "saved A-000007, waiting", ["sale-9"]],
    ];
    for (const [what, k, here, lookUp, want, forget] of cases) {
      const settled = await settleFinishing(k, hereFor(here), (id) => (asked.push(id), lookUp(id)), async () => [soap]);
      expect(outcome(settled), what).toBe(want);
      expect(settled.forget, what).toEqual(forget);
    }
    expect(asked.every((id) => id === "sale-9" || id === "sale-10")).toBe(true);
  });

  it("says what became of each sale in words that fit how its answer was lost", async () => {
    const back = await settleFinishing([kept], hereFor(), missing, async () => [soap]);
    expect(back.back?.cart.saleId).toBe("sale-9");
    expect(back.back?.cart.lines.map((l) => [l.item.id, l.qty])).toEqual([["soap", 2]]);
    expect(back.back?.note).toBe(
      "Vantolo stopped before this sale was saved, so its cart is back: take the payment again. No longer for sale, so left out: Gone. Prices changed since then: the total is now Le 10.00.",
    );
    const reloaded = await settleFinishing([kept], hereFor({ signIn: "sign-in-1" }), found, async () => [soap]);
    expect(reloaded.saved?.note).toBe("This sale was saved as receipt A-000007, though its answer never reached this page. Don't ring it up again.");
    const stopped = await settleFinishing([kept, keptSale("sale-10")], hereFor(), found, async () => [soap]);
    expect(stopped.saved?.note).toBe("This sale was saved before Vantolo stopped, as receipt A-000007. Don't ring it up again. Saved as well: receipt A-000008.");
    const waits = await settleFinishing([{ ...keptSale("sale-9", "kofi"), name: undefined }], hereFor({ nameOf: (id) => (id === "kofi" ? "Kofi" : null) }), found, async () => [soap]);
    expect(waits.waiting).toBe("A sale Kofi was finishing waits for Kofi to sign in: only Kofi is told what became of it.");
    const refused = await settleFinishing([keptSale("sale-9", "ama", "2026-03-04T10:00:00Z", { cut: "signed_out" })], hereFor({ signIn: "sign-in-1" }), missing, async () => [soap]);
    expect(refused.back?.note).toMatch(/^This sale was not saved: the sign-in ended before Vantolo finished it, so its cart is back: take the payment again\./);
    const dropped = await settleFinishing([keptSale("sale-9", "ama", "2026-03-04T10:00:00Z", { cut: "dropped" })], hereFor(), missing, async () => [soap]);
    expect(dropped.back?.note).toMatch(/^This sale was never saved, so its cart is back/);
    expect(tooOld("2026-03-04T00:00:01Z", now)).toBe(false);
    expect(tooOld("2026-03-03T23:59:59Z", now)).toBe(true);
  });

  it("keeps a sale refused for an ended sign-in for its person, and tells them even where the page still holds its cart", async () => {
    const refused = keptSale("sale-9", "ama", "2026-03-04T10:00:00Z", { cut: "signed_out" });
    const theirs: SellCart = { ...emptyCart("sale-9"), lines: [{ item: soap, qty: 2, pack: false }] };
    const cases: [string, Partial<SettleHere>, string, string[], string][] = [
      ["someone else on screen", { userId: "kofi" }, "waiting", [], "A sale Ama was finishing waits for Ama"],
      ["its person, anywhere else", {}, "back sale-9", ["sale-9"], ""],
      ["its person, the cart still held here", { held: theirs }, "waiting", ["sale-9"], heldNotSavedText],
      ["its person, another cart on the go here", { held: { ...theirs, saleId: "sale-other" } }, "none", [], ""],
    ];
    for (const [what, here, want, told, says] of cases) {
      const settled = await settleFinishing([refused], hereFor(here), missing, async () => [soap]);
      expect(outcome(settled), what).toBe(want);
      expect(settled.told, what).toEqual(told);
      if (says) expect(settled.waiting, what).toContain(says);
    }
  });

  it("says in each tab what became of the sales it sent, wherever they were settled, and joins the till's word by sale id", async () => {
    const mine = (saleId: string, by = "ama") => ({ saleId, by, name: by === "ama" ? "Ama" : "Kofi", at: "2026-03-04T10:00:00Z" });
    const cut = (id: string, receipt_no: string) => ({ id, receipt_no, at: "2026-03-04T10:00:00Z" });
    const lookUp = async (id: string) => (id === "gone" ? missing() : stored(id, { x: "A-000001", y: "A-000002", z: "A-000003", w: "A-000009" }[id] ?? "A-000000"));
    // Three tabs' sales after a crash: x and y were stored, z never was. The first tab to open
    // Sell (it sent x) settles every record; each other tab then says what became of its own.
    const all = [keptSale("x"), keptSale("y", "ama", "2026-03-04T10:01:00Z"), keptSale("gone", "ama", "2026-03-04T10:02:00Z")];
    const first = await settleFinishing(all, hereFor({ sentHere: [mine("x")] }), lookUp, async () => [soap]);
    expect(outcome(first)).toBe("saved A-000001, back gone");
    expect(first.saved?.note).toContain("Saved as well: receipt A-000002.");
    expect(first.told).toEqual(["x", "y", "gone"]);
    const second = await settleFinishing([], hereFor({ sentHere: [mine("y")] }), lookUp, async () => [soap]);
    expect(second.saved?.note).toBe(savedHereText("A-000002"));
    expect(second.told).toEqual(["y"]);
    const third = await settleFinishing([], hereFor({ sentHere: [mine("gone")] }), lookUp, async () => [soap]);
    expect([outcome(third), third.waiting]).toEqual(["waiting", takenUpText]);
    // A tab whose sale was someone else's says it was settled for them, and names no receipt.
    const other = await settleFinishing([], hereFor({ sentHere: [mine("y", "kofi")] }), lookUp, async () => [soap]);
    expect([outcome(other), other.waiting]).toEqual(["waiting", settledForText("Kofi")]);
    // The till cannot answer: nothing is said and the tab keeps the sale to say later.
    const later = await settleFinishing([], hereFor({ sentHere: [mine("y")] }), unreachable, async () => [soap]);
    expect([outcome(later), later.told]).toEqual(["none", []]);
    // A sale sent the day before is forgotten unsaid, as its record was.
    const stale = await settleFinishing([], hereFor({ sentHere: [{ ...mine("gone"), at: "2026-03-03T18:00:00Z" }] }), lookUp, async () => [soap]);
    expect([outcome(stale), stale.told]).toEqual(["none", ["gone"]]);
    // The till names x and w as saved before an unclean stop: x is this browser's own record and
    // is said once; w, kept by a page at another address, is named as saved.
    const joined = await settleFinishing([keptSale("x")], hereFor({ cutOff: [cut("x", "A-000001"), cut("w", "A-000009")] }), lookUp, async () => [soap]);
    expect(joined.saved?.note).toBe("This sale was saved before Vantolo stopped, as receipt A-000001. Don't ring it up again. Saved as well: receipt A-000009.");
    const elsewhere = await settleFinishing([], hereFor({ cutOff: [cut("w", "A-000009")] }), lookUp, async () => [soap]);
    expect(elsewhere.saved?.note).toBe("This sale was saved before Vantolo stopped, as receipt A-000009. Don't ring it up again.");
    const sentAndCut = await settleFinishing([], hereFor({ sentHere: [mine("x")], cutOff: [cut("x", "A-000001")] }), lookUp, async () => [soap]);
    expect(sentAndCut.saved?.note).toBe(savedHereText("A-000001"));

    // Which of the till's sales the visit has shown, so the till may forget them: each said once,
    // by this browser's record or the till's word; one the visit could not tell waits.
    const held: SellCart = { ...emptyCart("x"), lines: [{ item: soap, qty: 1, pack: false }] };
    const shownCases: [string, FinishingSale[], Partial<SettleHere>, (id: string) => Promise<SaleView>, string[]][] = [
      ["joined with this browser's record, and one it never knew", [keptSale("x")], { cutOff: [cut("x", "A-000001"), cut("w", "A-000009")] }, lookUp, ["x", "w"]],
      ["named only by the till", [], { cutOff: [cut("w", "A-000009")] }, lookUp, ["w"]],
      ["said by the till's word while the sale itself cannot be read", [], { cutOff: [cut("w", "A-000009")] }, unreachable, ["w"]],
      ["sent from this tab, settled in another", [], { sentHere: [mine("x")], cutOff: [cut("x", "A-000001")] }, lookUp, ["x"]],
      ["this browser's record, the till not answering its read", [keptSale("x")], { cutOff: [cut("x", "A-000001")] }, unreachable, []],
      ["this tab's, the till not answering its read", [], { sentHere: [mine("x")], cutOff: [cut("x", "A-000001")] }, unreachable, []],
      ["its cart still on this page: Finish answers with the receipt", [keptSale("x")], { held, cutOff: [cut("x", "A-000001")] }, lookUp, ["x"]],
      ["named twice in one answer", [], { cutOff: [cut("w", "A-000009"), cut("w", "A-000009")] }, lookUp, ["w"]],
    ];
    for (const [what, k, here, look, want] of shownCases) {
      const settled = await settleFinishing(k, hereFor(here), look, async () => [soap]);
      expect(settled.cutOffShown, what).toEqual(want);
    }
    const twice = await settleFinishing([], hereFor({ cutOff: [cut("w", "A-000009"), cut("w", "A-000009")] }), lookUp, async () => [soap]);
    expect(twice.saved?.note, "one sale said once").toBe(savedBeforeStopText("A-000009"));
  });

  it("reads the till's word on cut-off sales without losing it, shows each once per page, and tells the till what it showed", async () => {
    const cut = (id: string) => ({ id, receipt_no: `R-${id}`, at: "2026-03-04T10:00:00Z" });
    let waiting = ["a", "b"];
    let ackFails = true;
    const asked: string[][] = [];
    // The till: a read answers what waits; `shown` forgets those listed.
    const till = async (shown: string[]): Promise<CutOff> => {
      asked.push(shown);
      if (shown.length > 0 && ackFails) throw new CommandError("Vantolo isn't answering.", "offline");
      waiting = waiting.filter((id) => !shown.includes(id));
      return { sales: waiting.map(cut), port: null };
    };
    const page = new CutOffWords(till);
    const first = await page.read();
    expect(asked, "a read names nothing shown").toEqual([[]]);
    expect(first?.fresh.map((s) => s.id)).toEqual(["a", "b"]);
    // Only "a" reached the screen; telling the till fails.
    await page.shown(first?.named ?? [], ["a"]);
    expect(asked[asked.length - 1]).toEqual(["a"]);
    // The next visit of this page does not show "a" again, and tells the till again.
    ackFails = false;
    const second = await page.read();
    expect(second?.fresh.map((s) => s.id), "never shown twice by one page").toEqual(["b"]);
    await page.shown(second?.named ?? [], ["b"]);
    expect(asked[asked.length - 1]).toEqual(["a", "b"]);
    expect(waiting).toEqual([]);
    // Another page (a reload) whose first read's answer was lost reads the same word again.
    waiting = ["c"];
    const lost = new CutOffWords(async (shown) => {
      await till(shown);
      throw new AnswerDropped();
    });
    expect(await lost.read(), "no answer, nothing to show").toBeNull();
    expect(waiting, "a lost answer forgets nothing").toEqual(["c"]);
    const reloaded = await new CutOffWords(till).read();
    expect(reloaded?.fresh.map((s) => s.id)).toEqual(["c"]);
  });
});
