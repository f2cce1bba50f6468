// The stock page: its value, the receipts whose cost the owner checks, expired and expiring
// batches, the items to count and the low ones, with the receive, count and take-out sheets
// and the reorder list.
import { useCallback, useEffect, useState } from "preact/hooks";
import { Button, Card, Chip, ErrorText, Notice, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { amountErrorText, costInputText, costText, formatMoney, parseCost } from "../../lib/money";
import { countOf, countText } from "../../lib/counts";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { ReorderSheet } from "./ReorderSheet";
import "./stock.css";
import { ItemPicker, ReceiveSheet } from "../../components/stockSheets";
import { useLongWait, useRowsDrawn } from "../../lib/itemIndex";
import { expiryText, itemBadges, quantityText, shortDate } from "../../lib/stockText";
import type { ExpiryBatch, ExpiryReport, ItemView, PendingReview, StockOverview } from "../../lib/stockTypes";

type Open =
  | { kind: "picker" }
  | { kind: "receive"; item: ItemView }
  | { kind: "reorder" }
  | null;

function dayMonth(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleDateString("en-GB", { day: "numeric", month: "short" });
}

function ReviewRow({ review, onDone }: { review: PendingReview; onDone: (name: string) => void }) {
  const [cost, setCost] = useState(costInputText(review.unit_cost));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    const c = parseCost(cost);
    if (!c.ok) return setError(amountErrorText(c.error));
    setBusy(true);
    setError("");
    try {
      await api.reviewReceipt(review.movement_id, c.value);
      onDone(review.item_name);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <li class="list-row">
      <div>
        <strong>{review.item_name}</strong>
        <div class="muted small">
          {quantityText(review.qty, review.base_unit)} received by {review.who ?? "—"}, {dayMonth(review.at)} · recorded at {costText(review.unit_cost)} each
        </div>
      </div>
      <input inputMode="decimal" aria-label={`Real cost of one ${review.base_unit}`} value={cost} onInput={(e) => setCost(e.currentTarget.value)} />
      <Button variant="primary" disabled={busy} onClick={() => void confirm()}>
        Confirm
      </Button>
      <ErrorText text={error} />
    </li>
  );
}

function ExpiryRow({ batch, owner, go, onWriteOff }: { batch: ExpiryBatch; owner: boolean; go: ScreenProps["go"]; onWriteOff: (b: ExpiryBatch) => void }) {
  const expired = batch.state === "expired";
  return (
    <li class="list-row">
      <button type="button" class="list-row wide" onClick={() => go("item", batch.item_id)}>
        <strong>{batch.item_name}</strong> <Chip tone={expired ? "coral" : "amber"}>{expired ? "EXPIRED" : "EXPIRING"}</Chip>
        <span class="muted small">
          Batch {batch.batch_no ?? "—"} · {shortDate(batch.expiry_date)} · {expiryText(batch.days_left)}
          {batch.value != null ? ` · ${formatMoney(batch.value)}` : ""}
        </span>
        <span>{quantityText(batch.on_hand, batch.base_unit)}</span>
      </button>
      {owner && expired && <Button onClick={() => onWriteOff(batch)}>Write off</Button>}
    </li>
  );
}

function ItemRow({ item, low, mayReceive, go, open }: { item: ItemView; low: boolean; mayReceive: boolean; go: ScreenProps["go"]; open: (o: Open) => void }) {
  return (
    <li class="list-row">
      <button type="button" class="list-row wide" onClick={() => go("item", item.id)}>
        <strong>{item.name}</strong>
        {itemBadges(item).map((b) => (
          <Chip key={b.text} tone={b.tone}>
            {b.text}
          </Chip>
        ))}
        <span class="muted">
          {quantityText(item.on_hand, item.base_unit)}
          {item.reorder_level > 0 ? ` / ${item.reorder_level}` : ""}
        </span>
      </button>
      {low && mayReceive && <Button onClick={() => open({ kind: "receive", item })}>Receive</Button>}
    </li>
  );
}

const NONE: ItemView[] = [];

export function StockScreen({ go }: ScreenProps) {
  const { status, session } = useSession();
  const owner = session.role === "owner";
  const mayReceive = owner || status.cashier_can_receive;
  const [overview, setOverview] = useState<StockOverview | null>(null);
  const [expiry, setExpiry] = useState<ExpiryReport | null>(null);
  const [error, setError] = useState("");
  const [notice, showNotice] = useNotice(4000);
  const [open, setOpen] = useState<Open>(null);

  const load = useCallback(async () => {
    try {
      setOverview(await api.stockOverview());
      if (status.pharmacy_mode) setExpiry(await api.expiryReport());
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }, [status.pharmacy_mode]);
  useEffect(() => void load(), [load]);

  // The first figures of a big shop take a while: said once the wait is seen.
  const gettingFigures = useLongWait(overview === null && !error);
  // A shop whose every item is low (a new shop's import with no stock yet) has thousands of rows
  // here: the first are drawn at once and the rest a frame at a time, so the page shows at once.
  const toCount = overview?.to_count ?? NONE;
  const low = overview?.low ?? NONE;
  const countDrawn = useRowsDrawn(toCount, Infinity);
  const lowDrawn = useRowsDrawn(low, Infinity);

  const changed = (item: ItemView, onHand: number) => {
    setOpen(null);
    showNotice(`${item.name}: ${quantityText(onHand, item.base_unit)} on the shelf now.`);
    void load();
  };
  const writeOff = async (b: ExpiryBatch) => {
    if (!window.confirm(`Write off ${quantityText(b.on_hand, b.base_unit)} of ${b.item_name}, batch ${b.batch_no ?? "—"}?`)) return;
    try {
      await api.writeOff(b.batch_id, null);
      showNotice(`Written off: ${b.item_name}, batch ${b.batch_no ?? "—"}.`);
      void load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div class="screen">
      <div class="screen-head">
        <h1>Stock</h1>
        <div class="row">
          <Button onClick={() => go("items")}>All items</Button>
          <Button onClick={() => setOpen({ kind: "reorder" })}>Reorder list</Button>
          {mayReceive && (
            <Button variant="primary" onClick={() => setOpen({ kind: "picker" })}>
              Receive stock
            </Button>
          )}
        </div>
      </div>
      {owner && overview && (
        <Card title="Stock value at cost">
          <p class="big">{formatMoney(overview.total_value ?? 0)}</p>
          <p class="muted">{countOf(overview.item_count, "item", "items")}</p>
        </Card>
      )}
      {gettingFigures && (
        <p class="muted" role="status">
          Getting the stock figures…
        </p>
      )}
      {notice && <Notice text={notice} />}
      <ErrorText text={error} />
      {owner && overview && overview.reviews.length > 0 && (
        <Card title="Costs to check">
          <Chip tone="amber">{countText(overview.reviews.length)}</Chip>
          <p class="muted">Cashiers received these without a cost, so the last cost was used. Enter what each one really cost.</p>
          <ul class="list">
            {overview.reviews.map((r) => (
              <ReviewRow
                key={r.movement_id}
                review={r}
                onDone={(name) => {
                  showNotice(`Cost checked for ${name}.`);
                  void load();
                }}
              />
            ))}
          </ul>
        </Card>
      )}
      {expiry && (
        <Card title="Expired and expiring">
          <div class="row">
            {expiry.expired_count > 0 && <Chip tone="coral">{countText(expiry.expired_count)} EXPIRED</Chip>}
            {expiry.expiring_count > 0 && <Chip tone="amber">{countText(expiry.expiring_count)} EXPIRING</Chip>}
          </div>
          <p class="muted">
            Batches that have expired or expire within {countOf(expiry.alert_days, "day", "days")} (change this in Settings).
            {expiry.expired_value != null && expiry.expired_count > 0 ? ` Expired stock at cost: ${formatMoney(expiry.expired_value)}.` : ""}
            {expiry.expiring_value != null && expiry.expiring_count > 0 ? ` Expiring soon at cost: ${formatMoney(expiry.expiring_value)}.` : ""}
          </p>
          {expiry.batches.length === 0 ? (
            <p>Nothing is expiring.</p>
          ) : (
            <ul class="list">
              {expiry.batches.map((b) => (
                <ExpiryRow key={b.batch_id} batch={b} owner={owner} go={go} onWriteOff={(x) => void writeOff(x)} />
              ))}
            </ul>
          )}
        </Card>
      )}
      {overview && overview.to_count.length > 0 && (
        <Card title="Count these">
          <Chip tone="coral">{countText(overview.to_count.length)} COUNT</Chip>
          <p class="muted">They sold when the records showed none. Count the shelf so the records are right.</p>
          <ul class="list">
            {toCount.slice(0, countDrawn).map((i) => (
              <ItemRow key={i.id} item={i} low={false} mayReceive={mayReceive} go={go} open={setOpen} />
            ))}
          </ul>
        </Card>
      )}
      {overview && (
        <Card title="Low or running out">
          {overview.low.length > 0 && <Chip tone="amber">{countText(overview.low.length)} LOW</Chip>}
          <p class="muted">{overview.low.length === 0 ? "Nothing is at or below its reorder level." : "At or below the reorder level set on each item."}</p>
          <ul class="list">
            {low.slice(0, lowDrawn).map((i) => (
              <ItemRow key={i.id} item={i} low mayReceive={mayReceive} go={go} open={setOpen} />
            ))}
          </ul>
        </Card>
      )}
      {open?.kind === "picker" && <ItemPicker onClose={() => setOpen(null)} onPick={(item) => setOpen({ kind: "receive", item })} />}
      {open?.kind === "receive" && <ReceiveSheet item={open.item} onClose={() => setOpen(null)} onDone={(n) => changed(open.item, n)} />}
      {open?.kind === "reorder" && <ReorderSheet onClose={() => setOpen(null)} />}
    </div>
  );
}
