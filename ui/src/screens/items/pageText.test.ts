// The words the item screens build: badges in their order, search, the stock record, profit.
import { describe, expect, it } from "vitest";
import type { ItemView } from "../../lib/items";
import { itemBadges, matchesSearch } from "../../lib/stockText";
import { categoryChoices, EVERY, inCategory, NO_CATEGORY } from "./categories";
import { profitOf } from "../../components/ItemForm";
import { changeText, kindWord } from "./ItemScreen";

const base = { name: "Panadol Extra", generic_name: "Paracetamol", strength: "500mg", barcode: "5000000000011", base_unit: "tablet" };

describe("item words", () => {
  it("shows the badges in their order, OUT only for active items, else LOW", () => {
    const cases: [Partial<ItemView>, string[]][] = [
      [{ active: false, sellable: 0, rx_only: true }, ["ARCHIVED", "RX ONLY"]],
      [{ active: true, needs_count: true, expired_qty: 2, expiry_state: "expiring", sellable: 0, low: true, rx_only: true }, ["COUNT", "EXPIRED", "EXPIRING", "OUT", "RX ONLY"]],
      [{ active: true, sellable: 3, low: true }, ["LOW"]],
      [{ active: true, sellable: 30, low: false }, []],
    ];
    for (const [item, badges] of cases) expect(itemBadges({ ...base, ...item }).map((b) => b.text)).toEqual(badges);
  });

  it("finds an item by every word of the search in its name, generic name, strength or barcode", () => {
    expect(["", "panadol", "PARA 500", "0000011", "extra   paracetamol"].map((t) => matchesSearch(base, t))).toEqual([true, true, true, true, true]);
    expect(["panadol syrup", "aspirin"].map((t) => matchesSearch(base, t))).toEqual([false, false]);
  });

  it("names stock record entries and their changes", () => {
    const table: [Parameters<typeof kindWord>[0], string][] = [
      [{ kind: "receive", reason: "opening_stock" }, "Opening stock"],
      [{ kind: "receive", reason: null }, "Received"],
      [{ kind: "receive", reason: "import" }, "import"],
      [{ kind: "sale", reason: null }, "Sold"],
      [{ kind: "void", reason: null }, "Sale voided"],
      [{ kind: "void", reason: "void" }, "Sale voided"],
      [{ kind: "void", reason: "return" }, "Returned"],
      [{ kind: "adjust", reason: "count_correction" }, "Counted"],
      [{ kind: "adjust", reason: "theft" }, "Theft"],
      [{ kind: "adjust", reason: "other" }, "Adjusted"],
    ];
    for (const [line, word] of table) expect(kindWord(line)).toBe(word);
    expect([5, 0, -3].map(changeText)).toEqual(["+5", "±0", "-3"]);
  });

  it("works out profit a unit against the cost in ten-thousandths", () => {
    expect(profitOf(1500, 120000)).toEqual({ profit: 30000, pct: 20 });
    expect(profitOf(1000, 125000)).toEqual({ profit: -25000, pct: -25 });
  });

  it("offers the categories the items use, by name, and filters by them", () => {
    const items = [
      { id: "1", category_id: "t", category: "Tablets" },
      { id: "2", category_id: "d", category: "Drinks" },
      { id: "3", category_id: null, category: null },
      { id: "4", category_id: "d", category: "Drinks" },
    ] as ItemView[];
    expect(categoryChoices(items)).toEqual([{ id: "d", name: "Drinks" }, { id: "t", name: "Tablets" }]);
    expect(items.filter((i) => inCategory(i, "d")).map((i) => i.id)).toEqual(["2", "4"]);
    expect(items.filter((i) => inCategory(i, NO_CATEGORY)).map((i) => i.id)).toEqual(["3"]);
    expect(items.filter((i) => inCategory(i, EVERY))).toHaveLength(4);
  });
});
