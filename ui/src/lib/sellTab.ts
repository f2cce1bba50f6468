// Sell runs in one tab of a browser at a time, as a mail or chat page does when it is opened
// twice: two tabs ringing sales up at once is no need of a shop, and it is where a sale rung in
// one and finished in another would come from.
//
// The rule. Each tab asks for Sell when its Sell screen opens and gives it up when Sell is left
// (another screen, the tab closed or reloaded). While no tab has it, the tab that asks gets it at
// once. While another tab has it, the asking tab is told so (`elsewhere`) and takes nothing; a
// press of "Sell here" takes it (`take`), and the tab that had it learns at once that Sell moved
// (`moved`) and shows nothing it could act on. A tab never gets Sell back by itself, only by
// asking again (opening Sell, or "Sell here"). At any moment at most one tab of the browser is
// `here` (of the address: storage and locks are kept per address).
//
// How it holds. Where the browser has Web Locks in a secure context (Chromium and the till's own
// window), Sell is the lock "vantolo.sell", held for as long as this tab has Sell; taking it is a
// steal, which the browser tells the holder at once by ending its hold. The plain page a phone
// opens on the main computer's till port is no secure context and has no Web Locks: there Sell
// is a lease in local storage ("vantolo.sell-tab": which tab and load, and until when), renewed
// every second and trusted for three, so a tab that crashed or closed without a word frees it by
// itself; a tab that gets Sell writes the lease and says so on the "vantolo.sell" broadcast
// channel, and the storage event tells the holder too. A holder reads the lease again at every word and renewal:
// whichever load the stored lease names is the one that has Sell.
//
// A reload of the tab that had Sell (the old page's hold may not be gone yet) takes it back at
// once rather than telling the cashier Sell is open elsewhere; so does a copy of that tab, which
// the browser gives the same tab storage: the first then learns Sell moved.
//
// Use: `const sell = makeSellTab(browserWorld(tabId(), loadId)); const stop = sell.watch(show);
// sell.open(); … sell.take(); … sell.close(); stop();` `state()` is one of SellTabState and
// `watch` calls back on every change.

import type { FinishingSale } from "./cart";
import { localStore, readJson, safeGet, safeRemove, safeSet, sessionStore } from "./storage";

export type SellTabState =
  // not asked yet, or given up with close()
  | "closed"
  // asked, the answer not in yet
  | "asking"
  // this tab has Sell
  | "here"
  // another tab had Sell when this one asked
  | "elsewhere"
  // this tab had Sell and another took it
  | "moved";

export interface SellTab {
  state(): SellTabState;
  // Asks for Sell without taking it from another tab.
  open(): void;
  // "Sell here": takes Sell from whichever tab has it.
  take(): void;
  // Gives Sell up (Sell left); nothing more is said until the next ask.
  close(): void;
  watch(changed: (state: SellTabState) => void): () => void;
}

export const SELL_LOCK = "vantolo.sell";
export const SELL_LEASE_KEY = "vantolo.sell-tab";
export const SELL_CHANNEL = "vantolo.sell";
// In the tab's own storage: the load of this tab that has Sell, while it has it.
export const SELL_HELD_KEY = "vantolo.sell-held";
export const LEASE_RENEW_MS = 1_000;
export const LEASE_TRUSTED_MS = 3_000;

// The parts of the browser's Web Locks this needs.
export interface LocksLike {
  request(name: string, options: { ifAvailable?: boolean; steal?: boolean }, grant: (lock: { name: string } | null) => unknown): Promise<unknown>;
}
export interface ChannelLike {
  postMessage(message: unknown): void;
  addEventListener(type: "message", listener: (e: { data: unknown }) => void): void;
  removeEventListener(type: "message", listener: (e: { data: unknown }) => void): void;
  close(): void;
}

// What a tab stands on: the browser's own (browserWorld) unless a test gives its own.
export interface SellTabWorld {
  // null: no Web Locks here (or no secure context), and the lease serves.
  locks: LocksLike | null;
  local: () => Storage | null;
  session: () => Storage | null;
  channel: () => ChannelLike | null;
  // Calls back on every change another tab makes to local storage; answers the way to stop.
  onStorage: (changed: (key: string | null) => void) => () => void;
  now: () => number;
  // This tab's name (kept across its reloads) and this load's.
  tab: string;
  load: string;
}

interface Lease {
  tab: string;
  load: string;
  until: number;
}

function readLease(storage: Storage | null): Lease | null {
  const v = readJson(storage, SELL_LEASE_KEY);
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.tab !== "string" || typeof r.load !== "string" || typeof r.until !== "number" || !Number.isFinite(r.until)) return null;
  return { tab: r.tab, load: r.load, until: r.until };
}

