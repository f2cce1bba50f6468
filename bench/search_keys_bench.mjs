// The search boxes at a big shop, in Debian's Chromium through the real program: a till of
// 50,000 items against a till of 100, each on its own `vantolo --serve` and data folder, the two
// measured in turn in one run. Per round and till: ten scans typed at a scanner's 3 ms a key,
// each with Enter, until all ten are in the cart; a 9-letter name typed at 30 ms a key and Enter
// until its item is in the cart; and each search box's keys (Sell, Items, the Receive list, the
// label sheet's "Add items", the price change's search), the time from each key to the next
// frame and the longest task the page ran meanwhile. Then the main computer's phone route: the
// bytes and the program's CPU time of the item list reloaded after a sale, without gzip (as
// every phone got it before) and with it, in turn.
//
//   VANTOLO_BIN=build/vantolo node bench/search_keys_bench.mjs [rounds]
import assert from "node:assert/strict";
import { request } from "node:https";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { OWNER, focusOn, hubPorts } from "../tests/e2e/harness.mjs";
import { cart, openSell, settled } from "../tests/e2e/selling.mjs";
import { closeTills, code, f, stockedTill } from "./shop_items.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
const BIG = 50_000;
const SMALL = 100;
const NAME = "zanzibara"; // nine letters, one item of each till: "Zanzibara tea"
// In the page: every key's time from its keydown to the next frame, and the longest task seen.
const WATCH = () => {
  const w = (window.__keys = { keys: [], longest: 0 });
  document.addEventListener(
    "keydown",
    () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.keys.push(performance.now() - t0), 0));
    },
    true,
  );
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.longest = Math.max(w.longest, e.duration);
  }).observe({ type: "longtask" });
};
const resetWatch = (page) => page.evaluate(() => ((window.__keys.keys = []), (window.__keys.longest = 0)));
const readWatch = (page) =>
  page.evaluate(() => {
    const keys = [...window.__keys.keys].sort((a, b) => a - b);
    return { key: keys.at(-1) ?? 0, median: keys[Math.floor(keys.length / 2)] ?? 0, longest: window.__keys.longest };
  });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function clearCart(page) {
  const clear = cart(page).getByRole("button", { name: "Clear" });
  if (await clear.isEnabled()) await clear.click();
  await cart(page).getByText("The cart is empty.").waitFor();
}

async function tenScans(page, codes) {
  const box = await openSell(page);
  await clearCart(page);
  await focusOn(box);
  const t0 = performance.now();
  for (const c of codes) {
    await page.keyboard.type(c, { delay: 3 });
    await page.keyboard.press("Enter");
  }
  await settled(page);
  await page.waitForFunction((n) => document.querySelectorAll('section[aria-label="Cart"] li.cart-line').length === n, codes.length);
  const ms = performance.now() - t0;
  assert.equal(await cart(page).getByRole("listitem").count(), codes.length, "each scan once");
  return ms;
}

async function typedName(page) {
  const box = await openSell(page);
  await clearCart(page);
  await focusOn(box);
  const t0 = performance.now();
  await page.keyboard.type(NAME, { delay: 30 });
  await page.keyboard.press("Enter");
  await cart(page).getByRole("listitem", { name: "Zanzibara tea" }).waitFor();
  return performance.now() - t0;
}

// Types `text` at 30 ms a key into the box `open` brings up, once its list has come and the page
// is idle (the list's own load is not a key's), then waits for the results.
async function boxKeys(page, open, text, ready, shown) {
  const box = await open();
  await ready().waitFor();
  await pause(500);
  await focusOn(box);
  await resetWatch(page);
  await page.keyboard.type(text, { delay: 30 });
  await shown().waitFor();
  await pause(300);
  const seen = await readWatch(page);
  await box.fill("");
  return seen;
}

const go = (page, hash) => page.evaluate((h) => (window.location.hash = h), hash);

