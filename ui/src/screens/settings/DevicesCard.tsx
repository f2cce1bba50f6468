// The "Devices and sync" card of Settings: whether this till shares its records and with whom,
// linking it to a main computer or the cloud, adding and removing devices, and the last sync.
// It loads when shown and after each action; nothing on it polls.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Chip, ErrorText, Field, Notice, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { onAndroidShell } from "../../lib/modes";
import { AddDeviceSheet } from "./AddDeviceSheet";
import {
  joinAddress,
  linkedChip,
  linkedTitle,
  linkedToMainComputer,
  pendingText,
  relativeTime,
  withoutScheme,
  type CloudDevice,
  type HostingStatus,
  type SyncStatus,
} from "./devicesText";
import "./devices.css";

export interface DevicesCardProps {
  // From `app_status`: the Settings screen is the owner's, but the card checks again.
  owner: boolean;
  deviceId: string | null;
  // Inside the Android app, which cannot keep a main computer running.
  android?: boolean;
  // The main computer's panel that puts the interface on a phone: given the first address and
  // the first phone link, shown while the main computer runs with an address.
  phonePanel?: (address: string, phoneLink: string | null) => ComponentChildren;
  confirm?: (text: string) => boolean;
}

const FLASH_SECONDS = 5;

const nowSeconds = () => Math.floor(Date.now() / 1000);

const BECOME_CONFIRM =
  "Make this the main computer?\n\nKeep it on, with Vantolo open, during trading hours so the other tills can sync.";

