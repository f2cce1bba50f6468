// The set-up wizard's road for a till of a shop that already uses Vantolo: find the main
// computer on the Wi-Fi (or type or scan its address), give the owner's one-time code, and join.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { JoinScanner } from "../../components/readers";
import { Button, ErrorText, Field } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import type { DiscoveredShop } from "../../lib/generated/contract";

export interface JoinFields {
  address: string;
  code: string;
  deviceName: string;
}

export const NO_JOIN_FIELDS: JoinFields = { address: "", code: "", deviceName: "" };

// A code with no letter or digit is no code: it is asked for here rather than sent.
export const NO_CODE = "Enter the code from the owner. The main computer shows it in Settings → Devices and sync → Add a device.";

export type FoundShop = DiscoveredShop;

// One button per shop: a main computer that answered twice (two networks) is one choice.
export function oneRowPerShop(found: FoundShop[]): FoundShop[] {
  const seen = new Set<string>();
  return found.filter((s) => !seen.has(s.shop_id) && (seen.add(s.shop_id), true));
}

export function JoinStep({
  fields,
  onFields,
  onJoined,
}: {
  fields: JoinFields;
  onFields: (f: JoinFields) => void;
  onJoined: () => void | Promise<void>;
}) {
  const [error, setError] = useState("");
  const [joining, setJoining] = useState(false);
  const [found, setFound] = useState<FoundShop[] | null>(null);
  const [looking, setLooking] = useState(false);
  const [scanning, setScanning] = useState(false);
  const live = useRef(true);
  // The latest fields, for answers that arrive after the person typed on.
  const current = useRef(fields);
  current.current = fields;
  const set = (patch: Partial<JoinFields>) => {
    current.current = { ...current.current, ...patch };
    onFields(current.current);
  };

  const look = async () => {
    setLooking(true);
    let list: FoundShop[] = [];
    try {
      list = oneRowPerShop(await api.findMainComputers());
    } catch {
      list = [];
    }
    if (!live.current) return;
    setFound(list);
    if (list.length === 1) set({ address: list[0].address });
    setLooking(false);
  };

  useEffect(() => {
    live.current = true;
    void look();
    return () => {
      live.current = false;
    };
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const f = current.current;
    if (!/[\p{L}\p{N}]/u.test(f.code)) return setError(NO_CODE);
    setError("");
    setJoining(true);
    try {
      await api.joinShop(f.address, f.code, f.deviceName);
    } catch (err) {
      if (live.current) {
        setError(errorText(err));
        setJoining(false);
      }
      return;
    }
    if (live.current) setJoining(false);
    await onJoined();
  };

  return (
    <div class="stack join-step">
      <h1>Join your shop</h1>
      <p class="muted">
        Connect this device to the shop's Wi-Fi. On the main computer, the owner opens Settings → Devices and sync → Add a device. Scan
        the code it shows, or enter the address and code. This device then gets the shop's items, staff and records.
      </p>
      <div class="row">
        <Button onClick={() => setScanning(true)}>
          <Icon name="camera" /> Scan the QR code
        </Button>
        <Button variant="ghost" disabled={looking} onClick={() => void look()}>
          <Icon name="refresh" /> {looking ? "Looking on the Wi-Fi…" : "Look again"}
        </Button>
      </div>
      {found && found.length > 0 && (
        <div class="link-rows" aria-label="Main computers found">
          {found.map((s) => (
            <button key={s.shop_id} type="button" class="link-row" onClick={() => set({ address: s.address })}>
              <span class="grow">
                <strong>{s.shop_name}</strong>
                <small class="muted">{`Main computer at ${s.address}`}</small>
              </span>
            </button>
          ))}
        </div>
      )}
      {found && found.length === 0 && !looking && (
        <p class="muted">No main computer answered on this Wi-Fi. Check it is on with Vantolo open, or type its address below.</p>
      )}
      <form class="stack" onSubmit={(e) => void submit(e)}>
        <Field label="Main computer's address" hint="Or a cloud address, starting with https://">
          <input
            type="text"
            inputMode="url"
            autoComplete="off"
            autoFocus
            placeholder="e.g. 192.168.1.5:8787"
            value={fields.address}
            onInput={(e) => set({ address: e.currentTarget.value })}
          />
        </Field>
        <Field label="Code from the owner">
          <input autoComplete="off" placeholder="e.g. K7QM 4XPA" value={fields.code} onInput={(e) => set({ code: e.currentTarget.value })} />
        </Field>
        <Field label="Name this device" hint="So the owner can tell the devices apart.">
          <input
            maxLength={40}
            placeholder="e.g. Till 2, Owner's phone"
            value={fields.deviceName}
            onInput={(e) => set({ deviceName: e.currentTarget.value })}
          />
        </Field>
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={joining}>
          {joining ? "Joining… (getting the shop's records)" : "Join the shop"}
        </Button>
      </form>
      {scanning && (
        <JoinScanner
          onFound={(link) => {
            setScanning(false);
            set(link.code === "" ? { address: link.address } : { address: link.address, code: link.code });
          }}
          onClose={() => setScanning(false)}
        />
      )}
    </div>
  );
}
