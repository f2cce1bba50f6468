// The owner's list of suppliers with what the shop owes them, and the sheet that adds one.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Card, Chip, ErrorText } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { formatMoney } from "../../lib/money";
import { countOf } from "../../lib/counts";
import type { ScreenProps } from "../../lib/screen";
import { owedToSuppliers, supplierMatches, type SupplierRow } from "../../lib/moneyOut";
import { SupplierForm } from "./SupplierForm";

export function SuppliersScreen({ go }: ScreenProps) {
  const [rows, setRows] = useState<SupplierRow[] | null>(null);
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const [adding, setAdding] = useState(false);

  useEffect(() => {
    api
      .suppliers()
      .then((r) => setRows(r))
      .catch((e) => setError(errorText(e)));
  }, []);

  const owed = owedToSuppliers(rows ?? []);
  const shown = (rows ?? []).filter((s) => supplierMatches(s, query));

  return (
    <div class="screen narrow stack">
      <header class="screen-head">
        <h1>Suppliers</h1>
        <Button variant="primary" onClick={() => setAdding(true)}>
          <Icon name="plus" /> Add supplier
        </Button>
      </header>
      <section class="card highlight" aria-label="Owed to suppliers">
        <p class="muted">The shop owes suppliers</p>
        <p class="big">{formatMoney(owed.total)}</p>
        <p class="muted small">{countOf(owed.count, "supplier to pay", "suppliers to pay")}</p>
      </section>
      {rows && rows.length > 5 && (
        <label class="field">
          <span class="field-label">
            <Icon name="search" /> Find a supplier
          </span>
          <input type="search" placeholder="Name or phone" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        </label>
      )}
      <ErrorText text={error} />
      {rows && rows.length === 0 && (
        <Card>
          <p>No suppliers yet. Add the people and companies you buy stock from, to keep track of what you owe them.</p>
        </Card>
      )}
      <div class="link-rows">
        {shown.map((s) => (
          <button key={s.id} type="button" class="link-row" onClick={() => go("supplier", s.id)}>
            <span class="grow">
              <strong>{s.name}</strong>
              <span class="muted small">{s.phone || "No phone"}</span>
            </span>
            {!s.active && <Chip>NOT USED</Chip>}
            <span class="stack-tight">
              <span>{formatMoney(s.owed)}</span>
              <span class="muted small">{s.owed > 0 ? "owed" : "nothing owed"}</span>
            </span>
          </button>
        ))}
      </div>
      {adding && (
        <SupplierForm
          title="Add supplier"
          onClose={() => setAdding(false)}
          onSave={async (input) => {
            const id = (await api.saveSupplier(null, { ...input }, true)) as string;
            go("supplier", id);
          }}
        />
      )}
    </div>
  );
}
