// The owner's date-range report: a preset or two dates, the totals, the sales by day or month as
// bars and the report's lists as tables; printed through the system's dialog or downloaded as a
// workbook.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, Card, ErrorText, Field, Money, Notice, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { countOf, countText } from "../../lib/counts";
import { useLongWait } from "../../lib/itemIndex";
import { inPhoneBrowser } from "../../lib/modes";
import { formatMoney } from "../../lib/money";
import type { ScreenProps } from "../../lib/screen";
import { categoryLabel } from "../../lib/moneyOut";
import { barShares, periodLabel, presetRange, PRESETS, workbookName, XLSX_TYPE, type Preset, type Report } from "./reportText";
import "./reports.css";

const SAVED = "Saved to Downloads.";

function Stat({ label, value, warn, note }: { label: string; value: number; warn?: boolean; note?: string }) {
  return (
    <div class="report-stat">
      <dt>{label}</dt>
      <dd class={warn ? "warn" : ""}>{formatMoney(value)}</dd>
      {note && <small class="muted">{note}</small>}
    </div>
  );
}

// A card holding one of the report's lists: a header row and one row per entry, or its empty text.
function ListTable<T>({
  title,
  note,
  headers,
  rows,
  empty,
  cells,
}: {
  title: string;
  note?: string;
  headers: string[];
  rows: T[];
  empty: string;
  cells: (row: T) => ComponentChildren[];
}) {
  return (
    <Card title={title} class="report-card">
      {note && <p class="muted small">{note}</p>}
      {rows.length === 0 ? (
        <p class="muted">{empty}</p>
      ) : (
        <table class={`report-table${headers.length > 2 ? " stacked" : ""}`} style={{ "--figures": headers.length - 1 }}>
          <thead>
            <tr>
              {headers.map((h) => (
                <th key={h} scope="col">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, i) => (
              <tr key={i}>
                {cells(row).map((c, j) => (
                  <td key={j}>{c}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function ReportBody({ report }: { report: Report }) {
  const t = report.totals;
  const shares = barShares(report.series);
  const sub = (
    <>
      {`${countOf(t.count, "sale", "sales")} · profit `}
      <Money value={t.profit} />
      {t.discounts > 0 && (
        <>
          {" · discounts "}
          <Money value={t.discounts} />
        </>
      )}
      {t.voids > 0 ? ` · ${countText(t.voids)} voided` : ""}
    </>
  );
  return (
    <>
      <h1 class="print-only report-print-title">
        {report.shop_name}: {periodLabel(report.from)} to {periodLabel(report.to)}
      </h1>
      <Card title="Sales" class="report-card report-sales">
        <p class="big" data-testid="report-sales">
          {formatMoney(t.sales)}
        </p>
        <p class="muted">{sub}</p>
      </Card>
      <dl class="report-figures">
        <Stat label="Cash" value={t.cash} />
        <Stat label="Mobile money" value={t.mobile_money} />
        <Stat label="On credit" value={t.credit} />
        <Stat label="Stock value now" value={report.stock_value} />
        <Stat label="Expenses" value={t.expenses} />
        <Stat label="Profit after expenses" value={t.net_profit} warn={t.net_profit < 0} />
        <Stat
          label="Owed to suppliers now"
          value={report.owed_to_suppliers}
          note={t.supplier_paid > 0 ? `paid ${formatMoney(t.supplier_paid)} in this period` : undefined}
        />
      </dl>
      <Card title={`By ${report.group}`} class="report-card">
        {report.series.length === 0 ? (
          <p class="muted">No sales in this period.</p>
        ) : (
          <ul class="report-bars">
            {report.series.map((row, i) => (
              <li key={row.period}>
                <span class="report-bar-label">{periodLabel(row.period)}</span>
                <span class="report-bar">
                  <span class="report-bar-fill" style={{ width: `${(shares[i] * 100).toFixed(1)}%` }} />
                </span>
                <span class="report-bar-value">
                  <Money value={row.sales} />{" "}
                  <small class="muted">
                    profit <Money value={row.profit} />
                  </small>
                </span>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <ListTable
        title="Best sellers"
        headers={["Item", "Qty", "Sales", "Profit"]}
        rows={report.best_sellers}
        empty="Nothing sold in this period."
        cells={(r) => [r.name, r.qty, formatMoney(r.sales), formatMoney(r.profit)]}
      />
      <ListTable
        title="Slow movers"
        note="In stock, sold least in this period."
        headers={["Item", "On shelf", "Sold", "Value"]}
        rows={report.slow_movers}
        empty="No stock on the shelves."
        cells={(r) => [r.name, r.on_hand, r.qty_sold, formatMoney(r.stock_value)]}
      />
      <ListTable
        title="Stock value by category"
        headers={["Category", "Items", "Value at cost"]}
        rows={report.stock_by_category}
        empty="No items yet."
        cells={(r) => [r.category, r.items, formatMoney(r.value)]}
      />
      <ListTable
        title={`Credit owed: ${formatMoney(report.credit_outstanding)}`}
        headers={["Customer", "Phone", "Owes"]}
        rows={report.debtors}
        empty="Nobody owes the shop."
        cells={(r) => [r.name, r.phone === "" ? "—" : r.phone, formatMoney(r.balance)]}
      />
      <ListTable
        title={`Expenses: ${formatMoney(t.expenses)}`}
        headers={["What for", "Amount"]}
        rows={report.expenses_by_category}
        empty="No expenses in this period."
        cells={(r) => [categoryLabel(r.category), formatMoney(r.amount)]}
      />
      {report.prescriptions.length > 0 && (
        <ListTable
          title="Prescription register"
          headers={["Date", "Patient", "Prescriber", "Medicine"]}
          rows={report.prescriptions}
          empty=""
          cells={(r) => [
            `${r.business_date} · ${r.receipt_no}${r.voided ? " (voided)" : ""}`,
            r.patient,
            r.reference ? `${r.prescriber} (${r.reference})` : r.prescriber,
            r.items,
          ]}
        />
      )}
      <ListTable
        title="Sales by cashier"
        headers={["Cashier", "Sales", "Total"]}
        rows={report.cashiers}
        empty="No sales in this period."
        cells={(r) => [r.name, r.count, formatMoney(r.sales)]}
      />
    </>
  );
}

export function ReportsScreen(_: ScreenProps) {
  const [preset, setPreset] = useState<Preset | null>("month");
  const [range, setRange] = useState(() => presetRange("month", Date.now()));
  // The last report that came, with the dates it was asked for.
  const [answer, setAnswer] = useState<{ report: Report; from: string; to: string } | null>(null);
  const [error, setError] = useState("");
  const [notice, showNotice] = useNotice(5000);
  const [saving, setSaving] = useState(false);
  // Only the answer to the latest dates is shown, whatever order the answers come in.
  const asked = useRef(0);

  useEffect(() => {
    const id = ++asked.current;
    setError("");
    const { from, to } = range;
    api.report(from, to).then(
      (r) => id === asked.current && setAnswer({ report: r, from, to }),
      (e) => {
        if (id !== asked.current) return;
        // Figures of another range would read as this one's under its error.
        setAnswer(null);
        setError(errorText(e));
      },
    );
  }, [range.from, range.to]);

  // The figures shown are this range's only once its answer came; until then those of the range
  // before stay in their place, greyed and hidden from reading aloud, under a sign once the
  // wait is seen, and they are neither printed nor saved.
  const report = answer && answer.from === range.from && answer.to === range.to ? answer.report : null;
  const earlier = answer && !report ? answer.report : null;
  const gettingFigures = useLongWait(report === null && !error);

  const choose = (p: Preset) => {
    setPreset(p);
    setRange(presetRange(p, Date.now()));
  };
  const setDate = (key: "from" | "to", value: string) => {
    setPreset(null);
    setRange((r) => ({ ...r, [key]: value }));
  };

  const download = async () => {
    setError("");
    setSaving(true);
    try {
      const bytes = await api.reportXlsx(range.from, range.to);
      const url = URL.createObjectURL(new Blob([bytes], { type: XLSX_TYPE }));
      const a = document.createElement("a");
      a.href = url;
      a.download = workbookName(report?.shop_name ?? null, range.from, range.to);
      a.rel = "noopener";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 5000);
      showNotice(SAVED);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const print = () => {
    const root = document.documentElement;
    root.setAttribute("data-print", "report");
    try {
      window.print();
    } finally {
      root.removeAttribute("data-print");
    }
  };

  return (
    <div class="screen stack reports">
      <header class="report-head no-print">
        <h1 tabIndex={-1} autoFocus>
          Reports
        </h1>
        <div class="report-actions">
          {!inPhoneBrowser() && (
            // Busy, not disabled, while saving: a disabled button would drop the focus to the page.
            <Button disabled={!report} aria-disabled={saving} onClick={() => void (saving ? undefined : download())}>
              {" Excel"}
            </Button>
          )}
          <Button disabled={!report} onClick={print}>
            {" Print or PDF"}
          </Button>
        </div>
      </header>
      <div class="no-print">{notice && <Notice text={notice} />}</div>
      <div class="pill-row no-print" role="group" aria-label="Range">
        {PRESETS.map(([p, label]) => (
          <button key={p} type="button" class={`pill ${preset === p ? "chosen" : ""}`} aria-pressed={preset === p} onClick={() => choose(p)}>
            {label}
          </button>
        ))}
      </div>
      <div class="report-dates no-print">
        <Field label="From">
          <input type="date" value={range.from} onInput={(e) => setDate("from", e.currentTarget.value)} />
        </Field>
        <Field label="To">
          <input type="date" value={range.to} onInput={(e) => setDate("to", e.currentTarget.value)} />
        </Field>
      </div>
      <ErrorText text={error} />
      {gettingFigures && (
        <p class="muted" role="status">
          Getting the figures…
        </p>
      )}
      {(report ?? earlier) && (
        <div class={`stack${earlier ? " report-earlier" : ""}`} aria-busy={earlier !== null} aria-hidden={earlier !== null} inert={earlier !== null}>
          <ReportBody report={(report ?? earlier)!} />
        </div>
      )}
    </div>
  );
}
