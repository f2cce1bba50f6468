// The barcode label sheet: the chosen items and how many labels of each, codes for those with
// none, the paper and what the labels show, a preview, and printing through the print window.
import { createPortal } from "preact/compat";
import { useEffect, useMemo, useState } from "preact/hooks";
import { ScanButton } from "../../components/readers";
import { Button, ErrorText, Field, Notice, Segmented, Sheet, Stepper, Toggle, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { currentItems } from "../../lib/itemList";
import { countOf, countText } from "../../lib/counts";
import { cleanCode } from "../../lib/codes";
import { errorText } from "../../lib/errors";
import type { ItemView } from "../../lib/items";
import { labelSettings, saveLabelSettings, type LabelSettings } from "../../lib/storage";
import { useSession } from "../../lib/session";
import { Label, type LabelContent } from "./barcode";
import { printableBarcode } from "./ean";
import { labelOffers, labelPages, paperOf, PAPERS, perSheet, sheetsNeeded, type Paper } from "./labels";

const MAX_COPIES = 500;

interface Line {
  id: string;
  copies: number;
}

function PackageBarcode({ item, onSaved }: { item: ItemView; onSaved: (code: string) => Promise<void> }) {
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const send = async (raw: string): Promise<string | null> => {
    const code = cleanCode(raw);
    try {
      await api.setItemBarcode(item.id, code);
      await onSaved(code);
      return null;
    } catch (e) {
      const message = errorText(e);
      setError(message);
      return message;
    }
  };
  return (
    <div class="stack-tight package-box">
      <div class="row">
        <input
          class="grow"
          placeholder="Barcode on the package? Scan it here"
          aria-label={`Barcode on the package of ${item.name}`}
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void send(text);
            }
          }}
        />
        <ScanButton
          title={`Scan ${item.name}`}
          hint="Hold the barcode on the package inside the frame."
          onCode={async (code) => {
            const failed = await send(code);
            return failed ? { message: failed, tone: "warn" } : { message: `Saved ${code}`, close: true };
          }}
          onProblem={setError}
        />
      </div>
      <ErrorText text={error} />
    </div>
  );
}

