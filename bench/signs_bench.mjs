// The waits' signs and the price change's keys at a big shop, in Debian's Chromium through the
// real program: a till of 50,000 items against a till of 100, each on its own `vantolo --serve`
// and data folder, measured in turn in one run. Per round and till, the time from each action to
// the first painted frame that shows either its "Getting…" sign or what it waited for:
//   Sell     a fresh page (no list kept) opened on Sell, and a code scanned at once;
//   Items    Items opened from Sell;
//   Receive  "Receive stock" on the stock screen;
//   Prices   "Change prices" on the items list;
// and then the search keys of Sell and of the price change, the time from each key to the next
// frame. It prints, per till, the slowest time to a sign or list, and the medians of the keys,
// with the price change's keys as a ratio of Sell's.
//
//   VANTOLO_BIN=build/vantolo node bench/signs_bench.mjs [rounds]
import { focusOn } from "../tests/e2e/harness.mjs";
import { cart, openSell, settled } from "../tests/e2e/selling.mjs";
import { closeTills, code, f, median, stockedTill } from "./shop_items.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
const BIG = 50_000;
const SMALL = 100;
// In the page: the action's start (`__mark`), the first frame painted with a selector present,
// and every key's time from its keydown to the next frame.
const WATCH = () => {
  const w = (window.__w = { t0: 0, want: null, seen: null, keys: [], longest: 0 });
  window.__mark = (want) => {
    w.want = want;
    w.seen = null;
    w.longest = 0;
    w.t0 = performance.now();
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.startTime >= w.t0) w.longest = Math.max(w.longest, e.duration);
  }).observe({ type: "longtask" });
  const look = () => {
    if (!w.want || w.seen) return;
    for (const [what, selector, text] of w.want) {
      const hit = [...document.querySelectorAll(selector)].some((el) => !text || el.textContent.includes(text));
      if (hit) {
        // The frame that draws it: its animation callback runs just before it is painted.
        w.seen = { what, at: -1, longest: 0 };
        requestAnimationFrame(() => {
          w.seen.at = performance.now() - w.t0;
          w.seen.longest = w.longest;
        });
        return;
      }
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener(
    "keydown",
    () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.keys.push(performance.now() - t0), 0));
    },
    true,
  );
};

const SIGN = ["sign", '[role="status"]', "Getting the items…"];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const go = (page, hash) => page.evaluate((h) => (window.location.hash = h), hash);
const mark = (page, want) => page.evaluate((w) => window.__mark(w), want);
const seen = async (page) => {
  await page.waitForFunction(() => window.__w.seen && window.__w.seen.at >= 0);
  return page.evaluate(() => window.__w.seen);
};

async function signs(page, codes) {
  const out = {};
  // Sell on a fresh page: no list kept from an earlier visit.
  await go(page, "#/home");
  await page.reload();
  await page.getByRole("heading").first().waitFor();
  await pause(300);
  await mark(page, [SIGN, ["list", 'section[aria-label="Cart"] li.cart-line']]);
  await go(page, "#/sell");
  const box = page.getByLabel("Find an item");
  await box.waitFor();
  await box.fill(codes[0]);
  await box.press("Enter");
  out.sell = await seen(page);
  await settled(page);
  await cart(page).getByRole("listitem").first().waitFor();
  await cart(page).getByRole("button", { name: "Clear" }).click();
  await cart(page).getByText("The cart is empty.").waitFor();
  await pause(300);

  await mark(page, [SIGN, ["list", ".item-list li"]]);
  await go(page, "#/items");
  out.items = await seen(page);
  await page.locator(".item-list li").first().waitFor();
  await pause(300);

  const prices = page.getByRole("button", { name: "Change prices" });
  await prices.waitFor();
  await mark(page, [SIGN, ["list", '[role="dialog"] ul.list li']]);
  await prices.click();
  out.prices = await seen(page);
  await page.getByRole("dialog").locator("ul.list li").first().waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });

  await go(page, "#/stock");
  const receive = page.getByRole("button", { name: "Receive stock" });
  await receive.waitFor();
  await pause(300);
  await mark(page, [SIGN, ["list", '[role="dialog"] ul.list li']]);
  await receive.click();
  out.receive = await seen(page);
  await page.getByRole("dialog").locator("ul.list li").first().waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  return out;
}

// Types "conteh sugar" at 30 ms a key into a box whose list is in, once the page is idle, and
// answers the median of its keys' times to the next frame.
async function keys(page, box, shown) {
  await pause(500);
  await focusOn(box);
  await page.evaluate(() => (window.__w.keys = []));
  await page.keyboard.type("conteh sugar", { delay: 30 });
  await shown.waitFor();
  await pause(300);
  const ks = await page.evaluate(() => window.__w.keys);
  await box.fill("");
  return median(ks);
}

async function searchKeys(page) {
  const sell = await keys(page, await openSell(page), page.getByRole("listbox", { name: "Matching items" }).getByRole("option").first());
  await go(page, "#/items");
  await page.locator(".item-list li").first().waitFor();
  await page.getByRole("button", { name: "Change prices" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.locator("ul.list li").first().waitFor();
  const prices = await keys(page, dialog.getByLabel("Search items"), dialog.locator("ul.list li", { hasText: /Conteh Sugar/ }).first());
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  return { sell, prices };
}


async function main() {
  const tills = {};
  try {
    for (const [name, n] of [["small", SMALL], ["big", BIG]]) {
      const opened = await stockedTill(n, WATCH);
      const codes = [code(Math.floor(n / 2))];
      tills[name] = { ...opened, codes, signs: [], keys: [] };
      // Once before measuring, to warm the program and the page.
      await signs(opened.page, codes);
    }
    for (let r = 0; r < ROUNDS; r++) {
      for (const name of ["small", "big"]) {
        const t = tills[name];
        t.signs.push(await signs(t.page, t.codes));
        t.keys.push(await searchKeys(t.page));
      }
    }
    for (const name of ["small", "big"]) {
      const t = tills[name];
      for (const what of ["sell", "items", "receive", "prices"]) {
        const all = t.signs.map((s) => s[what]);
        const slowest = Math.max(...all.map((s) => s.at));
        const kinds = all.map((s) => s.what);
        const signed = kinds.filter((k) => k === "sign").length;
        const longest = Math.max(...all.map((s) => s.longest));
        console.log(`${name}: ${what}: sign or list up in median ${f(median(all.map((s) => s.at)))}, slowest ${f(slowest)}; the sign first ${signed} of ${all.length}; longest task before it ${f(longest)}`);
      }
      const sell = median(t.keys.map((k) => k.sell));
      const prices = median(t.keys.map((k) => k.prices));
      console.log(`${name}: a key to the next frame, median of rounds: Sell ${f(sell)}, Change prices ${f(prices)} (${(prices / sell).toFixed(2)}x Sell's)`);
    }
  } finally {
    await closeTills(Object.values(tills));
  }
}

await main();
