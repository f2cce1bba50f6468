// The close records as the native side answers them and the texts the close screens build from
// them: dates written out, the verdict, the late-sales line and the day summary.
import { formatMoney } from "../../lib/money";

export interface DayFigures {
  cash: { opening_float: number; cash_sales: number; cash_repayments: number; cash_refunds: number; cash_paid_out: number };
  mobile_money: number;
  credit: number;
  mobile_money_repayments: number;
  sales_count: number;
  voids_count: number;
  sales_total: number;
  discounts: number;
}

export type Verdict = { kind: "balanced" } | { kind: "short" | "over"; amount: number };

export interface LateSales {
  count: number;
  sales: number;
  cash: number;
}

export interface CloseView {
  id: string;
  business_date: string;
  figures: DayFigures;
  cash_expected: number;
  cash_counted: number;
  difference: number;
  cash_left: number;
  note: string | null;
  closed_by: string;
  closed_at: string;
  explanation: string | null;
  explained_by: string | null;
  explained_at: string | null;
  verdict: Verdict;
  late: LateSales | null;
}

export interface CloseStatus {
  business_date: string;
  today: string;
  so_far: DayFigures | null;
  opening_float: number | null;
  needs_opening_float: boolean;
  recent: CloseView[];
  unexplained: number;
}

export interface ClosePreview {
  figures: DayFigures;
  cash_expected: number;
  cash_counted: number;
  difference: number;
  verdict: Verdict;
}

export type CloseResult =
  | ({ view: "owner" } & CloseView)
  | { view: "cashier"; business_date: string; counted: number; cash_left: number; closed_by: string; closed_at: string };

function noon(date: string): Date {
  return new Date(`${date}T12:00:00Z`);
}

// "Friday, 15 January" (British English, as the business date is read at noon UTC).
export function dateLong(date: string): string {
  return noon(date).toLocaleDateString("en-GB", { weekday: "long", day: "numeric", month: "long", timeZone: "UTC" });
}

// "15 Jan", for the Home tile.
export function dateShort(date: string): string {
  return noon(date).toLocaleDateString("en-GB", { day: "numeric", month: "short", timeZone: "UTC" });
}

export function verdictTag(v: Verdict): { tone: "mint" | "coral" | "amber"; text: string } {
  if (v.kind === "balanced") return { tone: "mint", text: "BALANCED" };
  if (v.kind === "short") return { tone: "coral", text: `SHORT ${formatMoney(v.amount)}` };
  return { tone: "amber", text: `OVER ${formatMoney(v.amount)}` };
}

export function lateText(late: LateSales): string {
  return ` ${late.count} ${late.count === 1 ? "sale" : "sales"} (${formatMoney(late.sales)}, cash ${formatMoney(late.cash)}) from another till reached this day after it was closed. They are not in the count above.`;
}

export interface SummaryReport {
  totals: { returns: number; expenses: number; net_profit: number };
  best_sellers: { name: string; qty: number }[];
  credit_outstanding: number;
  owed_to_suppliers: number;
}

// The text the owner shares from a close; without the report its lines are left out.
export function summaryText(shop: string, c: CloseView, report: SummaryReport | null): string {
  const f = c.figures;
  const lines = [`*${shop}*: ${dateLong(c.business_date)}`];
  lines.push(`Sales: ${formatMoney(f.sales_total)} (${f.sales_count} sales${f.voids_count > 0 ? `, ${f.voids_count} voided` : ""})`);
  lines.push(`Cash ${formatMoney(f.cash.cash_sales)} · Mobile money ${formatMoney(f.mobile_money)} · Credit ${formatMoney(f.credit)}`);
  if (report) {
    if (report.totals.returns > 0) lines.push(`Returns: ${formatMoney(report.totals.returns)}`);
    if (report.totals.expenses > 0) lines.push(`Expenses: ${formatMoney(report.totals.expenses)}`);
    lines.push(`Profit after expenses: ${formatMoney(report.totals.net_profit)}`);
  }
  const verdict = c.verdict.kind === "balanced" ? "BALANCED" : `${c.verdict.kind.toUpperCase()} ${formatMoney(c.verdict.amount)}`;
  lines.push(`Cash: expected ${formatMoney(c.cash_expected)}, counted ${formatMoney(c.cash_counted)}: ${verdict}`);
  if (c.explanation) lines.push(`Why: ${c.explanation}`);
  lines.push(`Left in the drawer ${formatMoney(c.cash_left)} · closed by ${c.closed_by}`);
  if (report) {
    const best = report.best_sellers.slice(0, 3);
    if (best.length > 0) lines.push(`Best sellers: ${best.map((b) => `${b.name} (${b.qty})`).join(", ")}`);
    if (report.credit_outstanding > 0) lines.push(`Customers owe: ${formatMoney(report.credit_outstanding)}`);
    if (report.owed_to_suppliers > 0) lines.push(`You owe suppliers: ${formatMoney(report.owed_to_suppliers)}`);
  }
  return lines.join("\n");
}
