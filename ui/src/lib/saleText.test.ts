// The sales screens' estimate of a return and their limit on typed reasons.
import { describe, expect, it } from "vitest";
import { capChars, returnEstimate } from "./saleText";

describe("return estimate", () => {
  it("takes off the same share of the discount, halves up, and nothing when the sale was free", () => {
    const cases: [number, number, number, number][] = [
      [1000, 0, 3000, 1000],
      [1000, 300, 3000, 900],
      [500, 100, 3000, 483],
      [1500, 1, 3000, 1499],
      [0, 100, 3000, 0],
      [500, 0, 0, 0],
      // A share of exactly half a cent rounds up; in floating point the large one rounded down.
      [3, 1, 2, 1],
      [315_881_858, 61_656_985, 631_763_716, 285_053_365],
    ];
    for (const [chosen, discount, sub, want] of cases) expect(returnEstimate(chosen, discount, sub), `${chosen}/${discount}/${sub}`).toBe(want);
  });
});

describe("typed reason limit", () => {
  it("counts characters, so emoji are not cut at half the limit", () => {
    expect(capChars("😀".repeat(200), 200)).toBe("😀".repeat(200));
    expect(capChars("😀".repeat(201), 200)).toBe("😀".repeat(200));
    expect(capChars("ab", 1)).toBe("a");
  });
});
