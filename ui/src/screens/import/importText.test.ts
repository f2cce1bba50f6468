// The import page's texts: the template's exact bytes, the table of items to add with its cut-off,
// costs of four decimals and the skipped rows' list.
import { describe, expect, it } from "vitest";
import { itemLines, missingCostText, skippedLines, templateText, type SheetItem } from "./importText";

const item = (line: number, over: Partial<SheetItem> = {}): SheetItem => ({
  line, name: `Item ${line}`, category: null, barcode: null, unit: "piece", cost_price: null, sell_price: 125000,
  reorder_level: 0, opening_stock: 0, generic_name: null, strength: null, form: null, pack_unit: null,
  pack_size: null, rx_only: false, ...over,
});

describe("import texts", () => {
  it("makes the template with a byte-order mark and four lines", () => {
    const t = templateText();
    expect(t.charCodeAt(0)).toBe(0xfeff);
    expect(t.slice(1).split("\n")).toEqual([
      "Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock",
      "Milo 400g tin,Provisions,6001234567890,tin,38.50,45,6,24",
      "Sugar 1kg,Provisions,,bag,12,15,10,40",
      "Coca-Cola 35cl,Drinks,5449000000996,bottle,4.20,6,24,96",
      "",
    ]);
  });

  it("shows 300 items to add and counts the rest, with costs to four places", () => {
    const items = Array.from({ length: 301 }, (_, i) => item(i + 2));
    items[0] = item(2, { cost_price: 16667, opening_stock: 24 });
    items[1] = item(3, { cost_price: 41250 });
    items[2] = item(4, { cost_price: 385000 });
    const { lines, more } = itemLines(items);
    expect(lines).toHaveLength(300);
    expect(more).toBe(1);
    expect(lines[0]).toEqual({ line: 2, name: "Item 2", price: "Le 1,250.00", cost: "Le 1.6667", stock: 24 });
    expect(lines.slice(1, 4).map((l) => l.cost)).toEqual(["Le 4.125", "Le 38.50", "—"]);
    expect(itemLines(items.slice(0, 300)).more).toBe(0);
  });

  it("lists the first 200 skipped rows", () => {
    const skipped = Array.from({ length: 201 }, (_, i) => ({ line: i + 2, name: `N${i}`, reason: "already in your items" }));
    const lines = skippedLines(skipped);
    expect(lines).toHaveLength(200);
    expect(lines[0]).toBe("Row 2: N0, already in your items");
    expect(missingCostText(1)).toBe("1 item has stock but no cost price. Its profit will look too high until you set a cost.");
    expect(missingCostText(1200)).toBe("1,200 items have stock but no cost price. Their profit will look too high until you set a cost.");
  });
});
