import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LEASE_TRUSTED_MS, SELL_LEASE_KEY, makeSellTab, type ChannelLike, type LocksLike, type SellTab, type SellTabWorld } from "./sellTab";
import { memoryStorage } from "./testing";

// One browser address: local storage, broadcast channels and Web Locks shared by its tabs, each
// change told to the other tabs a moment later, as the browser does.
function browser() {
  const data = memoryStorage();
  const storageListeners = new Set<{ tab: object; fn: (key: string | null) => void }>();
  const channels = new Set<{ tab: object; listeners: Set<(e: { data: unknown }) => void> }>();

  type Held = { fail: (e: unknown) => void; done: (v: unknown) => void; id: number };
  let held: Held | null = null;
  let ids = 0;
  const waiting: (() => void)[] = [];
  const locks: LocksLike = {
    request(_name, options, grant) {
      return new Promise((done, fail) => {
        const give = () => {
          const me: Held = { fail, done, id: ++ids };
          held = me;
          Promise.resolve(grant({ name: _name })).then((v) => {
            if (held !== me) return;
            held = null;
            done(v);
            waiting.shift()?.();
          }, fail);
        };
        queueMicrotask(() => {
          if (options.steal) {
            held?.fail(new DOMException("stolen", "AbortError"));
            held = null;
            give();
          } else if (held === null) give();
          else if (options.ifAvailable) Promise.resolve(grant(null)).then(done, fail);
          else waiting.push(give);
        });
      });
    },
  };

  const tab = (name: string, load: string, session = memoryStorage(), withLocks = false): { sell: SellTab; session: Storage } => {
    const me = {};
    const local: Storage = {
      ...data,
      get length() {
        return data.length;
      },
      getItem: (k) => data.getItem(k),
      key: (i) => data.key(i),
      clear: () => data.clear(),
      setItem: (k, v) => {
        data.setItem(k, v);
        for (const l of storageListeners) if (l.tab !== me) setTimeout(() => l.fn(k), 0);
      },
      removeItem: (k) => {
        data.removeItem(k);
        for (const l of storageListeners) if (l.tab !== me) setTimeout(() => l.fn(k), 0);
      },
    };
    const world: SellTabWorld = {
      locks: withLocks ? locks : null,
      local: () => local,
      session: () => session,
      channel: (): ChannelLike => {
        const c = { tab: me, listeners: new Set<(e: { data: unknown }) => void>() };
        channels.add(c);
        return {
          postMessage: (data) => {
            for (const o of channels) if (o !== c) for (const l of o.listeners) setTimeout(() => l({ data }), 0);
          },
          addEventListener: (_t, l) => void c.listeners.add(l),
          removeEventListener: (_t, l) => void c.listeners.delete(l),
          close: () => void channels.delete(c),
        };
      },
      onStorage: (fn) => {
        const l = { tab: me, fn };
        storageListeners.add(l);
        return () => void storageListeners.delete(l);
      },
      now: () => Date.now(),
      tab: name,
      load,
    };
    return { sell: makeSellTab(world), session };
  };
  return { tab, data };
}

