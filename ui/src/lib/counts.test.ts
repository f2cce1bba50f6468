// Counts grouped like money, with the word for one or for many.
import { describe, expect, it } from "vitest";
import { countOf, countText } from "./counts";

describe("counts", () => {
  it("groups by threes and says one or many", () => {
    const cases: [string, string][] = [
      [countText(0), "0"],
      [countText(999), "999"],
      [countText(1000), "1,000"],
      [countText(50001), "50,001"],
      [countText(-1234567), "-1,234,567"],
      [countOf(1, "sale", "sales"), "1 sale"],
      [countOf(0, "sale", "sales"), "0 sales"],
      [countOf(25001, "item", "items"), "25,001 items"],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });
});
