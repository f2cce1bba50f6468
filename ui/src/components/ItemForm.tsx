// The item form, for a new item and for an edit: names, category, units and pack, barcode,
// prices, reorder level, opening stock, picture and, in a pharmacy, the medicine's details.
import { useEffect, useRef, useState } from "preact/hooks";
import { ScanButton } from "./readers";
import { Button, ErrorText, Field, Sheet, Toggle } from "./ui";
import { api } from "../lib/api";
import { answerDropped, errorText } from "../lib/errors";
import type { Category, ItemInput, ItemView } from "../lib/items";
import { amountErrorText, costInputText, costText, moneyInputText, parseCost, parseMoney, priceCeilingText } from "../lib/money";
import { useSession } from "../lib/session";
import { UNIT_CHOICES, wholeNumber } from "../lib/stockText";
import { PictureField, type PictureState } from "./pictures";

const NEW_CATEGORY = "\u0000new";

const optional = (text: string) => (text.trim() === "" ? null : text.trim());
const boxOf = (n: number | null | undefined) => (n ? moneyInputText(n) : "");

// Profit on one unit, in ten-thousandths, and its share of the price in whole percent.
export function profitOf(sell: number, cost: number): { profit: number; pct: number } {
  const profit = sell * 100 - cost;
  return { profit, pct: Math.round((profit / (sell * 100)) * 100) };
}

