// The stock sheets: the item picker for a delivery, and the receive, take-out and count sheets,
// which the stock page and the item page open with an item (and, for the last two, a batch).
import { useEffect, useMemo, useState } from "preact/hooks";
import { Button, Chip, ErrorText, Field, Segmented, Sheet } from "./ui";
import { useAction } from "../lib/action";
import { api } from "../lib/api";
import { currentItems, liveItems } from "../lib/itemList";
import { amountErrorText, formatMoney, parseCost, parseMoney } from "../lib/money";
import { useSession } from "../lib/session";
import { packOf, packQuantityText, quantityText, shortDate, unitPlural, wholeNumber } from "../lib/stockText";
import type { BatchRef, ItemView, SupplierChoice } from "../lib/stockTypes";
import { indexOf, useLongWait, useSearchText } from "../lib/itemIndex";

const NO_ITEMS: ItemView[] = [];

export function ItemPicker({ onClose, onPick }: { onClose: () => void; onPick: (item: ItemView) => void }) {
  const [loaded, setLoaded] = useState<ItemView[] | null>(null);
  const items = loaded ?? NO_ITEMS;
  const [search, setSearch] = useState("");
  useEffect(() => {
    currentItems().then(
      (all) => {
        const list = liveItems(all);
        setLoaded(list);
        // The search index is made with the list, not at the first key.
        setTimeout(() => indexOf(list).prepare(), 0);
      },
      () => setLoaded([]),
    );
  }, []);
  const searched = useSearchText(search, items.length);
  const shown = useMemo(() => indexOf(items).search(searched, 40), [items, searched]);
  const gettingItems = useLongWait(loaded === null);
  const pickTyped = () => {
    const code = search.trim();
    const byCode = indexOf(items).byBarcode(code);
    const now = searched === search ? shown : indexOf(items).search(search, 2);
    if (byCode) onPick(byCode);
    else if (now.length === 1) onPick(now[0]);
  };
  return (
    <Sheet title="Which item arrived?" onClose={onClose}>
      <div class="stack">
        <input
          autoFocus
          aria-label="Search items"
          placeholder="Search name or scan a barcode"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              pickTyped();
            }
          }}
        />
        {gettingItems && (
          <p class="muted" role="status">
            Getting the items…
          </p>
        )}
        {items.length > 0 && shown.length === 0 && <p class="muted">Nothing matches. Add the item first on the Items screen.</p>}
        <ul class="list">
          {shown.map((i) => (
            <li key={i.id}>
              <button type="button" class="list-row wide" onClick={() => onPick(i)}>
                <strong>{i.name}</strong>
                <span class="muted">{packQuantityText(i.on_hand, i)}</span>
              </button>
            </li>
          ))}
        </ul>
      </div>
    </Sheet>
  );
}

type Paid = "credit" | "cash" | "mobile_money" | "bank";

