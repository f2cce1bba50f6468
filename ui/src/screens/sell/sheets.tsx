// The sell screen's sheets: discount, setting a sale aside, the waiting sales, payment and the
// finished sale.
import { useState } from "preact/hooks";
import { Button, Chip, ErrorText, Field, Notice, Segmented, Sheet } from "../../components/ui";
import { SET_ASIDE_LIMIT, type SetAsideSale } from "../../lib/cart";
import { errorText } from "../../lib/errors";
import { amountErrorText, formatMoney, MAX_PRICE, moneyInputText, parseMoney } from "../../lib/money";
import { ReceiptActions, ReceiptView } from "../../components/receipt";
import type { SaleView } from "../../lib/generated/contract";
import { percentOff, quickTenders, type Method, type Payment } from "./sellCart";
import { BalanceChip, CustomerPicker, NetworkPicker, startingNetwork, type CustomerRow, type MobileMoneyChoice } from "../../components/selling";

export function DiscountSheet({ sub, current, onApply, onClose }: { sub: number; current: number; onApply: (d: number) => void; onClose: () => void }) {
  const [percent, setPercent] = useState(false);
  const [text, setText] = useState(current > 0 ? moneyInputText(current) : "");
  const [error, setError] = useState("");
  const apply = (e?: Event) => {
    e?.preventDefault();
    let value = 0;
    if (text.trim() !== "") {
      if (percent) {
        const off = percentOff(sub, text);
        if (off === null) return setError("Enter a percentage from 0 to 100.");
        value = off;
      } else {
        const r = parseMoney(text);
        if (!r.ok) return setError(amountErrorText(r.error));
        value = r.value;
      }
    }
    if (value > sub) return setError("The discount can't be more than the sale.");
    onApply(value);
  };
  return (
    <Sheet title="Discount" onClose={onClose}>
      <form class="stack" onSubmit={apply}>
        <Segmented label="Discount as" value={percent} onChange={setPercent} choices={[[false, "Amount (Le)"], [true, "Percent"]]} />
        <Field label={percent ? "Percent off" : "Take off"} hint={`Sale before discount: ${formatMoney(sub)}. A big discount from a cashier needs the owner's PIN.`}>
          <input autoFocus inputMode="decimal" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        </Field>
        <ErrorText text={error} />
        <div class="row">
          <Button variant="primary" type="submit">
            Apply
          </Button>
          {current > 0 && (
            <Button variant="ghost" onClick={() => onApply(0)}>
              Remove discount
            </Button>
          )}
        </div>
      </form>
    </Sheet>
  );
}

export function SetAsideSheet({ lines, total, onSave, onClose }: { lines: number; total: number; onSave: (label: string) => void; onClose: () => void }) {
  const [label, setLabel] = useState("");
  return (
    <Sheet title="Set this sale aside" onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          onSave(label);
        }}
      >
        <p>{`${lines} ${lines === 1 ? "line" : "lines"}, ${formatMoney(total)}. Serve the next customer, then bring this one back from Waiting. Up to ${SET_ASIDE_LIMIT} sales can wait.`}</p>
        <Field label="Who is it for? (optional)" hint="So you can find it again.">
          <input autoFocus maxLength={60} placeholder="e.g. Man in the blue shirt" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
        </Field>
        <Button variant="primary" type="submit">
          Set aside
        </Button>
      </form>
    </Sheet>
  );
}

const clock = (at: string) => {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
};

