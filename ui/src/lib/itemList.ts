// The item list kept on the page between visits and screens. A big shop's list is tens of
// megabytes of text, which the page would read again at every visit and after every sale; kept,
// only the items changed since are asked for, and a visit with nothing changed gets the very list
// it had (so the search index made of it stands too).
import { api } from "./api";
import type { ItemListMark } from "./generated/contract";
import type { ItemView } from "./items";

let kept: { mark: ItemListMark; items: ItemView[] } | null = null;
let last: Promise<unknown> = Promise.resolve();

// The list as it stands now. Calls run one after another, so each answers a list at least as new
// as the moment it was made. Each waits only for the read before it to settle, however it ends:
// every call settles (see transport), and a read dropped or refused leaves nothing behind for
// the next, which asks again from what is kept (from nothing, when a whole read failed half-way).
export function currentItems(): Promise<ItemView[]> {
  const next = last.then(bringUpToDate, bringUpToDate);
  last = next.catch(() => undefined);
  return next;
}

async function bringUpToDate(): Promise<ItemView[]> {
  const changes = await api.itemListChanges(kept?.mark ?? null);
  if (changes.whole || !kept) {
    // The mark is taken before the list, so whatever changes between the two is asked for again
    // next time rather than missed.
    kept = null;
    const items = await api.items();
    kept = { mark: changes.mark, items };
    return items;
  }
  kept = { mark: changes.mark, items: withChanges(kept.items, changes.items, changes.gone) };
  return kept.items;
}

// The live items of a list, the same array for the same list.
const live = new WeakMap<ItemView[], ItemView[]>();
export function liveItems(list: ItemView[]): ItemView[] {
  let out = live.get(list);
  if (!out) {
    out = list.filter((i) => i.active);
    live.set(list, out);
  }
  return out;
}

// Forgets the kept list (a test's fresh start).
export function forgetItems(): void {
  kept = null;
}

// The engine's NOCASE order of the till's list: A-Z folded, then by code point (the order of the
// UTF-8 bytes it compares), a text before the longer ones it begins; then by id.
export function listedBefore(a: ItemView, b: ItemView): number {
  const x = a.name;
  const y = b.name;
  const fold = (c: number) => (c >= 65 && c <= 90 ? c + 32 : c);
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    const p = x.codePointAt(i) ?? 0;
    const q = y.codePointAt(j) ?? 0;
    if (fold(p) !== fold(q)) return fold(p) - fold(q);
    i += p > 0xffff ? 2 : 1;
    j += q > 0xffff ? 2 : 1;
  }
  const longer = (i < x.length ? 1 : 0) - (j < y.length ? 1 : 0);
  if (longer !== 0) return longer;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// `list` with the changed views in their places and the gone ids left out; the same list when
// nothing changed. A view under the same name keeps its place; the others go where the order puts
// them.
export function withChanges(list: ItemView[], changed: readonly ItemView[], gone: readonly string[]): ItemView[] {
  if (changed.length === 0 && gone.length === 0) return list;
  const fresh = new Map(changed.map((v) => [v.id, v]));
  const goneIds = new Set(gone);
  const out: ItemView[] = [];
  for (const item of list) {
    if (goneIds.has(item.id)) continue;
    const v = fresh.get(item.id);
    if (v === undefined) out.push(item);
    else if (v.name === item.name) {
      out.push(v);
      fresh.delete(item.id);
    }
  }
  if (fresh.size === 0) return out;
  // The rest, in order, merged in with one pass.
  const placed = [...fresh.values()].sort(listedBefore);
  const merged: ItemView[] = [];
  let j = 0;
  for (const item of out) {
    while (j < placed.length && listedBefore(placed[j], item) < 0) merged.push(placed[j++]);
    merged.push(item);
  }
  while (j < placed.length) merged.push(placed[j++]);
  return merged;
}
