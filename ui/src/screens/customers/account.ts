// What the customer screens work out from the command answers: who shows under the search and
// the filter, what the shop is owed, and the words and figures of an account's entries.
import { formatMoney, moneyInputText } from "../../lib/money";
import type { Customer, CustomerAccount, CustomerInput, CustomerRow, StatementEntry } from "../../lib/generated/contract";
import { matchesCustomer } from "../../components/selling";

export type { CustomerAccount, CustomerInput, StatementEntry };
export type CustomerDetails = Customer;

// Customers in credit are not debtors: they count neither in the total nor under "Owe money".
export const owes = (c: { balance: number }) => c.balance > 0;

export function owedToShop(rows: CustomerRow[]): { total: number; count: number } {
  const owing = rows.filter(owes);
  return { total: owing.reduce((s, c) => s + c.balance, 0), count: owing.length };
}

export function shownCustomers(rows: CustomerRow[], search: string, oweOnly: boolean): CustomerRow[] {
  return rows.filter((c) => matchesCustomer(c, search) && (!oweOnly || owes(c)));
}

const KIND_LABELS: Record<string, string> = {
  credit_sale: "Bought on credit",
  void: "Credit sale voided",
  repayment: "Paid back",
};

export function entryLabel(e: Pick<StatementEntry, "kind" | "method">): string {
  const label = KIND_LABELS[e.kind] ?? e.kind;
  if (!e.method) return label;
  return `${label} (${e.method === "cash" ? "cash" : "mobile money"})`;
}

// What an entry did to the account: additions carry a plus, take-offs their minus.
export const entryAmountText = (amount: number) => (amount > 0 ? `+${formatMoney(amount)}` : formatMoney(amount));

// The limit as the edit form starts it: a plain number the money reading takes back as it was.
export const limitInputText = (limit: number) => moneyInputText(limit);

// The "All" pill's amount: leones as a plain number, so 125050 cents reads "1250.5".
export const wholeBalanceText = (balance: number) => String(balance / 100);

export function repaidMessage(name: string, owedAfter: number): string {
  return owedAfter > 0 ? `Saved. ${name} now owes ${formatMoney(owedAfter)}.` : `Saved. ${name} owes nothing now.`;
}