export function ReceiveSheet({ item, onClose, onDone }: { item: ItemView; onClose: () => void; onDone: (onHand: number) => void }) {
  const { status, session } = useSession();
  const owner = session.role === "owner";
  const pharmacy = status.pharmacy_mode;
  const hasPacks = packOf(item) > 1 && !!item.pack_unit;
  const [unit, setUnit] = useState<"packs" | "singles">(hasPacks ? "packs" : "singles");
  const packs = hasPacks && unit === "packs";
  const factor = packs ? packOf(item) : 1;
  const countingUnit = packs ? item.pack_unit! : item.base_unit;
  const [count, setCount] = useState("");
  const [batchNo, setBatchNo] = useState("");
  const [expiry, setExpiry] = useState("");
  const [costMode, setCostMode] = useState<"each" | "total">("each");
  const [cost, setCost] = useState("");
  const [suppliers, setSuppliers] = useState<SupplierChoice[]>([]);
  const [supplier, setSupplier] = useState("");
  const [paid, setPaid] = useState<Paid>("credit");
  const [note, setNote] = useState("");
  const save = useAction();
  useEffect(() => {
    if (!owner) return;
    api.suppliers().then((all) => setSuppliers(all.filter((s) => s.active)), () => setSuppliers([]));
  }, [owner]);
  const number = wholeNumber(count);

  const submit = () => {
    if (number === null || number === 0) return save.refuse(`Enter how many ${unitPlural(countingUnit)} arrived.`);
    if (pharmacy && (batchNo.trim() === "" || expiry === "")) return save.refuse("Enter the batch number and expiry date printed on the box.");
    let unitCost: number | null = null;
    let totalCost: number | null = null;
    if (owner) {
      if (costMode === "each" && !packs) {
        const c = parseCost(cost);
        if (!c.ok) return save.refuse(`Cost: ${amountErrorText(c.error)}`);
        unitCost = c.value;
      } else {
        const m = parseMoney(cost);
        if (!m.ok) return save.refuse(`Cost: ${amountErrorText(m.error)}`);
        totalCost = costMode === "each" ? m.value * number : m.value;
      }
    }
    const input = {
      item_id: item.id,
      qty: number * factor,
      unit_cost: unitCost,
      total_cost: totalCost,
      note: note.trim() === "" ? null : note,
      batch_no: pharmacy ? batchNo : null,
      expiry_date: pharmacy ? expiry : null,
      supplier_id: supplier === "" ? null : supplier,
      paid: supplier === "" ? null : paid,
    };
    void save.run(() => api.receive(input)).then((onHand) => {
      if (typeof onHand === "number") onDone(onHand);
    });
  };

  return (
    <Sheet title={`Receive ${item.name}`} onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <p class="muted">On the shelf now: {packQuantityText(item.on_hand, item)}</p>
        {hasPacks && (
          <Segmented
            label="Counted in"
            value={unit}
            onChange={setUnit}
            choices={[
              ["packs", `${unitPlural(item.pack_unit!)} of ${packOf(item)}`],
              ["singles", `Single ${unitPlural(item.base_unit)}`],
            ]}
          />
        )}
        <Field label={`How many ${unitPlural(countingUnit)} arrived?`} hint={packs && number !== null ? `= ${quantityText(number * factor, item.base_unit)}` : undefined}>
          <input autoFocus inputMode="numeric" value={count} onInput={(e) => setCount(e.currentTarget.value)} />
        </Field>
        {pharmacy && (
          <>
            <Field label="Batch number">
              <input maxLength={40} value={batchNo} onInput={(e) => setBatchNo(e.currentTarget.value)} />
            </Field>
            <Field label="Expiry date">
              <input type="date" value={expiry} onInput={(e) => setExpiry(e.currentTarget.value)} />
            </Field>
          </>
        )}
        {owner ? (
          <>
            <Segmented
              label="Cost entered as"
              value={costMode}
              onChange={setCostMode}
              choices={[
                ["each", `Cost per ${countingUnit}`],
                ["total", "Total cost"],
              ]}
            />
            <Field label={costMode === "each" ? `Cost of one ${countingUnit}` : "What the whole delivery cost"}>
              <input inputMode="decimal" placeholder="Le" value={cost} onInput={(e) => setCost(e.currentTarget.value)} />
            </Field>
          </>
        ) : (
          <p class="muted">The owner checks the cost later.</p>
        )}
        {owner && suppliers.length > 0 && (
          <Field label="Supplier (optional)" hint="Their account gets a bill for this delivery's cost.">
            <select value={supplier} onChange={(e) => setSupplier(e.currentTarget.value)}>
              <option value="">No supplier</option>
              {suppliers.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
          </Field>
        )}
        {owner && supplier !== "" && (
          <Segmented
            label="Paid"
            value={paid}
            onChange={setPaid}
            choices={[
              ["credit", "Pay later"],
              ["cash", "Cash now"],
              ["mobile_money", "Mobile money"],
              ["bank", "Bank"],
            ]}
          />
        )}
        <Field label="Note (optional)">
          <input maxLength={200} placeholder="e.g. invoice number" value={note} onInput={(e) => setNote(e.currentTarget.value)} />
        </Field>
        <ErrorText text={save.error} />
        <Button variant="primary" full type="submit" disabled={save.busy}>
          {save.busy ? "Saving…" : "Add to stock"}
        </Button>
      </form>
    </Sheet>
  );
}

function BatchLine({ batch }: { batch: BatchRef }) {
  return (
    <p class="muted">
      Batch {batch.batch_no ?? "without a number"}
      {batch.expiry_date ? `, expiry ${shortDate(batch.expiry_date)}` : ""}
    </p>
  );
}

type Reason = "damaged" | "expired" | "theft";

export function TakeOutSheet({ item, batch, onClose, onDone }: { item: ItemView; batch?: BatchRef; onClose: () => void; onDone: (onHand: number) => void }) {
  const [reason, setReason] = useState<Reason | null>(null);
  const [qty, setQty] = useState("");
  const [note, setNote] = useState("");
  const save = useAction();
  const recorded = batch ? batch.on_hand : item.on_hand;
  return (
    <Sheet title={`Take out ${item.name}`} onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          const n = wholeNumber(qty);
          if (n === null || n === 0) return save.refuse("Enter how many to take out.");
          if (!reason) return save.refuse("Choose a reason.");
          const input = { kind: "remove" as const, item_id: item.id, qty: n, reason, note: note.trim() === "" ? null : note, batch_id: batch?.id ?? null };
          void save.run(() => api.adjust(input)).then((onHand) => {
            if (typeof onHand === "number") onDone(onHand);
          });
        }}
      >
        {batch && <BatchLine batch={batch} />}
        <p class="muted">On the shelf by the records: {quantityText(recorded, item.base_unit)}</p>
        <Field label="Why?" group>
          <Segmented
            label="Reason"
            value={reason}
            onChange={setReason}
            choices={[
              ["damaged", "Damaged"],
              ["expired", "Expired"],
              ["theft", "Theft"],
            ]}
          />
        </Field>
        <Field label={`How many ${unitPlural(item.base_unit)}?`}>
          <input inputMode="numeric" value={qty} onInput={(e) => setQty(e.currentTarget.value)} />
        </Field>
        <Field label="Note (optional)">
          <input maxLength={200} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
        </Field>
        <ErrorText text={save.error} />
        <Button variant="primary" full type="submit" disabled={save.busy}>
          {save.busy ? "Saving…" : "Take out of stock"}
        </Button>
      </form>
    </Sheet>
  );
}

