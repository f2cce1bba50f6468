// Changing many prices at once: choose the items, then the rule, a preview of every new price,
// and one call that saves them all.
import { memo } from "preact/compat";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Button, ErrorText, Field, Segmented, Sheet, Toggle } from "../../components/ui";
import { useAction } from "../../lib/action";
import { api } from "../../lib/api";
import type { PricesChanged } from "../../lib/generated/contract";
import { countText } from "../../lib/counts";
import type { ItemView } from "../../lib/items";
import { formatMoney } from "../../lib/money";
import { indexOf, useRowsDrawn, useSearchText } from "../../lib/itemIndex";
import { CategoryPills, EVERY, inCategory } from "./categories";
import { Thumb } from "../../components/pictures";
import { goesToNothing, newPrices, readRule, ROUNDING_STEPS, tooManyText } from "./prices";

const SHOWN_AT_MOST = 300;
const IN_SIGHT = 48;

// One item to tick. A row is drawn again only when its item or its tick changes, not at every key
// typed into the search box.
const ChoiceRow = memo(function ChoiceRow({ item: i, checked, onToggle }: { item: ItemView; checked: boolean; onToggle: (id: string) => void }) {
  return (
    <li>
      <label class="list-row wide">
        <input type="checkbox" checked={checked} onChange={() => onToggle(i.id)} />
        <Thumb id={i.id} version={i.photo} name={i.name} />
        <span class="grow">
          <strong>{i.name}</strong>
          {i.category && <span class="muted small block">{i.category}</span>}
        </span>
        <span>{formatMoney(i.sell_price)}</span>
      </label>
    </li>
  );
});

