// Money and cost texts must match the native side's character for character.
import { describe, expect, it } from "vitest";
import { costInputText, costText, formatMoney, moneyInputText, parseCost, parseMoney, priceCeilingText } from "./money";

describe("formatMoney", () => {
  const cases: [number, string][] = [
    [0, "Le 0.00"],
    [5, "Le 0.05"],
    [-1, "-Le 0.01"],
    [-150, "-Le 1.50"],
    [99, "Le 0.99"],
    [100, "Le 1.00"],
    [125000, "Le 1,250.00"],
    [-125050, "-Le 1,250.50"],
    [100000000, "Le 1,000,000.00"],
    [123456789012, "Le 1,234,567,890.12"],
    [Number.MAX_SAFE_INTEGER, "Le 90,071,992,547,409.91"],
    [-Number.MAX_SAFE_INTEGER, "-Le 90,071,992,547,409.91"],
  ];
  it.each(cases)("%d is %s", (value, text) => expect(formatMoney(value)).toBe(text));

  it("refuses a value that is not a whole number of cents", () => {
    expect(() => formatMoney(1.5)).toThrow("not a whole number of cents: 1.5");
    expect(() => formatMoney(2 ** 53)).toThrow("not a whole number of cents");
  });
});

describe("parseMoney", () => {
  const ok: [string, number][] = [
    ["Le 1,250.5", 125050],
    ["  1250  ", 125000],
    ["Le5", 500],
    [".5", 50],
    ["7.", 700],
    ["0", 0],
  ];
  it.each(ok)("%j reads as %d", (text, value) => expect(parseMoney(text)).toEqual({ ok: true, value }));

  const bad: [string, string][] = [
    ["", "empty"],
    ["Le  ", "empty"],
    ["le 5", "not_a_number"],
    ["1.234", "too_many_decimals"],
    ["-5", "negative"],
    ["Le -5", "negative"],
    [".", "not_a_number"],
    ["1.2.3", "not_a_number"],
    ["1e3", "not_a_number"],
    ["99999999999999999", "too_large"],
  ];
  it.each(bad)("%j fails %s", (text, error) => expect(parseMoney(text)).toEqual({ ok: false, error }));
});

describe("input texts and costs", () => {
  it("gives plain texts for editing", () => {
    expect(moneyInputText(125000)).toBe("1250");
    expect(moneyInputText(125050)).toBe("1250.50");
    expect(moneyInputText(0)).toBe("0");
    expect(moneyInputText(-150)).toBe("1.50");
    expect(costInputText(0)).toBe("");
    expect(costInputText(12345)).toBe("1.2345");
    expect(costInputText(1230000)).toBe("123");
  });

  const costs: [number, string][] = [
    [5, "Le 0.0005"],
    [12300, "Le 1.23"],
    [12345, "Le 1.2345"],
    [12340, "Le 1.234"],
    [0, "Le 0.00"],
    [-5, "-Le 0.0005"],
    [123456789, "Le 12,345.6789"],
  ];
  it.each(costs)("costText of %d is %s", (cost, text) => expect(costText(cost)).toBe(text));

  const parsed: [string, { ok: boolean; value?: number; error?: string }][] = [
    ["0.0005", { ok: true, value: 5 }],
    ["Le 2", { ok: true, value: 20000 }],
    ["1.234", { ok: true, value: 12340 }],
    ["1.2345", { ok: true, value: 12345 }],
    ["1.23456", { ok: false, error: "too_many_decimals" }],
    ["1.2x4", { ok: false, error: "not_a_number" }],
    ["-1.234", { ok: false, error: "negative" }],
  ];
  it.each(parsed)("parseCost of %j", (text, result) => expect(parseCost(text)).toEqual(result));
});

// The program refuses a price above Le 100,000,000.00 (and a cost above the same); the form says
// so first, at the same amount, so a barcode typed into a price box never travels.
describe("priceCeilingText", () => {
  const said = "a price can be at most Le 100,000,000.00. Was a barcode scanned into this box?";
  const read = (text: string, cost = false) => {
    const r = cost ? parseCost(text) : parseMoney(text);
    if (!r.ok) throw new Error(r.error);
    return priceCeilingText(r.value, cost);
  };
  const cases: [string, boolean, string | null][] = [
    ["5449000000996", false, said],
    ["54490000099", true, said],
    ["100,000,000", false, null],
    ["100000000.01", false, said],
    ["100000000", true, null],
    ["100000000.0001", true, said],
    ["0", false, null],
  ];
  it.each(cases)("%j (cost: %s)", (text, cost, answer) => expect(read(text, cost)).toBe(answer));
});