// The labels as the print window gets them: pages of places, in a layer only print shows.
function PrintLayer({ paper, pages, shopName, showPrice }: { paper: Paper; pages: (LabelContent | null)[][]; shopName: string | null; showPrice: boolean }) {
  const sheet = paper.down !== null;
  const pageStyle = {
    width: `${paper.pageWidth}mm`,
    padding: `${paper.top}mm 0 0 ${paper.left}mm`,
    ...(sheet
      ? {
          height: "296mm",
          display: "grid",
          gridTemplateColumns: `repeat(${paper.across}, ${paper.width}mm)`,
          gridAutoRows: `${paper.height}mm`,
          columnGap: `${paper.gapAcross}mm`,
          rowGap: `${paper.gapDown}mm`,
          alignContent: "start",
        }
      : {}),
  };
  const placeStyle = sheet
    ? { width: `${paper.width}mm`, height: `${paper.height}mm` }
    : { width: `${paper.width}mm`, height: `${paper.height}mm`, marginBottom: `${paper.gapDown}mm` };
  return (
    <div class="label-print">
      {pages.map((places, p) => (
        <div key={p} class={`label-page ${sheet ? "sheet" : "roll"} ${p < pages.length - 1 ? "break" : ""}`} style={pageStyle}>
          {places.map((place, i) => (
            <div key={i} class="label-place" style={placeStyle}>
              {place && <Label label={place} shopName={shopName} showPrice={showPrice} />}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

export function LabelSheet({
  items: given,
  whole = false,
  chosen,
  onClose,
  onItems,
}: {
  items: ItemView[];
  // True when `items` is every item of the shop.
  whole?: boolean;
  chosen: string[];
  onClose: () => void;
  onItems?: (items: ItemView[]) => void;
}) {
  const { status, session } = useSession();
  const owner = session.role === "owner";
  const [items, setItems] = useState(given);
  const [lines, setLines] = useState<Line[]>(() => chosen.map((id) => ({ id, copies: 1 })));
  const [adding, setAdding] = useState("");
  const [settings, setSettings] = useState<LabelSettings>(() => labelSettings());
  const [used, setUsed] = useState(0);
  const [giving, setGiving] = useState(false);
  const [error, setError] = useState("");
  const [flash, showFlash] = useNotice(6000);
  const [printing, setPrinting] = useState<(LabelContent | null)[][] | null>(null);

  // An opener that knows only some items leaves the shop's list to be fetched: the "Add items"
  // box offers every item. One that holds the whole list already spares the page a second copy.
  useEffect(() => {
    if (whole) return;
    let live = true;
    currentItems().then((all) => live && setItems(all), () => {});
    return () => {
      live = false;
    };
  }, [whole]);

  const paper = paperOf(settings.paper);
  const perPage = perSheet(paper);
  // Only the sheet's own items are looked up by id, so a new list is not mapped whole at a key.
  const lineIds = lines.map((l) => l.id).join("\n");
  const byId = useMemo(() => {
    const wanted = new Set(lineIds.split("\n"));
    const found = new Map<string, ItemView>();
    if (lineIds !== "") for (const i of items) if (wanted.has(i.id)) found.set(i.id, i);
    return found;
  }, [items, lineIds]);
  const chosenLines = lines.map((l) => ({ ...l, item: byId.get(l.id) })).filter((l): l is Line & { item: ItemView } => !!l.item);
  const contentOf = (item: ItemView): LabelContent | null => {
    const code = printableBarcode(item.barcode);
    return code ? { name: item.name, code, price: item.sell_price } : null;
  };
  const printable = chosenLines.map((l) => ({ content: contentOf(l.item), copies: l.copies })).filter((l): l is { content: LabelContent; copies: number } => !!l.content);
  const count = printable.reduce((n, l) => n + l.copies, 0);
  const sheets = sheetsNeeded(paper, count, used);
  const withoutCode = chosenLines.filter((l) => !l.item.barcode);
  const unprintable = chosenLines.some((l) => l.item.barcode && !printableBarcode(l.item.barcode));
  const shopName = settings.shop && status.shop_name ? status.shop_name : null;

  const offers = adding === "" ? [] : labelOffers(items, adding, new Set(lines.map((l) => l.id)));

  const change = (next: Partial<LabelSettings>) => {
    const s = { ...settings, ...next };
    setSettings(s);
    saveLabelSettings(s);
    if (next.paper) setUsed(0);
  };
  const reload = async () => {
    const fresh = await currentItems();
    setItems(fresh);
    onItems?.(fresh);
  };
  const add = (item: ItemView) => {
    setLines([...lines, { id: item.id, copies: 1 }]);
    setAdding("");
  };
  const setCopies = (id: string, copies: number) => setLines((ls) => ls.map((l) => (l.id === id ? { ...l, copies } : l)));
  const giveCodes = async () => {
    setGiving(true);
    setError("");
    try {
      await api.giveItemCodes(withoutCode.map((l) => l.id));
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setGiving(false);
    }
  };

  // The print window opens once the layer is on the page, and the page is put back after it.
  useEffect(() => {
    if (!printing) return;
    const rule = document.createElement("style");
    rule.textContent = paper.down !== null ? "@page { size: A4 portrait; margin: 0; }" : "@page { margin: 0; }";
    document.head.appendChild(rule);
    document.body.classList.add("printing-labels");
    const timer = setTimeout(() => {
      window.print();
      document.body.classList.remove("printing-labels");
      rule.remove();
      setPrinting(null);
    }, 50);
    return () => {
      clearTimeout(timer);
      document.body.classList.remove("printing-labels");
      rule.remove();
    };
  }, [printing]);

  const print = () => {
    const pages = labelPages(paper, printable.map((l) => ({ item: l.content, copies: l.copies })), used);
    setPrinting(pages);
  };

  return (
    <Sheet title="Print barcode labels" onClose={onClose}>
      <div class="stack label-sheet">
        <Field label="Add items" hint="Type a name, or scan an item's barcode into the box.">
          <input
            placeholder="Item name"
            value={adding}
            onInput={(e) => setAdding(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (offers[0]) add(offers[0]);
              }
            }}
          />
        </Field>
        {offers.length > 0 && (
          <ul class="list">
            {offers.map((i) => (
              <li key={i.id}>
                <button type="button" class="list-row wide" onClick={() => add(i)}>
                  <strong class="grow">{i.name}</strong>
                  <span class="muted">{i.barcode ?? "No barcode yet"}</span>
                  <span>Add</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        {flash && <Notice text={flash} />}
        {chosenLines.length === 0 ? (
          <p class="muted">No items chosen yet.</p>
        ) : (
          <ul class="list">
            {chosenLines.map(({ item, copies }) => {
              const code = printableBarcode(item.barcode);
              return (
                <li key={item.id} class="list-row label-line">
                  <div class="grow">
                    <strong>{item.name}</strong>
                    <div class="small">
                      {!item.barcode ? (
                        <span class="muted">No barcode yet</span>
                      ) : code ? (
                        <span class="muted">{item.barcode}</span>
                      ) : (
                        <span class="warn">{item.barcode} can't be printed as a label</span>
                      )}
                    </div>
                  </div>
                  <Stepper label={`Labels of ${item.name}`} value={copies} min={1} max={MAX_COPIES} unit="labels" onChange={(v) => setCopies(item.id, v)} />
                  {item.on_hand > 1 && copies !== Math.min(item.on_hand, MAX_COPIES) && (
                    <Button variant="ghost" onClick={() => setCopies(item.id, Math.min(item.on_hand, MAX_COPIES))}>
                      One for each on the shelf ({item.on_hand})
                    </Button>
                  )}
                  <Button variant="ghost" aria-label={`Remove ${item.name}`} onClick={() => setLines((ls) => ls.filter((l) => l.id !== item.id))}>
                    ✕
                  </Button>
                  {owner && !item.barcode && (
                    <PackageBarcode
                      item={item}
                      onSaved={async (saved) => {
                        await reload();
                        setLines((ls) => ls.filter((l) => l.id !== item.id));
                        showFlash(`${item.name} keeps the barcode on its package (${saved}). No label needed.`);
                      }}
                    />
                  )}
                </li>
              );
            })}
          </ul>
        )}
        {withoutCode.length > 0 && (
          <div class="notice-card">
            <p>{withoutCode.length === 1 ? `${withoutCode[0].item.name} has no barcode in Vantolo yet.` : `${countText(withoutCode.length)} items have no barcode in Vantolo yet.`}</p>
            {owner ? (
              <>
                <p class="muted">
                  If the package has a barcode printed on it, scan it above: the item keeps that barcode and needs no label. Only items with no barcode at all should get the shop's own code.
                </p>
                <Button disabled={giving} onClick={() => void giveCodes()}>
                  {withoutCode.length === 1 ? "It has no barcode: give it a shop code" : `These ${countText(withoutCode.length)} have no barcode: give them shop codes`}
                </Button>
              </>
            ) : (
              <p class="muted">Ask the owner to add their barcodes.</p>
            )}
          </div>
        )}
        {unprintable && <p class="warn">Barcodes with letters or an unusual format are left out: scan the maker's barcode on those items instead.</p>}
        <ErrorText text={error} />
        <Field label="Paper" group>
          <Segmented
            label="Paper"
            class="paper-choices"
            optionClass="paper"
            value={paper.key}
            onChange={(key) => change({ paper: key })}
            choices={PAPERS.map((p) => [
              p.key,
              <>
                <span>{p.label}</span>
                <small class="muted">{p.hint}</small>
              </>,
            ] as const)}
          />
        </Field>
        {perPage !== null && (
          <Field label="Stickers already used on the first sheet" hint="Vantolo starts after them, so a part-used sheet isn't wasted." group>
            <Stepper label="Stickers already used on the first sheet" value={used} min={0} max={perPage - 1} unit="used" onChange={setUsed} />
          </Field>
        )}
        <Toggle label="Show the price" hint="Print new labels when a price changes." checked={settings.price} onChange={(v) => change({ price: v })} />
        <Toggle label="Show the shop's name" checked={settings.shop} onChange={(v) => change({ shop: v })} />
        {printable[0] && (
          <div class="label-preview">
            <Label label={printable[0].content} shopName={shopName} showPrice={settings.price} />
          </div>
        )}
        <Button variant="primary" full disabled={count === 0 || giving} onClick={print}>
          {`Print ${countOf(count, "label", "labels")}`}
          {sheets !== null ? (sheets === 1 ? " (1 sheet)" : ` (${sheets} sheets)`) : ""}
        </Button>
        <p class="muted small">
          {perPage !== null
            ? "In the print window choose your printer, set Margins to None and Scale to 100%. Try one sheet on plain paper first and hold it against a sticker sheet."
            : "In the print window choose the receipt printer. Cut between the labels and tape each one on."}
        </p>
      </div>
      {printing && createPortal(<PrintLayer paper={paper} pages={printing} shopName={shopName} showPrice={settings.price} />, document.body)}
    </Sheet>
  );
}
