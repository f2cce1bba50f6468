// The receipt's entries and the picture's layout, measured with a fixed width per character so
// every wrap and height can be worked out by hand.
import { describe, expect, it } from "vitest";
import { layoutReceipt, receiptEntries, wrapWords, type Receipt } from "./receiptPicture";

const BARE: Receipt = {
  shop_name: "Kamara Corner Shop",
  address: "",
  phone: "",
  footer: "",
  receipt_no: "A-000007",
  when: "14 Dec 2026, 14:05",
  cashier: "Musa",
  lines: [{ name: "Sugar bread", qty: 2, unit_price: 500, total: 1000 }],
  subtotal: 1000,
  discount: 0,
  total: 1000,
  payments: [{ method: "Cash", amount: 1000 }],
  tendered: null,
  change: null,
  voided: false,
  customer: null,
  balance_owed: null,
};

const FULL: Receipt = {
  ...BARE,
  address: "4 Kissy Road",
  phone: "076 000 111",
  footer: "Thank you",
  discount: 100,
  total: 900,
  payments: [{ method: "Orange Money OM1", amount: 400 }, { method: "Credit", amount: 500 }],
  tendered: 400,
  change: 0,
  voided: true,
  customer: "Fatmata Sesay",
  balance_owed: 2500,
};

// 10 pixels a character in every face.
const tenEach = (_font: string, text: string) => text.length * 10;

describe("receipt entries", () => {
  it("keeps the receipt's order and leaves out what the sale does not have", () => {
    const texts = (r: Receipt) => receiptEntries(r).map((e) => (e.kind === "rule" ? "—" : e.right === undefined ? e.text : `${e.text} | ${e.right}`));
    expect(texts(BARE)).toEqual([
      "Kamara Corner Shop", "—", "Receipt A-000007", "14 Dec 2026, 14:05", "Served by Musa", "—",
      "Sugar bread", "2 × Le 5.00 | Le 10.00", "—", "TOTAL | Le 10.00", "Cash | Le 10.00",
    ]);
    expect(texts(FULL)).toEqual([
      "Kamara Corner Shop", "4 Kissy Road", "076 000 111", "*** VOID ***", "—", "Receipt A-000007", "14 Dec 2026, 14:05", "Served by Musa", "—",
      "Sugar bread", "2 × Le 5.00 | Le 10.00", "—", "Subtotal | Le 10.00", "Discount | -Le 1.00", "TOTAL | Le 9.00",
      "Orange Money OM1 | Le 4.00", "Credit | Le 5.00", "Paid | Le 4.00", "Change | Le 0.00",
      "—", "Customer | Fatmata Sesay", "Balance owed | Le 25.00", "—", "Thank you",
    ]);
  });
});

describe("picture layout", () => {
  it("is both margins plus 28 a rule plus each text's lines times its gap", () => {
    // shop 48; rule 28; number, time, cashier 3 × 36; rule 28; line name and quantity 2 × 36; rule 28; TOTAL 56; Cash 36.
    expect(layoutReceipt(receiptEntries(BARE), tenEach).height).toBe(36 + 48 + 28 + 108 + 28 + 72 + 28 + 56 + 36 + 36);
  });

  it("wraps a long name into the width left of its amount, which stays on the first line", () => {
    const name = "Paracetamol 500mg tablets in a blister strip of ten for the headache";
    const r = { ...BARE, lines: [{ name, qty: 1, unit_price: 1250, total: 1250 }] };
    const { placed } = layoutReceipt(receiptEntries(r), tenEach);
    const named = placed.find((p) => p.entry.text === name)!;
    // No amount beside the name: the whole 528 pixels, so 52 characters a line at most.
    expect(named.lines).toEqual(["Paracetamol 500mg tablets in a blister strip of ten", "for the headache"]);
    expect(named.lines.join(" ")).toBe(name);
    const long = { ...BARE, lines: [{ name: "x", qty: 1, unit_price: 1250, total: 1250 }], payments: [{ method: `Orange Money ${"REF ".repeat(30).trim()}`, amount: 1250 }] };
    const paid = layoutReceipt(receiptEntries(long), tenEach).placed.find((p) => p.entry.text.startsWith("Orange Money"))!;
    // "Le 12.50" is 80 wide: 528 − 80 − 16 = 432 left, 43 characters a line.
    for (const line of paid.lines) expect(line.length * 10).toBeLessThanOrEqual(432);
    expect(paid.lines[0]).toBe("Orange Money REF REF REF REF REF REF REF");
    expect(paid.lines.length).toBeGreaterThan(1);
  });

  it("breaks only at spaces and keeps an over-wide word whole", () => {
    const measure = (t: string) => t.length * 10;
    expect(wrapWords("ab cd", 30, measure)).toEqual(["ab", "cd"]);
    expect(wrapWords("a Supercalifragilistic b", 100, measure)).toEqual(["a", "Supercalifragilistic", "b"]);
    expect(wrapWords("Le\u00a0500 tabs", 60, measure)).toEqual(["Le\u00a0500", "tabs"]);
    expect(wrapWords("", 100, measure)).toEqual([""]);
  });
});
