// Filling label pages: used stickers first, whole sheets counted, a roll as one page.
import { describe, expect, it } from "vitest";
import { labelOffers, labelPages, paperOf, sheetsNeeded } from "./labels";

describe("label pages", () => {
  it("starts after the used stickers and counts whole sheets", () => {
    const small = paperOf("a4-65");
    const pages = labelPages(small, [{ item: "a", copies: 60 }], 10);
    expect(sheetsNeeded(small, 60, 10)).toBe(2);
    expect(pages).toHaveLength(2);
    expect(pages[0]).toHaveLength(65);
    // Third row, first column of five across.
    expect(pages[0].indexOf("a")).toBe(10);
    expect(pages[0].slice(0, 10).every((p) => p === null)).toBe(true);
    expect(pages[1]).toHaveLength(5);
    expect(sheetsNeeded(paperOf("a4-24"), 24, 0)).toBe(1);
    expect(sheetsNeeded(paperOf("a4-24"), 24, 1)).toBe(2);
  });

  it("puts a roll's labels on one page in line order, with no used places", () => {
    const roll = paperOf("roll-58");
    expect(sheetsNeeded(roll, 5, 3)).toBeNull();
    expect(labelPages(roll, [{ item: "a", copies: 2 }, { item: "b", copies: 1 }], 3)).toEqual([["a", "a", "b"]]);
    expect(paperOf("nonsense").key).toBe("a4-24");
  });
});

describe("the Add items box's offers", () => {
  const item = (id: string, name: string, barcode: string | null = null, active = true) => ({ id, name, barcode, active });
  const list = [
    item("a", "Conteh Sugar 500g", "6001"),
    item("b", "Sugar cane juice"),
    item("c", "Brown SUGAR", "6002", false),
    item("d", "Kamara Rice", "6003-sugar"),
    ...Array.from({ length: 20 }, (_, k) => item(`s${k}`, `Sugar ${k}`)),
  ];
  it.each([
    ["the typed text as one piece, case-blind", "TEH SUG", [], ["a"]],
    ["words in another order are not one piece", "sugar conteh", [], []],
    ["within the barcode too", "6003", [], ["d"]],
    ["inactive items and those on the sheet are left out", "sugar", ["a"], ["b", "d", "s0", "s1", "s2", "s3", "s4", "s5"]],
    ["an empty box offers nothing", "", [], []],
  ])("%s", (_what, typed, taken, ids) => {
    expect(labelOffers(list, typed, new Set(taken)).map((i) => i.id)).toEqual(ids);
  });
  it("reads a new list's own names, not the texts kept for the one before", () => {
    expect(labelOffers(list, "kamara", new Set()).map((i) => i.id)).toEqual(["d"]);
    const renamed = list.map((i) => (i.id === "d" ? { ...i, name: "Turay Rice" } : i));
    expect(labelOffers(renamed, "kamara", new Set())).toEqual([]);
    expect(labelOffers(renamed, "turay", new Set()).map((i) => i.id)).toEqual(["d"]);
  });
});
