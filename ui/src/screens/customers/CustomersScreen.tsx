// The shop's customers with what each owes, the add form, and one customer's account with its
// repayments and edits.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Chip, ErrorText, Field, Notice, Sheet, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { amountErrorText, formatMoney, moneyInputText, parseMoney } from "../../lib/money";
import { saveMobileMoneyNetwork } from "../../lib/storage";
import { useSession } from "../../shell/session";
import type { ScreenProps } from "../../shell/types";
import { dayTime } from "../sales/texts";
import "../sell/sell.css";
import { BalanceChip, matchesCustomer, NetworkPicker, startingNetwork, type CustomerRow } from "../sell/shared";

interface CustomerInput {
  name: string;
  phone: string;
  credit_limit: number;
}

function CustomerForm({
  title, start, withLimit, onSave, onClose,
}: {
  title: string;
  start: { name: string; phone: string; credit_limit: number } | null;
  withLimit: boolean;
  onSave: (c: CustomerInput) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(start?.name ?? "");
  const [phone, setPhone] = useState(start?.phone ?? "");
  const [limit, setLimit] = useState(start && start.credit_limit > 0 ? moneyInputText(start.credit_limit) : "");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    let credit_limit = 0;
    if (withLimit && limit.trim() !== "") {
      const r = parseMoney(limit);
      if (!r.ok) return setError(`Credit limit: ${amountErrorText(r.error)}`);
      credit_limit = r.value;
    } else if (!withLimit) credit_limit = start?.credit_limit ?? 0;
    setError("");
    setBusy(true);
    try {
      await onSave({ name, phone, credit_limit });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Sheet title={title} onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <Field label="Name">
          <input autoFocus maxLength={60} value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <Field label="Phone">
          <input type="tel" inputMode="tel" maxLength={30} value={phone} onInput={(e) => setPhone(e.currentTarget.value)} />
        </Field>
        {withLimit && (
          <Field label="Credit limit" hint="Most they may owe before a cashier needs your PIN. Empty or 0: every credit needs your PIN.">
            <input inputMode="decimal" placeholder="Le 0" value={limit} onInput={(e) => setLimit(e.currentTarget.value)} />
          </Field>
        )}
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={busy}>
          Save
        </Button>
      </form>
    </Sheet>
  );
}

export function CustomersScreen({ go }: ScreenProps) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [rows, setRows] = useState<CustomerRow[] | null>(null);
  const [error, setError] = useState("");
  const [search, setSearch] = useState("");
  const [oweOnly, setOweOnly] = useState(false);
  const [adding, setAdding] = useState(false);

  useEffect(() => {
    api.customers().then(
      (r) => setRows(r as unknown as CustomerRow[]),
      (e: unknown) => setError(errorText(e)),
    );
  }, []);

  const owing = (rows ?? []).filter((c) => c.balance > 0);
  const shown = (rows ?? []).filter((c) => matchesCustomer(c, search) && (!oweOnly || c.balance > 0));
  return (
    <div class="screen narrow stack customers">
      <div class="screen-head">
        <h1>Customers</h1>
        <Button variant="primary" onClick={() => setAdding(true)}>
          <Icon name="plus" /> Add customer
        </Button>
      </div>
      <ErrorText text={error} />
      {rows && (
        <section class="card" aria-label="Owed to the shop">
          <p class="muted">Owed to the shop on credit</p>
          <p class="big">{formatMoney(owing.reduce((s, c) => s + c.balance, 0))}</p>
          <p class="muted">{`${owing.length} customers owe`}</p>
        </section>
      )}
      <input aria-label="Find a customer" placeholder="Name or phone" value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
      <div class="row" role="radiogroup" aria-label="Show">
        {[false, true].map((o) => (
          <button key={String(o)} type="button" role="radio" aria-checked={oweOnly === o} class={`pill ${oweOnly === o ? "chosen" : ""}`} onClick={() => setOweOnly(o)}>
            {o ? "Owe money" : "All"}
          </button>
        ))}
      </div>
      {rows && rows.length === 0 && <p class="muted">No customers yet. They are added when you sell on credit, or here.</p>}
      <div class="list">
        {shown.map((c) => (
          <button key={c.id} type="button" class="list-row customer-row" onClick={() => go("customer", c.id)}>
            <span class="grow">
              <strong>{c.name}</strong>
              <small class="muted">{c.phone || "No phone"}</small>
            </span>
            <BalanceChip balance={c.balance} />
            <span>{formatMoney(c.balance)}</span>
            {owner && <small class="muted">{`limit ${formatMoney(c.credit_limit)}`}</small>}
          </button>
        ))}
      </div>
      {adding && (
        <CustomerForm
          title="Add customer"
          start={null}
          withLimit={owner}
          onClose={() => setAdding(false)}
          onSave={async (c) => {
            const id = await api.addCustomer({ ...c });
            setAdding(false);
            go("customer", id);
          }}
        />
      )}
    </div>
  );
}

interface Account {
  customer: { id: string; name: string; phone: string; credit_limit: number };
  balance: number;
  history: { at: string; kind: string; sale_id: string | null; receipt_no: string | null; amount: number; method: string | null; who: string | null; balance: number }[];
}

const KINDS: Record<string, string> = { credit_sale: "Bought on credit", void: "Credit sale voided", repayment: "Paid back" };

