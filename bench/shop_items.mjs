// A big shop's items for the page benches: made-up names, categories, barcodes and prices, put in
// through the import as the owner's page sends it, and a till stocked with them and its page.
import { closeBrowser, importItems, openPage, setUpShop, startTill } from "../tests/e2e/harness.mjs";

const WORDS = ["Rice", "Sugar", "Soap", "Milk", "Biscuit", "Oil", "Flour", "Salt", "Tea", "Coffee", "Juice", "Sardine", "Tomato", "Pepper", "Bread", "Candle", "Matches", "Bleach", "Tissue", "Nappy"];
const BRANDS = ["Kamara", "Sesay", "Bangura", "Conteh", "Koroma", "Turay", "Kargbo", "Jalloh", "Mansaray", "Fofanah"];

// Row `r`'s barcode.
export const code = (r) => String(6001234500000 + r);

// The import file of rows `from` to `to`; `names` may give a row a name of its own.
const rows = (from, to, names) => {
  const out = [];
  for (let r = from; r < to; r++) {
    const name = names?.[r] ?? `${BRANDS[r % BRANDS.length]} ${WORDS[(r * 7) % WORDS.length]} ${100 + (r % 900)}g no ${r}`;
    out.push(`${name},${WORDS[r % WORDS.length]},${code(r)},piece,${100 + (r % 500)},${200 + (r % 700)},5,${10 + (r % 40)}`);
  }
  return ["Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock", ...out, ""].join("\n");
};

// `n` items into `till`, 10,000 rows a file (a file holds at most 20,000 rows with its head).
export async function stock(till, n, names) {
  for (let from = 0; from < n; from += 10_000) await importItems(till, "items.csv", rows(from, Math.min(n, from + 10_000), names));
}

// A till of its own, set up and stocked with `n` items, and its page opened with `watch` run in it
// before the page's own scripts.
export async function stockedTill(n, watch, names) {
  const till = await startTill();
  await setUpShop(till);
  const t0 = performance.now();
  await stock(till, n, names);
  const stocked = performance.now() - t0;
  const opened = await openPage(till);
  await opened.page.addInitScript(watch);
  await opened.page.reload();
  return { till, page: opened.page, close: opened.close, stocked };
}

// Closes the tills' pages and stops them, then the browser.
export async function closeTills(tills) {
  for (const t of tills) {
    await t.close().catch(() => {});
    await t.till.stop().catch(() => {});
  }
  await closeBrowser();
}

// The middle of the figures (the upper one of an even count), and a figure as whole milliseconds.
export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? 0;
}
export const f = (ms) => `${ms.toFixed(0)} ms`;