export function makeSellTab(world: SellTabWorld): SellTab {
  let now: SellTabState = "closed";
  const watchers = new Set<(s: SellTabState) => void>();
  const become = (s: SellTabState) => {
    if (s === now) return;
    now = s;
    for (const w of [...watchers]) w(s);
  };
  // Each ask gets a number: the answer to an ask a later one replaced is not heard.
  let asked = 0;
  const heldBefore = () => {
    const held = safeGet(world.session(), SELL_HELD_KEY);
    return held !== null && held !== world.load;
  };
  const noteHeld = (yes: boolean) => (yes ? safeSet(world.session(), SELL_HELD_KEY, world.load) : safeRemove(world.session(), SELL_HELD_KEY));

  // Web Locks: the lock is held until `release` is called.
  let release: (() => void) | null = null;
  const viaLocks = (locks: LocksLike, steal: boolean) => {
    const mine = ++asked;
    release?.();
    release = null;
    become("asking");
    let granted = false;
    locks
      .request(SELL_LOCK, steal ? { steal: true } : { ifAvailable: true }, (lock) => {
        if (mine !== asked) return undefined;
        if (!lock) {
          // An earlier load of this tab had it: it is gone, or going, with that page.
          if (heldBefore()) viaLocks(locks, true);
          else become("elsewhere");
          return undefined;
        }
        granted = true;
        noteHeld(true);
        become("here");
        return new Promise<void>((done) => {
          release = done;
        });
      })
      .catch(() => {
        // Taken by another tab's steal: the hold ended without this tab letting go.
        if (mine !== asked || !granted) return;
        release = null;
        noteHeld(false);
        become("moved");
      });
  };

  // The lease: renewed while this load holds it, read again at every word from another tab.
  let renew: ReturnType<typeof setInterval> | null = null;
  let channel: ChannelLike | null = null;
  let stopStorage: (() => void) | null = null;
  const mineIs = (l: Lease | null) => l !== null && l.load === world.load;
  const writeLease = () => safeSet(world.local(), SELL_LEASE_KEY, JSON.stringify({ tab: world.tab, load: world.load, until: world.now() + LEASE_TRUSTED_MS }));
  const stopRenewing = () => {
    if (renew !== null) clearInterval(renew);
    renew = null;
  };
  // Whether the stored lease still names this load; when it names another, Sell moved.
  const stillMine = () => {
    if (now !== "here") return;
    const stored = readLease(world.local());
    if (stored === null || mineIs(stored)) return;
    stopRenewing();
    noteHeld(false);
    become("moved");
  };
  const heard = (e: { data: unknown }) => {
    const d = e.data as { taken?: unknown } | null;
    if (typeof d === "object" && d !== null && typeof d.taken === "string" && d.taken !== world.load) stillMine();
  };
  const listen = () => {
    if (stopStorage) return;
    stopStorage = world.onStorage((key) => {
      if (key === null || key === SELL_LEASE_KEY) stillMine();
    });
    channel = world.channel();
    channel?.addEventListener("message", heard);
  };
  const unlisten = () => {
    stopStorage?.();
    stopStorage = null;
    channel?.removeEventListener("message", heard);
    channel?.close();
    channel = null;
  };
  const viaLease = (take: boolean) => {
    ++asked;
    listen();
    const stored = readLease(world.local());
    const free = stored === null || stored.until <= world.now() || mineIs(stored) || (stored.tab === world.tab && heldBefore());
    stopRenewing();
    if (!take && !free) return become("elsewhere");
    writeLease();
    noteHeld(true);
    renew = setInterval(() => {
      stillMine();
      if (now === "here") writeLease();
    }, LEASE_RENEW_MS);
    become("here");
    channel?.postMessage({ taken: world.load });
  };

  const ask = (take: boolean) => (world.locks ? viaLocks(world.locks, take) : viaLease(take));
  return {
    state: () => now,
    open: () => {
      if (now !== "here" && now !== "asking") ask(false);
    },
    take: () => {
      if (now !== "here") ask(true);
    },
    close: () => {
      ++asked;
      if (now === "here") noteHeld(false);
      if (world.locks) {
        release?.();
        release = null;
      } else {
        stopRenewing();
        if (mineIs(readLease(world.local()))) safeRemove(world.local(), SELL_LEASE_KEY);
        unlisten();
      }
      become("closed");
    },
    watch: (changed) => {
      watchers.add(changed);
      return () => void watchers.delete(changed);
    },
  };
}

// The sell screen is shown, and its controller lives, only while the tab has Sell.
export const sellShown = (state: SellTabState): boolean => state === "here";

// Whether a Finish the given load of the tab sent is still on its way (its mark is renewed while
// it lasts): a tab Sell moved from says so.
export function sendingFrom(kept: readonly FinishingSale[], tab: string, load: string, now: number): boolean {
  return kept.some((k) => k.sending && k.sending.tab === tab && k.sending.load === load && k.sending.until > now);
}

// This tab's world in the browser.
export function browserWorld(tab: string, load: string): SellTabWorld {
  const nav = typeof navigator !== "undefined" ? (navigator as Navigator & { locks?: LocksLike }) : null;
  const secure = typeof window !== "undefined" && window.isSecureContext === true;
  return {
    locks: secure && nav?.locks && typeof nav.locks.request === "function" ? nav.locks : null,
    local: localStore,
    session: sessionStore,
    channel: () => {
      try {
        return typeof BroadcastChannel === "function" ? new BroadcastChannel(SELL_CHANNEL) : null;
      } catch {
        return null;
      }
    },
    onStorage: (changed) => {
      const on = (e: StorageEvent) => changed(e.key);
      window.addEventListener("storage", on);
      return () => window.removeEventListener("storage", on);
    },
    now: () => Date.now(),
    tab,
    load,
  };
}
