// The reports screen's pure parts: the reply's shape, the range presets, the date labels, the
// bar lengths and the workbook's file name.

import type { CashierTotal, CategoryStock, Debtor, ExpenseTotal, ItemSales, PrescriptionEntry, Report, ReportTotals, SeriesRow, SlowMover } from "../../lib/generated/contract";
export type { CashierTotal, CategoryStock, Debtor, ExpenseTotal, ItemSales, PrescriptionEntry, Report, ReportTotals, SeriesRow, SlowMover };

export type Preset = "today" | "last7" | "month" | "lastMonth" | "year";
export const PRESETS: [Preset, string][] = [
  ["today", "Today"],
  ["last7", "Last 7 days"],
  ["month", "This month"],
  ["lastMonth", "Last month"],
  ["year", "This year"],
];

const SIX_DAYS_MS = 518_400_000;

// "YYYY-MM-DD" of a moment on the UTC calendar.
export function isoDay(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

function utcDay(year: number, monthIndex: number, day: number): string {
  return isoDay(Date.UTC(year, monthIndex, day));
}

// The range a preset stands for at `now`, worked out on the UTC calendar.
export function presetRange(preset: Preset, now: number): { from: string; to: string } {
  const d = new Date(now);
  const y = d.getUTCFullYear();
  const m = d.getUTCMonth();
  const today = isoDay(now);
  switch (preset) {
    case "today":
      return { from: today, to: today };
    case "last7":
      return { from: isoDay(now - SIX_DAYS_MS), to: today };
    case "month":
      return { from: utcDay(y, m, 1), to: today };
    case "lastMonth":
      // Day 0 of this month is the last day of the one before.
      return { from: utcDay(y, m - 1, 1), to: utcDay(y, m, 0) };
    case "year":
      return { from: utcDay(y, 0, 1), to: today };
  }
}

// A day as "Wed 5 Mar", a month ("YYYY-MM") as "March 2025"; read at midday UTC so no time zone
// moves them to a neighbouring day.
export function periodLabel(period: string): string {
  if (/^\d{4}-\d{2}$/.test(period)) {
    const d = new Date(`${period}-15T12:00:00Z`);
    if (Number.isNaN(d.getTime())) return period;
    return d.toLocaleDateString("en-GB", { month: "long", year: "numeric", timeZone: "UTC" });
  }
  const d = new Date(`${period}T12:00:00Z`);
  if (Number.isNaN(d.getTime())) return period;
  return d.toLocaleDateString("en-GB", { weekday: "short", day: "numeric", month: "short", timeZone: "UTC" });
}

// Each bar's length as a share of the largest sales of the series (at least 1, so a series of
// nothing but returns still draws).
export function barShares(series: SeriesRow[]): number[] {
  const top = Math.max(1, ...series.map((r) => r.sales));
  return series.map((r) => Math.max(0, r.sales) / top);
}

export function workbookName(shopName: string | null, from: string, to: string): string {
  return `${shopName ?? "Vantolo"} report ${from} to ${to}.xlsx`;
}

export const XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
