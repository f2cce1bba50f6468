// The label papers and how chosen labels fill their pages.

export interface Paper {
  key: string;
  label: string;
  hint: string;
  // Millimetres.
  pageWidth: number;
  across: number;
  // Rows on a sheet; a roll has none.
  down: number | null;
  width: number;
  height: number;
  top: number;
  left: number;
  gapAcross: number;
  gapDown: number;
}

const ROLL_HINT = "One label after another; cut and tape them on";

export const PAPERS: Paper[] = [
  { key: "a4-24", label: "A4 stickers, 24 a sheet", hint: "3 across, 8 down (70 × 37 mm)", pageWidth: 210, across: 3, down: 8, width: 70, height: 37, top: 0.5, left: 0, gapAcross: 0, gapDown: 0 },
  { key: "a4-40", label: "A4 stickers, 40 a sheet", hint: "4 across, 10 down (52.5 × 29.7 mm)", pageWidth: 210, across: 4, down: 10, width: 52.5, height: 29.7, top: 0, left: 0, gapAcross: 0, gapDown: 0 },
  { key: "a4-65", label: "A4 stickers, 65 a sheet", hint: "5 across, 13 down (38 × 21 mm), small items", pageWidth: 210, across: 5, down: 13, width: 38.1, height: 21.2, top: 10.7, left: 4.7, gapAcross: 2.5, gapDown: 0 },
  { key: "roll-58", label: "Receipt printer, 58 mm roll", hint: ROLL_HINT, pageWidth: 58, across: 1, down: null, width: 48, height: 30, top: 2, left: 5, gapAcross: 0, gapDown: 4 },
  { key: "roll-80", label: "Receipt printer, 80 mm roll", hint: ROLL_HINT, pageWidth: 80, across: 1, down: null, width: 64, height: 34, top: 2, left: 8, gapAcross: 0, gapDown: 4 },
];

export function paperOf(key: string): Paper {
  return PAPERS.find((p) => p.key === key) ?? PAPERS[0];
}

export function perSheet(paper: Paper): number | null {
  return paper.down === null ? null : paper.across * paper.down;
}

export function sheetsNeeded(paper: Paper, labels: number, used: number): number | null {
  const n = perSheet(paper);
  return n === null ? null : Math.ceil((labels + used) / n);
}

// The places of every page in order: each line's item repeated by its copies, after the
// stickers already used on a sheet (empty places, null).
export function labelPages<T>(paper: Paper, lines: { item: T; copies: number }[], used: number): (T | null)[][] {
  const places: (T | null)[] = [];
  const n = perSheet(paper);
  if (n !== null) for (let i = 0; i < used; i++) places.push(null);
  for (const line of lines) for (let i = 0; i < line.copies; i++) places.push(line.item);
  if (n === null) return [places];
  const pages: (T | null)[][] = [];
  for (let i = 0; i < places.length; i += n) pages.push(places.slice(i, i + n));
  return pages;
}

// What the "Add items" box looks at of an item.
export interface OfferItem {
  id: string;
  name: string;
  barcode: string | null;
  active: boolean;
}

// Each list's lower-case name-and-barcode texts, written as a search first reaches each item and
// kept with the list: a list of 50,000 that lands between two keys costs nothing until it is
// searched, and a key that finds its offers early writes only the texts it read.
const offerTexts = new WeakMap<readonly OfferItem[], (string | undefined)[]>();

// The items the box offers for the typed text, in list order: the text as one piece, case-blind,
// within the name and barcode; active items not already on the sheet; at most `limit`.
export function labelOffers<T extends OfferItem>(items: readonly T[], typed: string, taken: ReadonlySet<string>, limit = 8): T[] {
  const needle = typed.toLowerCase();
  if (needle === "") return [];
  let texts = offerTexts.get(items);
  if (!texts) {
    texts = new Array<string | undefined>(items.length);
    offerTexts.set(items, texts);
  }
  const out: T[] = [];
  for (let k = 0; k < items.length && out.length < limit; k++) {
    const i = items[k];
    if (!i.active || taken.has(i.id)) continue;
    const text = (texts[k] ??= `${i.name} ${i.barcode ?? ""}`.toLowerCase());
    if (text.includes(needle)) out.push(i);
  }
  return out;
}
