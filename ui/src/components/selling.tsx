// Pieces the selling, sales and customer screens share: the owner's approval sheet, the balance
// chip, the mobile-money network picker and the customer picker.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "./icons";
import { PinPad } from "./PinPad";
import { Button, Chip, ErrorText, Field, Segmented, Sheet } from "./ui";
import { api } from "../lib/api";
import { CommandError, errorText } from "../lib/errors";
import { formatMoney } from "../lib/money";
import { MOBILE_MONEY_NETWORKS, mobileMoneyNetwork, type MobileMoneyNetwork } from "../lib/storage";
import type { CustomerRow } from "../lib/generated/contract";
import "./selling.css";

export function wrongPinText(e: unknown): string {
  if (e instanceof CommandError && e.code === "wrong_pin") {
    const n = e.triesLeft ?? 0;
    return `That isn't an owner's PIN. ${n} ${n === 1 ? "try" : "tries"} left.`;
  }
  return errorText(e);
}

// `act` runs with the typed PIN; a refusal clears the pad and keeps the sheet open.
export function OwnerPinSheet({ title, why, act, onClose }: { title: string; why: string; act: (pin: string) => Promise<void>; onClose: () => void }) {
  const [error, setError] = useState("");
  const [reset, setReset] = useState(0);
  const typed = async (pin: string) => {
    try {
      await act(pin);
      return true;
    } catch (e) {
      setError(wrongPinText(e));
      setReset((n) => n + 1);
      return false;
    }
  };
  return (
    <Sheet title={title} onClose={onClose}>
      <p class="muted">{why}</p>
      <p class="pin-label">Owner, enter your PIN</p>
      <PinPad onComplete={typed} error={error} resetKey={reset} />
    </Sheet>
  );
}

export function BalanceChip({ balance }: { balance: number }) {
  if (balance > 0) return <Chip tone="amber">{`OWES ${formatMoney(balance)}`}</Chip>;
  if (balance < 0) return <Chip tone="mint">{`IN CREDIT ${formatMoney(-balance)}`}</Chip>;
  return <Chip tone="plain">OWES NOTHING</Chip>;
}

export interface MobileMoneyChoice {
  provider: MobileMoneyNetwork;
  reference: string | null;
}

export const startingNetwork = (): MobileMoneyChoice => ({ provider: mobileMoneyNetwork(), reference: null });

export function NetworkPicker({ value, onChange }: { value: MobileMoneyChoice; onChange: (v: MobileMoneyChoice) => void }) {
  return (
    <>
      <Field group label="Network">
        <Segmented
          label="Network"
          value={value.provider}
          onChange={(provider) => onChange({ ...value, provider })}
          choices={MOBILE_MONEY_NETWORKS.map((n) => [n.id, n.name] as const)}
        />
      </Field>
      <Field label="Transaction reference (optional)" hint="From the customer's payment message. The same reference can't be used twice.">
        <input
          maxLength={60}
          autocomplete="off"
          autocapitalize="characters"
          spellcheck={false}
          value={value.reference ?? ""}
          onInput={(e) => onChange({ ...value, reference: e.currentTarget.value })}
        />
      </Field>
    </>
  );
}

export type { CustomerRow };

export function matchesCustomer(c: { name: string; phone: string | null }, text: string): boolean {
  const t = text.trim().toLowerCase();
  if (t === "") return true;
  if (c.name.toLowerCase().includes(t)) return true;
  const bare = t.replace(/\s+/gu, "");
  return (c.phone ?? "").replace(/\s+/gu, "").includes(bare);
}

// `focus`: the search box takes the focus when the picker appears (not when a choice of method
// that brought it keeps it).
export function CustomerPicker({ onPick, focus = true }: { onPick: (c: CustomerRow) => void; focus?: boolean }) {
  const [all, setAll] = useState<CustomerRow[] | null>(null);
  const [search, setSearch] = useState("");
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");
  const [phone, setPhone] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [focusSearch, setFocusSearch] = useState(focus);

  useEffect(() => {
    api.customers().then(
      (rows) => setAll(rows),
      (e: unknown) => setError(errorText(e)),
    );
  }, []);

  const matches = (all ?? []).filter((c) => matchesCustomer(c, search)).slice(0, 30);

  const add = async () => {
    setBusy(true);
    setError("");
    try {
      const id = await api.addCustomer({ name, phone, credit_limit: 0 });
      onPick({ id, name: name.trim(), phone: phone.trim(), credit_limit: 0, balance: 0, last_at: null });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (adding) {
    const onEnter = (e: KeyboardEvent) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void add();
      }
    };
    return (
      <div class="stack">
        <Field label="Customer's name">
          <input autoFocus maxLength={60} value={name} onInput={(e) => setName(e.currentTarget.value)} onKeyDown={onEnter} />
        </Field>
        <Field label="Phone" hint="To reach them about what they owe.">
          <input type="tel" maxLength={30} value={phone} onInput={(e) => setPhone(e.currentTarget.value)} onKeyDown={onEnter} />
        </Field>
        <ErrorText text={error} />
        <div class="row">
          <Button variant="primary" disabled={busy} onClick={() => void add()}>
            Add customer
          </Button>
          <Button
            variant="ghost"
            onClick={() => {
              setFocusSearch(true);
              setAdding(false);
            }}
          >
            Back to the list
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div class="stack">
      <input
        autoFocus={focusSearch}
        aria-label="Find a customer"
        placeholder="Customer's name or phone"
        value={search}
        onInput={(e) => setSearch(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            if (matches.length === 1) onPick(matches[0]);
          }
        }}
      />
      <ErrorText text={error} />
      {all && all.length > 0 && matches.length === 0 && <p class="muted">No customer matches.</p>}
      <div class="list">
        {matches.map((c) => (
          <button key={c.id} type="button" class="list-row customer-row" onClick={() => onPick(c)}>
            <span class="grow">
              <strong>{c.name}</strong>
              <small class="muted">{c.phone || "No phone"}</small>
            </span>
            <BalanceChip balance={c.balance} />
          </button>
        ))}
      </div>
      <Button
        onClick={() => {
          setName(search);
          setAdding(true);
        }}
      >
        <Icon name="plus" /> New customer
      </Button>
    </div>
  );
}
