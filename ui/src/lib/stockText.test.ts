// The shared item texts: unit words, packs, expiry words and typed numbers.
import { describe, expect, it } from "vitest";
import { expiryText, packQuantityText, quantityText, wholeNumber } from "./stockText";

describe("item texts", () => {
  it("writes quantities with their unit words", () => {
    const cases: [number, string, string][] = [
      [1, "box", "1 box"], [2, "box", "2 boxes"], [2, "glass", "2 glass"], [3, "kg", "3 kg"],
      [2, "pair", "2 pair"], [2, "strip", "2 strips"], [0, "bottle", "0 bottles"], [-2, "tin", "-2 tins"],
      [2, "  punch ", "2 punches"],
    ];
    for (const [n, unit, text] of cases) expect(quantityText(n, unit)).toBe(text);
  });

  it("counts in packs when there are enough for one", () => {
    const strips = { name: "P", base_unit: "tablet", pack_unit: "strip", pack_size: 10 };
    expect([9, 10, 25].map((n) => packQuantityText(n, strips))).toEqual(["9 tablets", "1 strip", "2 strips + 5 tablets"]);
  });

  it("says how far off the expiry is and reads only whole numbers", () => {
    expect([0, 1, 5, -1, -3].map(expiryText)).toEqual([
      "expires today", "expires in 1 day", "expires in 5 days", "expired 1 day ago", "expired 3 days ago",
    ]);
    expect(["1,200", " 7 ", "", "1.5", "-2", "9007199254740993"].map(wholeNumber)).toEqual([1200, 7, null, null, null, null]);
  });
});
