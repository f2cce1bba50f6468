// The kept item list: changes put in their places in the till's order, and the till asked only
// for what changed since the list the page holds.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CommandError } from "./errors";
import type { ItemListChanges } from "./generated/contract";
import type { ItemView } from "./items";
import { currentItems, forgetItems, listedBefore, withChanges } from "./itemList";
import { actIn, useTransportForTests } from "./transport";

const view = (id: string, name: string, on_hand = 0) => ({ id, name, on_hand, active: true }) as ItemView;
const names = (list: ItemView[]) => list.map((i) => `${i.name}:${i.on_hand}`);

describe("the till's order", () => {
  it("folds A-Z only, orders by code point, puts a prefix first, then the id", () => {
    const cases: [string, string, string, string, number][] = [
      ["a", "Rice", "b", "rice", -1], // same name but for case: the id decides
      ["a", "rice", "b", "Rice 5kg", -1], // a prefix first
      ["a", "Zobo", "b", "Éclair", -1], // É (U+00C9) after every ASCII letter
      ["a", "\uE000", "b", "\u{1F600}", -1], // U+E000 before U+1F600, though its UTF-16 unit is higher
      ["a", "_x", "b", "ax", -1], // "_" (95) before "a" (97), as the engine folds only A-Z
      ["b", "Milk", "a", "milk", 1],
    ];
    for (const [ia, a, ib, b, sign] of cases) expect(Math.sign(listedBefore(view(ia, a), view(ib, b))), `${a} ${b}`).toBe(sign);
  });
});

describe("changes into a kept list", () => {
  const list = [view("1", "Bread"), view("2", "Milk"), view("3", "Rice"), view("4", "Sugar")];

  it("keeps the same list when nothing changed", () => {
    expect(withChanges(list, [], [])).toBe(list);
  });

  it("replaces in place, moves the renamed, adds the new and drops the gone", () => {
    const cases: { changed: ItemView[]; gone: string[]; want: string[] }[] = [
      { changed: [view("2", "Milk", 5)], gone: [], want: ["Bread:0", "Milk:5", "Rice:0", "Sugar:0"] },
      { changed: [view("1", "Tea", 1)], gone: [], want: ["Milk:0", "Rice:0", "Sugar:0", "Tea:1"] },
      { changed: [view("9", "oil", 2), view("8", "Apple", 3)], gone: [], want: ["Apple:3", "Bread:0", "Milk:0", "oil:2", "Rice:0", "Sugar:0"] },
      { changed: [], gone: ["3", "7"], want: ["Bread:0", "Milk:0", "Sugar:0"] },
      { changed: [view("4", "Salt", 1), view("5", "Zobo", 1)], gone: ["1"], want: ["Milk:0", "Rice:0", "Salt:1", "Zobo:1"] },
    ];
    for (const c of cases) expect(names(withChanges(list, c.changed, c.gone))).toEqual(c.want);
    expect(names(list)).toEqual(["Bread:0", "Milk:0", "Rice:0", "Sugar:0"]); // the kept list itself is left as it was
  });
});

