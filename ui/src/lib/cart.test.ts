// Sales set aside in this browser: at most ten (bringing one back is the sell model's).
import { describe, expect, it } from "vitest";
import { makeFinishingStore, makeSentHereStore, makeSetAsideStore, newUuid, SET_ASIDE_FULL, type FinishingSale, type StoredCart } from "./cart";
import { brokenStorage, memoryStorage } from "./testing";

function cartWith(n: number): StoredCart {
  return { saleId: newUuid(), wholesale: false, lines: [{ item_id: "soap", name: "Soap", qty: n, pack: false, unit_price: 500 }], discount: 100 };
}

describe("set-aside store", () => {
  it("keeps ten sales and refuses the eleventh without storing it", () => {
    const storage = memoryStorage();
    const store = makeSetAsideStore(() => storage);
    for (let i = 0; i < 9; i++) store.setAside(cartWith(1), `  table ${i}  `, "Ama");
    expect(store.setAside(cartWith(2), "tenth", "Ama")).toHaveLength(10);
    const stored = storage.getItem("vantolo.set-aside");
    expect(() => store.setAside(cartWith(3), "eleventh", "Ama")).toThrow(SET_ASIDE_FULL);
    expect(storage.getItem("vantolo.set-aside")).toBe(stored);
    const first = store.list()[0];
    expect(first.label).toBe("table 0");
    expect(first.total).toBe(400);
    expect(first.lines).toEqual([{ item_id: "soap", name: "Soap", qty: 1, pack: false }]);
    expect(store.remove(first.id)).toHaveLength(9);
    expect(JSON.parse(storage.getItem("vantolo.set-aside")!)).toHaveLength(9);
  });

  it("reads junk or failing storage as an empty list and cuts labels to 60 characters", () => {
    expect(makeSetAsideStore(() => memoryStorage({ "vantolo.set-aside": '{"a":1}' })).list()).toEqual([]);
    expect(makeSetAsideStore(() => memoryStorage({ "vantolo.set-aside": "not json" })).list()).toEqual([]);
    const store = makeSetAsideStore(() => brokenStorage());
    const list = store.setAside(cartWith(1), "é".repeat(70), "Ama");
    expect(list[0].label).toBe("é".repeat(60));
  });
});

describe("set-aside list shared by the tabs of a browser", () => {
  // Two pages on one storage, each change another page makes told to the other.
  function twoTabs() {
    const storage = memoryStorage();
    const listeners: ((key: string | null) => void)[] = [];
    const shared: Storage = { ...storage, getItem: (k) => storage.getItem(k), key: (i) => storage.key(i), get length() { return storage.length; },
      setItem: (k, v) => { storage.setItem(k, v); for (const l of listeners) l(k); }, removeItem: (k) => storage.removeItem(k), clear: () => storage.clear() };
    const tab = () => makeSetAsideStore(() => shared, (fn) => { listeners.push(fn); return () => undefined; });
    return { a: tab(), b: tab(), storage };
  }
  const labels = (list: { label: string }[]) => list.map((r) => r.label).sort();

  it("keeps every tab's sales whatever order the tabs read and write in", () => {
    const cases: [string, (t: ReturnType<typeof twoTabs>) => void, string[]][] = [
      ["each sets one aside after both read the list", ({ a, b }) => { a.list(); b.list(); b.setAside(cartWith(1), "for-B", "Ama"); a.setAside(cartWith(1), "for-A", "Musa"); }, ["for-A", "for-B"]],
      ["one removes its own while the other adds", ({ a, b }) => { const mine = a.setAside(cartWith(1), "old", "Ama")[0]; b.list(); b.setAside(cartWith(1), "for-B", "Ama"); a.remove(mine.id); }, ["for-B"]],
      ["one brings its own back while the other adds", ({ a, b }) => { const mine = a.setAside(cartWith(1), "old", "Ama")[0]; a.list(); b.setAside(cartWith(2), "for-B", "Ama"); a.take(mine.id); }, ["for-B"]],
    ];
    for (const [what, run, want] of cases) {
      const t = twoTabs();
      run(t);
      expect(labels(JSON.parse(t.storage.getItem("vantolo.set-aside")!)), what).toEqual(want);
      expect(labels(t.a.list()), what).toEqual(want);
      expect(labels(t.b.list()), what).toEqual(want);
    }
  });

  it("gives a sale back to only one of two tabs, counts the ten across tabs and tells the other tab of a change", () => {
    const { a, b } = twoTabs();
    const heard: number[] = [];
    b.watch((list) => heard.push(list.length));
    const record = a.setAside(cartWith(1), "once", "Ama")[0];
    expect(heard).toEqual([1]);
    expect(a.take(record.id).record?.label).toBe("once");
    expect(b.take(record.id)).toEqual({ record: null, list: [] });
    for (let i = 0; i < 5; i++) a.setAside(cartWith(1), `a${i}`, "Ama");
    for (let i = 0; i < 5; i++) b.setAside(cartWith(1), `b${i}`, "Ama");
    expect(() => a.setAside(cartWith(1), "eleventh", "Ama")).toThrow(SET_ASIDE_FULL);
    expect(b.list()).toHaveLength(10);
  });

  it("still changes the list for this page where storage cannot be written", () => {
    const store = makeSetAsideStore(() => brokenStorage());
    const kept = store.setAside(cartWith(1), "kept", "Ama")[0];
    store.setAside(cartWith(1), "too", "Ama");
    expect(labels(store.list())).toEqual(["kept", "too"]);
    expect(store.take(kept.id).record?.id).toBe(kept.id);
    expect(labels(store.list())).toEqual(["too"]);
  });
});