export function ItemForm({ item, barcode: givenBarcode, onClose, onSaved }: { item: ItemView | null; barcode?: string | null; onClose: () => void; onSaved: (id: string) => void }) {
  const { status } = useSession();
  const pharmacy = status.pharmacy_mode;
  const [name, setName] = useState(item?.name ?? "");
  const [generic, setGeneric] = useState(item?.generic_name ?? "");
  const [strength, setStrength] = useState(item?.strength ?? "");
  const [form, setForm] = useState(item?.form ?? "");
  const [categories, setCategories] = useState<Category[]>([]);
  const [category, setCategory] = useState(item?.category_id ?? "");
  const [newCategory, setNewCategory] = useState("");
  const [unit, setUnit] = useState(item?.base_unit ?? "piece");
  const [packUnit, setPackUnit] = useState(item?.pack_unit ?? "");
  const [packSizeText, setPackSizeText] = useState(item?.pack_size ? String(item.pack_size) : "");
  const [packPrice, setPackPrice] = useState(boxOf(item?.pack_price));
  const [barcode, setBarcode] = useState(item ? item.barcode ?? "" : givenBarcode ?? "");
  const [sell, setSell] = useState(item ? moneyInputText(item.sell_price) : "0");
  const [cost, setCost] = useState(item ? costInputText(item.cost_price ?? 0) : "0");
  const [wholesale, setWholesale] = useState(boxOf(item?.wholesale_price));
  const [reorder, setReorder] = useState(item?.reorder_level ? String(item.reorder_level) : "");
  const [opening, setOpening] = useState("");
  const [rx, setRx] = useState(item?.rx_only ?? false);
  const [picture, setPicture] = useState<PictureState>({ kind: "unchanged" });
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const categoryBox = useRef<HTMLInputElement>(null);
  const barcodeBox = useRef<HTMLInputElement>(null);
  // A code made by "Make a code" lands in the box, which takes the focus its button had.
  const [codeMade, setCodeMade] = useState(0);
  useEffect(() => {
    if (codeMade > 0) barcodeBox.current?.focus();
  }, [codeMade]);

  // The box that replaces the category choice takes the focus the choice had.
  useEffect(() => {
    if (category === NEW_CATEGORY) categoryBox.current?.focus();
  }, [category]);

  useEffect(() => {
    api.categories().then((all) => setCategories(all), () => setCategories([]));
  }, []);

  const packSize = packSizeText === "" ? 0 : Number(packSizeText);
  const hasPack = packUnit.trim() !== "" && packSize > 1;
  const unitWord = unit.trim() === "" ? "unit" : unit.trim();
  const sellRead = parseMoney(sell);
  const costRead = cost.trim() === "" ? ({ ok: true, value: 0 } as const) : parseCost(cost);
  const profit = sellRead.ok && costRead.ok && sellRead.value !== 0 ? profitOf(sellRead.value, costRead.value) : null;

  const check = (): ItemInput | string => {
    if (!sellRead.ok) return `Selling price: ${amountErrorText(sellRead.error)}`;
    const sellCeiling = priceCeilingText(sellRead.value);
    if (sellCeiling) return `Selling price: ${sellCeiling}`;
    if (!costRead.ok) return `Cost price: ${amountErrorText(costRead.error)}`;
    const costCeiling = priceCeilingText(costRead.value, true);
    if (costCeiling) return `Cost price: ${costCeiling}`;
    const reorderLevel = reorder.trim() === "" ? 0 : wholeNumber(reorder);
    if (reorderLevel === null) return "Reorder level: enter a whole number";
    const openingStock = opening.trim() === "" ? 0 : wholeNumber(opening);
    if (openingStock === null) return "Opening stock: enter a whole number";
    if (openingStock > 0 && costRead.value === 0) return "Enter the cost price, so the opening stock has a value and profit is right.";
    if (openingStock > 0 && pharmacy) return "In pharmacy mode, add stock with Receive so it gets a batch number and expiry date.";
    if (packUnit.trim() !== "" && !(packSize > 1)) return `Enter how many ${unitWord}s are in one ${packUnit.trim()}.`;
    let packPriceValue: number | null = null;
    if (hasPack && packPrice.trim() !== "") {
      const r = parseMoney(packPrice);
      if (!r.ok) return `Price for a whole ${packUnit.trim()}: ${amountErrorText(r.error)}`;
      const ceiling = priceCeilingText(r.value);
      if (ceiling) return `Price for a whole ${packUnit.trim()}: ${ceiling}`;
      packPriceValue = r.value === 0 ? null : r.value;
    }
    let wholesaleValue: number | null = null;
    if (wholesale.trim() !== "") {
      const r = parseMoney(wholesale);
      if (!r.ok) return `Wholesale price: ${amountErrorText(r.error)}`;
      const ceiling = priceCeilingText(r.value);
      if (ceiling) return `Wholesale price: ${ceiling}`;
      wholesaleValue = r.value === 0 ? null : r.value;
    }
    return {
      name,
      category_id: category === "" || category === NEW_CATEGORY ? null : category,
      generic_name: pharmacy ? optional(generic) : item?.generic_name ?? null,
      strength: pharmacy ? optional(strength) : item?.strength ?? null,
      form: pharmacy ? optional(form) : item?.form ?? null,
      barcode: optional(barcode),
      base_unit: unit,
      pack_unit: optional(packUnit),
      pack_size: packSize > 0 ? packSize : null,
      cost_price: costRead.value,
      sell_price: sellRead.value,
      reorder_level: reorderLevel,
      rx_only: pharmacy ? rx : item?.rx_only ?? false,
      pack_price: packPriceValue,
      wholesale_price: wholesaleValue,
    };
  };

  const submit = async () => {
    const input = check();
    if (typeof input === "string") return setError(input);
    const openingStock = opening.trim() === "" ? 0 : wholeNumber(opening) ?? 0;
    setError("");
    setBusy(true);
    try {
      if (category === NEW_CATEGORY && newCategory.trim() !== "") {
        input.category_id = (await api.saveCategory(null, newCategory)) as string;
      }
      const id = await api.saveItem(item?.id ?? null, input, item ? 0 : openingStock);
      if (picture.kind !== "unchanged") {
        try {
          await api.setItemPhoto(id, picture.kind === "new" ? picture.url : null);
        } catch (e) {
          if (!answerDropped(e)) window.alert(`The item is saved, but its picture wasn't: ${errorText(e)}`);
        }
      }
      onSaved(id);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const makeCode = async () => {
    try {
      setBarcode(await api.newItemCode());
      setCodeMade((n) => n + 1);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Sheet title={item ? `Edit ${item.name}` : "Add item"} onClose={onClose}>
      <form
        class="stack item-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Field label="Name">
          <input autoFocus={!item} maxLength={80} placeholder="e.g. Milo 400g tin" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        {pharmacy && (
          <div class="row form-row">
            <Field label="Generic name">
              <input maxLength={80} placeholder="e.g. Paracetamol" value={generic} onInput={(e) => setGeneric(e.currentTarget.value)} />
            </Field>
            <Field label="Strength">
              <input maxLength={30} placeholder="e.g. 500mg" value={strength} onInput={(e) => setStrength(e.currentTarget.value)} />
            </Field>
            <Field label="Form">
              <input maxLength={30} placeholder="e.g. tablet, syrup" value={form} onInput={(e) => setForm(e.currentTarget.value)} />
            </Field>
          </div>
        )}
        <Field label="Category">
          {category === NEW_CATEGORY ? (
            <input ref={categoryBox} maxLength={40} placeholder="New category name" value={newCategory} onInput={(e) => setNewCategory(e.currentTarget.value)} />
          ) : (
            <select value={category} onChange={(e) => setCategory(e.currentTarget.value)}>
              <option value="">No category</option>
              {categories.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
              <option value={NEW_CATEGORY}>+ New category…</option>
            </select>
          )}
        </Field>
        <div class="row form-row">
          <Field label="Sold by the">
            <input maxLength={20} list="unit-choices" value={unit} onInput={(e) => setUnit(e.currentTarget.value)} />
          </Field>
          <Field label="Bought by the" hint={pharmacy ? "e.g. box. Leave empty if bought one by one." : "e.g. carton, crate. Leave empty if bought one by one."}>
            <input maxLength={20} list="unit-choices" placeholder={pharmacy ? "box" : "carton"} value={packUnit} onInput={(e) => setPackUnit(e.currentTarget.value)} />
          </Field>
          <Field label={`${unitWord}s in one${packUnit.trim() === "" ? "" : ` ${packUnit.trim()}`}`}>
            <input
              inputMode="numeric"
              placeholder="10"
              value={packSizeText}
              onInput={(e) => {
                const digits = e.currentTarget.value.replace(/\D/g, "").replace(/^0+(?=\d)/, "");
                e.currentTarget.value = digits;
                setPackSizeText(digits);
              }}
            />
          </Field>
        </div>
        <datalist id="unit-choices">
          {UNIT_CHOICES.map((u) => (
            <option key={u} value={u} />
          ))}
        </datalist>
        {hasPack && (
          <Field label={`Price for a whole ${packUnit.trim()}`} hint={`Optional. A sealed ${packUnit.trim()} sells at this price; leave empty to charge ${packSize} × the single price.`}>
            <input inputMode="decimal" placeholder="e.g. 1500" value={packPrice} onInput={(e) => setPackPrice(e.currentTarget.value)} />
          </Field>
        )}
        <div class="field">
          <span class="field-label" aria-hidden="true">Barcode</span>
          <div class="row">
              <input
                ref={barcodeBox}
                class="grow"
                aria-label="Barcode"
                maxLength={40}
                value={barcode}
                onInput={(e) => setBarcode(e.currentTarget.value)}
                onKeyDown={(e) => {
                  // A keyboard scanner ends with Enter: it must not save a half-filled form.
                  if (e.key === "Enter") e.preventDefault();
                }}
              />
              <ScanButton
                title="Scan the product's barcode"
                hint="Hold the barcode inside the frame, about a hand's width away."
                onCode={(code) => {
                  setBarcode(code);
                  return { message: `Barcode ${code}`, close: true };
                }}
                onProblem={setError}
              />
              {barcode === "" && <Button onClick={() => void makeCode()}>Make a code</Button>}
          </div>
          <small class="field-hint">
            {barcode !== "" ? "Click the box and scan the product's barcode." : "Scan the product's barcode. No barcode on it? Make a code, then print a label to stick on."}
          </small>
        </div>
        <div class="row form-row">
          <Field label={`Selling price (per ${unitWord})`}>
            <input inputMode="decimal" placeholder="Le" value={sell} onInput={(e) => setSell(e.currentTarget.value)} />
          </Field>
          <Field label={`Cost price (per ${unitWord})`}>
            <input inputMode="decimal" placeholder="Le" value={cost} onInput={(e) => setCost(e.currentTarget.value)} />
          </Field>
        </div>
        {profit && (
          <p class={profit.profit < 0 ? "warn" : "muted"}>
            {profit.profit < 0 ? "Selling below cost: " : "Profit "}
            {costText(profit.profit)} a {unitWord} ({profit.pct}%)
          </p>
        )}
        <Field label={`Wholesale price (per ${unitWord})`} hint="Optional. What traders pay on a wholesale sale. Empty: they pay the normal price.">
          <input inputMode="decimal" placeholder="Le" value={wholesale} onInput={(e) => setWholesale(e.currentTarget.value)} />
        </Field>
        <Field label="Reorder level" hint="Show LOW at or below this. Empty: never.">
          <input inputMode="numeric" value={reorder} onInput={(e) => setReorder(e.currentTarget.value)} />
        </Field>
        {!item && !pharmacy && (
          <Field label="Already on the shelf" hint="Counted now, at the cost price.">
            <input inputMode="numeric" placeholder="0" value={opening} onInput={(e) => setOpening(e.currentTarget.value)} />
          </Field>
        )}
        <PictureField itemId={item?.id ?? null} version={item?.photo ?? null} name={item?.name ?? null} value={picture} onChange={setPicture} />
        {pharmacy && <Toggle label="Prescription only" hint="Shows a reminder at the sale. Nothing else is recorded." checked={rx} onChange={setRx} />}
        {item && <p class="muted small">New prices apply to sales from now on. Past sales keep their price and cost.</p>}
        <ErrorText text={error} />
        <Button variant="primary" full type="submit" disabled={busy}>
          {busy ? "Saving…" : item ? "Save changes" : "Add item"}
        </Button>
      </form>
    </Sheet>
  );
}
