// Waits at a big shop: the first item list and the stock figures take a while after a start, and
// the screens say so while they come; the list reloaded after each sale never holds up the next
// scan, which the list in hand serves meanwhile. The answers are held back here until released.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerOf, closeBrowser, focusOn, hold, importItems, valueIs, withTill } from "./harness.mjs";
import { BREAD, SODA, cart, openSell, settled, shopWith } from "./selling.mjs";

const go = (page, hash) => page.evaluate((h) => (window.location.hash = h), hash);

// A shop of `n` items, put in through the import as the owner's page sends it: its item list is
// an answer long enough that the page takes a while to read it.
function shopOf(n) {
  return async (till) => {
    await shopWith([SODA])(till);
    const lines = ["Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock"];
    for (let r = 0; r < n; r++) lines.push(`Kissy Road rice ${r} in a big sack of fifty kilograms,Provisions,${6001234500000 + r},piece,100,200,5,10`);
    await importItems(till, "items.csv", lines.join("\n") + "\n");
  };
}

// In the page: for each long answer read, whether a "Getting…" sign had been painted by then.
const WATCH_READS = () => {
  const w = (window.__reads = { painted: false, signed: [] });
  new MutationObserver(() => {
    const sign = [...document.querySelectorAll('[role="status"]')].some((el) => el.textContent.startsWith("Getting"));
    if (!sign) w.painted = false;
    else if (!w.painted) requestAnimationFrame(() => (w.painted = true));
  }).observe(document, { childList: true, subtree: true, characterData: true });
  const read = JSON.parse;
  JSON.parse = function (text, ...rest) {
    if (typeof text === "string" && text.length > 200_000) w.signed.push(w.painted);
    return read.call(this, text, ...rest);
  };
};

describe("waits at a big shop", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("says the items and the stock figures are on their way while they come", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page }) => {
      // Items: neither a count of nothing nor an empty list while the list comes.
      const list = await hold(page, "list_items");
      await page.reload();
      await go(page, "#/items");
      await list.asked;
      const heading = page.getByRole("heading", { name: /^Items/ });
      await page.getByRole("status").getByText("Getting the items…").waitFor();
      assert.equal((await heading.textContent()).trim(), "Items");
      list.release();
      await page.getByRole("button", { name: new RegExp(SODA.name) }).waitFor();
      await page.getByText("Getting the items…").waitFor({ state: "detached" });
      assert.equal((await heading.textContent()).replace(/\s+/g, " ").trim(), "Items 2");
      await list.stop();

      // Stock: the header is not left alone.
      const figures = await hold(page, "stock_overview");
      await go(page, "#/stock");
      await figures.asked;
      await page.getByRole("status").getByText("Getting the stock figures…").waitFor();
      figures.release();
      await page.getByText("Low or running out").waitFor();
      await page.getByText("Getting the stock figures…").waitFor({ state: "detached" });
      await figures.stop();

      // Sell after a start: a scan taken before the list comes is said to be on its way, not
      // lost under "The cart is empty.".
      const again = await hold(page, "list_items");
      await page.reload();
      const box = await openSell(page);
      await again.asked;
      await page.getByRole("status").getByText("Getting the items…").waitFor();
      await box.fill(SODA.barcode);
      await box.press("Enter");
      await valueIs(box, "");
      await cart(page).getByText("What you scanned goes into the cart once the items come.").waitFor();
      assert.equal(await cart(page).getByText("The cart is empty.").count(), 0);
      again.release();
      await settled(page);
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      await page.getByText("Getting the items…").waitFor({ state: "detached" });
      await again.stop();
    });
  });

  it("says the items are on their way before it reads a long item list, however soon the list comes", async () => {
    await withTill(shopOf(1500), async ({ page }) => {
      await page.addInitScript(WATCH_READS);
      const cases = [
        {
          what: "Sell after a start",
          open: async () => {
            await go(page, "#/home");
            await page.reload();
            await openSell(page);
          },
          came: () => page.getByLabel("Find an item").waitFor(),
        },
        // A page keeps the list it read: each screen below is opened on a fresh page, which reads it whole.
        {
          what: "Items",
          open: async () => {
            await go(page, "#/home");
            await page.reload();
            await go(page, "#/items");
          },
          came: () => page.locator(".item-list li").first().waitFor(),
        },
        {
          what: "the delivery's item picker",
          open: async () => {
            await go(page, "#/home");
            await page.reload();
            await go(page, "#/stock");
            await page.getByRole("button", { name: "Receive stock" }).click();
          },
          came: () => page.getByRole("dialog").locator("ul.list li").first().waitFor(),
        },
      ];
      for (const c of cases) {
        await page.evaluate(() => window.__reads && (window.__reads.signed = []));
        await c.open();
        await page.waitForFunction(() => window.__reads.signed.length > 0);
        await c.came();
        await page.getByText("Getting the items…").waitFor({ state: "detached" });
        assert.deepEqual(await page.evaluate(() => window.__reads.signed), [true], c.what);
        if (await page.getByRole("dialog").count()) {
          await page.keyboard.press("Escape");
          await page.getByRole("dialog").waitFor({ state: "detached" });
        }
      }
    });
  });

  it("serves a scan from the list in hand while the list reloads after a sale", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page }) => {
      const box = await openSell(page);
      await box.fill(SODA.barcode);
      await box.press("Enter");
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      // The sale's reload of the list is held: it does not come until the next scan is served.
      const reload = await hold(page, "item_list_changes");
      await box.press("Enter");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
      await done.waitFor();
      await reload.asked;
      await done.getByRole("button", { name: "Next sale" }).click();
      await focusOn(box);
      await box.fill(BREAD.barcode);
      await box.press("Enter");
      await valueIs(box, "");
      await settled(page);
      await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
      assert.equal(reload.state.pending, 1, "the reload is still on its way");
      assert.equal(await cart(page).getByRole("listitem").count(), 1);
      const came = answerOf(page, "item_list_changes");
      reload.release();
      assert.equal((await came).status(), 200);
      await reload.stop();
      // Once it comes, the line stays one line.
      await box.fill(BREAD.barcode);
      await box.press("Enter");
      await settled(page);
      await valueIs(cart(page).getByLabel(`Quantity of ${BREAD.name}`), "2");
      assert.equal(await cart(page).getByRole("listitem").count(), 1);
    });
  });
});
