// One item's page: what is on the shelf, its prices and figures, its batches, its stock record,
// and the actions on it (receive, count, take out, edit, labels, archive).
import { useCallback, useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Card, Chip, ErrorText, Money, Notice, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import type { BatchLine, ItemDetail, LedgerLine } from "../../lib/items";
import { costText, formatMoney } from "../../lib/money";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { CountSheet, ReceiveSheet, TakeOutSheet } from "../../components/stockSheets";
import { expiryText, itemBadges, packOf, packQuantityText, quantityText, shortDate } from "../../lib/stockText";
import { ItemForm } from "../../components/ItemForm";
import "./items.css";
import { LabelSheet } from "./LabelSheet";
import { Thumb } from "../../components/pictures";

const ADJUST_WORDS: Record<string, string> = { damaged: "Damaged", expired: "Expired", theft: "Theft", count_correction: "Counted" };

export function kindWord(line: Pick<LedgerLine, "kind" | "reason">): string {
  switch (line.kind) {
    case "receive":
      return line.reason === "opening_stock" ? "Opening stock" : line.reason ?? "Received";
    case "sale":
      return "Sold";
    case "void":
      // A return puts goods back through the same movement as a void; the sale itself stands.
      return line.reason === "return" ? "Returned" : "Sale voided";
    default:
      return ADJUST_WORDS[line.reason ?? ""] ?? "Adjusted";
  }
}

export function changeText(qty: number): string {
  return qty > 0 ? `+${qty}` : qty === 0 ? "±0" : String(qty);
}

function entryTime(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString("en-GB", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

// The unit word as a count of n would write it: 1 piece, 3 pieces.
function unitWordFor(n: number, unit: string): string {
  return quantityText(n, unit).slice(String(n).length + 1);
}

type Open =
  | { kind: "receive" }
  | { kind: "count"; batch?: BatchLine }
  | { kind: "take-out"; batch?: BatchLine }
  | { kind: "edit" }
  | { kind: "labels" }
  | null;

export function ItemScreen({ go, param }: ScreenProps) {
  const { status, session } = useSession();
  const owner = session.role === "owner";
  const mayReceive = owner || status.cashier_can_receive;
  const [detail, setDetail] = useState<ItemDetail | null>(null);
  const [error, setError] = useState("");
  const [flash, showFlash] = useNotice(4000);
  const [open, setOpen] = useState<Open>(null);
  const id = param ?? "";

  const load = useCallback(async () => {
    try {
      setDetail(await api.item(id));
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }, [id]);
  useEffect(() => {
    setDetail(null);
    void load();
  }, [load]);

  if (!detail) {
    return (
      <div class="screen">
        <ErrorText text={error} onRetry={() => void load()} />
      </div>
    );
  }
  const { item, batches, ledger } = detail;
  const unit = item.base_unit;
  const pack = packOf(item);
  const numbered = batches.some((b) => b.batch_no !== null);
  const finished = (words: string) => (onHand: number) => {
    setOpen(null);
    showFlash(`${words} On the shelf now: ${quantityText(onHand, unit)}.`);
    void load();
  };
  const writeOff = async (b: BatchLine) => {
    const number = b.batch_no ?? "—";
    if (!window.confirm(`Write off ${quantityText(b.on_hand, unit)} of batch ${number}? They leave the stock as expired.`)) return;
    try {
      const gone = (await api.writeOff(b.id, null)) as number;
      showFlash(`Written off: ${quantityText(gone, unit)} of batch ${number}.`);
      void load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const setActive = async () => {
    try {
      await api.setItemActive(item.id, !item.active);
      showFlash(item.active ? "Archived: it no longer shows for selling." : "Back in the list.");
      void load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const medicine = [item.generic_name, item.strength, item.form].filter(Boolean).join(" · ");
  const shelfLine = [
    unitWordFor(item.on_hand, unit),
    pack > 1 && item.on_hand >= pack ? packQuantityText(item.on_hand, item) : null,
    item.reorder_level > 0 ? `reorder at ${item.reorder_level}` : null,
    item.expired_qty > 0 ? `${item.expired_qty} expired, ${item.sellable} can be sold` : null,
  ]
    .filter(Boolean)
    .join(" · ");
  const profit = item.avg_cost != null && item.sell_price > 0 ? item.sell_price * 100 - item.avg_cost : null;

  return (
    <div class="screen item-page">
      <Button variant="ghost" class="back" onClick={() => go("items")}>
        <Icon name="back" /> Items
      </Button>
      <div class="item-head">
        {item.photo && <Thumb id={item.id} version={item.photo} name={item.name} large />}
        <div>
          {/* The page is where a saved new item lands: the keyboard goes on from its name. */}
          <h1 key={item.id} tabIndex={-1} autoFocus>
            {item.name}
          </h1>
          <div class="row">
            {item.category && <Chip>{item.category.toUpperCase()}</Chip>}
            {itemBadges(item).map((b) => (
              <Chip key={b.text} tone={b.tone}>
                {b.text}
              </Chip>
            ))}
          </div>
          {medicine && <p class="muted">{medicine}</p>}
        </div>
      </div>
      {flash && <Notice text={flash} />}
      <ErrorText text={error} />
      <Card title="On the shelf">
        <p class="big">{item.on_hand}</p>
        <p class="muted">{shelfLine}</p>
      </Card>
      <dl class="figures">
        <div>
          <dt>Selling price</dt>
          <dd>{formatMoney(item.sell_price)}</dd>
        </div>
        {owner && item.avg_cost != null && (
          <>
            <div>
              <dt>Average cost</dt>
              <dd>{costText(item.avg_cost)}</dd>
            </div>
            <div>
              <dt>Profit a {unit}</dt>
              <dd class={profit != null && profit < 0 ? "warn" : ""}>{profit == null ? "—" : costText(profit)}</dd>
            </div>
            <div>
              <dt>Stock value</dt>
              <dd>{formatMoney(item.stock_value ?? 0)}</dd>
            </div>
          </>
        )}
        {item.barcode && (
          <div>
            <dt>Barcode</dt>
            <dd>{item.barcode}</dd>
          </div>
        )}
      </dl>
      {item.active && (
        <div class="row item-actions">
          {mayReceive && (
            <Button variant="primary" onClick={() => setOpen({ kind: "receive" })}>
              Receive
            </Button>
          )}
          <Button onClick={() => setOpen({ kind: "labels" })}>Print labels</Button>
          {/* Numbered stock is counted and taken out batch by batch, below. */}
          {owner && !numbered && <Button onClick={() => setOpen({ kind: "count" })}>Count</Button>}
          {owner && !numbered && <Button onClick={() => setOpen({ kind: "take-out" })}>Take out</Button>}
          {owner && <Button onClick={() => setOpen({ kind: "edit" })}>Edit</Button>}
        </div>
      )}
      {status.pharmacy_mode && batches.length > 0 && (
        <Card title="Batches">
          <p class="muted">Sales take from the batch that expires first. Expired batches can't be sold.</p>
          <ul class="list">
            {batches.map((b) => (
              <li key={b.id} class="list-row">
                <div class="grow">
                  <strong>{b.batch_no ? `Batch ${b.batch_no}` : "No batch number"}</strong>{" "}
                  {b.state === "expired" && <Chip tone="coral">EXPIRED</Chip>}
                  {b.state === "expiring" && <Chip tone="amber">EXPIRING</Chip>}
                  <div class="muted small">
                    {b.expiry_date
                      ? `Expiry ${shortDate(b.expiry_date)}${b.days_left != null ? ` · ${expiryText(b.days_left)}` : ""}`
                      : "No expiry date (stock from before pharmacy mode)"}
                    {owner && b.value != null && (
                      <>
                        {" · worth "}
                        <Money value={b.value} />
                      </>
                    )}
                  </div>
                </div>
                <span>{packQuantityText(b.on_hand, item)}</span>
                {owner && item.active && (
                  <>
                    {b.state === "expired" ? (
                      <Button onClick={() => void writeOff(b)}>Write off</Button>
                    ) : (
                      <Button onClick={() => setOpen({ kind: "take-out", batch: b })}>Take out</Button>
                    )}
                    <Button onClick={() => setOpen({ kind: "count", batch: b })}>Count</Button>
                  </>
                )}
              </li>
            ))}
          </ul>
        </Card>
      )}
      <Card title="Stock record">
        <p class="muted">Every change, newest first. The shelf figure is the sum of these; none can be edited or deleted.</p>
        {ledger.length === 0 ? (
          <p>Nothing yet. Receive stock to start.</p>
        ) : (
          <ul class="list ledger">
            {ledger.map((l) => (
              <li key={l.id} class="list-row">
                <div class="grow">
                  <strong>{kindWord(l)}</strong>{" "}
                  <span class="muted small">
                    {entryTime(l.at)}
                    {l.who ? ` · ${l.who}` : ""}
                    {owner && l.kind === "receive" && l.unit_cost != null && (
                      <>
                        {" · "}
                        <span class="money">{costText(l.unit_cost)}</span>
                        {" each"}
                      </>
                    )}
                  </span>
                  {l.note && <div class="muted small">“{l.note}”</div>}
                  {l.awaiting_review && <Chip tone="amber">COST TO CHECK</Chip>}
                </div>
                <strong>{changeText(l.qty)}</strong>
                <span class="muted">{l.balance}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {owner && (
        <Button variant="ghost" onClick={() => void setActive()}>
          {item.active ? "Archive this item" : "Bring this item back"}
        </Button>
      )}
      {open?.kind === "receive" && <ReceiveSheet item={item} onClose={() => setOpen(null)} onDone={finished("Received.")} />}
      {open?.kind === "count" && <CountSheet item={item} batch={open.batch} onClose={() => setOpen(null)} onDone={finished("Count saved.")} />}
      {open?.kind === "take-out" && <TakeOutSheet item={item} batch={open.batch} onClose={() => setOpen(null)} onDone={finished("Taken out.")} />}
      {open?.kind === "edit" && (
        <ItemForm
          item={item}
          onClose={() => setOpen(null)}
          onSaved={() => {
            setOpen(null);
            showFlash("Saved.");
            void load();
          }}
        />
      )}
      {open?.kind === "labels" && <LabelSheet items={[item]} chosen={[item.id]} onClose={() => setOpen(null)} onItems={() => void load()} />}
    </div>
  );
}