export function WaitingSheet({ list, onBack, onRemove, onClose }: { list: SetAsideSale[]; onBack: (r: SetAsideSale) => void; onRemove: (r: SetAsideSale) => void; onClose: () => void }) {
  const [asking, setAsking] = useState<SetAsideSale | null>(null);
  return (
    <Sheet title="Waiting sales" onClose={onClose}>
      {asking ? (
        <div class="stack">
          <p>{`Remove the waiting sale${asking.label ? ` for ${asking.label}` : ""}? Nothing was sold, so nothing else changes.`}</p>
          <div class="row">
            <Button
              variant="primary"
              onClick={() => {
                onRemove(asking);
                setAsking(null);
              }}
            >
              Yes, remove it
            </Button>
            <Button variant="ghost" onClick={() => setAsking(null)}>
              Keep it
            </Button>
          </div>
        </div>
      ) : (
        <ul class="list">
          {list.map((r) => (
            <li key={r.id} class="list-row waiting-row">
              <div class="grow">
                <strong>{r.label || "Sale set aside"}</strong>
                <small class="muted">{[clock(r.at), r.by, r.wholesale ? "wholesale" : ""].filter(Boolean).join(" · ")}</small>
                <small>{r.lines.map((l) => `${l.name} × ${l.qty}`).join(", ")}</small>
              </div>
              <span>{formatMoney(r.total)}</span>
              <Button variant="primary" onClick={() => onBack(r)}>
                Bring back
              </Button>
              <Button variant="ghost" aria-label={r.label ? `Remove ${r.label}` : "Remove this sale"} onClick={() => setAsking(r)}>
                Remove
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Sheet>
  );
}

export interface RxItems {
  names: string[];
}

export interface PayState {
  method: Method;
  cash: string;
  tender: number | null;
  network: MobileMoneyChoice;
  customer: CustomerRow | null;
  paidNow: string;
  patient: string;
  prescriber: string;
  rxReference: string;
}

export const newPayState = (): PayState => ({
  method: "cash", cash: "", tender: null, network: startingNetwork(), customer: null, paidNow: "", patient: "", prescriber: "", rxReference: "",
});

// Money handed over at the till is at most the program's ceiling for a price: a longer number is
// a barcode scanned or pasted into the box, never cash.
export const cashCeilingText = (field: string) => `${field} can be at most ${formatMoney(MAX_PRICE)}. Was a barcode scanned into this box?`;

// What the payment form says: the payment to send, or the refusal to show.
export function readPayment(p: PayState, total: number, rx: string[]): Payment | string {
  const prescription = rx.length > 0 ? { patient: p.patient, prescriber: p.prescriber, reference: p.rxReference.trim() === "" ? null : p.rxReference } : null;
  if (prescription && (p.patient.trim() === "" || p.prescriber.trim() === "")) return "Enter the patient and the prescriber from the prescription.";
  const base = { method: p.method, tendered: null, customerId: null, paidNow: null, mobileMoney: null, prescription };
  if (p.method === "cash") {
    let tendered = p.tender;
    if (tendered == null) {
      if (p.cash.trim() === "") tendered = total;
      else {
        const r = parseMoney(p.cash);
        if (!r.ok) return amountErrorText(r.error);
        if (r.value > Math.max(MAX_PRICE, total)) return cashCeilingText("Cash received");
        tendered = r.value;
      }
    }
    if (tendered < total) return `${formatMoney(tendered)} is not enough for ${formatMoney(total)}.`;
    return { ...base, tendered };
  }
  if (p.method === "credit") {
    if (!p.customer) return "Choose whose account this goes on.";
    let paid = 0;
    if (p.paidNow.trim() !== "") {
      const r = parseMoney(p.paidNow);
      if (!r.ok) return amountErrorText(r.error);
      if (r.value > MAX_PRICE) return cashCeilingText("Paid now in cash");
      paid = r.value;
    }
    if (paid >= total) return "That pays it all: take it as a cash sale.";
    return { ...base, customerId: p.customer.id, paidNow: paid };
  }
  return { ...base, mobileMoney: { provider: p.network.provider, reference: p.network.reference } };
}

// What would go on a credit customer's account, as the form shows it.
export function creditFigures(p: PayState, total: number): { onAccount: number | null; owes: number | null } {
  if (!p.customer) return { onAccount: null, owes: null };
  const r = p.paidNow.trim() === "" ? ({ ok: true, value: 0 } as const) : parseMoney(p.paidNow);
  if (!r.ok) return { onAccount: null, owes: null };
  const onAccount = Math.max(0, total - r.value);
  return { onAccount, owes: p.customer.balance + onAccount };
}

const METHODS: [Method, string][] = [["cash", "Cash"], ["mobile_money", "Mobile money"], ["credit", "Credit"]];

export function PaymentSheet({
  total, rx, state, setState, busy, error, onFinish, onClose,
}: {
  total: number;
  rx: string[];
  state: PayState;
  setState: (p: PayState) => void;
  busy: boolean;
  error: string;
  onFinish: (tender: number | null) => void;
  onClose: () => void;
}) {
  const set = (patch: Partial<PayState>) => setState({ ...state, ...patch });
  // While the method's arrows (or a click) move the choice, the focus stays on it: the fields a
  // method brings take the focus only when the sheet opens or a customer is chosen or changed.
  const [methodMoved, setMethodMoved] = useState(false);
  const cashRead = state.cash.trim() === "" ? ({ ok: true, value: total } as const) : parseMoney(state.cash);
  const credit = creditFigures(state, total);
  const limit = state.customer?.credit_limit ?? 0;
  return (
    <Sheet title="Payment" onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          onFinish(null);
        }}
      >
        <p class="sum-line total">
          <span>To pay</span>
          <strong class="big">{formatMoney(total)}</strong>
        </p>
        {rx.length > 0 && (
          <div class="card stack">
            <p>
              <Chip tone="coral">PRESCRIPTION</Chip> {rx.join(", ")}
            </p>
            <Field label="Patient's name">
              <input maxLength={80} value={state.patient} onInput={(e) => set({ patient: e.currentTarget.value })} />
            </Field>
            <Field label="Doctor or prescriber">
              <input maxLength={80} value={state.prescriber} onInput={(e) => set({ prescriber: e.currentTarget.value })} />
            </Field>
            <Field label="Prescription number or clinic (optional)">
              <input maxLength={80} value={state.rxReference} onInput={(e) => set({ rxReference: e.currentTarget.value })} />
            </Field>
          </div>
        )}
        <Field group label="Payment method">
          <Segmented
            label="Payment method"
            value={state.method}
            onChange={(method) => {
              setMethodMoved(true);
              set({ method });
            }}
            choices={METHODS}
          />
        </Field>
        {state.method === "cash" && (
          <>
            <Field label="Cash received" hint="Leave empty if they paid the exact amount.">
              <input autoFocus={!methodMoved} inputMode="decimal" placeholder={formatMoney(total)} value={state.cash} onInput={(e) => set({ cash: e.currentTarget.value, tender: null })} />
            </Field>
            <div class="row" role="group" aria-label="Quick amounts">
              {quickTenders(total).map((t, i) => (
                <button
                  key={t}
                  type="button"
                  class="pill"
                  disabled={busy}
                  onClick={() => {
                    set({ tender: t });
                    onFinish(t);
                  }}
                >
                  {i === 0 ? "Exact" : formatMoney(t)}
                </button>
              ))}
            </div>
            <p class="sum-line" aria-label="Change">
              <span>Change</span>
              {!cashRead.ok ? <span>—</span> : cashRead.value < total ? <span class="warn">{`${formatMoney(total - cashRead.value)} short`}</span> : <strong>{formatMoney(cashRead.value - total)}</strong>}
            </p>
          </>
        )}
        {state.method === "mobile_money" && (
          <>
            <p>{`Check the customer's mobile money message for ${formatMoney(total)} before you finish.`}</p>
            <NetworkPicker value={state.network} onChange={(network) => set({ network })} />
          </>
        )}
        {state.method === "credit" &&
          (!state.customer ? (
            <CustomerPicker
              focus={!methodMoved}
              onPick={(customer) => {
                setMethodMoved(false);
                set({ customer });
              }}
            />
          ) : (
            <>
              <div class="row">
                <strong>{state.customer.name}</strong>
                <BalanceChip balance={state.customer.balance} />
                <Button
                  variant="ghost"
                  onClick={() => {
                    setMethodMoved(false);
                    set({ customer: null });
                  }}
                >
                  Change
                </Button>
              </div>
              <Field label="Paid now in cash" hint="Leave empty if it all goes on the account.">
                <input autoFocus={!methodMoved} inputMode="decimal" placeholder="Le 0.00" value={state.paidNow} onInput={(e) => set({ paidNow: e.currentTarget.value })} />
              </Field>
              <p class="sum-line">
                <span>On the account</span>
                <span>{credit.onAccount == null ? "—" : formatMoney(credit.onAccount)}</span>
              </p>
              {credit.owes != null && (
                <p>
                  {`They will owe ${formatMoney(credit.owes)}${limit > 0 ? ` (limit ${formatMoney(limit)})` : ""}`}{" "}
                  {limit > 0 && credit.owes > limit && <Chip tone="coral">OVER LIMIT</Chip>}
                </p>
              )}
            </>
          ))}
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={busy}>
          {busy ? "Saving…" : "Finish sale"}
        </Button>
      </form>
    </Sheet>
  );
}

export function DoneSheet({ sale, note, message, say, onClose }: { sale: SaleView; note?: string; message: string; say: (t: string) => void; onClose: () => void }) {
  const first = sale.payments.find((p) => p.reverses_id == null);
  return (
    <Sheet title={`Sale ${sale.receipt_no} done`} onClose={onClose}>
      <div class="stack">
        {/* A sheet with a word is one Sell opened by itself, maybe between a scanner's code and
            its Enter: the focus is on the word, so that Enter never closes it unread. */}
        {note && (
          <p class="warn" tabIndex={-1} autoFocus>
            {note}
          </p>
        )}
        {sale.customer ? (
          <p class="sum-line">
            <span>{`On ${sale.customer.name}'s account. They now owe`}</span>
            <strong class="big">{formatMoney(sale.customer.balance_after)}</strong>
          </p>
        ) : first?.method === "cash" ? (
          <p class="sum-line">
            <span>Change to give</span>
            <strong class="big">{formatMoney(sale.change ?? 0)}</strong>
          </p>
        ) : (
          <p class="sum-line">
            <span>Paid by mobile money</span>
            <strong class="big">{formatMoney(sale.total)}</strong>
          </p>
        )}
        {sale.warnings.map((w) => (
          <p key={w}>
            <Chip tone="coral">COUNT</Chip> {w}
          </p>
        ))}
        <ReceiptView receipt={sale.receipt} />
        <ReceiptActions saleId={sale.id} receipt={sale.receipt} say={say} />
        {message && <Notice text={message} />}
        <Button variant="primary" full autoFocus={!note} onClick={onClose}>
          Next sale
        </Button>
      </div>
    </Sheet>
  );
}

export { errorText };
