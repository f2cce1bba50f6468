// The close records as the native side answers them and the texts the close screens build from
// them: dates written out, the verdict, the late-sales line and the day summary.
import type { ClosePreview, CloseResult, CloseStatus, CloseVerdict, CloseView, DayFigures, LateSales, Report, ReportTotals } from "../../lib/generated/contract";
import { formatMoney } from "../../lib/money";
import { countOf, countText } from "../../lib/counts";

export type { ClosePreview, CloseResult, CloseStatus, CloseView, DayFigures, LateSales };
export type Verdict = CloseVerdict;
// The members of the day's report that the close's summary reads.
export type SummaryReport = Pick<Report, "best_sellers" | "credit_outstanding" | "owed_to_suppliers"> & {
  totals: Pick<ReportTotals, "returns" | "expenses" | "net_profit">;
};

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
  return ` ${countOf(late.count, "sale", "sales")} (${formatMoney(late.sales)}, cash ${formatMoney(late.cash)}) from another till reached this day after it was closed. They are not in the count above.`;
}

// The text the owner shares from a close; without the report its lines are left out.
export function summaryText(shop: string, c: CloseView, report: SummaryReport | null): string {
  const f = c.figures;
  const lines = [`*${shop}*: ${dateLong(c.business_date)}`];
  lines.push(`Sales: ${formatMoney(f.sales_total)} (${countOf(f.sales_count, "sale", "sales")}${f.voids_count > 0 ? `, ${countText(f.voids_count)} voided` : ""})`);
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