function RepaymentSheet({ account, onDone, onClose }: { account: Account; onDone: (owed: number) => void; onClose: () => void }) {
  const [method, setMethod] = useState<"cash" | "mobile_money">("cash");
  const [network, setNetwork] = useState(startingNetwork);
  const [amount, setAmount] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const r = parseMoney(amount);
    if (!r.ok) return setError(amountErrorText(r.error));
    if (method === "mobile_money") saveMobileMoneyNetwork(network.provider);
    setError("");
    setBusy(true);
    try {
      const owed = await api.repay(account.customer.id, r.value, method, method === "mobile_money" ? { ...network } : null);
      onDone(typeof owed === "number" ? owed : 0);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Sheet title={`Repayment from ${account.customer.name}`} onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <p class="sum-line">
          <span>They owe</span>
          <strong>{formatMoney(account.balance)}</strong>
        </p>
        <div class="segmented" role="radiogroup" aria-label="Paid by">
          {(["cash", "mobile_money"] as const).map((m) => (
            <button key={m} type="button" role="radio" aria-checked={method === m} class={method === m ? "chosen" : ""} onClick={() => setMethod(m)}>
              {m === "cash" ? "Cash" : "Mobile money"}
            </button>
          ))}
        </div>
        {method === "mobile_money" && <NetworkPicker value={network} onChange={setNetwork} />}
        <Field label="Amount paid">
          <input autoFocus inputMode="decimal" placeholder="Le" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
        </Field>
        <div class="row">
          <button type="button" class="pill" onClick={() => setAmount(String(account.balance / 100))}>
            {`All: ${formatMoney(account.balance)}`}
          </button>
        </div>
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={busy}>
          {busy ? "Saving…" : "Record repayment"}
        </Button>
      </form>
    </Sheet>
  );
}

export function CustomerScreen({ go, param }: ScreenProps) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [account, setAccount] = useState<Account | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<"repay" | "edit" | null>(null);
  const [notice, show] = useNotice(5000);

  const load = () =>
    api.customer(param ?? "").then(
      (a) => {
        setAccount(a as unknown as Account);
        setError("");
      },
      (e: unknown) => setError(errorText(e)),
    );
  useEffect(() => {
    setAccount(null);
    void load();
  }, [param]);

  if (!account) return <div class="screen narrow">{error && <ErrorText text={error} />}</div>;
  const c = account.customer;
  return (
    <div class="screen narrow stack customer-page">
      <div>
        <Button variant="ghost" onClick={() => go("customers")}>
          <Icon name="back" /> Customers
        </Button>
      </div>
      <h1>{c.name}</h1>
      <p class="muted">{`${c.phone || "No phone"}${owner ? ` · credit limit ${formatMoney(c.credit_limit)}` : ""}`}</p>
      <section class="card" aria-label="Owes">
        <p class="muted">Owes the shop</p>
        <p class="big">{formatMoney(Math.max(0, account.balance))}</p>
        <BalanceChip balance={account.balance} />
      </section>
      {notice && <Notice text={notice} />}
      <div class="row">
        <Button variant="primary" disabled={account.balance <= 0} onClick={() => setOpen("repay")}>
          Record repayment
        </Button>
        {owner && <Button onClick={() => setOpen("edit")}>Edit details and limit</Button>}
      </div>
      <section class="card" aria-label="Account">
        <h2 class="card-title">Account</h2>
        <p class="muted">Newest first. What they owe is worked out from these; nothing here can be edited.</p>
        {account.history.length === 0 && <p class="muted">Nothing on credit yet.</p>}
        <ul class="list">
          {account.history.map((h, i) => (
            <li key={`${h.at}-${i}`} class="list-row">
              <span class="grow">
                <strong>{`${KINDS[h.kind] ?? h.kind}${h.method ? ` (${h.method === "cash" ? "cash" : "mobile money"})` : ""}`}</strong>
                <small class="muted">{`${dayTime(h.at)}${h.who ? ` · ${h.who}` : ""}`}</small>
                {h.receipt_no && h.sale_id && (
                  <button type="button" class="link-btn" onClick={() => go("sale", h.sale_id)}>
                    {`Receipt ${h.receipt_no}`}
                  </button>
                )}
              </span>
              <span>{h.amount > 0 ? `+${formatMoney(h.amount)}` : formatMoney(h.amount)}</span>
              <small class="muted">{formatMoney(h.balance)}</small>
            </li>
          ))}
        </ul>
      </section>
      {c.credit_limit > 0 && account.balance > c.credit_limit && <Chip tone="coral">OVER LIMIT</Chip>}
      {open === "repay" && (
        <RepaymentSheet
          account={account}
          onClose={() => setOpen(null)}
          onDone={(owed) => {
            setOpen(null);
            show(owed > 0 ? `Saved. ${c.name} now owes ${formatMoney(owed)}.` : `Saved. ${c.name} owes nothing now.`);
            void load();
          }}
        />
      )}
      {open === "edit" && (
        <CustomerForm
          title={`Edit ${c.name}`}
          start={{ name: c.name, phone: c.phone, credit_limit: c.credit_limit }}
          withLimit
          onClose={() => setOpen(null)}
          onSave={async (input) => {
            await api.updateCustomer(c.id, { ...input });
            setOpen(null);
            show("Saved.");
            void load();
          }}
        />
      )}
    </div>
  );
}
