// The item list made ready for the search boxes: each item's search text written once when the
// list comes, and a map from barcode to item, so a key press at a shop of 50,000 items neither
// writes 50,000 texts again nor looks at every item for a code.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ItemViewLike } from "./stockText";
import { LONG_ANSWER_EVENT } from "./bridge";

// The lower-case text `matchesSearch` looks in: name, generic name, strength and barcode. Written
// once for each item the till sends: a list brought up to date keeps the views that did not
// change, and the index made of it writes only the new ones' texts.
const written = new WeakMap<ItemViewLike, string>();
function searchText(item: ItemViewLike): string {
  let text = written.get(item);
  if (text === undefined) {
    text = `${item.name} ${item.generic_name ?? ""} ${item.strength ?? ""} ${item.barcode ?? ""}`.toLowerCase();
    written.set(item, text);
  }
  return text;
}

function wordsOf(text: string): string[] {
  return text.toLowerCase().split(/\s+/).filter(Boolean);
}

export class ItemIndex<T extends ItemViewLike> {
  private texts: string[] | null = null;
  private codes: Map<string, T> | null = null;
  // The last search's words and the positions of all its matches: a search that only adds
  // letters to it looks again only at those.
  private last: { words: string[]; at: number[] } | null = null;

  constructor(readonly items: readonly T[]) {}

  // Writes the search texts and the barcode map now, so the first key after a new list does not.
  prepare(): void {
    this.texts ??= this.items.map(searchText);
    this.byBarcode("\u0000");
  }

  // The first item in list order with this barcode, exactly.
  byBarcode(code: string): T | undefined {
    if (code === "") return undefined;
    if (!this.codes) {
      this.codes = new Map();
      for (const item of this.items) if (item.barcode && !this.codes.has(item.barcode)) this.codes.set(item.barcode, item);
    }
    return this.codes.get(code);
  }

  // The items `matchesSearch` gives for the text, in list order, those `keep` refuses left out;
  // at most `limit` of them.
  search(text: string, limit = Infinity, keep?: (item: T) => boolean): T[] {
    const words = wordsOf(text);
    if (words.length === 0) return (keep ? this.items.filter(keep) : this.items).slice(0, limit);
    const texts = (this.texts ??= this.items.map(searchText));
    const narrower = this.last && this.last.words.every((w, i) => i < words.length && words[i].includes(w)) && words.length >= this.last.words.length;
    const out: T[] = [];
    const matches = (i: number) => words.every((w) => texts[i].includes(w));
    if (narrower && this.last) {
      // Only the items the shorter text matched can match the longer one.
      const at: number[] = [];
      for (const i of this.last.at) if (matches(i)) at.push(i);
      this.last = { words, at };
      for (const i of at) {
        if (out.length >= limit) break;
        if (!keep || keep(this.items[i])) out.push(this.items[i]);
      }
      return out;
    }
    const at: number[] = [];
    for (let i = 0; i < texts.length; i++) if (matches(i)) at.push(i);
    this.last = { words, at };
    for (const i of at) {
      if (out.length >= limit) break;
      if (!keep || keep(this.items[i])) out.push(this.items[i]);
    }
    return out;
  }
}

const indexes = new WeakMap<readonly ItemViewLike[], ItemIndex<ItemViewLike>>();

// The index of a list, made once for each list the till answers.
export function indexOf<T extends ItemViewLike>(items: readonly T[]): ItemIndex<T> {
  let index = indexes.get(items) as ItemIndex<T> | undefined;
  if (!index) {
    index = new ItemIndex(items);
    indexes.set(items, index as unknown as ItemIndex<ItemViewLike>);
  }
  return index;
}

// Lists longer than this are searched once the keys pause rather than at every key.
export const BIG_LIST = 2000;
export const SEARCH_PAUSE_MS = 120;

// The text to search for: the typed text at once for a short list; for a long one, the typed
// text once the keys have paused, so that a scanner's codes and quick typing are not held up by
// searches that the next key makes stale (an empty box shows at once).
export function useSearchText(typed: string, listLength: number): string {
  const wait = listLength > BIG_LIST && typed.trim() !== "";
  const [settled, setSettled] = useState(typed);
  useEffect(() => {
    if (!wait) {
      setSettled(typed);
      return;
    }
    const t = setTimeout(() => setSettled(typed), SEARCH_PAUSE_MS);
    return () => clearTimeout(t);
  }, [typed, wait]);
  return wait ? settled : typed;
}

// True once `busy` has held for `ms`: a wait long enough to be seen is shown, a short one is not.
// The wait counts from the render that first found the screen busy, not from its effect, which
// runs only once the screen is painted. A long answer coming in (the item list of a big shop) is
// a wait long enough: the page says so before it reads it, since no timer fires while it does.
export function useLongWait(busy: boolean, ms = 400): boolean {
  const [long, setLong] = useState(false);
  const since = useRef<number | null>(null);
  if (!busy) since.current = null;
  else since.current ??= performance.now();
  useEffect(() => {
    if (!busy) {
      setLong(false);
      return;
    }
    const now = () => setLong(true);
    const t = setTimeout(now, Math.max(0, ms - (performance.now() - (since.current ?? performance.now()))));
    window.addEventListener(LONG_ANSWER_EVENT, now);
    return () => {
      clearTimeout(t);
      window.removeEventListener(LONG_ANSWER_EVENT, now);
    };
  }, [busy, ms]);
  return busy && long;
}

// The rows a list draws at first, and how many more each frame after it.
export const FIRST_ROWS = 24;
export const ROWS_A_FRAME = 32;

// How many of `list`'s first `limit` rows to draw now. A list that comes new (a search's answer,
// a filter) draws its first rows at once and the rest a frame at a time after it, so the key or
// tap that brought it is answered within a frame even when it brings hundreds of rows; the rows
// that were already drawn stay.
export function useRowsDrawn(list: readonly unknown[], limit: number): number {
  const [drawn, setDrawn] = useState({ list, rows: FIRST_ROWS });
  const rows = drawn.list === list ? drawn.rows : FIRST_ROWS;
  const target = Math.min(limit, list.length);
  useEffect(() => {
    if (rows >= target) return;
    // Effects run once the frame is painted, so each step has a frame of its own.
    setDrawn({ list, rows: rows + ROWS_A_FRAME });
  }, [list, rows, target]);
  return Math.min(rows, limit);
}
