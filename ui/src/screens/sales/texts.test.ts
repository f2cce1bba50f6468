// The sales screens' estimate of a return and their times.
import { describe, expect, it } from "vitest";
import { returnEstimate } from "./texts";

describe("return estimate", () => {
  it("takes off the same share of the discount, halves up, and nothing when the sale was free", () => {
    const cases: [number, number, number, number][] = [
      [1000, 0, 3000, 1000],
      [1000, 300, 3000, 900],
      [500, 100, 3000, 483],
      [1500, 1, 3000, 1499],
      [0, 100, 3000, 0],
      [500, 0, 0, 0],
    ];
    for (const [chosen, discount, sub, want] of cases) expect(returnEstimate(chosen, discount, sub), `${chosen}/${discount}/${sub}`).toBe(want);
  });
});
