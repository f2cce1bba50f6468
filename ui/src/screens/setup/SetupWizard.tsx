// First-run set-up of a new shop and its owner, with a side road to restore from a backup.
import { useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { PinPad } from "../../components/PinPad";
import { Brand, Button, ErrorText, Field, Toggle } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { inShell } from "../../lib/modes";
import { RestoreFromBackup } from "../../components/RestoreFromBackup";
import { JoinStep, NO_JOIN_FIELDS, type JoinFields } from "./JoinStep";

type Step = "shop" | "owner" | "pin" | "confirm" | "restore" | "join";

const STEPS: [string, Step[]][] = [
  ["Your shop", ["shop"]],
  ["The owner", ["owner"]],
  ["Owner PIN", ["pin", "confirm"]],
];

export function SetupWizard({ onDone }: { onDone: () => void | Promise<void> }) {
  const [step, setStep] = useState<Step>("shop");
  const [shopName, setShopName] = useState("");
  const [address, setAddress] = useState("");
  const [phone, setPhone] = useState("");
  const [pharmacy, setPharmacy] = useState(false);
  const [ownerName, setOwnerName] = useState("");
  const [firstPin, setFirstPin] = useState("");
  const [error, setError] = useState("");
  const [padReset, setPadReset] = useState(0);
  const [joinFields, setJoinFields] = useState<JoinFields>(NO_JOIN_FIELDS);

  const move = (to: Step) => {
    setStep(to);
    setPadReset((n) => n + 1);
  };
  const back = () => {
    setError("");
    move(step === "confirm" ? "pin" : step === "pin" ? "owner" : "shop");
  };

  const shopNext = (e: Event) => {
    e.preventDefault();
    if (shopName.trim() === "") return setError("Enter the shop name. It prints on every receipt.");
    setError("");
    move("owner");
  };
  const ownerNext = (e: Event) => {
    e.preventDefault();
    if (ownerName.trim() === "") return setError("Enter the owner's name.");
    setError("");
    move("pin");
  };
  const pinTyped = (pin: string) => {
    setFirstPin(pin);
    setError("");
    move("confirm");
  };
  const confirmTyped = async (pin: string) => {
    if (pin !== firstPin) {
      setError("Those PINs don't match. Choose again.");
      move("pin");
      return false;
    }
    try {
      await api.setup({ shop_name: shopName, address, phone, pharmacy_mode: pharmacy, owner_name: ownerName, owner_pin: pin });
    } catch (err) {
      setError(errorText(err));
      return false;
    }
    await onDone();
    return true;
  };

  return (
    <main class="panel-page">
      <div class="panel">
        <Brand />
        {step !== "restore" && step !== "join" && (
          <ol class="progress" aria-label="Setup progress">
            {STEPS.map(([label, steps], i) => (
              <li key={label} class={steps.includes(step) ? "current" : ""} aria-current={steps.includes(step) ? "step" : undefined}>
                {`${i + 1}. ${label}`}
              </li>
            ))}
          </ol>
        )}
        {step !== "shop" && (
          <button type="button" class="btn btn-ghost back" onClick={back}>
            <Icon name="back" /> Back
          </button>
        )}

        {step === "shop" && (
          <form onSubmit={shopNext} class="stack">
            <h1>Set up your shop</h1>
            <p class="muted">This goes on your receipts. You can change it later in Settings.</p>
            <Field label="Shop name">
              <input autoFocus maxLength={60} value={shopName} placeholder="e.g. Fatmata's Pharmacy" onInput={(e) => setShopName(e.currentTarget.value)} />
            </Field>
            <Field label="Address">
              <input value={address} placeholder="e.g. 12 Wilkinson Road, Freetown" onInput={(e) => setAddress(e.currentTarget.value)} />
            </Field>
            <Field label="Phone">
              <input type="tel" inputMode="tel" value={phone} placeholder="e.g. 076 123 456" onInput={(e) => setPhone(e.currentTarget.value)} />
            </Field>
            <Toggle label="This is a pharmacy" hint="Adds batch numbers, expiry dates and expiry alerts. You can switch it later." checked={pharmacy} onChange={setPharmacy} />
            <ErrorText text={error} />
            <Button variant="primary" full type="submit">
              Next
            </Button>
            <Button
              variant="ghost"
              full
              onClick={() => {
                setError("");
                move("join");
              }}
            >
              This shop already uses Vantolo? Join it from this device
            </Button>
            {inShell() && (
              <button
                type="button"
                class="link-btn"
                onClick={() => {
                  setError("");
                  move("restore");
                }}
              >
                Replacing a lost or broken computer? Restore from a backup
              </button>
            )}
          </form>
        )}

        {step === "owner" && (
          <form onSubmit={ownerNext} class="stack">
            <h1>{`Who owns ${shopName.trim()}?`}</h1>
            <p class="muted">The owner sees everything: profit, reports, staff and settings.</p>
            <Field label="Owner's name">
              <input autoFocus maxLength={40} value={ownerName} placeholder="e.g. Fatmata" onInput={(e) => setOwnerName(e.currentTarget.value)} />
            </Field>
            <ErrorText text={error} />
            <Button variant="primary" full type="submit">
              Next
            </Button>
          </form>
        )}

        {step === "pin" && (
          <div class="stack">
            <h1>Choose your PIN</h1>
            <p class="muted">4 digits. Keep it secret: it unlocks profit and settings.</p>
            <PinPad onComplete={pinTyped} error={error} resetKey={padReset} />
          </div>
        )}

        {step === "confirm" && (
          <div class="stack">
            <h1>Type it again</h1>
            <p class="muted">To make sure.</p>
            <PinPad onComplete={confirmTyped} error={error} resetKey={padReset} />
          </div>
        )}

        {step === "restore" && <RestoreFromBackup />}
        {step === "join" && <JoinStep fields={joinFields} onFields={setJoinFields} onJoined={onDone} />}
      </div>
    </main>
  );
}
