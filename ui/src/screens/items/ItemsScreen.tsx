// The items list: search and scan, filters by state and category, the rows with their stock and
// price, and the doors to the item form, the label sheet and the price change.
import { memo } from "preact/compat";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ScanButton } from "../../components/readers";
import { Button, Chip, ErrorText, Notice } from "../../components/ui";
import { currentItems } from "../../lib/itemList";
import { cleanCode, looksLikeBarcode } from "../../lib/codes";
import { errorText } from "../../lib/errors";
import { countText } from "../../lib/counts";
import type { ItemView } from "../../lib/items";
import { inPhoneBrowser } from "../../lib/modes";
import { formatMoney } from "../../lib/money";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import { itemBadges, packQuantityText } from "../../lib/stockText";
import { indexOf, useLongWait, useRowsDrawn, useSearchText } from "../../lib/itemIndex";
import { CategoryPills, EVERY, inCategory } from "./categories";
import { CategorySheet } from "./CategorySheet";
import { ItemForm } from "../../components/ItemForm";
import "./items.css";
import { LabelSheet } from "./LabelSheet";
import { PriceSheet } from "./PriceSheet";
import { pricesChangedText } from "./prices";
import { Thumb } from "../../components/pictures";

const FIRST_PAGE = 120;
const NONE: ItemView[] = [];
const MORE = 480;

type StateFilter = "all" | "low" | "count" | "archived";
function subLine(item: ItemView): string {
  const medicine = [item.generic_name, item.strength].filter(Boolean).join(" ");
  const text = [medicine, item.category ?? ""].filter(Boolean).join(" · ");
  return text === "" ? "\u00a0" : text;
}

// One row of the list. A row is drawn again only when its item changes, not at every key typed
// into the search box above it.
const ItemRow = memo(function ItemRow({ item: i, onOpen }: { item: ItemView; onOpen: (id: string) => void }) {
  return (
    <li>
      <button type="button" class="list-row wide item-row" onClick={() => onOpen(i.id)}>
        <Thumb id={i.id} version={i.photo} name={i.name} />
        <span class="item-main">
          <strong>{i.name}</strong>
          <span class="muted small block">{subLine(i)}</span>
        </span>
        <span class="item-chips">
          {itemBadges(i).map((b) => (
            <Chip key={b.text} tone={b.tone}>
              {b.text}
            </Chip>
          ))}
        </span>
        <span class="muted item-stock">{packQuantityText(i.on_hand, i)}</span>
        <strong class="item-price">{formatMoney(i.sell_price)}</strong>
      </button>
    </li>
  );
});

type Open = { kind: "form"; barcode: string | null } | { kind: "labels"; ids: string[] } | { kind: "prices" } | { kind: "categories" } | null;

