// One sale: its receipt with the print and picture actions, what came back, and the void and
// return sheets (a cashier's go through the owner's PIN).
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Chip, ErrorText, Field, Notice, Segmented, Sheet, Toggle, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { CommandError, errorText } from "../../lib/errors";
import { formatMoney } from "../../lib/money";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { ReceiptActions, ReceiptView } from "../../components/receipt";
import type { PaymentMethod, SaleView } from "../../lib/generated/contract";
import "./sales.css";
import { OwnerPinSheet } from "../../components/selling";
import { capChars, clockTime, dayTime, returnEstimate } from "../../lib/saleText";

// A reason field keeps at most 200 characters of what is typed.
function typedReason(field: HTMLInputElement): string {
  const kept = capChars(field.value, 200);
  if (kept !== field.value) field.value = kept;
  return kept;
}

const needsPin = (e: unknown) => e instanceof CommandError && e.code === "needs_owner_pin";

// Sends a void or a return: an owner's goes straight through; a cashier's, or one the till says
// needs approval, goes through the owner's PIN first. A refusal found before sending is shown
// and nothing is sent.
function useApprovedSend(owner: boolean, send: (ownerPin: string | null) => Promise<void>) {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [pin, setPin] = useState(false);
  const go = async (refusal: string | null) => {
    if (refusal) return setError(refusal);
    setError("");
    if (!owner) return setPin(true);
    setBusy(true);
    try {
      await send(null);
    } catch (err) {
      if (needsPin(err)) setPin(true);
      else setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  // Closing the PIN step goes back to the form with what was typed still there.
  return { error, busy, pin, closePin: () => setPin(false), go };
}

function VoidSheet({ sale, owner, onDone, onClose }: { sale: SaleView; owner: boolean; onDone: (s: SaleView) => void; onClose: () => void }) {
  const [reason, setReason] = useState("");
  const title = `Void ${sale.receipt_no}`;
  const send = async (ownerPin: string | null) => onDone(await api.voidSale(sale.id, reason, ownerPin));
  const flow = useApprovedSend(owner, send);
  const submit = (e: Event) => {
    e.preventDefault();
    void flow.go(reason.trim() === "" ? "Say why." : null);
  };

  if (flow.pin) return <OwnerPinSheet title={title} why={`${formatMoney(sale.total)} will be taken out of today's sales: “${reason}”.`} act={send} onClose={flow.closePin} />;
  return (
    <Sheet title={title} onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <p>{`The ${formatMoney(sale.total)} comes out of today's sales and the items go back on the shelf. The sale stays on record, marked VOID.`}</p>
        <Field label="Why?">
          <input autoFocus placeholder="e.g. customer changed their mind" value={reason} onInput={(e) => setReason(typedReason(e.currentTarget))} />
        </Field>
        <ErrorText text={flow.error} />
        <button type="submit" class="btn btn-danger btn-full" disabled={flow.busy}>
          {owner ? "Void the sale" : "Next: owner's PIN"}
        </button>
      </form>
    </Sheet>
  );
}

function ReturnSheet({ sale, owner, onDone, onClose }: { sale: SaleView; owner: boolean; onDone: (s: SaleView) => void; onClose: () => void }) {
  const offered = sale.lines.filter((l) => l.qty > l.returned);
  const [qty, setQty] = useState<Record<string, number>>({});
  const [restock, setRestock] = useState<Record<string, boolean>>({});
  const firstPaid = sale.payments.find((p) => p.amount > 0)?.method;
  const methods: [PaymentMethod, string][] = sale.customer
    ? [["credit", "Off their account"], ["cash", "Cash"], ["mobile_money", "Mobile money"]]
    : [["cash", "Cash"], ["mobile_money", "Mobile money"]];
  const [method, setMethod] = useState<PaymentMethod>(sale.customer ? "credit" : firstPaid && firstPaid !== "credit" ? firstPaid : "cash");
  const [reason, setReason] = useState("");
  const title = `Return from ${sale.receipt_no}`;

  const chosen = offered.reduce((s, l) => s + (qty[l.id] ?? 0) * l.unit_price, 0);
  const anyChosen = offered.some((l) => (qty[l.id] ?? 0) > 0);
  const estimate = returnEstimate(chosen, sale.discount, sale.subtotal);
  const input = (ownerPin: string | null) => ({
    sale_id: sale.id,
    lines: offered.filter((l) => (qty[l.id] ?? 0) > 0).map((l) => ({ sale_item_id: l.id, qty: qty[l.id], restock: restock[l.id] ?? true })),
    method,
    reason,
    owner_pin: ownerPin,
  });
  const send = async (ownerPin: string | null) => onDone(await api.returnItems(input(ownerPin)));

  const flow = useApprovedSend(owner, send);
  const submit = (e: Event) => {
    e.preventDefault();
    // Free goods still come back (their estimate is nothing); only choosing nothing is refused.
    void flow.go(!anyChosen ? "Choose what came back." : reason.trim() === "" ? "Say why it came back." : null);
  };

  if (flow.pin) return <OwnerPinSheet title={title} why={`${formatMoney(estimate)} goes back to the customer: “${reason}”.`} act={send} onClose={flow.closePin} />;
  return (
    <Sheet title={title} onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <ul class="list">
          {offered.map((l) => {
            const most = l.qty - l.returned;
            const n = qty[l.id] ?? 0;
            const set = (v: number) => setQty({ ...qty, [l.id]: Math.max(0, Math.min(most, v)) });
            return (
              <li key={l.id} class="list-row stack" aria-label={l.name}>
                <strong>{l.name}</strong>
                <small class="muted">{`${formatMoney(l.unit_price)} each · ${most} can come back`}</small>
                <div class="stepper">
                  <button type="button" class="btn btn-secondary step" aria-label="Less" disabled={n <= 0} onClick={() => set(n - 1)}>
                    −
                  </button>
                  <input
                    inputMode="numeric"
                    aria-label={`How many ${l.name} came back`}
                    value={String(n)}
                    onInput={(e) => {
                      const digits = e.currentTarget.value.replace(/\D/g, "");
                      const v = Math.max(0, Math.min(most, digits === "" ? 0 : Number(digits)));
                      e.currentTarget.value = String(v);
                      set(v);
                    }}
                  />
                  <button type="button" class="btn btn-secondary step" aria-label="More" disabled={n >= most} onClick={() => set(n + 1)}>
                    +
                  </button>
                </div>
                {n > 0 && (
                  <Toggle
                    label="Fit to sell again"
                    hint={restock[l.id] ?? true ? "Goes back on the shelf." : "Damaged or opened: not put back on the shelf."}
                    checked={restock[l.id] ?? true}
                    onChange={(v) => setRestock({ ...restock, [l.id]: v })}
                  />
                )}
              </li>
            );
          })}
        </ul>
        <Segmented label="Give the money back by" value={method} onChange={setMethod} choices={methods} />
        <Field label="Why did it come back?">
          <input placeholder="e.g. wrong size, customer changed their mind" value={reason} onInput={(e) => setReason(typedReason(e.currentTarget))} />
        </Field>
        {chosen > 0 && (
          <div>
            <p class="sum-line total">
              <span>{method === "credit" ? "Taken off what they owe" : "Give back"}</span>
              <strong>{formatMoney(estimate)}</strong>
            </p>
            {sale.discount > 0 && <small class="muted">Less the same share of the sale's discount.</small>}
          </div>
        )}
        <ErrorText text={flow.error} />
        <Button variant="primary" full type="submit" disabled={flow.busy}>
          {!owner ? "Next: owner's PIN" : flow.busy ? "Saving…" : "Save the return"}
        </Button>
      </form>
    </Sheet>
  );
}

export function SaleScreen({ go, param }: ScreenProps) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [sale, setSale] = useState<SaleView | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<"void" | "return" | null>(null);
  const [notice, show] = useNotice(5000);

  useEffect(() => {
    setSale(null);
    setError("");
    api.sale(param ?? "").then(
      (s) => setSale(s),
      (e: unknown) => setError(errorText(e)),
    );
  }, [param]);

  if (!sale) return <div class="screen narrow">{error && <ErrorText text={error} />}</div>;
  const voided = sale.status === "voided";
  return (
    <div class="screen narrow stack sale-page">
      <div>
        <Button variant="ghost" onClick={() => go("sales")}>
          <Icon name="back" /> Today's sales
        </Button>
      </div>
      <div class="row">
        {/* Put in anew when the sale is voided, so the focus goes on from the voided sale. */}
        <h1 key={sale.status} tabIndex={-1} autoFocus>
          {sale.receipt_no}
        </h1>
        {voided && <Chip tone="coral">VOID</Chip>}
        {sale.wholesale && <Chip tone="amber">WHOLESALE</Chip>}
      </div>
      {voided && <p class="muted">{`Voided by ${sale.voided_by ?? ""} at ${clockTime(sale.voided_at ?? "")}: “${sale.void_reason ?? ""}”`}</p>}
      {sale.profit != null && sale.status === "completed" && <p class="muted">{`Profit on this sale: ${formatMoney(sale.profit)}`}</p>}
      {sale.prescription && (
        <p class="small">
          <Chip tone="coral">PRESCRIPTION</Chip> For <strong>{sale.prescription.patient}</strong>, prescribed by <strong>{sale.prescription.prescriber}</strong>
          {sale.prescription.reference != null ? ` (${sale.prescription.reference})` : ""}
        </p>
      )}
      <ReceiptView receipt={sale.receipt} />
      <ReceiptActions saleId={sale.id} receipt={sale.receipt} say={show} />
      {notice && <Notice text={notice} />}
      {sale.returns.length > 0 && (
        <section class="card" aria-label="Brought back">
          <h2 class="card-title">Brought back</h2>
          <ul class="list">
            {sale.returns.map((r) => (
              <li key={r.id} class="list-row">
                <span class="grow">
                  <strong>{r.lines.map((l) => `${l.qty} × ${l.name}${l.restocked ? "" : " (damaged)"}`).join(", ")}</strong>
                  <small class="muted">{` · ${r.who}, ${dayTime(r.at)} · “${r.reason}”`}</small>
                </span>
                <span>{`−${formatMoney(r.amount)}`}</span>
                <small class="muted returns-method">{r.method === "credit" ? "off the account" : r.method === "mobile_money" ? "mobile money" : "cash"}</small>
              </li>
            ))}
          </ul>
        </section>
      )}
      {(sale.can_void || sale.can_return) && (
        <div class="row">
          {sale.can_return && <Button onClick={() => setOpen("return")}>Return items</Button>}
          {sale.can_void && (
            <button type="button" class="btn btn-danger" onClick={() => setOpen("void")}>
              Void this sale
            </button>
          )}
          {!owner && <span class="muted">Needs the owner's PIN.</span>}
        </div>
      )}
      {open === "void" && (
        <VoidSheet
          sale={sale}
          owner={owner}
          onClose={() => setOpen(null)}
          onDone={(s) => {
            setSale(s);
            setOpen(null);
            show("Voided. The stock is back on the shelf and the money is taken out of today's totals.");
          }}
        />
      )}
      {open === "return" && (
        <ReturnSheet
          sale={sale}
          owner={owner}
          onClose={() => setOpen(null)}
          onDone={(s) => {
            setSale(s);
            setOpen(null);
            const last = s.returns[s.returns.length - 1];
            show(last && last.amount > 0 ? `Saved. Give back ${formatMoney(last.amount)}.` : "Saved.");
          }}
        />
      )}
    </div>
  );
}
