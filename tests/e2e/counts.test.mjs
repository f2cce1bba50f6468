// Counts as the screens write them, in a browser on the real program: grouped in threes as money
// is, and in the singular where there is one.
import { after, describe, it } from "node:test";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeBrowser, importItems, setUpShop, tempDir, withTill } from "./harness.mjs";
import { sell } from "./selling.mjs";

const HEAD = "Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock";
// An item file of `n` rows named from `prefix`; each row's stock at or below its reorder level.
const rows = (prefix, n) => [HEAD, ...Array.from({ length: n }, (_, r) => `${prefix} ${r},Provisions,,piece,,${100 + r},5,2`), ""].join("\n");

const go = (page, hash) => page.evaluate((h) => (window.location.hash = h), hash);

// A shop with `n` items, `owing` customers who owe and `billing` suppliers with a bill to pay.
function shop(n, owing, billing) {
  return async (till) => {
    await setUpShop(till);
    for (let from = 0; from < n; from += 1000) await importItems(till, "items.csv", rows(`Stocked ${from}`, Math.min(1000, n - from)));
    const [item] = await till.call("list_items");
    for (let c = 0; c < owing; c++) {
      const customer = await till.call("add_customer", { customer: { name: `Customer ${c}`, phone: "", credit_limit: 0 } });
      await sell(till, [[item.id, 1, item.sell_price]], { method: "credit", customer_id: customer, paid_now: 0 });
    }
    for (let s = 0; s < billing; s++) {
      const supplier = await till.call("save_supplier", { id: null, supplier: { name: `Supplier ${s}`, phone: "" }, active: true });
      await till.call("add_supplier_entry", { input: { supplier_id: supplier, kind: "bill", amount: 10000, method: null, note: null } });
    }
  };
}

// The page an import file of `n` rows, written in `folder`, is previewed and imported on, with the
// counts it shows.
async function importOnThePage(page, folder, n) {
  const file = join(folder, "more.csv");
  writeFileSync(file, rows(`Imported ${n}`, n));
  await go(page, "#/import");
  await page.locator('input[type="file"]').setInputFiles(file);
  return file;
}

describe("counts in a browser", { timeout: 600_000 }, () => {
  after(closeBrowser);

  const cases = [
    { name: "one of each", shop: shop(1, 1, 1), low: 1, imported: 1, shows: [
      ["#/stock", "1 item"], ["#/stock", "1 LOW"], ["#/customers", "1 customer owes"], ["#/suppliers", "1 supplier to pay"],
    ], importShows: ["Import 1 item", "1 item added", "1 item has stock but no cost price. Its profit will look too high until you set a cost."] },
    { name: "over a thousand", shop: shop(1001, 2, 2), low: 1001, imported: 1200, shows: [
      ["#/stock", "1,001 items"], ["#/stock", "1,001 LOW"], ["#/customers", "2 customers owe"], ["#/suppliers", "2 suppliers to pay"],
    ], importShows: ["Import 1,200 items", "1,200 items added", "1,200 items have stock but no cost price. Their profit will look too high until you set a cost."] },
  ];
  for (const c of cases) {
    it(`groups and says one or many: ${c.name}`, async () => {
      // The import file's folder goes with the test, however it ends.
      const files = tempDir("counts");
      try {
        await withTill(c.shop, async ({ page }) => {
          await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
          for (const [hash, text] of c.shows) {
            await go(page, hash);
            await page.getByText(text, { exact: true }).waitFor();
          }
          // Every low item has its row, however many there are (drawn a frame at a time).
          await go(page, "#/stock");
          await page.waitForFunction(
            (n) => [...document.querySelectorAll("section.card")].find((s) => s.querySelector("h2")?.textContent === "Low or running out")?.querySelectorAll("ul.list > li").length === n,
            c.low,
          );
          await importOnThePage(page, files, c.imported);
          const [button, added, noCost] = c.importShows;
          await page.getByText(noCost, { exact: true }).waitFor();
          await page.getByRole("group", { name: "Will be added" }).getByText(c.imported.toLocaleString("en-GB"), { exact: true }).waitFor();
          await page.getByRole("button", { name: button, exact: true }).click();
          await page.getByRole("heading", { name: added, exact: true }).waitFor();
        });
      } finally {
        rmSync(files, { recursive: true, force: true });
      }
    });
  }
});
