// The sheet that adds a customer or edits one's details, with the credit limit for whoever may
// set it.
import { useState } from "preact/hooks";
import { Button, ErrorText, Field, Sheet } from "../../components/ui";
import { useAction } from "../../lib/action";
import { amountErrorText, parseMoney } from "../../lib/money";
import { limitInputText, type CustomerInput } from "./account";

export function CustomerForm({
  title,
  start,
  withLimit,
  onSave,
  onClose,
}: {
  title: string;
  start: CustomerInput | null;
  withLimit: boolean;
  onSave: (c: CustomerInput) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(start?.name ?? "");
  const [phone, setPhone] = useState(start?.phone ?? "");
  const [limit, setLimit] = useState(start ? limitInputText(start.credit_limit) : "");
  const action = useAction();

  const submit = async (e: Event) => {
    e.preventDefault();
    // Without the field the stored limit goes back unchanged (0 for a new customer).
    let credit_limit = start?.credit_limit ?? 0;
    if (withLimit) {
      credit_limit = 0;
      if (limit.trim() !== "") {
        const r = parseMoney(limit);
        if (!r.ok) return action.refuse(`Credit limit: ${amountErrorText(r.error)}`);
        credit_limit = r.value;
      }
    }
    // Name and phone go as typed: the till trims and checks them and says what is wrong.
    await action.run(() => onSave({ name, phone, credit_limit }));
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
        <ErrorText text={action.error} />
        <Button variant="primary" full type="submit" disabled={action.busy}>
          Save
        </Button>
      </form>
    </Sheet>
  );
}
