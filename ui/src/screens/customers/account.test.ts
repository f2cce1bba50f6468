// What the customer screens work out from the command answers.
import { describe, expect, it } from "vitest";
import { parseMoney } from "../../lib/money";
import type { CustomerRow } from "../../components/selling";
import { entryAmountText, entryLabel, limitInputText, owedToShop, shownCustomers, wholeBalanceText } from "./account";

const row = (name: string, phone: string, balance: number): CustomerRow => ({ id: name, name, phone, credit_limit: 0, balance, last_at: null });

describe("customer list", () => {
  const rows = [row("Fatmata Sesay", "076 123 456", 7500), row("Abu Kamara", "", 2500), row("Mariama Bangura", "088123123", -1000), row("Ibrahim Conteh", "030 555", 0)];

  it("counts only those who owe, so a customer in credit lowers neither the total nor the count", () => {
    expect(owedToShop(rows)).toEqual({ total: 10000, count: 2 });
    expect(owedToShop([])).toEqual({ total: 0, count: 0 });
  });

  it("filters by search and by owing together, keeping the answered order", () => {
    const cases: [string, boolean, string[]][] = [
      ["", false, ["Fatmata Sesay", "Abu Kamara", "Mariama Bangura", "Ibrahim Conteh"]],
      ["", true, ["Fatmata Sesay", "Abu Kamara"]],
      ["  KAMARA ", false, ["Abu Kamara"]],
      ["0761 23", false, ["Fatmata Sesay"]],
      ["088 123", true, []],
      ["088 123", false, ["Mariama Bangura"]],
    ];
    for (const [search, oweOnly, want] of cases) {
      expect(shownCustomers(rows, search, oweOnly).map((c) => c.name), `${search}/${oweOnly}`).toEqual(want);
    }
  });
});

describe("account figures", () => {
  it("labels each kind of entry with its repayment method", () => {
    expect(entryLabel({ kind: "credit_sale", method: null })).toBe("Bought on credit");
    expect(entryLabel({ kind: "void", method: null })).toBe("Credit sale voided");
    expect(entryLabel({ kind: "repayment", method: "cash" })).toBe("Paid back (cash)");
    expect(entryLabel({ kind: "repayment", method: "mobile_money" })).toBe("Paid back (mobile money)");
    expect([7500, 0, -2000].map(entryAmountText)).toEqual(["+Le 75.00", "Le 0.00", "-Le 20.00"]);
  });

  it("starts the money fields with figures the money reading takes back unchanged", () => {
    const cases: [number, string][] = [[0, "0"], [125000, "1250"], [125050, "1250.50"], [123456789, "1234567.89"]];
    for (const [cents, text] of cases) {
      expect(limitInputText(cents)).toBe(text);
      expect(parseMoney(text)).toEqual({ ok: true, value: cents });
    }
    const wholes: [number, string][] = [[125050, "1250.5"], [7500, "75"], [7, "0.07"], [10, "0.1"]];
    for (const [cents, text] of wholes) {
      expect(wholeBalanceText(cents)).toBe(text);
      expect(parseMoney(text)).toEqual({ ok: true, value: cents });
    }
  });
});
