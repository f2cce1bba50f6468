// The search index answers what matchesSearch answers, in list order, however the typing goes.
import { describe, expect, it } from "vitest";
import { ItemIndex } from "./itemIndex";
import { matchesSearch, type ItemViewLike } from "./stockText";

const item = (name: string, extra: Partial<ItemViewLike> = {}): ItemViewLike => ({ name, base_unit: "piece", ...extra });

const ITEMS: ItemViewLike[] = [
  item("Paracetamol", { generic_name: "Paracetamol", strength: "500mg", barcode: "6001234500011" }),
  item("Palm oil", { barcode: "6001234500028" }),
  item("PANADOL Extra", { generic_name: "paracetamol caffeine", barcode: null }),
  item("Rice 5kg", { barcode: "6001234500035" }),
  item("Soap", { strength: "", barcode: "6001234500028" }), // a repeated code: the first one wins
  item("Ampicillin", { generic_name: "ampicillin", strength: "250 mg" }),
];

describe("item index", () => {
  it("matches as matchesSearch does, through any order of typing", () => {
    // Each run is typed into one index one text after another, so narrowing, widening and
    // starting afresh all meet the index's memory of the last search.
    const runs = [
      ["p", "pa", "par", "para", "para 5", "para 500", "para 50", "p"],
      ["6001", "60012345000", "6001234500028", "600"],
      ["  PAL  ", "pal oil", "oil pal", "xyz", ""],
      ["mg", "mg 2", "mg 250", "am mg", "a"],
    ];
    for (const run of runs) {
      const index = new ItemIndex(ITEMS);
      for (const text of run) {
        expect(index.search(text), text).toEqual(ITEMS.filter((i) => matchesSearch(i, text)));
        expect(index.search(text, 1), text).toEqual(ITEMS.filter((i) => matchesSearch(i, text)).slice(0, 1));
        const keep = (i: ItemViewLike) => i.name !== "Paracetamol";
        expect(index.search(text, 8, keep), text).toEqual(ITEMS.filter((i) => matchesSearch(i, text) && keep(i)));
      }
    }
  });

  it("finds an item by its exact barcode, the first in list order", () => {
    const index = new ItemIndex(ITEMS);
    expect(index.byBarcode("6001234500028")?.name).toBe("Palm oil");
    expect(index.byBarcode("6001234500011")?.name).toBe("Paracetamol");
    for (const code of ["", "600123450002", "6001234500028 ", "nothing"]) expect(index.byBarcode(code)).toBeUndefined();
  });
});