// Lets every word between tabs arrive, and the clock move on by `ms`.
const pass = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe.each([
  { how: "Web Locks", locks: true },
  { how: "a lease in local storage", locks: false },
])("Sell in one tab at a time, held by $how", ({ locks }) => {
  it("goes to the first tab that asks, is moved only by Sell here, and is never in two tabs", async () => {
    const b = browser();
    const tabs = { A: b.tab("A", "a1", undefined, locks).sell, B: b.tab("B", "b1", undefined, locks).sell, C: b.tab("C", "c1", undefined, locks).sell };
    const states = () => Object.fromEntries(Object.entries(tabs).map(([k, t]) => [k, t.state()]));
    const steps: [string, () => void, Record<string, string>][] = [
      ["A opens Sell", () => tabs.A.open(), { A: "here", B: "closed", C: "closed" }],
      ["B opens Sell", () => tabs.B.open(), { A: "here", B: "elsewhere", C: "closed" }],
      ["B presses Sell here", () => tabs.B.take(), { A: "moved", B: "here", C: "closed" }],
      ["A opens Sell again", () => tabs.A.open(), { A: "elsewhere", B: "here", C: "closed" }],
      ["C takes Sell", () => tabs.C.take(), { A: "elsewhere", B: "moved", C: "here" }],
      ["A takes it back", () => tabs.A.take(), { A: "here", B: "moved", C: "moved" }],
      ["A leaves Sell", () => tabs.A.close(), { A: "closed", B: "moved", C: "moved" }],
      ["B asks again and gets it at once", () => tabs.B.open(), { A: "closed", B: "here", C: "moved" }],
      ["after a long day B still has it", () => undefined, { A: "closed", B: "here", C: "moved" }],
      ["C asks again", () => tabs.C.open(), { A: "closed", B: "here", C: "elsewhere" }],
    ];
    for (const [what, step, want] of steps) {
      step();
      await pass(what.startsWith("after") ? 60_000 : 0);
      expect(states(), what).toEqual(want);
    }
  });

  it("tells a watcher each change, and a reload of the tab that had Sell has it back at once", async () => {
    const b = browser();
    const session = memoryStorage();
    const first = b.tab("A", "a1", session, locks).sell;
    const seen: string[] = [];
    first.watch((s) => seen.push(s));
    first.open();
    await pass();
    // The reloaded page: the same tab and its storage, a new load, the old page's hold not yet gone.
    const again = b.tab("A", "a2", session, locks).sell;
    again.open();
    await pass();
    expect(again.state()).toBe("here");
    expect(first.state()).toBe("moved");
    expect(seen.filter((s) => s !== "asking")).toEqual(["here", "moved"]);
    // Another tab is no reload of it.
    const other = b.tab("B", "b1", undefined, locks).sell;
    other.open();
    await pass();
    expect(other.state()).toBe("elsewhere");
  });
});

describe("the lease where there are no Web Locks", () => {
  it("lapses by itself when the tab that had Sell is gone without a word, and not before", async () => {
    const b = browser();
    // A tab that crashed while it had Sell left its lease behind.
    b.data.setItem(SELL_LEASE_KEY, JSON.stringify({ tab: "gone", load: "g1", until: Date.now() + LEASE_TRUSTED_MS }));
    const tab = b.tab("B", "b1").sell;
    tab.open();
    expect(tab.state()).toBe("elsewhere");
    await pass(LEASE_TRUSTED_MS - 1);
    tab.open();
    expect(tab.state()).toBe("elsewhere");
    await pass(1);
    tab.open();
    expect(tab.state()).toBe("here");
  });

  it("gives up the lease on leaving Sell, and hears a taker on the channel when storage is silent", async () => {
    const b = browser();
    const a = b.tab("A", "a1").sell;
    a.open();
    a.close();
    expect(b.data.getItem(SELL_LEASE_KEY)).toBeNull();
    a.open();
    await pass();
    // A lease another tab wrote whose storage event never came: the channel's word is enough.
    b.data.setItem(SELL_LEASE_KEY, JSON.stringify({ tab: "B", load: "b1", until: Date.now() + LEASE_TRUSTED_MS }));
    const bTab = b.tab("B", "b1").sell;
    expect(a.state()).toBe("here");
    bTab.take();
    await pass();
    expect(a.state()).toBe("moved");
    expect(bTab.state()).toBe("here");
  });

  it("with no storage at all lets the tab sell, as before", () => {
    const sell = makeSellTab({
      locks: null, local: () => null, session: () => null, channel: () => null, onStorage: () => () => undefined, now: () => Date.now(), tab: "A", load: "a1",
    });
    sell.open();
    expect(sell.state()).toBe("here");
  });
});
