// The category pills of the items list and the price change, built from the items themselves.
import { useMemo } from "preact/hooks";
import type { ItemView } from "../../lib/items";

// A category id, or one of the two choices that are not a category.
export const EVERY = "\u0000every";
export const NO_CATEGORY = "\u0000none";

export function categoryChoices(items: ItemView[]): { id: string; name: string }[] {
  const seen = new Map<string, string>();
  for (const i of items) if (i.category_id && i.category) seen.set(i.category_id, i.category);
  return Array.from(seen, ([id, name]) => ({ id, name })).sort((a, b) => a.name.localeCompare(b.name));
}

export function inCategory(item: ItemView, choice: string): boolean {
  if (choice === EVERY) return true;
  if (choice === NO_CATEGORY) return !item.category_id || !item.category;
  return item.category_id === choice;
}

export function CategoryPills({ items, value, onChange }: { items: ItemView[]; value: string; onChange: (v: string) => void }) {
  const choices = useMemo(() => categoryChoices(items), [items]);
  if (choices.length === 0) return null;
  const pill = (id: string, name: string) => (
    <button key={id} type="button" class={`pill ${value === id ? "chosen" : ""}`} aria-pressed={value === id} onClick={() => onChange(id)}>
      {name}
    </button>
  );
  return (
    <div class="pills" role="group" aria-label="Category">
      {pill(EVERY, "Every category")}
      {choices.map((c) => pill(c.id, c.name))}
      {pill(NO_CATEGORY, "No category")}
    </div>
  );
}