export function CountSheet({ item, batch, onClose, onDone }: { item: ItemView; batch?: BatchRef; onClose: () => void; onDone: (onHand: number) => void }) {
  const [counted, setCounted] = useState("");
  const [note, setNote] = useState("");
  const save = useAction();
  const recorded = batch ? batch.on_hand : item.on_hand;
  const n = wholeNumber(counted);
  const diff = n === null ? 0 : n - recorded;
  const avg = item.avg_cost ?? 0;
  return (
    <Sheet title={`Count ${item.name}`} onClose={onClose}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (n === null) return save.refuse("Enter how many you counted (0 if none).");
          const input = { kind: "count" as const, item_id: item.id, counted: n, note: note.trim() === "" ? null : note, batch_id: batch?.id ?? null };
          void save.run(() => api.adjust(input)).then((onHand) => {
            if (typeof onHand === "number") onDone(onHand);
          });
        }}
      >
        {batch && <BatchLine batch={batch} />}
        <p class="muted">
          Count what is really on the shelf and in the store room{batch ? " for this batch" : ""}. The records will be set to your count.
        </p>
        <Field label={`How many ${unitPlural(item.base_unit)} did you count?`}>
          <input autoFocus inputMode="numeric" value={counted} onInput={(e) => setCounted(e.currentTarget.value)} />
        </Field>
        {n !== null && (
          <p>
            Records say {quantityText(recorded, item.base_unit)}.{" "}
            {diff === 0 ? (
              <Chip tone="mint">MATCHES</Chip>
            ) : (
              <>
                <Chip tone={diff < 0 ? "coral" : "amber"}>{diff < 0 ? "MISSING" : "EXTRA"}</Chip> {quantityText(Math.abs(diff), item.base_unit)}
                {avg > 0 && ` (${formatMoney(Math.round((Math.abs(diff) * avg) / 100))} at cost)`}
              </>
            )}
          </p>
        )}
        <Field label="Note (optional)">
          <input maxLength={200} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
        </Field>
        <ErrorText text={save.error} />
        <Button variant="primary" full type="submit" disabled={save.busy}>
          {save.busy ? "Saving…" : "Save count"}
        </Button>
      </form>
    </Sheet>
  );
}
