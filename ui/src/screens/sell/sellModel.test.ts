// The sell screen's cart model: what each action does to the open cart, and a set-aside sale
// brought back under today's items and the till's own pack prices.
import { describe, expect, it } from "vitest";
import { heldCart, holdCart, saleOpen } from "../../lib/cart";
import { bringBack, lineKey, subtotal, type SellCart, type SellItem } from "./sellCart";
import { CommandError, toCommandError } from "../../lib/errors";
import type { SaleView } from "../../lib/generated/contract";
import {
  afterRefusedSale, cartReducer, checkoutReducer, emptyCart, InOrder, newCheckout, settleFinishing, type CartAction, type CheckoutAction,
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

describe("a sale sent without an answer", () => {
  const kept: FinishingSale = {
    device: "till-1", by: "ama", at: "2026-03-04T10:00:00Z",
    cart: { saleId: "sale-9", discount: 0, wholesale: false, lines: [{ item_id: "soap", name: "Soap", qty: 2, pack: false, unit_price: 450 }, { item_id: "gone", name: "Gone", qty: 1, pack: false, unit_price: 200 }] },
  };
  const stored = { id: "sale-9", receipt_no: "A-000007" } as SaleView;
  const found = async () => stored;
  const missing = async (): Promise<SaleView> => {
    throw new CommandError("no sale has that id", "not_found");
  };
  const unreachable = async (): Promise<SaleView> => {
    throw new CommandError("Vantolo isn't answering.", "offline");
  };

  it("shows the stored sale, brings an unstored cart back under its id, and asks nothing it should not", async () => {
    const empty = emptyCart("sale-new");
    const busy: SellCart = { ...emptyCart("sale-other"), lines: [{ item: soap, qty: 1, pack: false }] };
    const asked: string[] = [];
    const cases: [string, FinishingSale | null, { device: string | null; held: SellCart }, (id: string) => Promise<SaleView>, string][] = [
      ["nothing kept", null, { device: "till-1", held: empty }, found, "none"],
      ["another till's data", kept, { device: "till-2", held: empty }, found, "none"],
      ["the cart still held by this page", kept, { device: "till-1", held: emptyCart("sale-9") }, found, "none"],
      ["stored by the till", kept, { device: "till-1", held: empty }, found, "saved"],
      ["stored, whatever the cart held now", kept, { device: "till-1", held: busy }, found, "saved"],
      ["never stored", kept, { device: "till-1", held: empty }, missing, "back"],
      ["never stored, another sale on the go", kept, { device: "till-1", held: busy }, missing, "none"],
      ["the till not answering", kept, { device: "till-1", held: empty }, unreachable, "none"],
    ];
    for (const [what, k, here, lookUp, want] of cases) {
      const settled = await settleFinishing(k, here, (id) => (asked.push(id), lookUp(id)), async () => [soap]);
      expect(settled.kind, what).toBe(want);
    }
    expect(asked.every((id) => id === "sale-9")).toBe(true);

    const back = await settleFinishing(kept, { device: "till-1", held: empty }, missing, async () => [soap]);
    if (back.kind !== "back") throw new Error("not brought back");
    expect(back.cart.saleId).toBe("sale-9");
    expect(back.cart.lines.map((l) => [l.item.id, l.qty])).toEqual([["soap", 2]]);
    expect(back.note).toBe(
      "Vantolo stopped before this sale was saved, so its cart is back: take the payment again. No longer for sale, so left out: Gone. Prices changed since then: the total is now Le 10.00.",
    );
  });
});
