// The supplier form in a sheet, used to add a supplier and to edit one.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { Button, ErrorText, Field, Sheet } from "../../components/ui";
import { useAction } from "../../lib/action";
import type { SupplierInput } from "../../lib/generated/contract";
import type { SupplierRow } from "../../lib/moneyOut";

export type { SupplierInput };

export function SupplierForm({
  title,
  start,
  extra,
  onSave,
  onClose,
}: {
  title: string;
  start?: SupplierRow;
  extra?: ComponentChildren;
  onSave: (input: SupplierInput) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(start?.name ?? "");
  const [phone, setPhone] = useState(start?.phone ?? "");
  const [note, setNote] = useState(start?.note ?? "");
  const action = useAction();
  const save = () => action.run(() => onSave({ name, phone, note: note.trim() === "" ? null : note.trim() }));
  return (
    <Sheet title={title} onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Field label="Name">
          <input autoFocus maxLength={60} placeholder="e.g. Kissy Wholesale" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <Field label="Phone">
          <input type="tel" inputMode="tel" maxLength={30} value={phone} onInput={(e) => setPhone(e.currentTarget.value)} />
        </Field>
        <Field label="Note (optional)" hint="e.g. what they supply, or which day they deliver">
          <input maxLength={120} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
        </Field>
        {extra}
        <ErrorText text={action.error} />
        <Button variant="primary" full type="submit" disabled={action.busy}>
          Save
        </Button>
      </form>
    </Sheet>
  );
}
