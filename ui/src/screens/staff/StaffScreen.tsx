// The owner's list of people who may sign in, with sheets to add, edit and give new PINs.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Badge, Button, Chip, ErrorText, Field, Notice, Segmented, Sheet, Toggle, useNotice } from "../../components/ui";
import { useAction } from "../../lib/action";
import { api } from "../../lib/api";
import type { Role } from "../../lib/router";
import type { StaffMember } from "../../lib/types";
import type { ScreenProps } from "../../lib/screen";
import { useSession } from "../../lib/session";
import { NewPinEntry } from "./NewPinEntry";

function RolePicker({ value, onChange, disabled }: { value: Role; onChange: (r: Role) => void; disabled?: boolean }) {
  return (
    <Segmented label="Role" value={value} disabled={disabled} onChange={onChange} choices={[["cashier", "Cashier"], ["owner", "Owner"]] as const} />
  );
}

function AddSheet({ onClose, onDone }: { onClose: () => void; onDone: (notice: string) => void }) {
  const [name, setName] = useState("");
  const [role, setRole] = useState<Role>("cashier");
  const [error, setError] = useState("");
  const [pinStep, setPinStep] = useState(false);
  return (
    <Sheet title="Add person" onClose={onClose}>
      {!pinStep ? (
        <form
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            if (name.trim() === "") return setError("Enter their name.");
            setError("");
            setPinStep(true);
          }}
        >
          <Field label="Name" hint="As it should appear on the sign-in screen and on receipts.">
            <input autoFocus maxLength={40} value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </Field>
          <div class="field">
            <span class="field-label">Role</span>
            <RolePicker value={role} onChange={setRole} />
          </div>
          <ErrorText text={error} />
          <Button variant="primary" full type="submit">
            Next: choose their PIN
          </Button>
        </form>
      ) : (
        <NewPinEntry
          label={`Choose a 4-digit PIN for ${name.trim()}`}
          onPin={async (pin) => {
            await api.addPerson({ name, role, pin });
            onDone(`${name.trim()} can now sign in`);
          }}
        />
      )}
    </Sheet>
  );
}

function EditSheet({ person, isMe, onClose, onDone }: { person: StaffMember; isMe: boolean; onClose: () => void; onDone: (n: string) => void }) {
  const [name, setName] = useState(person.name);
  const [role, setRole] = useState<Role>(person.role);
  const [active, setActive] = useState(person.active);
  const save = useAction();
  return (
    <Sheet title={`Edit ${person.name}`} onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save.run(async () => {
            await api.updatePerson({ id: person.id, name, role, active });
            onDone("Saved");
          });
        }}
      >
        <Field label="Name">
          <input maxLength={40} value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <div class="field">
          <span class="field-label">Role</span>
          <RolePicker value={role} onChange={setRole} disabled={isMe} />
          {isMe && <small class="field-hint">You can't remove your own owner access.</small>}
        </div>
        {!isMe && <Toggle label="Can sign in" hint="Switch off when someone leaves. Their past sales keep their name." checked={active} onChange={setActive} />}
        <ErrorText text={save.error} />
        <Button variant="primary" full type="submit" disabled={save.busy}>
          Save
        </Button>
      </form>
    </Sheet>
  );
}

type SheetState = { kind: "add" } | { kind: "edit"; person: StaffMember } | { kind: "pin"; person: StaffMember } | null;

export function StaffScreen(_props: ScreenProps) {
  const { session, refresh } = useSession();
  const [people, setPeople] = useState<StaffMember[]>([]);
  const listing = useAction();
  const [notice, showNotice] = useNotice(2500);
  const [sheet, setSheet] = useState<SheetState>(null);

  const load = () => listing.run(async () => setPeople(await api.staff()));
  useEffect(() => void load(), []);

  const finished = (n: string) => {
    setSheet(null);
    showNotice(n);
    void load();
    void refresh();
  };

  return (
    <div class="screen">
      <header class="screen-head">
        <h1>Staff</h1>
        <Button variant="primary" onClick={() => setSheet({ kind: "add" })}>
          <Icon name="plus" /> Add person
        </Button>
      </header>
      <p class="muted">Owners see everything. Cashiers sell, take repayments and count cash; they never see cost price, profit or reports.</p>
      {notice && <Notice text={notice} />}
      <ErrorText text={listing.error} onRetry={listing.retry} />
      <ul class="list">
        {people.map((p) => (
          <li key={p.id} class={`list-row ${p.active ? "" : "dimmed"}`}>
            <Badge name={p.name} />
            <span class="grow">
              <span class="person-name">{p.name}</span>
              {p.id === session.user_id && " (you)"}
            </span>
            {p.role === "owner" ? <Chip tone="mint">OWNER</Chip> : <Chip tone="plain">CASHIER</Chip>}
            {!p.active && <Chip tone="coral">NO ACCESS</Chip>}
            <Button variant="ghost" onClick={() => setSheet({ kind: "pin", person: p })}>
              New PIN
            </Button>
            <Button variant="secondary" onClick={() => setSheet({ kind: "edit", person: p })}>
              Edit
            </Button>
          </li>
        ))}
      </ul>
      {sheet?.kind === "add" && <AddSheet onClose={() => setSheet(null)} onDone={finished} />}
      {sheet?.kind === "edit" && <EditSheet person={sheet.person} isMe={sheet.person.id === session.user_id} onClose={() => setSheet(null)} onDone={finished} />}
      {sheet?.kind === "pin" && (
        <Sheet title={`New PIN for ${sheet.person.name}`} onClose={() => setSheet(null)}>
          <p class="muted">For a forgotten PIN. This also lifts a lockout after too many wrong tries.</p>
          <NewPinEntry
            label="Choose the new 4-digit PIN"
            onPin={async (pin) => {
              await api.resetPin(sheet.person.id, pin);
              finished(`${sheet.person.name}'s PIN changed`);
            }}
          />
        </Sheet>
      )}
    </div>
  );
}
