// Choosing who is at the till and typing their PIN, with the lock-out countdown.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { PinPad } from "../../components/PinPad";
import { Badge, Brand, Chip } from "../../components/ui";
import { api } from "../../lib/api";
import { CommandError, errorText } from "../../lib/errors";
import { inPhoneBrowser } from "../../lib/modes";
import { takeSignedOutWhy } from "../../lib/transport";
import type { AppStatus, Person } from "../../lib/types";

export function wrongPinText(triesLeft: number | undefined): string {
  const n = triesLeft ?? 0;
  return `Wrong PIN. ${n} ${n === 1 ? "try" : "tries"} left.`;
}

// What helps a person locked out: on a phone, a phone they signed in on before (it keeps a tally
// of its own) or the till, whose tally no phone touches; else the time left. A reset PIN does not
// help a phone, whose tally anyone on the Wi-Fi can lock again.
export function lockedText(seconds: number, phone: boolean = inPhoneBrowser()): string {
  const m = Math.floor(seconds / 60);
  const s = String(seconds % 60).padStart(2, "0");
  if (phone) {
    return `Too many wrong PINs on this phone. Sign in on a phone you have signed in on before, or at the till, or try again in ${m}:${s}.`;
  }
  return `Too many wrong PINs. Try again in ${m}:${s}, or ask the owner to reset your PIN.`;
}

// Said on the sign-in screen of a phone whose session another phone's sign-in took.
export const PLACE_TAKEN_TEXT =
  "Another phone took this phone's place: more phones were signed in than the main computer holds at once. Sign in again to carry on; your cart is kept.";

export function SignInScreen({ status, onSignedIn }: { status: AppStatus; onSignedIn: () => void | Promise<void> }) {
  const people = status.people;
  const [chosen, setChosen] = useState<Person | null>(people.length === 1 ? people[0] : null);
  const [error, setError] = useState("");
  const [lockedFor, setLockedFor] = useState(0);
  // Why the page was signed out, when the main computer said: told once, until a sign-in.
  const [why] = useState(() => takeSignedOutWhy());

  useEffect(() => {
    if (lockedFor <= 0) return;
    const t = setTimeout(() => setLockedFor((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(t);
  }, [lockedFor]);

  const choose = (p: Person | null) => {
    setChosen(p);
    setError("");
    setLockedFor(0);
  };

  const typed = async (pin: string) => {
    if (!chosen) return false;
    try {
      await api.signIn(chosen.id, pin);
      // Signed in again: a word of why the last sign-in ended is no longer news.
      takeSignedOutWhy();
    } catch (err) {
      const e = err instanceof CommandError ? err : null;
      if (e?.code === "pin_locked") {
        setLockedFor(e.secondsLeft ?? 300);
        setError("");
      } else if (e?.code === "wrong_pin") {
        setError(wrongPinText(e.triesLeft));
      } else {
        setError(errorText(err));
      }
      return false;
    }
    await onSignedIn();
    return true;
  };

  return (
    <main class="panel-page">
      <div class="panel">
        <Brand />
        <p class="muted shop-line">{status.shop_name}</p>
        {why === "place_taken" && (
          <p class="notice" role="status" data-testid="place-taken">
            {PLACE_TAKEN_TEXT}
          </p>
        )}
        {!chosen && (
          <div class="stack">
            <h1>Who's at the till?</h1>
            <div class="people-grid">
              {people.map((p) => (
                <button key={p.id} type="button" class="person-card" onClick={() => choose(p)}>
                  <Badge name={p.name} />
                  <span class="person-name">{p.name}</span>
                  {p.role === "owner" ? <Chip tone="mint">OWNER</Chip> : <Chip tone="plain">CASHIER</Chip>}
                </button>
              ))}
            </div>
          </div>
        )}
        {chosen && (
          <div class="stack center">
            {people.length > 1 && (
              <button type="button" class="btn btn-ghost back" onClick={() => choose(null)}>
                <Icon name="back" />
                {` Not ${chosen.name}?`}
              </button>
            )}
            <Badge name={chosen.name} large />
            {/* The pad takes the typed digits wherever the focus is; the heading holds it so the
                keyboard goes on from the person chosen, not from the page's top. */}
            <h1 key={chosen.id} tabIndex={-1} autoFocus>{`Hello, ${chosen.name}`}</h1>
            <PinPad onComplete={typed} disabled={lockedFor > 0} error={lockedFor > 0 ? lockedText(lockedFor) : error} resetKey={chosen.id} />
          </div>
        )}
      </div>
    </main>
  );
}
