// The sell screen: find or scan items into the cart, price it, set it aside or take payment,
// and show the finished sale with its receipt. Keyboard first: the search box keeps the focus.
// What the screen shows of a sale and every decision about one come from its controller
// (sellController.ts): the screen renders the controller's view and sends it what was done.
import { Fragment } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ScanButton } from "../../components/readers";
import { Button, Chip, Segmented } from "../../components/ui";
import { formatMoney } from "../../lib/money";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { ItemForm } from "../../components/ItemForm";
import { Thumb } from "../../components/pictures";
import { packQuantityText } from "../../lib/stockText";
import { indexOf, useLongWait, useSearchText } from "../../lib/itemIndex";
import "./sell.css";
import { MAX_LINE_QTY, baseUnitsInCart, canSellPacks, lineKey, oneUnitPrice, per, subtotal, total, unitPrice } from "./sellCart";
import { saleTimeText } from "./sellModel";
import { DiscountSheet, DoneSheet, PaymentSheet, SetAsideSheet, WaitingSheet } from "./sheets";
import { OwnerPinSheet } from "../../components/selling";
import { SellController, type SellEvent, type SellView } from "./sellController";
import { browserDeps } from "./sellPage";
import { useScanBursts } from "../../lib/scanBurst";

// The controller's view, rendered again whenever it changes.
function useView(c: SellController): SellView {
  const [, setTick] = useState(0);
  useEffect(() => c.subscribe(() => setTick((t) => t + 1)), [c]);
  return c.view();
}

