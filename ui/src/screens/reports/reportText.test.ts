// The reports screen's presets on the UTC calendar, its date labels, bars and file name.
import { describe, expect, it } from "vitest";
import { barShares, periodLabel, presetRange, workbookName, type Preset } from "./reportText";

const at = (iso: string) => Date.parse(iso);

describe("report presets", () => {
  it("works each preset out from the moment on the UTC calendar", () => {
    const cases: [string, Preset, string, string][] = [
      ["2025-03-31T10:00:00Z", "lastMonth", "2025-02-01", "2025-02-28"],
      ["2024-03-31T10:00:00Z", "lastMonth", "2024-02-01", "2024-02-29"],
      ["2026-01-01T00:30:00Z", "lastMonth", "2025-12-01", "2025-12-31"],
      ["2026-01-01T00:30:00Z", "month", "2026-01-01", "2026-01-01"],
      ["2026-01-01T23:59:00Z", "year", "2026-01-01", "2026-01-01"],
      ["2025-03-05T08:00:00Z", "last7", "2025-02-27", "2025-03-05"],
      ["2025-03-05T08:00:00Z", "today", "2025-03-05", "2025-03-05"],
      ["2025-03-05T08:00:00Z", "month", "2025-03-01", "2025-03-05"],
    ];
    for (const [now, preset, from, to] of cases) {
      expect(presetRange(preset, at(now)), `${preset} at ${now}`).toEqual({ from, to });
    }
  });
});

describe("report labels", () => {
  it("names days with the short weekday and months in full", () => {
    expect(periodLabel("2025-03-05")).toBe("Wed 5 Mar");
    expect(periodLabel("2025-03")).toBe("March 2025");
    expect(periodLabel("2024-12-31")).toBe("Tue 31 Dec");
    expect(periodLabel("nonsense")).toBe("nonsense");
  });

  it("draws bars against the largest sales, never dividing by less than 1", () => {
    const row = (sales: number) => ({ period: "p", sales, profit: 0, count: 0 });
    expect(barShares([row(5000), row(2500), row(-600)])).toEqual([1, 0.5, 0]);
    expect(barShares([row(-600)])).toEqual([0]);
  });

  it("names the workbook after the shop and the range", () => {
    expect(workbookName("Kings", "2025-03-01", "2025-03-31")).toBe("Kings report 2025-03-01 to 2025-03-31.xlsx");
    expect(workbookName(null, "2025-03-01", "2025-03-31")).toBe("Vantolo report 2025-03-01 to 2025-03-31.xlsx");
  });
});