export function DevicesCard({ owner, deviceId, android = onAndroidShell(), phonePanel, confirm = (t) => window.confirm(t) }: DevicesCardProps) {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [hosting, setHosting] = useState<HostingStatus | null>(null);
  const [devices, setDevices] = useState<CloudDevice[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [flash, showFlash] = useNotice(FLASH_SECONDS * 1000);
  const [adding, setAdding] = useState(false);
  const live = useRef(true);
  // Only the latest load shows: an older one that answers late would put back what an action
  // has just changed.
  const loads = useRef(0);

  const load = useCallback(async () => {
    const n = ++loads.current;
    const latest = () => live.current && n === loads.current;
    let first: [SyncStatus, HostingStatus];
    try {
      first = await Promise.all([api.syncStatus(), api.mainComputer()]);
    } catch (e) {
      if (latest()) setError(errorText(e));
      return;
    }
    if (!latest()) return;
    const [s, h] = first;
    setStatus(s);
    setHosting(h);
    let list: CloudDevice[] | null = null;
    if (s.connected) {
      try {
        list = await api.cloudDevices();
      } catch {
        list = null;
      }
    }
    if (latest()) setDevices(list);
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const act = async (call: () => Promise<unknown>, success: string) => {
    setBusy(true);
    setError("");
    try {
      await call();
      if (live.current) showFlash(success);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setBusy(false);
      await load();
    }
  };

  if (!status || !hosting) return null;

  if (!status.connected) {
    return (
      <section class="card devices-card" aria-label="Devices and sync">
        <h2 class="card-title">
          <Icon name="monitor" /> Devices and sync <Chip>THIS DEVICE ONLY</Chip>
        </h2>
        <p>
          To sell on more than one till, make one computer the <strong>main computer</strong>. The others join it over the shop's
          Wi-Fi, by its address or by scanning its QR code. Every till keeps selling when the Wi-Fi is down and catches up when it's
          back.
        </p>
        {status.last_error && <p class="warn small">{status.last_error}</p>}
        <ErrorText text={error} />
        {android ? (
          <p class="muted">
            A phone can't be the main computer: Android stops apps running in the background. Make the shop's computer the main
            computer, then join it from this phone.
          </p>
        ) : (
          <div class="device-actions">
            <Button
              variant="primary"
              disabled={busy || !owner}
              onClick={() => {
                if (confirm(BECOME_CONFIRM))
                  void act(() => api.becomeMainComputer(), "This is now the main computer. Add the other tills below.");
              }}
            >
              <Icon name="wifi" /> {busy ? "Starting…" : "Make this the main computer"}
            </Button>
            {!owner && <p class="muted small">Only the owner can do this.</p>}
          </div>
        )}
        {flash && <Notice text={flash} />}
        {owner && <CloudForm onLinked={load} />}
      </section>
    );
  }

  const [title, icon] = linkedTitle(status, hosting);
  const [chip, tone] = linkedChip(status, hosting);
  const toMain = linkedToMainComputer(status);
  const [firstAddress, ...otherAddresses] = hosting.addresses;
  return (
    <section class="card devices-card" aria-label="Devices and sync">
      <h2 class="card-title">
        <Icon name={icon} /> {title} <Chip tone={tone}>{chip}</Chip>
      </h2>
      {hosting.hosting && hosting.running && firstAddress !== undefined && (
        <>
          <p>
            Other tills connect to <strong>{firstAddress}</strong>
            {otherAddresses.length > 0 && <small class="muted">{` (or ${otherAddresses.join(", ")})`}</small>}
          </p>
          {phonePanel?.(firstAddress, hosting.phone_links[0] ?? null)}
        </>
      )}
      {hosting.hosting && hosting.running && firstAddress === undefined && (
        <p class="warn">
          <Icon name="wifi-off" /> This computer isn't on a Wi-Fi or cable network, so other tills can't reach it.
        </p>
      )}
      {hosting.hosting && !hosting.running && (
        <p class="warn">The main computer couldn't start. Close Vantolo and open it again; if it keeps happening, restart the computer.</p>
      )}
      <dl class="facts">
        <dt>Last synced</dt>
        <dd>{relativeTime(status.last_sync_at, nowSeconds())}</dd>
        <dt>Waiting to send</dt>
        <dd>{pendingText(status.pending)}</dd>
        {!hosting.hosting && toMain && (
          <>
            <dt>Main computer</dt>
            <dd>{withoutScheme(status.server_url)}</dd>
          </>
        )}
        {!hosting.hosting && !toMain && (
          <>
            <dt>Cloud</dt>
            <dd>{status.server_url ?? ""}</dd>
          </>
        )}
      </dl>
      {status.last_error && (
        <p class="warn small">{`Last try: ${status.last_error}. Sales are safe on this till and will be sent later.`}</p>
      )}
      <div class="row">
        <Button disabled={busy} onClick={() => void act(() => api.syncNow(), "Synced.")}>
          <Icon name="refresh" /> {busy ? "Syncing…" : "Sync now"}
        </Button>
        {owner && (
          <Button variant="primary" onClick={() => setAdding(true)}>
            Add a device
          </Button>
        )}
      </div>
      {flash && <Notice text={flash} />}
      <ErrorText text={error} />
      {owner && toMain && !hosting.hosting && (
        <AddressForm
          present={withoutScheme(status.server_url)}
          busy={busy}
          onSubmit={(address) => void act(() => api.setMainComputerAddress(address), "Connected to the main computer.")}
        />
      )}
      {devices && (
        <ul class="device-list" aria-label="Devices">
          {devices.map((d) => (
            <li key={d.id} class="device-row">
              <div class="grow">
                <div>
                  <strong>{d.name}</strong> <Chip>{`RECEIPTS ${d.receipt_prefix}-`}</Chip>
                  {d.id === deviceId && " (this device)"}
                </div>
                <small class="muted">{d.revoked ? "Removed" : `Last seen ${relativeTime(d.last_seen, nowSeconds())}`}</small>
              </div>
              {owner && !d.revoked && d.id !== deviceId && (
                <Button
                  variant="ghost"
                  disabled={busy}
                  aria-label={`Remove ${d.name}`}
                  onClick={() => {
                    if (confirm(`Remove ${d.name}? It will stop syncing. Its sales already sent stay in the records.`))
                      void act(() => api.removeDevice(d.id), `${d.name} removed.`);
                  }}
                >
                  Remove
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
      {adding && <AddDeviceSheet address={joinAddress(status, hosting)} onClose={() => setAdding(false)} />}
    </section>
  );
}

// Linking the shop to the maker's cloud with the subscription's address and registration code.
function CloudForm({ onLinked }: { onLinked: () => Promise<void> }) {
  const [url, setUrl] = useState("https://");
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [connecting, setConnecting] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError("");
    setConnecting(true);
    try {
      await api.connectShop(url, code);
    } catch (err) {
      setError(errorText(err));
      setConnecting(false);
      return;
    }
    setConnecting(false);
    await onLinked();
  };

  return (
    <details class="cloud-form">
      <summary>Use the internet cloud instead (with a Vantolo subscription)</summary>
      <form class="stack" onSubmit={(e) => void submit(e)}>
        <Field label="Cloud address" hint="From your Vantolo subscription.">
          <input inputMode="url" autoComplete="off" value={url} onInput={(e) => setUrl(e.currentTarget.value)} />
        </Field>
        <Field label="Registration code">
          <input autoComplete="off" value={code} onInput={(e) => setCode(e.currentTarget.value)} />
        </Field>
        <ErrorText text={error} />
        <Button type="submit" disabled={connecting}>
          {connecting ? "Connecting…" : "Connect to the cloud"}
        </Button>
      </form>
    </details>
  );
}

// A till joined to a main computer that moved: the owner types where it is now.
function AddressForm({ present, busy, onSubmit }: { present: string; busy: boolean; onSubmit: (address: string) => void }) {
  const [open, setOpen] = useState(false);
  const [address, setAddress] = useState(present);
  if (!open)
    return (
      <Button
        variant="ghost"
        onClick={() => {
          setAddress(present);
          setOpen(true);
        }}
      >
        The main computer's address changed?
      </Button>
    );
  return (
    <form
      class="stack address-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(address);
      }}
    >
      <Field label="Main computer's address" hint="Shown on the main computer under Settings → Devices and sync.">
        <input
          type="text"
          inputMode="url"
          autoComplete="off"
          placeholder="e.g. 192.168.1.5:8787"
          value={address}
          onInput={(e) => setAddress(e.currentTarget.value)}
        />
      </Field>
      <Button type="submit" disabled={busy}>
        Connect
      </Button>
    </form>
  );
}
