// The import page's own texts and the template file it offers, kept apart from the page so they
// can be checked without a browser.
import { costText, formatMoney } from "../../lib/money";
import { countText } from "../../lib/counts";

import type { ImportPreview, SheetItem } from "../../lib/generated/contract";
export type { ImportPreview, SheetItem };

export const TEMPLATE_NAME = "vantolo-items-template.csv";
export const TEMPLATE_LINES = [
  "Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock",
  "Milo 400g tin,Provisions,6001234567890,tin,38.50,45,6,24",
  "Sugar 1kg,Provisions,,bag,12,15,10,40",
  "Coca-Cola 35cl,Drinks,5449000000996,bottle,4.20,6,24,96",
];

// A byte-order mark first, so spreadsheet programs open it as UTF-8.
export function templateText(): string {
  return "\uFEFF" + TEMPLATE_LINES.map((l) => `${l}\n`).join("");
}

export const ITEMS_SHOWN = 300;
export const SKIPPED_SHOWN = 200;
export const PROBLEMS_OPEN_UP_TO = 20;

export interface ItemLine {
  line: number;
  name: string;
  price: string;
  cost: string;
  stock: number;
}

// The first rows of the items to add as the table shows them, and how many are left out.
export function itemLines(items: SheetItem[]): { lines: ItemLine[]; more: number } {
  const lines = items.slice(0, ITEMS_SHOWN).map((i) => ({
    line: i.line,
    name: i.name,
    price: formatMoney(i.sell_price),
    cost: i.cost_price === null ? "—" : costText(i.cost_price),
    stock: i.opening_stock,
  }));
  return { lines, more: Math.max(0, items.length - ITEMS_SHOWN) };
}

export function skippedLines(skipped: ImportPreview["skipped"]): string[] {
  return skipped.slice(0, SKIPPED_SHOWN).map((s) => `Row ${s.line}: ${s.name}, ${s.reason}`);
}

export function missingCostText(n: number): string {
  return n === 1
    ? "1 item has stock but no cost price. Its profit will look too high until you set a cost."
    : `${countText(n)} items have stock but no cost price. Their profit will look too high until you set a cost.`;
}
