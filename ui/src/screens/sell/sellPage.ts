// What the sell controller is given in a browser: the real api, this browser's storage, the
// window's timers and storage events. The phone's page and a till's window use the same.
import { api } from "../../lib/api";
import { currentItems, liveItems } from "../../lib/itemList";
import { addTold, heldCart, holdCart, loadId, makeFinishingStore, makeSentHereStore, makeSetAsideStore, tabId, toldSales } from "../../lib/cart";
import { printAfterSale } from "../../lib/print";
import { localStore, saveMobileMoneyNetwork, sessionStore, type MobileMoneyNetwork } from "../../lib/storage";
import { sentIn, stillShown } from "../../lib/transport";
import type { SellCart } from "./sellCart";
import { keepItems, keptItems } from "./sellModel";
import { makeKeptCarts } from "./keptCarts";
import { newSellPage, type SellDeps, type SellKept, type SellPerson } from "./sellController";

// What this page knows of every sale it rang up or found kept in this browser, for its life.
const page = newSellPage(tabId(), loadId, api);

const finishing = makeFinishingStore(localStore);
// This browser's records, as the page keeps them.
const kept: SellKept = {
  finishing,
  sentHere: makeSentHereStore(sessionStore),
  setAside: makeSetAsideStore(localStore),
  told: { list: toldSales, add: addTold },
  carts: makeKeptCarts(finishing, sessionStore, { get: (userId) => heldCart<SellCart>(userId), put: holdCart }),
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
