// The close screens' texts: dates, verdict tags, the late line and the day summary.
import { describe, expect, it } from "vitest";
import { dateLong, dateShort, lateText, summaryText, verdictTag, type CloseView } from "./closeText";

const close: CloseView = {
  id: "c1", business_date: "2027-01-15",
  figures: {
    cash: { opening_float: 50000, cash_sales: 20000, cash_repayments: 0, cash_refunds: 0, cash_paid_out: 0 },
    mobile_money: 3000, credit: 0, mobile_money_repayments: 0, sales_count: 4, voids_count: 0, sales_total: 23000, discounts: 0,
  },
  cash_expected: 70000, cash_counted: 69000, difference: -1000, cash_left: 50000, note: null,
  closed_by: "Isata", closed_at: "t", explanation: "bread", explained_by: "Isata", explained_at: "t",
  verdict: { kind: "short", amount: 1000 }, late: null,
};

describe("close texts", () => {
  it("writes the business date out in British English", () => {
    expect(dateLong("2027-01-15")).toBe("Friday 15 January");
    expect(dateShort("2027-01-15")).toBe("15 Jan");
  });

  it("tags the verdict with its colour and amount", () => {
    expect(verdictTag({ kind: "balanced" })).toEqual({ tone: "mint", text: "BALANCED" });
    expect(verdictTag({ kind: "short", amount: 1000 })).toEqual({ tone: "coral", text: "SHORT Le 10.00" });
    expect(verdictTag({ kind: "over", amount: 5 })).toEqual({ tone: "amber", text: "OVER Le 0.05" });
  });

  it("says sale for one late sale and sales for more", () => {
    expect(lateText({ count: 1, sales: 4000, cash: 2500 })).toBe(
      " 1 sale (Le 40.00, cash Le 25.00) from another till reached this day after it was closed. They are not in the count above.",
    );
    expect(lateText({ count: 2, sales: 1, cash: 0 })).toContain(" 2 sales (");
  });

  it("leaves the report's lines out of the summary when there is no report", () => {
    expect(summaryText("Kamara", close, null).split("\n")).toEqual([
      "*Kamara*: Friday 15 January",
      "Sales: Le 230.00 (4 sales)",
      "Cash Le 200.00 · Mobile money Le 30.00 · Credit Le 0.00",
      "Cash: expected Le 700.00, counted Le 690.00: SHORT Le 10.00",
      "Why: bread",
      "Left in the drawer Le 500.00 · closed by Isata",
    ]);
    const withReport = summaryText("Kamara", close, {
      totals: { returns: 0, expenses: 0, net_profit: 4200 }, best_sellers: [], credit_outstanding: 0, owed_to_suppliers: 0,
    });
    expect(withReport).toContain("Profit after expenses: Le 42.00");
    expect(withReport).not.toContain("Returns:");
    expect(withReport).not.toContain("Expenses:");
  });

  it("counts one sale as a sale and many with their thousands grouped", () => {
    const day = (sales_count: number, voids_count: number): CloseView => ({ ...close, figures: { ...close.figures, sales_count, voids_count } });
    expect(summaryText("Kamara", day(1, 0), null).split("\n")[1]).toBe("Sales: Le 230.00 (1 sale)");
    expect(summaryText("Kamara", day(1200, 1001), null).split("\n")[1]).toBe("Sales: Le 230.00 (1,200 sales, 1,001 voided)");
    expect(lateText({ count: 1500, sales: 1, cash: 0 })).toContain(" 1,500 sales (");
  });
});
