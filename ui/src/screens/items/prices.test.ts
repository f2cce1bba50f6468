// The price-change rule as the owner types it, and the prices it gives.
import { describe, expect, it } from "vitest";
import { MOST_AT_ONCE, newPrice, newPrices, pricesChangedText, readRule, tooManyText, type PriceRule } from "./prices";

function rule(text: string, raise: boolean, byPercent: boolean, step: number): PriceRule {
  const r = readRule(text, raise, byPercent, step);
  if (!r.ok) throw new Error(`refused ${text}: ${r.error}`);
  return r.rule;
}

describe("changing prices", () => {
  it("rounds up when raising and down when lowering, to the chosen step", () => {
    const cases: [number, string, boolean, boolean, number, number][] = [
      [4530, "10", true, true, 50, 5000],
      [4530, "10%", false, true, 100, 4000],
      [4530, "10", true, true, 0, 4983],
      [1000, "10", true, true, 50, 1100],
      [5, "10", true, true, 0, 6],
      [15, "10", false, true, 0, 14],
      [1999, "12.5", true, true, 0, 2249],
      [1000, "1000", true, true, 0, 11000],
      [4530, "1", true, false, 500, 5000],
      [4530, "1", false, false, 0, 4430],
      [40, "1", false, false, 0, -60],
      [-60, "0.5", false, false, 100, -200],
    ];
    for (const [price, text, raise, pct, step, want] of cases) {
      expect(newPrice(price, rule(text, raise, pct, step)), `${price} ${raise ? "+" : "-"}${text} step ${step}`).toBe(want);
    }
  });

  it("changes a pack by the single amount times its units, and leaves absent prices absent", () => {
    const item = { id: "a", sell_price: 500, pack_size: 12, pack_price: 5400, wholesale_price: 450 };
    expect(newPrices(item, rule("1", false, false, 0), true)).toEqual({ item_id: "a", sell_price: 400, pack_price: 4200, wholesale_price: 350 });
    expect(newPrices(item, rule("1", false, false, 0), false)).toEqual({ item_id: "a", sell_price: 400, pack_price: 5400, wholesale_price: 450 });
    const plain = { id: "b", sell_price: 500, pack_size: null, pack_price: null, wholesale_price: null };
    expect(newPrices(plain, rule("10", true, true, 50), true)).toEqual({ item_id: "b", sell_price: 550, pack_price: null, wholesale_price: null });
  });

  it("accepts up to 1,000 % up and below 100 % down, with the words for each refusal", () => {
    const table: [string, boolean, boolean, string | null][] = [
      ["1000", true, true, null],
      ["1001", true, true, "Enter a percentage, e.g. 10."],
      ["100", false, true, "Enter a percentage below 100, e.g. 10."],
      ["99", false, true, null],
      ["99.5", false, true, "Enter a percentage below 100, e.g. 10."],
      ["0", true, true, "Enter a percentage, e.g. 10."],
      ["ten", true, true, "Enter a percentage, e.g. 10."],
      ["", true, true, ""],
      [" 7.5 % ", true, true, null],
      ["0", true, false, "Enter an amount above Le 0."],
      ["1.234", true, false, "too many decimal places"],
      ["abc", false, false, "that is not an amount"],
      ["", false, false, ""],
    ];
    for (const [text, raise, pct, error] of table) {
      const r = readRule(text, raise, pct, 0);
      expect(r.ok ? null : r.error, `${text} ${raise ? "raise" : "lower"} ${pct ? "%" : "Le"}`).toBe(error);
    }
  });

  it("says the program's limit once the choice passes it, and not before", () => {
    for (const [n, said] of [[0, null], [1, null], [MOST_AT_ONCE, null], [MOST_AT_ONCE + 1, "Change at most 5,000 items at a time"], [50_001, "Change at most 5,000 items at a time"]] as const) {
      expect(tooManyText(n), String(n)).toBe(said);
    }
  });
});

describe("the words after a price change", () => {
  it.each([
    [{ changed: 0, above_ceiling: [] }, "No price changed."],
    [{ changed: 1, above_ceiling: [] }, "New prices saved for 1 item."],
    [{ changed: 4999, above_ceiling: ["Salt"] }, "New prices saved for 4,999 items. Not changed, as a new price would be above Le 100,000,000.00: Salt."],
    [{ changed: 0, above_ceiling: ["Salt", "Oil"] }, "No price changed. Not changed, as a new price would be above Le 100,000,000.00: Salt, Oil."],
  ])("%o", (done, words) => expect(pricesChangedText(done)).toBe(words));
});