async function searchBoxes(page) {
  const out = {};
  out.sell = await boxKeys(page, () => openSell(page), "conteh sugar", () => page.getByLabel("Find an item"), () => page.getByRole("listbox", { name: "Matching items" }).getByRole("option").first());
  out.items = await boxKeys(
    page,
    async () => {
      await go(page, "#/items");
      return page.getByLabel("Search items");
    },
    "conteh sugar",
    () => page.locator(".item-list li").first(),
    () => page.locator(".item-list li", { hasText: /Conteh Sugar/ }).first(),
  );
  out.receive = await boxKeys(
    page,
    async () => {
      await go(page, "#/stock");
      await page.getByRole("button", { name: "Receive stock" }).click();
      return page.getByRole("dialog").getByLabel("Search items");
    },
    "conteh sugar",
    () => page.getByRole("dialog").locator("ul.list li").first(),
    () => page.getByRole("dialog").locator("ul.list li", { hasText: /Conteh Sugar/ }).first(),
  );
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  out.prices = await boxKeys(
    page,
    async () => {
      await go(page, "#/items");
      await page.getByRole("button", { name: "Change prices" }).click();
      return page.getByRole("dialog").getByLabel("Search items");
    },
    "conteh sugar",
    () => page.getByRole("dialog").locator("ul.list li").first(),
    () => page.getByRole("dialog").locator("ul.list li", { hasText: /Conteh Sugar/ }).first(),
  );
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  out.labels = await boxKeys(
    page,
    async () => {
      await go(page, "#/items");
      await page.getByRole("button", { name: "Print labels" }).click();
      return page.getByRole("dialog").getByLabel("Add items");
    },
    "conteh sugar",
    () => page.getByRole("dialog").getByLabel("Add items"),
    () => page.getByRole("dialog").locator("ul.list li", { hasText: /Conteh Sugar/ }).first(),
  );
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  return out;
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)] };
}

// ---- The phone's reload: bytes and the program's CPU time ----

function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]); // utime + stime, in clock ticks
}

function phoneCall(port, ca, path, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = request(
      { host: "127.0.0.1", servername: "localhost", port, path, method: "POST", ca, headers: { "content-type": "application/json", "content-length": data.length, ...headers } },
      (res) => {
        let bytes = 0;
        const chunks = [];
        res.on("data", (c) => ((bytes += c.length), chunks.push(c)));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, bytes, body: Buffer.concat(chunks) }));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

async function phoneReloads(till, rounds) {
  await till.call("become_main_computer");
  const { tillPort, httpsPort } = await hubPorts(till);
  const der = Buffer.from(await (await fetch(`http://127.0.0.1:${tillPort}/shop-certificate.crt`)).arrayBuffer());
  const ca = `-----BEGIN CERTIFICATE-----\n${der.toString("base64").match(/.{1,64}/g).join("\n")}\n-----END CERTIFICATE-----\n`;
  const session = await phoneCall(httpsPort, ca, "/app/session", {});
  const token = JSON.parse(session.body).token;
  const status = await till.call("app_status");
  const owner = status.people.find((p) => p.name === OWNER.name);
  const h = { "x-vantolo-session": token };
  assert.equal((await phoneCall(httpsPort, ca, "/app/call/sign_in", { userId: owner.id, pin: OWNER.pin }, h)).status, 200);
  const items = JSON.parse((await phoneCall(httpsPort, ca, "/app/call/list_items", {}, h)).body);
  const sold = items[1];
  const sale = () =>
    phoneCall(httpsPort, ca, "/app/call/complete_sale", {
      sale: { id: randomUUID(), lines: [{ item_id: sold.id, qty: 1, unit_price: sold.sell_price, pack: false }], wholesale: false, discount: 0, method: "cash", tendered: null, customer_id: null, paid_now: null, owner_pin: null, mobile_money: null, prescription: null },
    }, h);
  // A first gzip reload compresses every run once; the rounds measure the reloads after it.
  await phoneCall(httpsPort, ca, "/app/call/list_items", {}, { ...h, "accept-encoding": "gzip" });
  const out = { plain: { bytes: [], cpu: [] }, gzip: { bytes: [], cpu: [] } };
  const tick = 1000 / 100; // ms a clock tick (USER_HZ)
  for (let r = 0; r < rounds; r++) {
    for (const kind of ["plain", "gzip"]) {
      assert.equal((await sale()).status, 200);
      const c0 = cpuTicks(till.pid());
      const reply = await phoneCall(httpsPort, ca, "/app/call/list_items", {}, kind === "gzip" ? { ...h, "accept-encoding": "gzip, deflate, br" } : h);
      const c1 = cpuTicks(till.pid());
      assert.equal(reply.status, 200);
      assert.equal(reply.headers["content-encoding"], kind === "gzip" ? "gzip" : undefined);
      out[kind].bytes.push(reply.bytes);
      out[kind].cpu.push((c1 - c0) * tick);
    }
  }
  return out;
}

