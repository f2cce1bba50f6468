// The close page: a cashier counts blind and closes; the owner checks the count against the
// records, closes with a reason for any difference, and reviews and explains past closes.
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, Card, Chip, ErrorText, Field } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { amountErrorText, formatMoney, parseMoney } from "../../lib/money";
import type { ScreenProps } from "../../lib/screen";
import { useSession } from "../../lib/session";
import { MoneyOutCard } from "../../components/MoneyOutCard";
import { UpdatesCard } from "../../components/UpdatesCard";
import { inPhoneBrowser, onAndroidShell } from "../../lib/modes";
import { CashSum, CloseCard, FiguresGrid } from "./CloseCard";
import { dateLong, type ClosePreview, type CloseResult, type CloseStatus, type CloseView } from "./closeText";

const COUNT_FIRST = "Count the cash in the drawer and enter it.";

// An empty amount counts as 0; one that does not read is refused with the field's name.
function readAmount(text: string, name: string): { value: number } | { error: string } {
  if (text.trim() === "") return { value: 0 };
  const r = parseMoney(text);
  return r.ok ? { value: r.value } : { error: `${name}: ${amountErrorText(r.error)}` };
}

export function CloseScreen({ go }: ScreenProps) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [status, setStatus] = useState<CloseStatus | null>(null);
  const [loadError, setLoadError] = useState("");
  const [counted, setCounted] = useState("");
  const [float, setFloat] = useState("");
  const [left, setLeft] = useState("");
  const [note, setNote] = useState("");
  const [preview, setPreview] = useState<ClosePreview | null>(null);
  const [result, setResult] = useState<CloseResult | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const leftBox = useRef<HTMLInputElement>(null);

  const load = async () => {
    try {
      setStatus(await api.closeStatus());
      setLoadError("");
    } catch (e) {
      setLoadError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  if (!status) return <div class="screen narrow">{loadError && <ErrorText text={loadError} />}</div>;

  const askFloat = owner && status.needs_opening_float;

  const readCount = (): { counted: number; float: number | null } | null => {
    if (counted.trim() === "") {
      setError(COUNT_FIRST);
      return null;
    }
    const c = readAmount(counted, "Cash counted");
    if ("error" in c) {
      setError(c.error);
      return null;
    }
    let f: number | null = null;
    if (askFloat) {
      const r = readAmount(float, "Float at the start");
      if ("error" in r) {
        setError(r.error);
        return null;
      }
      f = r.value;
    }
    return { counted: c.value, float: f };
  };

  const check = async () => {
    setError("");
    const read = readCount();
    if (!read) return;
    try {
      setPreview(await api.closePreview(read.counted, read.float));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const closeDay = async () => {
    setError("");
    const read = readCount();
    if (!read) return;
    const l = readAmount(left, "Left in the drawer");
    if ("error" in l) return setError(l.error);
    setBusy(true);
    try {
      const r = await api.closeDay({
        counted: read.counted,
        cash_left: l.value,
        note: note.trim() === "" ? null : note.trim(),
        opening_float: read.float,
      });
      setResult(r);
      void load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (result) {
    return (
      <div class="screen narrow stack">
        <header>
          <h1 key="closed" tabIndex={-1} autoFocus>
            Day closed
          </h1>
          <p>{dateLong(result.business_date)} is closed. New sales go on the next day.</p>
        </header>
        {result.view === "cashier" ? (
          <Card title="Saved">
            <p>
              You counted {formatMoney(result.counted)} and left {formatMoney(result.cash_left)} in the drawer. The owner checks the figures.
            </p>
          </Card>
        ) : (
          <CloseCard close={result as CloseView} onExplained={() => void load()} />
        )}
        {!inPhoneBrowser() && !onAndroidShell() && <UpdatesCard showNone={false} />}
        <Button variant="primary" full onClick={() => go(owner ? "home" : "sell")}>
          Done
        </Button>
      </div>
    );
  }

  const showClose = !owner || preview !== null;
  const differs = owner && preview !== null && preview.difference !== 0;

  return (
    <div class="screen narrow stack">
      <header>
        <small class="muted">Close the day</small>
        <h1>{dateLong(status.business_date)}</h1>
        {status.business_date !== status.today && <p class="muted">Today is already closed: this is the next day.</p>}
      </header>
      {owner && status.so_far && (
        <section class="stack">
          <p>So far today:</p>
          <FiguresGrid f={status.so_far} />
        </section>
      )}
      <MoneyOutCard
        onChange={() => {
          setPreview(null);
          void load();
        }}
      />
      <Card title="1. Count the drawer">
        <p class="muted small">Count every note and coin in the cash drawer before you look at any figures.</p>
        {askFloat && (
          <Field label="Cash in the drawer when the day started" hint="Only asked on the first close. After this, the float comes from the last close.">
            <input inputMode="decimal" placeholder="Le 0" value={float} onInput={(e) => setFloat(e.currentTarget.value)} />
          </Field>
        )}
        <Field label="Cash counted">
          <input
            autoFocus
            inputMode="decimal"
            placeholder="Le"
            value={counted}
            onInput={(e) => {
              setCounted(e.currentTarget.value);
              setPreview(null);
            }}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              // The owner checks the count; a cashier, who counts blind, goes on to the close.
              e.preventDefault();
              if (owner) void check();
              else leftBox.current?.focus();
            }}
          />
        </Field>
        {owner &&
          (preview ? (
            <CashSum f={preview.figures} expected={preview.cash_expected} counted={preview.cash_counted} difference={preview.difference} verdict={preview.verdict} />
          ) : (
            <Button variant="primary" full onClick={() => void check()}>
              Check against the records
            </Button>
          ))}
      </Card>
      {!showClose && <ErrorText text={error} />}
      {showClose && (
        <Card key="close" title="2. Close">
          {/* Enter in either field closes, as the button does. */}
          <form
            class="stack"
            onSubmit={(e) => {
              e.preventDefault();
              if (!busy) void closeDay();
            }}
          >
            <Field label="Leave in the drawer for tomorrow" hint="The rest is taken out (to the owner or the bank).">
              {/* The owner's close card comes with the checked figures, and the keyboard goes on there. */}
              <input ref={leftBox} autoFocus={owner} inputMode="decimal" placeholder="Le 0" value={left} onInput={(e) => setLeft(e.currentTarget.value)} />
            </Field>
            <Field label={differs ? "Why is it different? (needed)" : "Note (optional)"}>
              <input maxLength={300} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
            </Field>
            <ErrorText text={error} />
            <Button variant="primary" full type="submit" disabled={busy}>
              {busy ? "Closing…" : owner ? "Close the day" : "Save my count and close the day"}
            </Button>
            <p class="muted small">After closing, nothing more can be added to this day.</p>
          </form>
        </Card>
      )}
      {owner && status.recent.length > 0 && (
        <section class="stack">
          <h2>
            Past closes {status.unexplained > 0 && <Chip tone="coral">{status.unexplained} TO EXPLAIN</Chip>}
          </h2>
          {status.recent.map((c) => (
            <CloseCard key={c.id} close={c} onExplained={() => void load()} />
          ))}
        </section>
      )}
    </div>
  );
}
