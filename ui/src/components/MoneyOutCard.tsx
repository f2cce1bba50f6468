// The "Money paid out" card of the close page: the day's expenses, the sheet that adds one, and
// the owner's cancel. Every change is reported to the page, which reloads its own figures.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "./icons";
import { Button, Card, Chip, ErrorText, Field, Segmented, Sheet } from "./ui";
import { api } from "../lib/api";
import { errorText } from "../lib/errors";
import { amountErrorText, formatMoney, parseMoney } from "../lib/money";
import { useSession } from "../lib/session";
import { categoryLabel, clockText, EXPENSE_CATEGORIES, type ExpenseDay } from "../lib/moneyOut";

function ExpenseSheet({ onClose, onSaved }: { onClose: () => void; onSaved: () => void }) {
  const [category, setCategory] = useState<string | null>(null);
  const [amount, setAmount] = useState("");
  const [note, setNote] = useState("");
  const [method, setMethod] = useState("cash");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const save = async () => {
    setError("");
    if (!category) return setError("Choose what the money was for.");
    const parsed = parseMoney(amount);
    if (!parsed.ok) return setError(amountErrorText(parsed.error));
    if (category === "other" && note.trim() === "") return setError("Say what the money was for.");
    setBusy(true);
    try {
      await api.addExpense({ category, amount: parsed.value, method, note: note.trim() === "" ? null : note.trim() });
      onSaved();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Sheet title="Add expense" onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Field label="What for" group>
          <Segmented label="What for" class="pill-grid" optionClass="pill" value={category} onChange={setCategory} choices={EXPENSE_CATEGORIES} />
        </Field>
        <Field label="Amount">
          <input inputMode="decimal" placeholder="Le" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
        </Field>
        <Field label={category === "other" ? "What was it for? (needed)" : "Note (optional)"} hint="e.g. okada to the wharf for the Milo delivery">
          <input maxLength={120} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
        </Field>
        <Field label="Paid with" group>
          <Segmented label="Paid with" value={method} onChange={setMethod} choices={[["cash", "Cash from the drawer"], ["mobile_money", "Mobile money"]]} />
        </Field>
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={busy}>
          {busy ? "Saving…" : "Save expense"}
        </Button>
      </form>
    </Sheet>
  );
}

export function MoneyOutCard({ onChange }: { onChange: () => void }) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [day, setDay] = useState<ExpenseDay | null>(null);
  const [error, setError] = useState("");
  const [adding, setAdding] = useState(false);

  const load = async () => {
    try {
      setDay(await api.expensesToday());
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const cancel = async (id: string) => {
    if (!window.confirm("Cancel this expense? It stays on the list, marked cancelled, and is no longer counted.")) return;
    try {
      await api.cancelExpense(id);
      onChange();
    } catch (e) {
      setError(errorText(e));
    }
    await load();
  };

  return (
    <Card class="money-out">
      <div class="screen-head">
        <h2 class="card-title">Money paid out</h2>
        <Button onClick={() => setAdding(true)}>
          <Icon name="plus" /> Add expense
        </Button>
      </div>
      <p class="muted small">Transport, fuel, food… paid for the shop today. Cash paid from the drawer is taken off the cash expected at the close.</p>
      {day && day.expenses.length > 0 && (
        <ul class="list" aria-label="Expenses">
          {day.expenses.map((e) => (
            <li key={e.id} class={`list-row ${e.cancelled ? "cancelled" : ""}`}>
              <span class="grow">
                <strong>{categoryLabel(e.category)}</strong>
                {e.note && ` · ${e.note}`}
                <span class="muted">
                  {` · ${e.who}, ${clockText(e.at)}`}
                  {e.method === "mobile_money" && " · mobile money"}
                </span>
              </span>
              <span>{formatMoney(e.amount)}</span>
              {e.cancelled ? (
                <Chip>CANCELLED</Chip>
              ) : (
                owner && (
                  <button type="button" class="link-btn" onClick={() => void cancel(e.id)}>
                    Cancel
                  </button>
                )
              )}
            </li>
          ))}
        </ul>
      )}
      {day && day.total > 0 && (
        <p class="sum-line">
          <span>
            Paid out today{day.cash_total !== day.total && ` (cash ${formatMoney(day.cash_total)})`}
          </span>
          <strong>{formatMoney(day.total)}</strong>
        </p>
      )}
      <ErrorText text={error} />
      {adding && (
        <ExpenseSheet
          onClose={() => setAdding(false)}
          onSaved={() => {
            setAdding(false);
            onChange();
            void load();
          }}
        />
      )}
    </Card>
  );
}
