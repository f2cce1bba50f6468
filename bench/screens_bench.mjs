// The stock screens and the first keys of a new sale at a big shop, in Debian's Chromium through
// the real program: a till of 50,000 items (stocked through the import) and 1,000,000 stock
// movements against a till of 100 items, each on its own `vantolo --serve` and data folder,
// measured in turn round by round in one run. Per round and till, as the owner:
//   Sale     a sale rung up and paid, then "Next sale", and a word typed into the box at once:
//            the slowest of its keys from keydown to the next frame;
//   Stock    Stock opened from Home: the time to the frame that shows its figures;
//   Items    Items opened from Stock: the time to the frame that shows its first rows;
//   Receive  "Receive stock": the time to the frame that shows the items to pick from.
// It prints, per screen, the median and the slowest of the rounds at each till, and the big
// till's as a ratio of the small one's.
//
//   VANTOLO_BIN=build/vantolo node bench/screens_bench.mjs [rounds] [movements]
import { execFileSync } from "node:child_process";
import { dirname, resolve } from "node:path";
import { OWNER, focusOn, openPage, setUpShop, signInAs, startTill } from "../tests/e2e/harness.mjs";
import { openSell, settled } from "../tests/e2e/selling.mjs";
import { closeTills, code, f, median, stock } from "./shop_items.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
const MOVEMENTS = Number(process.argv[3] ?? 1_000_000);
const BIG = 50_000;
const SMALL = 100;
const SEED_MOVEMENTS = resolve(dirname(resolve(process.env.VANTOLO_BIN ?? "build/vantolo")), "tests", "seed_movements");

// In the page: the action's start (`__mark`), the first frame painted with a selector present,
// and every key's time from its keydown to the next frame.
const WATCH = () => {
  const w = (window.__w = { t0: 0, want: null, seen: null, keys: [] });
  window.__mark = (want) => {
    w.want = want;
    w.seen = null;
    w.t0 = performance.now();
  };
  const look = () => {
    if (!w.want || w.seen) return;
    const [selector, text] = w.want;
    if ([...document.querySelectorAll(selector)].some((el) => !text || el.textContent.includes(text))) {
      w.seen = { at: -1 };
      // The frame that draws it: its animation callback runs just before it is painted.
      requestAnimationFrame(() => (w.seen.at = performance.now() - w.t0));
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

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const go = (page, hash) => page.evaluate((h) => (window.location.hash = h), hash);
const mark = (page, want) => page.evaluate((w) => window.__mark(w), want);
const seen = async (page) => {
  await page.waitForFunction(() => window.__w.seen && window.__w.seen.at >= 0);
  return page.evaluate(() => window.__w.seen.at);
};

// A till of its own with `n` items and, on the big one, `movements` in all; its page opened
// on Home with the owner signed in.
async function shop(n, movements) {
  const till = await startTill();
  await setUpShop(till);
  await stock(till, n);
  if (movements > n) {
    await till.restart((folder) => execFileSync(SEED_MOVEMENTS, [folder, String(movements - n)]));
    await signInAs(till, OWNER);
  }
  const opened = await openPage(till);
  await opened.page.addInitScript(WATCH);
  await opened.page.reload();
  await opened.page.getByRole("heading").first().waitFor();
  return { till, page: opened.page, close: opened.close };
}

async function round(page, itemCode) {
  const out = {};
  // A sale, then a word typed the moment the next one begins.
  const box = await openSell(page);
  await box.fill(itemCode);
  await box.press("Enter");
  await settled(page);
  await page.getByRole("region", { name: "Cart" }).getByRole("listitem").first().waitFor();
  await box.press("Enter");
  const payment = page.getByRole("dialog", { name: "Payment" });
  await payment.getByLabel("Cash received").press("Enter");
  const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
  await done.getByRole("button", { name: "Next sale" }).click();
  await focusOn(box);
  await page.evaluate(() => (window.__w.keys = []));
  await page.keyboard.type("conteh", { delay: 40 });
  await pause(600);
  out.sale = Math.max(...(await page.evaluate(() => window.__w.keys)));
  await box.fill("");

  await go(page, "#/home");
  await page.getByRole("heading").first().waitFor();
  await pause(300);
  await mark(page, ["h2.card-title", "Low or running out"]);
  await go(page, "#/stock");
  out.stock = await seen(page);
  await pause(300);

  await mark(page, [".item-list li"]);
  await go(page, "#/items");
  out.items = await seen(page);
  await pause(300);

  await go(page, "#/stock");
  const receive = page.getByRole("button", { name: "Receive stock" });
  await receive.waitFor();
  await page.locator("h2.card-title", { hasText: "Low or running out" }).waitFor();
  await pause(300);
  await mark(page, ['[role="dialog"] ul.list li']);
  await receive.click();
  out.receive = await seen(page);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  return out;
}


async function main() {
  const tills = {};
  try {
    for (const [name, n, movements] of [["small", SMALL, SMALL], ["big", BIG, MOVEMENTS]]) {
      const t0 = performance.now();
      tills[name] = { ...(await shop(n, movements)), code: code(Math.floor(n / 2)), rounds: [] };
      console.log(`${name}: ${n} items, ${Math.max(n, movements)} movements, made in ${((performance.now() - t0) / 1000).toFixed(0)} s`);
      // Once before measuring, to warm the program and the page.
      await round(tills[name].page, tills[name].code);
    }
    for (let r = 0; r < ROUNDS; r++) {
      for (const name of ["small", "big"]) tills[name].rounds.push(await round(tills[name].page, tills[name].code));
    }
    const what = { sale: "a key after Next sale (slowest of the word)", stock: "Stock", items: "Items", receive: "Receive" };
    for (const [key, label] of Object.entries(what)) {
      const [small, big] = ["small", "big"].map((name) => tills[name].rounds.map((r) => r[key]));
      const line = (xs) => `median ${f(median(xs))}, slowest ${f(Math.max(...xs))}`;
      console.log(`${label}: big ${line(big)}; small ${line(small)}; big/small median ${(median(big) / median(small)).toFixed(1)}x`);
    }
  } finally {
    await closeTills(Object.values(tills));
  }
}

await main();
