// Sales set aside in this browser: at most ten, and restored against today's items.
import { describe, expect, it } from "vitest";
import { makeSetAsideStore, newCart, newUuid, restoreSetAside, SET_ASIDE_FULL, type SellableItem } from "./cart";
import { brokenStorage, memoryStorage } from "./testing";

const rice: SellableItem = { id: "rice", name: "Rice", active: true, sell_price: 1000, pack_size: 25, pack_price: 20000 };
const soap: SellableItem = { id: "soap", name: "Soap", active: true, sell_price: 500 };
const oldTea: SellableItem = { id: "tea", name: "Tea", active: false, sell_price: 300 };

function cartWith(n: number) {
  return { ...newCart(), lines: [{ item_id: "soap", name: "Soap", qty: n, pack: false, unit_price: 500 }], discount: 100 };
}

describe("set-aside store", () => {
  it("keeps ten sales and refuses the eleventh without storing it", () => {
    const storage = memoryStorage();
    const store = makeSetAsideStore(() => storage);
    for (let i = 0; i < 9; i++) store.setAside(cartWith(1), `  table ${i}  `, "Ama");
    expect(store.setAside(cartWith(2), "tenth", "Ama")).toHaveLength(10);
    const stored = storage.getItem("vantolo.set-aside");
    expect(() => store.setAside(cartWith(3), "eleventh", "Ama")).toThrow(SET_ASIDE_FULL);
    expect(storage.getItem("vantolo.set-aside")).toBe(stored);
    const first = store.list()[0];
    expect(first.label).toBe("table 0");
    expect(first.total).toBe(400);
    expect(first.lines).toEqual([{ item_id: "soap", name: "Soap", qty: 1, pack: false }]);
    expect(store.remove(first.id)).toHaveLength(9);
    expect(JSON.parse(storage.getItem("vantolo.set-aside")!)).toHaveLength(9);
  });

  it("reads junk or failing storage as an empty list and cuts labels to 60 characters", () => {
    expect(makeSetAsideStore(() => memoryStorage({ "vantolo.set-aside": '{"a":1}' })).list()).toEqual([]);
    expect(makeSetAsideStore(() => memoryStorage({ "vantolo.set-aside": "not json" })).list()).toEqual([]);
    const store = makeSetAsideStore(() => brokenStorage());
    const list = store.setAside(cartWith(1), "é".repeat(70), "Ama");
    expect(list[0].label).toBe("é".repeat(60));
  });
});

describe("restoreSetAside", () => {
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
    const { cart, missing } = restoreSetAside(record, [rice, soap, oldTea]);
    expect(missing).toEqual(["Tea", "Gone"]);
    expect(cart.saleId).toBe("sale-1");
    expect(cart.lines.map((l) => [l.item_id, l.qty, l.pack])).toEqual([["rice", 2, true], ["soap", 3, false]]);
    expect(cart.discount).toBe(2 * 20000 + 3 * 500);

    const noPacks = restoreSetAside(record, [{ ...rice, pack_size: null }, soap]);
    expect(noPacks.cart.lines[0]).toMatchObject({ item_id: "rice", qty: 2, pack: false });
  });
});

describe("newUuid", () => {
  it("writes version 4 ids", () => {
    const id = newUuid();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newUuid()).not.toBe(id);
  });
});