describe("newUuid", () => {
  it("writes version 4 ids", () => {
    const id = newUuid();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newUuid()).not.toBe(id);
  });
});

describe("the sales being finished", () => {
  const sale = (c: StoredCart, at = "2026-03-04T10:00:00Z"): FinishingSale => ({ device: "till-1", by: "ama", name: "Ama", signIn: "s1", at, cart: c });

  it("keeps each sale under its own id until the till answers for it, and reads junk as none", () => {
    const storage = memoryStorage({ "vantolo.theme": "dark" });
    const store = makeFinishingStore(() => storage);
    const first = sale(cartWith(1), "2026-03-04T10:00:00Z");
    const second = sale(cartWith(2), "2026-03-04T09:00:00Z");
    store.start(first);
    // Another tab's store over the same storage: neither writes over the other's sale.
    makeFinishingStore(() => storage).start(second);
    expect(store.list()).toEqual([second, first]);
    store.end(first.cart.saleId);
    expect(store.list()).toEqual([second]);
    store.end(second.cart.saleId);
    expect(store.list()).toEqual([]);
    expect(storage.getItem("vantolo.theme")).toBe("dark");
    for (const junk of ["not json", "[]", '{"device":null,"by":"a","at":"b","cart":{"saleId":"x","lines":[{"item_id":1}],"discount":0,"wholesale":false}}']) {
      const junked = memoryStorage({ "vantolo.finishing.x": junk });
      expect(makeFinishingStore(() => junked).list(), junk).toEqual([]);
      expect(junked.length, junk).toBe(0);
    }
    // A record an earlier version marked with why an answer came is read without the mark: the
    // till is asked about it like any other.
    for (const why of ["signed_out", "dropped"]) {
      storage.setItem(`vantolo.finishing.${first.cart.saleId}`, JSON.stringify({ ...first, cut: why }));
      expect(store.list(), why).toEqual([first]);
    }
    store.end(first.cart.saleId);
    const broken = makeFinishingStore(() => brokenStorage());
    broken.start(first);
    expect(broken.list()).toEqual([]);
  });

  it("takes over the one sale an earlier version kept, once", () => {
    const old = { device: "till-1", by: "ama", at: "2026-03-04T10:00:00Z", cart: cartWith(3) };
    const storage = memoryStorage({ "vantolo.finishing": JSON.stringify(old) });
    const store = makeFinishingStore(() => storage);
    const now = sale(cartWith(1), "2026-03-04T11:00:00Z");
    store.start(now);
    expect(store.list()).toEqual([old, now]);
    expect(storage.getItem("vantolo.finishing")).toBeNull();
    store.end(old.cart.saleId);
    expect(store.list()).toEqual([now]);
    expect(makeFinishingStore(() => memoryStorage({ "vantolo.finishing": "junk" })).list()).toEqual([]);
  });
});

describe("the sales a tab sent", () => {
  const sent = (saleId: string, by = "ama") => ({ saleId, by, name: "Ama", at: "2026-03-04T10:00:00Z" });

  it("keeps each tab's own sales apart, each once, until the tab says what became of it", () => {
    const tabA = memoryStorage();
    const tabB = memoryStorage();
    const a = makeSentHereStore(() => tabA);
    const b = makeSentHereStore(() => tabB);
    a.add(sent("x"));
    a.add(sent("y"));
    a.add(sent("x"));
    b.add(sent("z"));
    expect(a.list().map((s) => s.saleId)).toEqual(["y", "x"]);
    expect(b.list().map((s) => s.saleId)).toEqual(["z"]);
    a.remove(["x", "unknown"]);
    expect(a.list()).toEqual([sent("y")]);
    a.remove(["y"]);
    expect(tabA.length).toBe(0);
    for (const junk of ["not json", '{"saleId":"x"}', '[{"saleId":1,"by":"a","at":"b"}]']) {
      expect(makeSentHereStore(() => memoryStorage({ "vantolo.sent-here": junk })).list(), junk).toEqual([]);
    }
    const broken = makeSentHereStore(() => brokenStorage());
    broken.add(sent("x"));
    expect(broken.list()).toEqual([]);
  });
});
