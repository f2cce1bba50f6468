// One customer's account: what they owe, every entry that made it so, and the repayment and
// edit sheets.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Chip, ErrorText, Notice, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { formatMoney } from "../../lib/money";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { dayTime } from "../../lib/saleText";
import { BalanceChip } from "../../components/selling";
import { CustomerForm } from "./CustomerForm";
import { RepaymentSheet } from "./RepaymentSheet";
import { entryAmountText, entryLabel, repaidMessage, type CustomerAccount } from "./account";
import "./customers.css";

export function CustomerScreen({ go, param }: ScreenProps) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [account, setAccount] = useState<CustomerAccount | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<"repay" | "edit" | null>(null);
  const [notice, show] = useNotice(5000);
  // Only the newest load may fill the page: an older answer, for this customer or the one
  // shown before, must not overwrite it.
  const loads = useRef(0);

  const load = () => {
    const n = ++loads.current;
    return api.customer(param ?? "").then(
      (a) => {
        if (n !== loads.current) return;
        setAccount(a);
        setError("");
      },
      (e: unknown) => {
        if (n === loads.current) setError(errorText(e));
      },
    );
  };
  useEffect(() => {
    setAccount(null);
    setError("");
    setOpen(null);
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
      {/* A reload after a change can fail while the last account is still on the page. */}
      <ErrorText text={error} />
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
        <ul class="list account-entries">
          {account.history.map((h, i) => (
            <li key={`${h.at}-${i}`} class="list-row">
              <span class="grow">
                <strong>{entryLabel(h)}</strong>
                <small class="muted">{`${dayTime(h.at)}${h.who ? ` · ${h.who}` : ""}`}</small>
                {h.receipt_no && h.sale_id && (
                  <button type="button" class="link-btn" onClick={() => go("sale", h.sale_id)}>
                    {`Receipt ${h.receipt_no}`}
                  </button>
                )}
              </span>
              <span class="entry-figures">
                <span>{entryAmountText(h.amount)}</span>
                <small class="muted">{formatMoney(h.balance)}</small>
              </span>
            </li>
          ))}
        </ul>
      </section>
      {c.credit_limit > 0 && account.balance > c.credit_limit && (
        <div>
          <Chip tone="coral">OVER LIMIT</Chip>
        </div>
      )}
      {open === "repay" && (
        <RepaymentSheet
          account={account}
          onClose={() => setOpen(null)}
          onDone={(owed) => {
            setOpen(null);
            show(repaidMessage(c.name, owed));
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
