// The owner's list of categories: rename one, or delete it, which leaves its items without a
// category rather than taking them away.
import { useEffect, useState } from "preact/hooks";
import { Button, ErrorText, Sheet } from "../../components/ui";
import { api } from "../../lib/api";
import { useAction } from "../../lib/action";
import type { Category } from "../../lib/items";

function CategoryRow({ category, onChanged }: { category: Category; onChanged: () => Promise<void> }) {
  const [name, setName] = useState(category.name);
  const action = useAction();
  useEffect(() => setName(category.name), [category.name]);

  const rename = async () => {
    const done = await action.run(() => api.saveCategory(category.id, name));
    if (done !== undefined) await onChanged();
  };
  const remove = async () => {
    if (!window.confirm(`Delete the category ${category.name}? Its items stay, without a category.`)) return;
    const done = await action.run(() => api.deleteCategory(category.id));
    if (done !== undefined) await onChanged();
  };

  return (
    <li>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void rename();
        }}
      >
        <input class="grow" aria-label={`Name of ${category.name}`} maxLength={40} value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <Button type="submit" disabled={action.busy || name.trim() === category.name}>
          Rename
        </Button>
        <Button disabled={action.busy} onClick={() => void remove()}>
          Delete
        </Button>
      </form>
      <ErrorText text={action.error} />
    </li>
  );
}

export function CategorySheet({ onClose, onChanged }: { onClose: () => void; onChanged: () => void }) {
  const [list, setList] = useState<Category[] | null>(null);
  const loading = useAction();

  const load = async () => {
    const found = await loading.run(() => api.categories());
    if (found !== undefined) setList(found);
  };
  useEffect(() => void load(), []);
  const changed = async () => {
    await load();
    onChanged();
  };

  return (
    <Sheet title="Categories" onClose={onClose}>
      <ErrorText text={loading.error} onRetry={() => void load()} />
      {list && list.length === 0 && <p class="muted">No categories yet. Add one from an item's form.</p>}
      <ul class="list">
        {(list ?? []).map((c) => (
          <CategoryRow key={c.id} category={c} onChanged={changed} />
        ))}
      </ul>
      <Button onClick={onClose}>Done</Button>
    </Sheet>
  );
}
