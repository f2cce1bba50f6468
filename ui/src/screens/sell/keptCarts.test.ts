// A tab's stored copy of a sent cart whose kept record another tab ended (it finished, cleared or
// set aside the sale there) never comes back with that sale's lines: what was rung beside it
// comes back alone, as a new sale, with its word once.
import { describe, expect, it } from "vitest";
import { makeFinishingStore, type FinishingSale } from "../../lib/cart";
import { memoryStorage } from "../../lib/testing";
import { makeKeptCarts } from "./keptCarts";
import type { SellCart, SellItem, SellLine } from "./sellCart";

const item = (id: string, name: string): SellItem => ({ id, name, sell_price: 1000 }) as unknown as SellItem;
const line = (i: SellItem, qty: number): SellLine => ({ item: i, qty, pack: false });
const soda = item("i-soda", "Soda 35cl");
const bread = item("i-bread", "Bread");

function world() {
  const local = memoryStorage();
  const session = memoryStorage();
  const finishing = makeFinishingStore(() => local);
  // A reload: the page's memory is gone, the tab's storage stays.
  const load = () => makeKeptCarts(finishing, () => session, { get: () => null, put: () => undefined });
  return { finishing, load };
}

const record = (cart: SellCart): FinishingSale => ({
  device: "dev",
  by: "u1",
  name: "Ama",
  signIn: "s1",
  at: new Date().toISOString(),
  cart: { saleId: cart.saleId, lines: cart.lines.map((l) => ({ item_id: l.item.id, name: l.item.name, qty: l.qty, unit_price: 1000, pack: false })), discount: 0, wholesale: false },
}) as unknown as FinishingSale;

describe("a tab's stored copy of a sent cart", () => {
  const sent: SellCart = { saleId: "00000000-0000-4000-8000-000000000001", lines: [line(soda, 7)], discount: 0, wholesale: false };
  const cases: { name: string; later: SellLine[]; recordKept: boolean; want: "whole" | "none" | "later alone" }[] = [
    { name: "its record kept: the cart comes back whole", later: [line(bread, 4)], recordKept: true, want: "whole" },
    { name: "its record ended elsewhere, nothing beside it: nothing comes back", later: [], recordKept: false, want: "none" },
    { name: "its record ended elsewhere, lines rung beside it: they come back alone", later: [line(bread, 4)], recordKept: false, want: "later alone" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const w = world();
      w.finishing.start(record(sent));
      w.load().put("u1", { ...sent, later: c.later });
      if (!c.recordKept) w.finishing.end(sent.saleId);
      const carts = w.load();
      const back = carts.get("u1");
      if (c.want === "none") return expect(back).toBeNull();
      expect(back).not.toBeNull();
      if (c.want === "whole") {
        expect(back!.saleId).toBe(sent.saleId);
        expect(back!.lines.map((l) => [l.item.id, l.qty])).toEqual([["i-soda", 7]]);
        expect(carts.takeWord!("u1")).toBeNull();
        return;
      }
      expect(back!.saleId).not.toBe(sent.saleId);
      expect(back!.lines.map((l) => [l.item.id, l.qty])).toEqual([["i-bread", 4]]);
      expect(back!.later ?? []).toEqual([]);
      expect(carts.takeWord!("u1")).toBe("This is a new sale: Bread × 4, rung after that sale went to another tab.");
      expect(carts.takeWord!("u1")).toBeNull();
    });
  }
});
