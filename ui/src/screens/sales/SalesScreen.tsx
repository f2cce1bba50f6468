// Today's sales: the day's takings, finding any receipt by its number, and one row per sale.
import { useEffect, useState } from "preact/hooks";
import { Button, Chip, ErrorText, Field } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { formatMoney } from "../../lib/money";
import type { ScreenProps } from "../../lib/screen";
import "./sales.css";
import { clockTime, METHOD_LABELS } from "../../lib/saleText";
import type { SaleListRow as SaleRow, TodaySummary as Summary } from "../../lib/generated/contract";

export function SalesScreen({ go }: ScreenProps) {
  const [rows, setRows] = useState<SaleRow[] | null>(null);
  const [summary, setSummary] = useState<Summary | null>(null);
  const [error, setError] = useState("");
  const [receiptNo, setReceiptNo] = useState("");
  const [findError, setFindError] = useState("");

  useEffect(() => {
    api.salesToday().then(
      (r) => setRows(r),
      (e: unknown) => setError(errorText(e)),
    );
    api.todaySummary().then(
      (s) => setSummary(s),
      () => {},
    );
  }, []);

  const find = async (e: Event) => {
    e.preventDefault();
    setFindError("");
    if (receiptNo.trim() === "") return;
    try {
      const id = await api.findSale(receiptNo);
      go("sale", typeof id === "string" ? id : String((id as { id?: string }).id ?? ""));
    } catch (err) {
      setFindError(errorText(err));
    }
  };

  return (
    <div class="screen stack sales">
      <div class="screen-head">
        <h1 tabIndex={-1} autoFocus>
          Today's sales
        </h1>
        <Button variant="primary" onClick={() => go("sell")}>
          New sale
        </Button>
      </div>
      {summary && (
        <dl class="figures" aria-label="Today's takings">
          <div>
            <dt>Sales</dt>
            <dd>{formatMoney(summary.totals.total)}</dd>
          </div>
          <div>
            <dt>Cash</dt>
            <dd>{formatMoney(summary.totals.cash)}</dd>
          </div>
          <div>
            <dt>Mobile money</dt>
            <dd>{formatMoney(summary.totals.mobile_money)}</dd>
          </div>
          {summary.profit != null && (
            <div>
              <dt>Profit</dt>
              <dd>{formatMoney(summary.profit)}</dd>
            </div>
          )}
        </dl>
      )}
      <form class="card stack" onSubmit={find}>
        <Field label="Find a receipt from any day" hint="For a return or a reprint. The number is at the top of the receipt.">
          <input placeholder="e.g. A-000123" autocapitalize="characters" value={receiptNo} onInput={(e) => setReceiptNo(e.currentTarget.value)} />
        </Field>
        <div class="row">
          <Button type="submit">Find</Button>
        </div>
        <ErrorText text={findError} />
      </form>
      <ErrorText text={error} />
      {rows && rows.length === 0 && <p class="muted">No sales yet today.</p>}
      {rows && rows.length > 0 && (
        <div class="list">
          {rows.map((r) => {
            const bits = [clockTime(r.at), r.cashier, `${r.items} ${r.items === 1 ? "item" : "items"}`];
            if (r.methods.length > 0) bits.push(r.methods.map((m) => METHOD_LABELS[m] ?? m).join(" + "));
            return (
              <button key={r.id} type="button" class={`list-row sale-row ${r.status === "voided" ? "voided" : ""}`} onClick={() => go("sale", r.id)}>
                <span class="grow">
                  <strong>{r.receipt_no}</strong>
                  <small class="muted">{bits.join(" · ")}</small>
                </span>
                {r.status === "voided" && <Chip tone="coral">VOID</Chip>}
                <span class="sale-total">{formatMoney(r.total)}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
