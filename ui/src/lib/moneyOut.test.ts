// The money-out screens' own texts and sums.
import { describe, expect, it } from "vitest";
import { categoryLabel, owedToSuppliers, plainAmount, supplierMatches, type SupplierRow } from "./moneyOut";

const supplier = (name: string, phone: string, owed: number): SupplierRow => ({
  id: name, shop_id: "s", name, phone, note: null, active: true, owed, last_at: null,
});

describe("money paid out", () => {
  it("puts what is owed in the amount field as a plain number", () => {
    expect([100000, 150, 5, 123456].map(plainAmount)).toEqual(["1000", "1.5", "0.05", "1234.56"]);
  });

  it("adds up only what the shop owes, and counts those suppliers", () => {
    const rows = [supplier("A", "", 5000), supplier("B", "", -2000), supplier("C", "", 0), supplier("D", "", 100)];
    expect(owedToSuppliers(rows)).toEqual({ total: 5100, count: 2 });
  });

  it("finds a supplier by name or by phone with spaces ignored on both sides", () => {
    const kissy = supplier("Kissy Wholesale", "076 12 3456", 0);
    for (const q of ["", "  kissy ", "WHOLE", "0761 23", "123456"]) expect(supplierMatches(kissy, q), q).toBe(true);
    for (const q of ["beta", "999"]) expect(supplierMatches(kissy, q), q).toBe(false);
  });

  it("shows a category's label, or the key itself when it is not known", () => {
    expect(categoryLabel("phone_credit")).toBe("Phone credit / data");
    expect(categoryLabel("lottery")).toBe("lottery");
  });
});