export function ItemsScreen({ go }: ScreenProps) {
  const { session } = useSession();
  const owner = session.role === "owner";
  const [items, setItems] = useState<ItemView[] | null>(null);
  const [error, setError] = useState("");
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<StateFilter>("all");
  const [category, setCategory] = useState(EVERY);
  const [limit, setLimit] = useState(FIRST_PAGE);
  const [missing, setMissing] = useState<string | null>(null);
  const [priceLine, setPriceLine] = useState("");
  const [open, setOpen] = useState<Open>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      const list = await currentItems();
      setItems(list);
      setError("");
      // The search index is made with the list, not at the first key.
      setTimeout(() => indexOf(list).prepare(), 0);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load();
    if (window.innerWidth >= 900) searchBox.current?.focus();
  }, [load]);

  const all = items ?? NONE;
  const active = useMemo(() => all.filter((i) => i.active), [all]);
  // At a big shop the list follows the typing once the keys pause; a code still opens its item
  // at Enter through the index's map.
  const searched = useSearchText(search, all.length);
  const keep = (i: ItemView) => {
    if (filter === "archived" ? i.active : !i.active) return false;
    if (filter === "low" && !(i.low || i.on_hand <= 0)) return false;
    if (filter === "count" && !i.needs_count) return false;
    return inCategory(i, category);
  };
  const shown = useMemo(() => indexOf(all).search(searched, Infinity, keep), [all, filter, category, searched]);
  const noBarcode = useMemo(() => active.filter((i) => !i.barcode), [active]);
  const gettingItems = useLongWait(items === null && !error);
  const drawn = useRowsDrawn(shown, limit);
  const goRef = useRef(go);
  goRef.current = go;
  const openItem = useCallback((id: string) => goRef.current("item", id), []);

  const typed = (text: string) => {
    setSearch(text);
    setLimit(FIRST_PAGE);
    setMissing(null);
  };
  const enter = () => {
    const code = cleanCode(search);
    const byCode = indexOf(all).byBarcode(code);
    if (byCode) return go("item", byCode.id);
    // The list shown may still be of the text before the last keys.
    const now = searched === search ? shown : indexOf(all).search(search, 2, keep);
    if (now.length === 1) return go("item", now[0].id);
    if (looksLikeBarcode(code)) setMissing(code);
  };
  const scanned = (code: string) => {
    const byCode = indexOf(all).byBarcode(code);
    if (byCode) {
      go("item", byCode.id);
      return { message: byCode.name, close: true };
    }
    setSearch(code);
    setLimit(FIRST_PAGE);
    setMissing(code);
    return { message: `New barcode ${code}`, close: true };
  };
  const filterPill = (value: StateFilter, label: string) => (
    <button key={value} type="button" class={`pill ${filter === value ? "chosen" : ""}`} aria-pressed={filter === value} onClick={() => setFilter(value)}>
      {label}
    </button>
  );

  return (
    <div class="screen items-screen">
      <div class="screen-head">
        <h1>
          Items {items !== null && <span class="muted">{countText(active.length)}</span>}
        </h1>
        <div class="row">
          {all.length > 0 && <Button onClick={() => setOpen({ kind: "labels", ids: [] })}>Print labels</Button>}
          {owner && all.length > 0 && <Button onClick={() => setOpen({ kind: "prices" })}>Change prices</Button>}
          {owner && all.length > 0 && <Button onClick={() => setOpen({ kind: "categories" })}>Categories</Button>}
          {owner && !inPhoneBrowser() && <Button onClick={() => go("import")}>Import from Excel</Button>}
          {owner && (
            <Button variant="primary" onClick={() => setOpen({ kind: "form", barcode: null })}>
              Add item
            </Button>
          )}
        </div>
      </div>
      <div class="row search-row">
        <input
          ref={searchBox}
          class="grow"
          type="search"
          aria-label="Search items"
          placeholder="Search name or scan a barcode"
          value={search}
          onInput={(e) => typed(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              enter();
            }
          }}
        />
        <ScanButton title="Scan to find an item" hint="Hold the product's barcode inside the frame. The item opens by itself." onCode={scanned} onProblem={setError} />
      </div>
      {missing && (
        <div class="notice-card" role="status">
          <p>No item has the barcode {missing}.</p>
          {owner ? (
            <Button variant="primary" onClick={() => setOpen({ kind: "form", barcode: missing })}>
              Add this item
            </Button>
          ) : (
            <p class="muted">Ask the owner to add it.</p>
          )}
        </div>
      )}
      <ErrorText text={error} />
      <div class="pills" role="group" aria-label="Show">
        {filterPill("all", "All")}
        {filterPill("low", "Low or out")}
        {filterPill("count", "Count this")}
        {owner && filterPill("archived", "Archived")}
      </div>
      <CategoryPills items={all} value={category} onChange={setCategory} />
      {priceLine && <Notice text={priceLine} />}
      {owner && noBarcode.length > 0 && (
        <p class="muted">
          {noBarcode.length === 1 ? "1 item has no barcode." : `${countText(noBarcode.length)} items have no barcode.`}{" "}
          <button type="button" class="link-btn" onClick={() => setOpen({ kind: "labels", ids: noBarcode.map((i) => i.id) })}>
            Add their barcodes and print labels
          </button>
        </p>
      )}
      {items && all.length === 0 && (
        <div class="empty">
          <h2>No items yet</h2>
          {owner ? (
            <>
              <p>Add them one by one, or import your list from Excel.</p>
              <div class="row">
                {!inPhoneBrowser() && <Button onClick={() => go("import")}>Import from Excel</Button>}
                <Button variant="primary" onClick={() => setOpen({ kind: "form", barcode: null })}>
                  Add one item
                </Button>
              </div>
            </>
          ) : (
            <p>The owner adds items.</p>
          )}
        </div>
      )}
      {gettingItems && (
        <p class="muted" role="status">
          Getting the items…
        </p>
      )}
      {all.length > 0 && shown.length === 0 && <p class="muted">Nothing matches.</p>}
      <ul class="list item-list">
        {shown.slice(0, drawn).map((i) => (
          <ItemRow key={i.id} item={i} onOpen={openItem} />
        ))}
      </ul>
      {shown.length > limit && <Button onClick={() => setLimit(limit + MORE)}>Show more ({countText(shown.length - limit)} left)</Button>}
      {open?.kind === "form" && (
        <ItemForm
          item={null}
          barcode={open.barcode ?? missing}
          onClose={() => setOpen(null)}
          onSaved={(id) => {
            setOpen(null);
            go("item", id);
          }}
        />
      )}
      {open?.kind === "labels" && <LabelSheet items={all} whole chosen={open.ids} onClose={() => setOpen(null)} onItems={setItems} />}
      {open?.kind === "categories" && <CategorySheet onClose={() => setOpen(null)} onChanged={() => void load()} />}
      {open?.kind === "prices" && (
        <PriceSheet
          items={active}
          onClose={() => setOpen(null)}
          onDone={(done) => {
            setOpen(null);
            setPriceLine(pricesChangedText(done));
            void load();
          }}
        />
      )}
    </div>
  );
}
