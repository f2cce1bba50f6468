// What the sell controller is given in a browser: the real api, this browser's storage, the
// window's timers and storage events. The phone's page and a till's window use the same.
import { api } from "../../lib/api";
import { currentItems, liveItems } from "../../lib/itemList";
import { addTold, heldCart, holdCart, loadId, makeFinishingStore, makeSentHereStore, makeSetAsideStore, tabId, toldSales } from "../../lib/cart";
import { printAfterSale } from "../../lib/print";
import { localStore, readJson, safeRemove, safeSet, saveMobileMoneyNetwork, sessionStore, type MobileMoneyNetwork } from "../../lib/storage";
import { sentIn, stillShown } from "../../lib/transport";
import type { SellCart } from "./sellCart";
import { keepItems, keptItems } from "./sellModel";
import { newSellPage, type SellDeps, type SellKept, type SellPerson } from "./sellController";

// What this page knows of every sale it rang up or found kept in this browser, for its life.
const page = newSellPage(tabId(), loadId, api);

const finishing = makeFinishingStore(localStore);
// A cart whose sale was sent, or with what was rung beside it, is kept in the tab's own storage
// too, so a reload of the tab brings it back with what it holds; any other cart lives in memory.
const cartKey = (userId: string) => `vantolo.sell-cart.${userId}`;
function keptCart(userId: string): SellCart | null {
  const v = readJson(sessionStore(), cartKey(userId)) as SellCart | undefined;
  if (!(v && typeof v.saleId === "string" && Array.isArray(v.lines) && typeof v.discount === "number" && typeof v.wholesale === "boolean")) return null;
  // A sent cart whose kept record another tab ended meanwhile (it was paid or cleared where Sell
  // went) is a stale copy: bringing it back would ask the customer to pay for it again.
  if ((v.later?.length ?? 0) === 0 && !finishing.list().some((k) => k.cart.saleId === v.saleId)) {
    safeRemove(sessionStore(), cartKey(userId));
    return null;
  }
  return v;
}
function keepCart(userId: string, cart: SellCart) {
  holdCart(userId, cart);
  const worth = (cart.later?.length ?? 0) > 0 || (cart.lines.length > 0 && finishing.list().some((k) => k.cart.saleId === cart.saleId));
  if (worth) safeSet(sessionStore(), cartKey(userId), JSON.stringify(cart));
  else safeRemove(sessionStore(), cartKey(userId));
}

// This browser's records, as the page keeps them.
const kept: SellKept = {
  finishing,
  sentHere: makeSentHereStore(sessionStore),
  setAside: makeSetAsideStore(localStore),
  told: { list: toldSales, add: addTold },
  carts: { get: (userId) => heldCart<SellCart>(userId) ?? keptCart(userId), put: keepCart },
  items: { get: keptItems, put: keepItems },
  saveNetwork: (provider) => saveMobileMoneyNetwork(provider as MobileMoneyNetwork),
};

const browserClock: SellDeps["clock"] = {
  now: () => Date.now(),
  every: (ms, fn) => {
    const timer = setInterval(fn, ms);
    return () => clearInterval(timer);
  },
  soon: (fn) => void setTimeout(fn, 0),
};

// Another tab's change to the kept records of sales being finished.
function watchKept(changed: () => void): () => void {
  const stored = (e: StorageEvent) => {
    if (e.key === null || e.key.startsWith("vantolo.finishing")) changed();
  };
  window.addEventListener("storage", stored);
  return () => window.removeEventListener("storage", stored);
}


export function browserDeps(person: SellPerson): SellDeps {
  return {
    api,
    kept,
    clock: browserClock,
    page,
    person,
    items: () => currentItems().then(liveItems),
    sentIn,
    stillShown,
    port: () => window.location.port,
    watchKept,
    print: (id, failed) => printAfterSale(id, failed),
  };
}
