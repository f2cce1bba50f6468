// The owner's shop settings, with the cards of appearance, backup and this device.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Card, ErrorText, Field, Stepper, Toggle } from "../../components/ui";
import { useAction } from "../../lib/action";
import { api } from "../../lib/api";
import { APP_VERSION, inPhoneBrowser } from "../../lib/modes";
import type { RouteName } from "../../lib/router";
import type { ShopSettings } from "../../lib/types";
import type { ScreenProps } from "../../lib/screen";
import { useSession } from "../../lib/session";
import { BackupCard } from "../../components/BackupCard";
import { AppearanceCard } from "./AppearanceCard";
import { DevicesCard } from "./DevicesCard";
import { PhonePanel } from "./PhonePanel";
import { OrrindeCard } from "./OrrindeCard";

const LINKS: [RouteName, string, string, string][] = [
  ["staff", "staff", "Staff and PINs", "Add cashiers, reset a forgotten PIN"],
  ["activity", "activity", "Activity", "Who signed in and what changed"],
  ["my-pin", "my-pin", "My PIN", "Change your own PIN"],
];

export function SettingsScreen({ go }: ScreenProps) {
  const { status, refresh } = useSession();
  const [loaded, setLoaded] = useState<ShopSettings | null>(null);
  const [edited, setEdited] = useState<ShopSettings | null>(null);
  const loading = useAction();
  const saving = useAction();
  // Counts the saves: each one's "Saved" is put in anew and takes the focus from the bar's buttons,
  // which go with the changes. It stays until the next change, so the bar never goes from under a
  // pointer on its way to a click.
  const [saves, setSaves] = useState(0);

  useEffect(() => {
    void refresh();
    void loading.run(async () => {
      const s = await api.settings();
      setLoaded(s);
      setEdited(s);
    });
  }, []);

  if (!loaded || !edited) {
    return (
      <div class="screen" aria-busy={loading.busy}>
        <ErrorText text={loading.error} onRetry={loading.retry} />
      </div>
    );
  }

  const unsaved = JSON.stringify(loaded) !== JSON.stringify(edited);
  const set = <K extends keyof ShopSettings>(key: K, value: ShopSettings[K]) => setEdited({ ...edited, [key]: value });

  const save = () =>
    saving.run(async () => {
      const stored = await api.updateSettings(edited);
      setLoaded(stored);
      setEdited(stored);
      setSaves((n) => n + 1);
      void refresh();
    });

  // Enter in a field saves what was changed, as the bar's button does.
  const saveOnEnter = (e: KeyboardEvent) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    if (unsaved && !saving.busy) void save();
  };

  const phone = inPhoneBrowser();
  const device = status.device;
  return (
    <div class="screen settings">
      <h1>Settings</h1>
      <div class="link-rows">
        {LINKS.map(([route, icon, title, line]) => (
          <button key={route} type="button" class="link-row" onClick={() => go(route)}>
            <Icon name={icon} />
            <span class="grow">
              <strong>{title}</strong>
              <small class="muted">{line}</small>
            </span>
            <Icon name="arrow" />
          </button>
        ))}
      </div>

      <Card title="Shop details">
        <p class="muted">Printed at the top of every receipt.</p>
        <Field label="Shop name">
          <input maxLength={60} value={edited.name} onKeyDown={saveOnEnter} onInput={(e) => set("name", e.currentTarget.value)} />
        </Field>
        <Field label="Address">
          <input value={edited.address} onKeyDown={saveOnEnter} onInput={(e) => set("address", e.currentTarget.value)} />
        </Field>
        <Field label="Phone">
          <input type="tel" inputMode="tel" value={edited.phone} onKeyDown={saveOnEnter} onInput={(e) => set("phone", e.currentTarget.value)} />
        </Field>
        <Field label="Message at the bottom of receipts">
          <input maxLength={120} value={edited.receipt_footer} onKeyDown={saveOnEnter} onInput={(e) => set("receipt_footer", e.currentTarget.value)} />
        </Field>
      </Card>

      <Card title="Till rules">
        <Field group label="Lock the app after no activity for" hint="The next person must enter their PIN.">
          <Stepper onKeyDown={saveOnEnter} label="Lock the app after no activity for" value={edited.idle_lock_minutes} min={1} max={60} unit="minutes" onChange={(v) => set("idle_lock_minutes", v)} />
        </Field>
        <Field group label="Largest discount a cashier may give" hint="Of the sale total. Anything bigger needs your PIN. 0 means every discount needs your PIN.">
          <Stepper onKeyDown={saveOnEnter} label="Largest discount a cashier may give" value={edited.cashier_discount_cap_pct} min={0} max={100} unit="%" onChange={(v) => set("cashier_discount_cap_pct", v)} />
        </Field>
        <Toggle label="Cashiers may receive stock" hint="They enter quantities only; you review the cost." checked={edited.cashier_can_receive} onChange={(v) => set("cashier_can_receive", v)} />
        <Toggle
          label="Cashiers may sell at wholesale prices"
          hint="Off: a cashier's wholesale sale needs your PIN. Items without a wholesale price sell at the normal price."
          checked={edited.cashier_can_wholesale}
          onChange={(v) => set("cashier_can_wholesale", v)}
        />
      </Card>

      <Card title="Pharmacy">
        <Toggle
          label="Pharmacy mode"
          hint="Batch numbers and expiry dates on stock, first-expiry-first-out selling, expiry alerts. Nothing is removed."
          checked={edited.pharmacy_mode}
          onChange={(v) => set("pharmacy_mode", v)}
        />
        {edited.pharmacy_mode && (
          <Field group label="Warn about batches expiring within">
            <Stepper onKeyDown={saveOnEnter} label="Warn about batches expiring within" value={edited.expiry_alert_days} min={7} max={365} step={7} unit="days" onChange={(v) => set("expiry_alert_days", v)} />
          </Field>
        )}
      </Card>

      {!phone && <OrrindeCard />}
      <AppearanceCard />
      {!phone && (
        <DevicesCard
          owner={status.session?.role === "owner"}
          deviceId={device?.id ?? null}
          phonePanel={(address, phoneLink) => <PhonePanel address={address} phoneLink={phoneLink} />}
        />
      )}
      {!phone && <BackupCard />}

      {!phone && (
        <Card title="This device">
          <dl class="facts">
            <dt>Name</dt>
            <dd>{device?.name ?? "—"}</dd>
            <dt>Receipt numbers</dt>
            <dd>{device ? `${device.receipt_prefix}-${String(device.next_receipt_no).padStart(6, "0")} next` : "—"}</dd>
            <dt>App</dt>
            <dd>{`Vantolo ${APP_VERSION}`}</dd>
          </dl>
          <Button onClick={() => go("hardware")}>Test scanner and printer</Button>
        </Card>
      )}

      {(unsaved || saves > 0 || saving.error) && (
        <div class="save-bar">
          <ErrorText text={saving.error} />
          {saves > 0 && !unsaved && (
            <p key={saves} class="notice" role="status" aria-live="polite" tabIndex={-1} autoFocus>
              Saved
            </p>
          )}
          {unsaved && (
            <div class="row">
              <Button variant="ghost" disabled={saving.busy} onClick={() => setEdited(loaded)}>
                Undo changes
              </Button>
              <Button variant="primary" disabled={saving.busy} onClick={() => void save()}>
                {saving.busy ? "Saving…" : "Save changes"}
              </Button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