async function main() {
  const tills = {};
  try {
    for (const [name, n] of [["small", SMALL], ["big", BIG]]) {
      const opened = await stockedTill(n, WATCH, { 0: "Zanzibara tea" });
      console.log(`${name}: ${n} items stocked in ${f(opened.stocked)}`);
      await openSell(opened.page);
      await cart(opened.page).getByText("The cart is empty.").waitFor();
      // Ten codes spread over the till's list.
      const codes = Array.from({ length: 10 }, (_, i) => code(Math.floor(((i + 0.5) * n) / 10)));
      tills[name] = { ...opened, codes, scans: [], names: [], boxes: [] };
      // Warm each till once before measuring: the list in hand and its index.
      await tenScans(opened.page, codes);
      await typedName(opened.page);
    }
    for (let r = 0; r < ROUNDS; r++) {
      for (const name of ["small", "big"]) {
        const t = tills[name];
        t.scans.push(await tenScans(t.page, t.codes));
        t.names.push(await typedName(t.page));
        t.boxes.push(await searchBoxes(t.page));
      }
    }
    for (const name of ["small", "big"]) {
      const t = tills[name];
      const s = stats(t.scans);
      const n = stats(t.names);
      console.log(`${name}: ten scans min ${f(s.min)} median ${f(s.median)}; the name min ${f(n.min)} median ${f(n.median)}`);
      for (const box of ["sell", "items", "receive", "prices", "labels"]) {
        const key = Math.max(...t.boxes.map((b) => b[box].key));
        const median = stats(t.boxes.map((b) => b[box].median)).median;
        const longest = Math.max(...t.boxes.map((b) => b[box].longest));
        console.log(`${name}: ${box} box: a key to the next frame median ${f(median)}, slowest ${f(key)}; longest task ${f(longest)}`);
      }
    }
    const ratio = (what) => stats(tills.big[what]).median / stats(tills.small[what]).median;
    console.log(`big / small, medians: ten scans ${ratio("scans").toFixed(2)}x, the name ${ratio("names").toFixed(2)}x`);

    const phone = await phoneReloads(tills.big.till, ROUNDS);
    const pb = stats(phone.plain.bytes);
    const gb = stats(phone.gzip.bytes);
    const pc = stats(phone.plain.cpu);
    const gc = stats(phone.gzip.cpu);
    console.log(`phone reload of ${BIG} items after a sale: plain ${pb.median} bytes, gzip ${gb.median} bytes (${((100 * gb.median) / pb.median).toFixed(1)}%)`);
    console.log(`the program's CPU a reload: plain min ${f(pc.min)} median ${f(pc.median)}; gzip min ${f(gc.min)} median ${f(gc.median)}`);
  } finally {
    await closeTills(Object.values(tills));
  }
}

await main();