export function SellScreen({ go }: ScreenProps) {
  const { session, status } = useSession();
  const pharmacy = status.pharmacy_mode;
  const owner = session.role === "owner";
  const controller = useMemo(
    () =>
      new SellController(
        browserDeps({
          userId: session.user_id,
          name: session.name,
          role: session.role,
          sessionId: session.session_id,
          device: status.device?.id ?? null,
          pharmacy,
          cashierCanWholesale: status.cashier_can_wholesale,
          nameOf: (id) => status.people.find((p) => p.id === id)?.name ?? null,
        }),
      ),
    [],
  );
  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);
  const v = useView(controller);
  const send = (ev: SellEvent) => controller.send(ev);
  const { cart, checkout, message, items, waiting, note, rx, blocked } = v;
  const saleState = v.sale;
  const { open, pay, done, doneMessage } = checkout;
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const box = useRef<HTMLInputElement>(null);

  // A scanner's code over the payment or a receipt is an item, never a tender or a Next sale.
  useScanBursts(open === "pay" || open === "done", (code) => send({ type: "scanned", code }));

  const focusBox = () => box.current?.focus();
  useEffect(() => {
    if (open === null) focusBox();
  }, [open]);

  // A code goes to its item through the index's map at Enter; the results follow the typing
  // once the keys pause at a big shop.
  const shownText = useSearchText(search, items?.length ?? 0);
  const results = shownText.trim() === "" || !items ? [] : indexOf(items).search(shownText, 8);
  // The list has not come yet (the first visit after a start): said once the wait is seen.
  const waitingForList = useLongWait(items === null);
  // Codes taken at Enter wait for the list only when it has not come.
  const waitingForCodes = useLongWait(v.lookingUp > 0);

  // An item chosen on the screen goes into the cart, and the box is given back empty.
  const add = (item: Parameters<typeof oneUnitPrice>[0], n = 1, pack = false) => {
    setSearch("");
    setHighlight(0);
    send({ type: "add", item, n, pack });
    focusBox();
  };
  const change = (action: Extract<SellEvent, { type: "change" }>["action"]) => send({ type: "change", action });

  // What the box holds is taken at the key press and the box is ready for the next code at once.
  const enter = (field: HTMLInputElement) => {
    const text = field.value;
    field.value = "";
    setSearch("");
    setHighlight(0);
    send({ type: "enter", text, highlighted: highlight });
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      enter(e.currentTarget as HTMLInputElement);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setHighlight((h) => Math.min(h + 1, Math.max(results.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (e.key === "Escape") {
      setSearch("");
      setHighlight(0);
    }
  };

  const sub = subtotal(cart);
  const tot = total(cart);
  const empty = cart.lines.length === 0;

  return (
    <div class="screen sell">
      <section class="sell-find" aria-label="Find items">
        <div class="screen-head">
          <h1>Sell</h1>
          <div class="row">
            {waiting.length > 0 && <Button onClick={() => send({ type: "show", sheet: "waiting" })}>{`Waiting (${waiting.length})`}</Button>}
            <Button variant="ghost" onClick={() => go("sales")}>
              Today's sales
            </Button>
          </div>
        </div>
        <div class="sell-search">
          <input
            ref={box}
            class="sell-box"
            aria-label="Find an item"
            placeholder="Scan, or type a name"
            autocomplete="off"
            value={search}
            onInput={(e) => {
              setSearch(e.currentTarget.value);
              setHighlight(0);
            }}
            onKeyDown={onKey}
          />
          <ScanButton
            title="Scan to sell"
            hint="Hold each barcode inside the frame. Each scan adds the item to the cart by itself."
            onCode={(code) => controller.scan(code)}
            onProblem={(text) => send({ type: "problem", text })}
          />
        </div>
        {message && (
          <div class={message.sales?.length ? "stack sell-message" : "row sell-message"} role="status">
            {(message.parts ?? [message.text]).map((part, i) => (
              <Fragment key={i}>
                <p class={message.warn ? "warn" : ""}>{part}</p>
                {/* The list belongs to the first word, which names the sales in it. */}
                {i === 0 && message.sales && message.sales.length > 0 && (
                  <ul class="list" aria-label="Saved sales">
                    {message.sales.map((s) => (
                      <li key={s.id} class="list-row">{`Receipt ${s.receipt_no} · ${saleTimeText(s.at)} · ${formatMoney(s.total)}`}</li>
                    ))}
                  </ul>
                )}
              </Fragment>
            ))}
            {message.code && owner && (
              <Button variant="primary" onClick={() => send({ type: "add_item", code: message.code! })}>
                Add this item
              </Button>
            )}
          </div>
        )}
        {results.length > 0 && (
          <ul class="list sell-results" role="listbox" aria-label="Matching items">
            {results.map((item, i) => {
              const stock = pharmacy ? `${packQuantityText(item.sellable, item)} in date` : `${packQuantityText(item.on_hand, item)} on record`;
              const chip = pharmacy && item.sellable <= 0 && (item.expired_qty ?? 0) > 0 ? "EXPIRED" : item.sellable <= 0 ? "NONE" : null;
              return (
                <li
                  key={item.id}
                  role="option"
                  aria-selected={i === highlight}
                  class={`list-row sell-result ${i === highlight ? "lit" : ""}`}
                  onMouseEnter={() => setHighlight(i)}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => add(item)}
                >
                  <Thumb id={item.id} version={item.photo ?? null} name={item.name} />
                  <span class="grow">
                    <strong>{item.name}</strong>
                    <small class="muted">{`${[item.generic_name, item.strength].filter(Boolean).join(" ")}${item.generic_name || item.strength ? " · " : ""}${stock}`}</small>
                  </span>
                  {chip && <Chip tone="coral">{chip}</Chip>}
                  {item.rx_only && <Chip tone="plain">RX</Chip>}
                  <span>{formatMoney(oneUnitPrice(item, cart.wholesale))}</span>
                </li>
              );
            })}
          </ul>
        )}
        {waitingForList && (
          <p class="muted" role="status">
            Getting the items…
          </p>
        )}
        {search === "" && empty && <p class="muted">Scan a barcode or type part of a name, then press Enter. Press Enter again on an empty box to take payment.</p>}
      </section>

      <section
        class="sell-cart card"
        aria-label="Cart"
        aria-busy={v.lookingUp > 0}
        data-sale-id={cart.saleId}
        data-sale-state={empty && saleState.kind !== "sending" ? "open" : saleState.kind}
        data-sale-by={saleState.kind === "sending" ? saleState.by : undefined}
      >
        {note && (
          <p class="sell-sale-note warn" role="status">
            {note}
          </p>
        )}
        {v.held && (
          <p class="sell-sale-later" role="status">
            {v.held}
          </p>
        )}
        <div class="row sell-cart-head">
          <Segmented
            label="Prices"
            value={cart.wholesale}
            onChange={(w) => {
              change({ type: "prices", wholesale: w });
              focusBox();
            }}
            choices={[[false, "Retail"], [true, "Wholesale"]]}
          />
          <Button disabled={empty} onClick={() => send({ type: "show", sheet: "aside" })}>
            Set aside
          </Button>
        </div>
        {cart.wholesale && (
          <p class="muted">
            {`Wholesale prices. Items without one sell at the normal price.${!owner && !status.cashier_can_wholesale ? " The owner's PIN is needed at Pay." : ""}`}
          </p>
        )}
        {empty ? (
          <p class="muted">{waitingForCodes ? "What you scanned goes into the cart once the items come." : "The cart is empty."}</p>
        ) : (
          <ul class="list">
            {cart.lines.map((l) => {
              const key = lineKey(l);
              const price = unitPrice(l, cart.wholesale);
              const units = baseUnitsInCart(cart, l.item.id);
              const packable = !l.pack && !!l.item.pack_unit && (l.item.pack_size ?? 1) > 1;
              const name = l.pack ? `${l.item.name} · ${l.item.pack_unit} of ${per(l)}` : l.item.name;
              return (
                <li key={key} class="list-row cart-line" aria-label={name}>
                  <div class="cart-line-head">
                    <Thumb id={l.item.id} version={l.item.photo ?? null} name={l.item.name} />
                    <div class="grow">
                      <strong>{name}</strong>
                      <div class="row">
                        {pharmacy && units > l.item.sellable ? (
                          <Chip tone="coral">{`ONLY ${l.item.sellable} CAN BE SOLD`}</Chip>
                        ) : units > l.item.on_hand ? (
                          <Chip tone="amber">{l.item.on_hand <= 0 ? "NONE ON RECORD" : `ONLY ${l.item.on_hand} ON RECORD`}</Chip>
                        ) : null}
                        {l.item.rx_only && <Chip tone="coral">RX ONLY: ASK FOR THE PRESCRIPTION</Chip>}
                      </div>
                    </div>
                    <Button variant="ghost" aria-label={`Remove ${name}`} onClick={() => (change({ type: "set_qty", key, qty: 0 }), focusBox())}>
                      ✕
                    </Button>
                  </div>
                  <div class="cart-line-foot">
                    <div class="row">
                      <button type="button" class="btn btn-secondary step" aria-label="One less" onClick={() => (change({ type: "set_qty", key, qty: l.qty - 1 }), focusBox())}>
                        −
                      </button>
                      <input
                        class="qty-box"
                        inputMode="numeric"
                        aria-label={`Quantity of ${name}`}
                        value={String(l.qty)}
                        onInput={(e) => {
                          const digits = e.currentTarget.value.replace(/\D/g, "");
                          const n = Number(digits);
                          // Past the cap the box shows the quantity the line really has.
                          e.currentTarget.value = n > MAX_LINE_QTY ? String(MAX_LINE_QTY) : digits;
                          if (digits !== "" && n > 0) change({ type: "set_qty", key, qty: n });
                        }}
                        onKeyDown={(e) => {
                          if (e.key === "Enter") {
                            e.preventDefault();
                            focusBox();
                          }
                        }}
                      />
                      <button type="button" class="btn btn-secondary step" aria-label="One more" onClick={() => (add(l.item, 1, l.pack), focusBox())}>
                        +
                      </button>
                      {packable && (
                        <Button onClick={() => (canSellPacks(l.item, cart.wholesale) ? add(l.item, 1, true) : add(l.item, l.item.pack_size ?? 1, false))}>
                          {`+ 1 ${l.item.pack_unit}${canSellPacks(l.item, cart.wholesale) ? ` ${formatMoney(unitPrice({ ...l, pack: true }, cart.wholesale))}` : ""}`}
                        </Button>
                      )}
                    </div>
                    <div class="cart-line-money">
                      <small class="muted">{`× ${formatMoney(price)}`}</small>
                      <strong>{formatMoney(l.qty * price)}</strong>
                    </div>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        <div class="sell-foot stack">
          {cart.discount > 0 && (
            <>
              <p class="sum-line">
                <span>Subtotal</span>
                <span>{formatMoney(sub)}</span>
              </p>
              <button type="button" class="link-btn sum-line" onClick={() => send({ type: "show", sheet: "discount" })}>
                <span>Discount</span>
                <span>{`−${formatMoney(cart.discount)}`}</span>
              </button>
            </>
          )}
          <p class="sum-line total">
            <span>Total</span>
            <strong class="big" aria-live="polite" aria-label="Total">
              {formatMoney(tot)}
            </strong>
          </p>
          <div class="row">
            <Button disabled={empty} onClick={() => send({ type: "show", sheet: "discount" })}>
              Discount
            </Button>
            <Button
              variant="ghost"
              disabled={empty}
              onClick={() => {
                change({ type: "clear" });
                focusBox();
              }}
            >
              Clear
            </Button>
            <Button variant="primary" disabled={empty || blocked} onClick={() => send({ type: "pay" })}>
              Pay
            </Button>
          </div>
        </div>
      </section>

      {open === "discount" && (
        <DiscountSheet
          sub={sub}
          current={cart.discount}
          onApply={(d) => send({ type: "discount", amount: d })}
          onClose={() => send({ type: "close" })}
        />
      )}
      {open === "aside" && <SetAsideSheet lines={cart.lines.length} total={tot} onSave={(label) => send({ type: "set_aside", label })} onClose={() => send({ type: "close" })} />}
      {open === "waiting" && (
        <WaitingSheet
          list={waiting}
          onBack={(record) => send({ type: "bring_back", record })}
          onRemove={(record) => send({ type: "remove_waiting", record })}
          onClose={() => send({ type: "close" })}
        />
      )}
      {open === "pay" && (
        <PaymentSheet
          total={tot}
          rx={rx}
          state={pay}
          setState={(p) => send({ type: "edit_pay", pay: p })}
          busy={checkout.busy}
          error={checkout.error}
          onFinish={(tender) => send({ type: "finish", tender })}
          onClose={() => send({ type: "close" })}
        />
      )}
      {open === "pin" && (
        <OwnerPinSheet
          title="Owner's approval"
          why={controller.approvalLine()}
          act={(pin) => controller.approve(pin)}
          onClose={() => {
            // Back to the payment, where a quick amount pressed before is pressed again if wanted.
            send({ type: "back_to_pay" });
          }}
        />
      )}
      {open === "item" && v.newCode !== null && (
        <ItemForm
          item={null}
          barcode={v.newCode}
          onClose={() => send({ type: "item_closed" })}
          onSaved={(id) => send({ type: "item_saved", id })}
        />
      )}
      {open === "done" && done && (
        <DoneSheet
          sale={done}
          note={checkout.doneNote}
          message={doneMessage}
          say={(text) => send({ type: "done_say", text })}
          onClose={() => send({ type: "done_closed" })}
        />
      )}
    </div>
  );
}
