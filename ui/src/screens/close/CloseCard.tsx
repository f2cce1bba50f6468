// One close as the owner reviews it: figures, cash sum, late arrivals, the note, the summary to
// share, and the form that explains a difference once.
import { useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Chip, ErrorText, Field } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { countOf, countText } from "../../lib/counts";
import { formatMoney } from "../../lib/money";
import { canShareText, shareOrCopy } from "../../lib/share";
import { useSession } from "../../lib/session";
import { dateLong, lateText, summaryText, verdictTag, type CloseView, type DayFigures, type SummaryReport, type Verdict } from "./closeText";

export function VerdictTag({ verdict }: { verdict: Verdict }) {
  const t = verdictTag(verdict);
  return <Chip tone={t.tone}>{t.text}</Chip>;
}

function Line({ label, value, sum }: { label: string; value: number; sum?: boolean }) {
  return (
    <div class={`sum-line ${sum ? "total" : ""}`}>
      <span>{label}</span>
      <span>{formatMoney(value)}</span>
    </div>
  );
}

export function FiguresGrid({ f }: { f: DayFigures }) {
  return (
    <dl class="figures">
      <div>
        <dt>Sales</dt>
        <dd>{formatMoney(f.sales_total)}</dd>
        <small class="muted">
          {countOf(f.sales_count, "sale", "sales")}{f.voids_count > 0 && `, ${countText(f.voids_count)} voided`}
        </small>
      </div>
      <div>
        <dt>Mobile money</dt>
        <dd>{formatMoney(f.mobile_money + f.mobile_money_repayments)}</dd>
        {f.mobile_money_repayments > 0 && <small class="muted">incl. {formatMoney(f.mobile_money_repayments)} repaid</small>}
      </div>
      <div>
        <dt>Put on credit</dt>
        <dd>{formatMoney(f.credit)}</dd>
      </div>
      {f.discounts > 0 && (
        <div>
          <dt>Discounts</dt>
          <dd>{formatMoney(f.discounts)}</dd>
        </div>
      )}
    </dl>
  );
}

export function CashSum({ f, expected, counted, difference, verdict }: { f: DayFigures; expected: number; counted: number; difference: number; verdict: Verdict }) {
  return (
    <div class="cash-sum" aria-label="Cash sum">
      <Line label="Float at the start" value={f.cash.opening_float} />
      <Line label="+ Cash sales" value={f.cash.cash_sales} />
      <Line label="+ Cash repayments" value={f.cash.cash_repayments} />
      <Line label="− Cash given back (voids, returns)" value={f.cash.cash_refunds} />
      <Line label="− Cash paid out (expenses, suppliers)" value={f.cash.cash_paid_out} />
      <Line label="Cash expected" value={expected} sum />
      <Line label="Cash counted" value={counted} />
      <div class="sum-line total">
        <span>Difference</span>
        <span>
          {formatMoney(difference)} <VerdictTag verdict={verdict} />
        </span>
      </div>
    </div>
  );
}

function SummaryButton({ close }: { close: CloseView }) {
  const { status } = useSession();
  const [busy, setBusy] = useState(false);
  const [told, setTold] = useState("");
  const canShare = canShareText();
  const send = async () => {
    setBusy(true);
    setTold("");
    let report: SummaryReport | null = null;
    try {
      report = await api.report(close.business_date, close.business_date);
    } catch {
      report = null;
    }
    const text = summaryText(status.shop_name ?? "Shop", close, report);
    try {
      const said = await shareOrCopy(text);
      if (said) setTold(said);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack">
      <Button disabled={busy} onClick={() => void send()}>
        <Icon name={canShare ? "arrow" : "check"} /> {canShare ? "Send the summary (WhatsApp)" : "Copy the summary for WhatsApp"}
      </Button>
      {told && <p class="muted small">{told}</p>}
    </div>
  );
}

export function CloseCard({ close: initial, onExplained }: { close: CloseView; onExplained: () => void }) {
  const [close, setClose] = useState(initial);
  // Open at first when there is a difference to explain; afterwards the owner decides.
  const [startsOpen] = useState(initial.difference !== 0 && !initial.explanation);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  // The form goes once the explanation is saved; the saved explanation takes the focus.
  const [explained, setExplained] = useState(false);
  const needsWhy = close.difference !== 0 && !close.explanation;
  const explain = async () => {
    setError("");
    try {
      setClose(await api.explainClose(close.id, text));
      setExplained(true);
      onExplained();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <details class="card close-card" open={startsOpen}>
      <summary class="screen-head">
        <span>
          {dateLong(close.business_date)} · closed by {close.closed_by}
        </span>
        <span class="row">
          {close.late && <Chip tone="amber">LATE SALES</Chip>}
          <VerdictTag verdict={close.verdict} />
        </span>
      </summary>
      <div class="stack">
        <FiguresGrid f={close.figures} />
        <CashSum f={close.figures} expected={close.cash_expected} counted={close.cash_counted} difference={close.difference} verdict={close.verdict} />
        <p>
          Left in the drawer: {formatMoney(close.cash_left)} · taken out: {formatMoney(close.cash_counted - close.cash_left)}
        </p>
        {close.late && (
          <p>
            <Chip tone="amber">LATE ARRIVALS</Chip>
            {lateText(close.late)}
          </p>
        )}
        {close.note && <p>Note at the close: “{close.note}”</p>}
        <SummaryButton close={close} />
        {close.explanation && (
          <p tabIndex={explained ? -1 : undefined} autoFocus={explained}>
            Explained by {close.explained_by}: “{close.explanation}”
          </p>
        )}
        {needsWhy && (
          <form
            class="stack"
            onSubmit={(e) => {
              e.preventDefault();
              void explain();
            }}
          >
            <Field label="Explain the difference">
              <input maxLength={300} placeholder="e.g. paid the bread delivery from the drawer" value={text} onInput={(e) => setText(e.currentTarget.value)} />
            </Field>
            <ErrorText text={error} />
            <Button type="submit">Save explanation</Button>
          </form>
        )}
      </div>
    </details>
  );
}
