// The records of money paid out as the native side answers them, the category labels and the
// small texts the money-out screens build from them.
import type { ExpenseDay, ExpenseRow, SupplierAccount, SupplierEntryRow, SupplierRow } from "./generated/contract";
export type { ExpenseDay, ExpenseRow, SupplierAccount, SupplierEntryRow, SupplierRow };

export const EXPENSE_CATEGORIES: [string, string][] = [
  ["transport", "Transport"],
  ["fuel", "Fuel / generator"],
  ["food", "Food"],
  ["cleaning", "Cleaning"],
  ["repairs", "Repairs"],
  ["rent", "Rent"],
  ["electricity", "Electricity"],
  ["wages", "Wages"],
  ["phone_credit", "Phone credit / data"],
  ["other", "Other"],
];

// A key outside the table is shown as it is.
export function categoryLabel(key: string): string {
  return EXPENSE_CATEGORIES.find(([k]) => k === key)?.[1] ?? key;
}

export const METHOD_WORDS: Record<string, string> = {
  cash: "cash from the drawer",
  mobile_money: "mobile money",
  bank: "bank",
};

// "14:05" of a stored time.
export function clockText(at: string): string {
  return new Date(at).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit", timeZone: "UTC" });
}

// "3 Mar, 14:05" of a stored time.
export function entryTimeText(at: string): string {
  return new Date(at).toLocaleString("en-GB", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", timeZone: "UTC" });
}

// What "All of it" puts in the amount field: 100000 gives "1000", 150 gives "1.5".
export function plainAmount(hundredths: number): string {
  return String(hundredths / 100);
}

// The sum of what is owed, counting only suppliers the shop owes something.
export function owedToSuppliers(rows: SupplierRow[]): { total: number; count: number } {
  const owing = rows.filter((s) => s.owed > 0);
  return { total: owing.reduce((sum, s) => sum + s.owed, 0), count: owing.length };
}

// A supplier shown for a search: by name, or by phone with white space ignored on both sides.
export function supplierMatches(s: SupplierRow, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  const squash = (t: string) => t.replace(/\s+/g, "");
  return s.name.toLowerCase().includes(q) || squash(s.phone).includes(squash(q));
}
