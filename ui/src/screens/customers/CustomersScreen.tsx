// The shop's customers with what each owes, found by name or phone, and the sheet that adds
// one. One customer's account is in CustomerScreen.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, ErrorText, Segmented } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { formatMoney } from "../../lib/money";
import { countOf } from "../../lib/counts";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { BalanceChip, type CustomerRow } from "../../components/selling";
import { CustomerForm } from "./CustomerForm";
import { owedToShop, shownCustomers } from "./account";
import "./customers.css";

export { CustomerScreen } from "./CustomerScreen";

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
      (r) => setRows(r),
      (e: unknown) => setError(errorText(e)),
    );
  }, []);

  const owed = owedToShop(rows ?? []);
  const shown = shownCustomers(rows ?? [], search, oweOnly);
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
          <p class="big">{formatMoney(owed.total)}</p>
          <p class="muted">{countOf(owed.count, "customer owes", "customers owe")}</p>
        </section>
      )}
      <input aria-label="Find a customer" placeholder="Name or phone" value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
      <Segmented label="Show" class="row" optionClass="pill" value={oweOnly} onChange={setOweOnly} choices={[[false, "All"], [true, "Owe money"]]} />
      {/* Said only when the shop has nobody: a search or filter that finds no one shows an empty list. */}
      {rows && rows.length === 0 && <p class="muted">No customers yet. They are added when you sell on credit, or here.</p>}
      <div class="list">
        {shown.map((c) => (
          <button key={c.id} type="button" class="list-row customer-row" onClick={() => go("customer", c.id)}>
            <span class="grow">
              <strong>{c.name}</strong>
              <small class="muted">{c.phone || "No phone"}</small>
            </span>
            <BalanceChip balance={c.balance} />
            <span class="customer-figures">
              <span>{formatMoney(c.balance)}</span>
              {owner && <small class="muted">{`limit ${formatMoney(c.credit_limit)}`}</small>}
            </span>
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
