// The sheet that takes a customer's repayment in cash or by mobile money.
import { useState } from "preact/hooks";
import { Button, ErrorText, Field, Segmented, Sheet } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { amountErrorText, formatMoney, parseMoney } from "../../lib/money";
import { saveMobileMoneyNetwork } from "../../lib/storage";
import { NetworkPicker, startingNetwork } from "../../components/selling";
import { wholeBalanceText, type CustomerAccount } from "./account";
import "./customers.css";

type Method = "cash" | "mobile_money";
const METHODS: [Method, string][] = [
  ["cash", "Cash"],
  ["mobile_money", "Mobile money"],
];

export function RepaymentSheet({
  account,
  onDone,
  onClose,
}: {
  account: CustomerAccount;
  onDone: (owedAfter: number) => void;
  onClose: () => void;
}) {
  const [method, setMethod] = useState<Method>("cash");
  const [network, setNetwork] = useState(startingNetwork);
  const [amount, setAmount] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const r = parseMoney(amount);
    if (!r.ok) return setError(amountErrorText(r.error));
    // Remembered even if the till refuses it: the network was chosen all the same.
    if (method === "mobile_money") saveMobileMoneyNetwork(network.provider);
    setError("");
    setBusy(true);
    try {
      const details = method === "mobile_money" ? { provider: network.provider, reference: network.reference } : null;
      const owed = await api.repay(account.customer.id, r.value, method, details);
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
        <Segmented label="Paid by" value={method} onChange={setMethod} choices={METHODS} />
        {method === "mobile_money" && <NetworkPicker value={network} onChange={setNetwork} />}
        <Field label="Amount paid">
          <input autoFocus inputMode="decimal" placeholder="Le" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
        </Field>
        <div class="row">
          <button type="button" class="pill roomy" onClick={() => setAmount(wholeBalanceText(account.balance))}>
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
