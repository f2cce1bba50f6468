// One supplier's page: what the shop owes them, their account of bills and payments, and the
// sheets that add an entry or edit their details. Mistakes are cancelled, never erased.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Card, Chip, ErrorText, Field, Notice, Segmented, Sheet, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { amountErrorText, formatMoney, parseMoney } from "../../lib/money";
import type { ScreenProps } from "../../lib/screen";
import { entryTimeText, METHOD_WORDS, plainAmount, type SupplierAccount, type SupplierRow } from "../../lib/moneyOut";
import { SupplierForm } from "./SupplierForm";

type Kind = "bill" | "payment";

function EntrySheet({ supplier, kind, onClose, onSaved }: { supplier: SupplierRow; kind: Kind; onClose: () => void; onSaved: (owed: number) => void }) {
  const [amount, setAmount] = useState("");
  const [method, setMethod] = useState("cash");
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const payment = kind === "payment";
  const save = async () => {
    setError("");
    const parsed = parseMoney(amount);
    if (!parsed.ok) return setError(amountErrorText(parsed.error));
    setBusy(true);
    try {
      const owed = (await api.addSupplierEntry({
        supplier_id: supplier.id,
        kind,
        amount: parsed.value,
        method: payment ? method : null,
        note: note.trim() === "" ? null : note.trim(),
      })) as number;
      onSaved(owed);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Sheet title={`${payment ? "Pay " : "Bill from "}${supplier.name}`} onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {payment && (
          <p class="sum-line">
            <span>The shop owes them</span>
            <strong>{formatMoney(supplier.owed)}</strong>
          </p>
        )}
        <Field label="Amount">
          <input autoFocus inputMode="decimal" placeholder="Le" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
        </Field>
        {payment && (
          <>
            <div>
              <button type="button" class="pill" onClick={() => setAmount(plainAmount(supplier.owed))}>
                All of it
              </button>
            </div>
            <Field label="Paid with" group>
              <Segmented label="Paid with" value={method} onChange={setMethod} choices={[["cash", "Cash"], ["mobile_money", "Mobile money"], ["bank", "Bank"]]} />
            </Field>
            {method === "cash" && <p class="muted small">Cash from the drawer is taken off the cash expected at today's close.</p>}
          </>
        )}
        <Field label="Note (optional)" hint={payment ? "e.g. receipt number" : "e.g. invoice number, or what was delivered"}>
          <input maxLength={120} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
        </Field>
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={busy}>
          {busy ? "Saving…" : payment ? "Save payment" : "Save bill"}
        </Button>
      </form>
    </Sheet>
  );
}

export function SupplierScreen({ go, param }: ScreenProps) {
  const id = param ?? "";
  const [account, setAccount] = useState<SupplierAccount | null>(null);
  const [error, setError] = useState("");
  const [flash, showFlash] = useNotice(5000);
  const [entry, setEntry] = useState<Kind | null>(null);
  const [editing, setEditing] = useState(false);
  const [unused, setUnused] = useState(false);

  const load = async () => {
    try {
      setAccount(await api.supplier(id));
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, [id]);

  // Arriving with the focus nowhere (a supplier just added, whose sheet has gone with the list
  // it opened from), the keyboard goes on at the account's first action, not the page's top.
  const actions = useRef<HTMLDivElement>(null);
  const arrived = useRef(false);
  useEffect(() => {
    if (!account || arrived.current) return;
    arrived.current = true;
    const at = document.activeElement;
    if (at && at !== document.body) return;
    actions.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
  }, [account]);

  if (!account) return <div class="screen narrow">{error && <ErrorText text={error} />}</div>;
  const s = account.supplier;

  const cancel = async (entryId: string) => {
    if (!window.confirm("Cancel this entry? It stays on the list, marked cancelled, and is no longer counted.")) return;
    try {
      await api.cancelSupplierEntry(entryId);
      showFlash("Cancelled.");
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div class="screen narrow stack">
      <button type="button" class="link-btn" onClick={() => go("suppliers")}>
        <Icon name="back" /> Suppliers
      </button>
      <header>
        <h1>{s.name}</h1>
        <p class="muted">
          {s.phone || "No phone"}
          {s.note && ` · ${s.note}`}
        </p>
      </header>
      <section class="card highlight" aria-label="Owed">
        <p class="muted">The shop owes them</p>
        <p class="big">{formatMoney(Math.max(s.owed, 0))}</p>
      </section>
      {flash && <Notice text={flash} />}
      <ErrorText text={error} />
      <div class="row" ref={actions}>
        <Button variant="primary" disabled={s.owed <= 0} onClick={() => setEntry("payment")}>
          Pay them
        </Button>
        <Button onClick={() => setEntry("bill")}>Add a bill</Button>
        <Button
          variant="ghost"
          onClick={() => {
            setUnused(!s.active);
            setEditing(true);
          }}
        >
          Edit details
        </Button>
      </div>
      <Card title="Account">
        <p class="muted small">Newest first. Bills add to what you owe; payments take off it. A mistake is cancelled, never erased.</p>
        {account.entries.length === 0 && <p>Nothing yet. Add a bill when they deliver on credit.</p>}
        <ul class="list">
          {account.entries.map((e) => (
            <li key={e.id} class={`list-row ${e.cancelled ? "cancelled" : ""}`}>
              <span class="grow">
                <strong>
                  {e.kind === "bill" ? "Bill" : "Paid"}
                  {e.method && ` (${METHOD_WORDS[e.method] ?? e.method})`}
                </strong>
                <span class="muted small">
                  {` ${entryTimeText(e.at)} · ${e.who}`}
                  {e.note && ` · ${e.note}`}
                </span>
              </span>
              {e.cancelled ? (
                <Chip>CANCELLED</Chip>
              ) : (
                <button type="button" class="link-btn" onClick={() => void cancel(e.id)}>
                  Cancel
                </button>
              )}
              <span>{`${e.kind === "bill" ? "+" : "\u2212"}${formatMoney(e.amount)}`}</span>
            </li>
          ))}
        </ul>
      </Card>
      {entry && (
        <EntrySheet
          supplier={s}
          kind={entry}
          onClose={() => setEntry(null)}
          onSaved={(owed) => {
            setEntry(null);
            showFlash(owed > 0 ? `Saved. The shop now owes ${s.name} ${formatMoney(owed)}.` : `Saved. The shop owes ${s.name} nothing now.`);
            void load();
          }}
        />
      )}
      {editing && (
        <SupplierForm
          title={`Edit ${s.name}`}
          start={s}
          extra={
            <label class="row">
              <input type="checkbox" checked={unused} onChange={(e) => setUnused(e.currentTarget.checked)} /> No longer used (moved to the bottom of the list)
            </label>
          }
          onClose={() => setEditing(false)}
          onSave={async (input) => {
            await api.saveSupplier(s.id, { ...input }, !unused);
            setEditing(false);
            showFlash("Saved.");
            await load();
          }}
        />
      )}
    </div>
  );
}