describe("currentItems", () => {
  const sent: { name: string; args: unknown }[] = [];
  let answers: Record<string, unknown[]> = {};
  useTransportForTests({
    call: async (name, args) => {
      sent.push({ name, args });
      return answers[name].shift();
    },
    upload: async () => null,
  });
  beforeEach(() => {
    sent.length = 0;
    forgetItems();
  });
  const mark = (items: number, terms = "shop||||") => ({ terms, items, categories: 0 });
  const changes = (over: Partial<ItemListChanges>): ItemListChanges => ({ mark: mark(1), whole: false, items: [], gone: [], ...over });

  it("takes the mark, then the whole list; later only the changes since, and the same list when none", async () => {
    const whole = [view("1", "Bread"), view("2", "Milk")];
    answers = {
      item_list_changes: [changes({ mark: mark(3), whole: true }), changes({ mark: mark(4), items: [view("2", "Milk", 7)] }), changes({ mark: mark(4) })],
      list_items: [whole],
    };
    expect(await currentItems()).toBe(whole);
    const second = await currentItems();
    expect(names(second)).toEqual(["Bread:0", "Milk:7"]);
    expect(await currentItems()).toBe(second);
    expect(sent).toEqual([
      { name: "item_list_changes", args: { since: null } },
      { name: "list_items", args: {} },
      { name: "item_list_changes", args: { since: mark(3) } },
      { name: "item_list_changes", args: { since: mark(4) } },
    ]);
  });

  it("reads the whole list again when the till says so (other terms: another person's costs)", async () => {
    const owner = [view("1", "Bread")];
    const cashier = [view("1", "Bread", 2)];
    answers = {
      item_list_changes: [changes({ mark: mark(3, "owner"), whole: true }), changes({ mark: mark(3, "cashier"), whole: true })],
      list_items: [owner, cashier],
    };
    expect(await currentItems()).toBe(owner);
    expect(await currentItems()).toBe(cashier);
    expect(sent.map((s) => s.name)).toEqual(["item_list_changes", "list_items", "item_list_changes", "list_items"]);
    expect(sent[2].args).toEqual({ since: mark(3, "owner") });
  });

  it("asks once at a time, each ask after the one before has its answer", async () => {
    answers = {
      item_list_changes: [changes({ mark: mark(3), whole: true }), changes({ mark: mark(5), items: [view("1", "Bread", 1)] })],
      list_items: [[view("1", "Bread")]],
    };
    const [a, b] = await Promise.all([currentItems(), currentItems()]);
    expect(names(a)).toEqual(["Bread:0"]);
    expect(names(b)).toEqual(["Bread:1"]);
    expect(sent[2].args).toEqual({ since: mark(3) });
  });
});

describe("the kept list after a read that fails or is dropped", () => {
  // Every call waits until the test ends it; `actIn` says which sign-in the page shows.
  const calls: { name: string; args: unknown; answer: (v: unknown) => void; refuse: (e: unknown) => void }[] = [];
  const turn = () => new Promise((r) => setTimeout(r, 0));
  beforeEach(() => {
    calls.length = 0;
    forgetItems();
    actIn("s1");
    useTransportForTests({
      call: (name, args) => new Promise((answer, refuse) => calls.push({ name, args, answer, refuse })),
      upload: async () => null,
    });
  });
  afterEach(() => {
    useTransportForTests(null);
    actIn(null);
  });
  const mark = (items: number) => ({ terms: "shop||||", items, categories: 0 });
  const whole = (items: number): ItemListChanges => ({ mark: mark(items), whole: true, items: [], gone: [] });
  const last = () => calls[calls.length - 1];

  // Where the first read stops, and how.
  const cases: { what: string; at: "item_list_changes" | "list_items"; end: () => void }[] = [
    { what: "the mark's answer dropped (another person signed in)", at: "item_list_changes", end: () => actIn("s2") },
    { what: "the list's answer dropped (the page locked)", at: "list_items", end: () => actIn(null) },
    { what: "the list refused", at: "list_items", end: () => last().refuse({ code: "internal", message: "the disk is busy" }) },
    { what: "the mark offline", at: "item_list_changes", end: () => last().refuse(new CommandError("Vantolo isn't answering.", "offline")) },
  ];

  it("never holds up the next read: it is sent and answers the whole list afresh", async () => {
    for (const c of cases) {
      calls.length = 0;
      forgetItems();
      actIn("s1");
      const first = currentItems();
      first.catch(() => undefined);
      await turn();
      if (c.at === "list_items") {
        last().answer(whole(3));
        await turn();
      }
      expect(last().name, c.what).toBe(c.at);
      // A second screen asks while the first read is still on its way.
      const next = currentItems();
      c.end();
      await expect(first, c.what).rejects.toBeInstanceOf(CommandError);
      await turn();
      expect(last(), `${c.what}: the next read is sent`).toMatchObject({ name: "item_list_changes", args: { since: null } });
      last().answer(whole(5));
      await turn();
      expect(last().name, c.what).toBe("list_items");
      last().answer([view("1", "Bread", 4)]);
      expect(names(await next), c.what).toEqual(["Bread:4"]);
      // And the list is kept again: the read after asks only for the changes since.
      const after = currentItems();
      await turn();
      expect(last(), c.what).toMatchObject({ name: "item_list_changes", args: { since: mark(5) } });
      last().answer({ mark: mark(5), whole: false, items: [], gone: [] });
      expect(names(await after), c.what).toEqual(["Bread:4"]);
    }
  });
});