export function PriceSheet({ items, onClose, onDone }: { items: ItemView[]; onClose: () => void; onDone: (done: PricesChanged) => void }) {
  const [step, setStep] = useState<"choose" | "change">("choose");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState(EVERY);
  const [raise, setRaise] = useState(true);
  const [byPercent, setByPercent] = useState(true);
  const [amount, setAmount] = useState("");
  const [rounding, setRounding] = useState(50);
  const [packsToo, setPacksToo] = useState(true);
  const save = useAction();
  const amountBox = useRef<HTMLInputElement>(null);
  // Both steps live in one sheet, so the second step's box is focused when it appears.
  useEffect(() => {
    if (step === "change") amountBox.current?.focus();
  }, [step]);

  const tooMany = tooManyText(chosen.size);
  // The search index of the sheet's list is made as the sheet opens, not at the first key.
  useEffect(() => {
    const t = setTimeout(() => indexOf(items).prepare(), 0);
    return () => clearTimeout(t);
  }, [items]);
  // At a big shop the list follows the typing once the keys pause.
  const searched = useSearchText(search, items.length);
  const keep = (i: ItemView) => inCategory(i, category);
  const matching = useMemo(() => indexOf(items).search(searched, Infinity, keep), [items, searched, category]);
  const allChosen = useMemo(() => matching.length > 0 && matching.every((i) => chosen.has(i.id)), [matching, chosen]);
  // Only the rows in sight and a screen more are drawn; more come as the list is scrolled (or
  // tabbed) to its end, so a key typed above it touches a short list.
  const [reach, setReach] = useState({ list: matching, rows: IN_SIGHT });
  const reached = reach.list === matching ? reach.rows : IN_SIGHT;
  const drawn = useRowsDrawn(matching, Math.min(SHOWN_AT_MOST, reached));
  const end = useRef<HTMLLIElement>(null);
  useEffect(() => {
    const mark = end.current;
    if (!mark || typeof IntersectionObserver === "undefined") return;
    const watch = new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting)) setReach({ list: matching, rows: reached + IN_SIGHT });
    });
    watch.observe(mark);
    return () => watch.disconnect();
  }, [matching, reached, drawn]);
  const toggle = useCallback(
    (id: string) =>
      setChosen((now) => {
        const next = new Set(now);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
  // The rows are the same between keys until the search settles: the keys leave them alone.
  const choiceRows = useMemo(
    () => (
      <ul class="list choice-list">
        {matching.slice(0, drawn).map((i) => (
          <ChoiceRow key={i.id} item={i} checked={chosen.has(i.id)} onToggle={toggle} />
        ))}
        {drawn < Math.min(matching.length, SHOWN_AT_MOST) && <li ref={end} class="list-end" aria-hidden="true" />}
      </ul>
    ),
    [matching, drawn, chosen, toggle],
  );
  const chooseShown = () => {
    // The list shown may still be of the text before the last keys: the choice is of the text typed.
    const now = searched === search ? matching : indexOf(items).search(search, Infinity, keep);
    const all = now.length > 0 && now.every((i) => chosen.has(i.id));
    const next = new Set(chosen);
    for (const i of now) {
      if (all) next.delete(i.id);
      else next.add(i.id);
    }
    setChosen(next);
  };

  if (step === "choose") {
    return (
      <Sheet title="Change prices: choose the items" onClose={onClose}>
        <div class="stack">
          <input type="search" aria-label="Search items" placeholder="Search name or barcode" value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
          <CategoryPills items={items} value={category} onChange={setCategory} />
          <div class="row">
            <span class="grow muted">
              {countText(chosen.size)} chosen · {countText(matching.length)} shown
            </span>
            <Button onClick={chooseShown}>{allChosen ? "Unchoose these" : "Choose all shown"}</Button>
            {chosen.size > 0 && (
              <Button variant="ghost" onClick={() => setChosen(new Set())}>
                Clear
              </Button>
            )}
          </div>
          {tooMany && (
            <p class="warn" role="alert">
              {tooMany}
            </p>
          )}
          {choiceRows}
          {matching.length > SHOWN_AT_MOST && <p class="muted">Showing 300 of {countText(matching.length)}. Search or pick a category to find the rest.</p>}
          {/* Kept at the sheet's foot: rows that come in as the list's end is seen never move it. */}
          <div class="choice-foot">
            <Button variant="primary" full disabled={chosen.size === 0 || tooMany !== null} onClick={() => setStep("change")}>
              Next: the new prices ({countText(chosen.size)})
            </Button>
          </div>
        </div>
      </Sheet>
    );
  }

  const picked = items.filter((i) => chosen.has(i.id));
  const read = readRule(amount, raise, byPercent, rounding);
  const rows = read.ok ? picked.map((i) => ({ item: i, next: newPrices(i, read.rule, packsToo) })) : [];
  const sunk = rows.filter((r) => goesToNothing(r.next)).map((r) => r.item.name);
  const k = picked.length;

  const send = () => {
    if (!read.ok || sunk.length > 0 || tooMany || save.busy) return;
    void save.run(() => api.changePrices(rows.map((r) => ({ ...r.next })))).then((n) => {
      if (n && typeof n === "object") onDone(n);
    });
  };

  return (
    <Sheet title={k === 1 ? "Change the price of 1 item" : `Change the price of ${countText(k)} items`} onClose={onClose}>
      <div class="stack">
        <Button variant="ghost" class="back" onClick={() => setStep("choose")}>
          Choose items
        </Button>
        <div class="row">
          <Segmented label="Raise or lower" value={raise} choices={[[true, "Raise"], [false, "Lower"]]} onChange={setRaise} />
          <Segmented label="By" value={byPercent} choices={[[true, "By %"], [false, "By Le"]]} onChange={setByPercent} />
        </div>
        <Field label={byPercent ? "Percent" : "Amount on each single unit"} hint={byPercent ? undefined : "A pack's price changes by this times the units in it."}>
          <input
            ref={amountBox}
            inputMode="decimal"
            placeholder={byPercent ? "e.g. 10" : "e.g. 1"}
            value={amount}
            onInput={(e) => setAmount(e.currentTarget.value)}
            onKeyDown={(e) => {
              // Enter changes the prices, as the button below does once the rule reads.
              if (e.key !== "Enter" || e.isComposing) return;
              e.preventDefault();
              send();
            }}
          />
        </Field>
        {!read.ok && read.error && <p class="warn">{read.error}</p>}
        <Field label={raise ? "Round up to" : "Round down to"} group>
          <Segmented label={raise ? "Round up to" : "Round down to"} value={rounding} choices={ROUNDING_STEPS.map((s) => [s.step, s.label])} onChange={setRounding} />
        </Field>
        <Toggle label="Pack and wholesale prices too" hint="Items that have them change by the same rule." checked={packsToo} onChange={setPacksToo} />
        {read.ok && (
          <table class="price-preview">
            <thead>
              <tr>
                <th>Item</th>
                <th>Now</th>
                <th>New</th>
              </tr>
            </thead>
            <tbody>
              {rows.map(({ item, next }) => (
                <tr key={item.id}>
                  <td>
                    {item.name}
                    {packsToo && item.pack_price != null && (
                      <div class="muted small">
                        {item.pack_unit ?? "pack"}: {formatMoney(item.pack_price)} → {formatMoney(next.pack_price ?? 0)}
                      </div>
                    )}
                    {packsToo && item.wholesale_price != null && (
                      <div class="muted small">
                        wholesale: {formatMoney(item.wholesale_price)} → {formatMoney(next.wholesale_price ?? 0)}
                      </div>
                    )}
                  </td>
                  <td>{formatMoney(item.sell_price)}</td>
                  <td class={next.sell_price <= 0 ? "warn" : ""}>{formatMoney(next.sell_price)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {sunk.length > 0 && (
          <p class="warn">
            {sunk.join(", ")} would go to Le 0 or less. Lower by less, or leave {sunk.length > 1 ? "them" : "it"} out.
          </p>
        )}
        <p class="muted small">New prices apply to sales from now on. Past sales keep their prices.</p>
        <ErrorText text={save.error} />
        <Button variant="primary" full disabled={!read.ok || sunk.length > 0 || save.busy} onClick={send}>
          {save.busy ? "Saving…" : k === 1 ? "Change 1 price" : `Change ${countText(k)} prices`}
        </Button>
      </div>
    </Sheet>
  );
}
