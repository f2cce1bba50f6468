// Waits at a big shop: the first item list and the stock figures take a while after a start, and
// the screens say so while they come; the list reloaded after each sale never holds up the next
// scan, which the list in hand serves meanwhile. The answers are held back here until released.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerOf, closeBrowser, focusOn, valueIs, withTill } from "./harness.mjs";
import { BREAD, SODA, cart, openSell, settled, shopWith } from "./selling.mjs";

// Holds the answers of one command back until `release`; `asked` settles once the page has asked
// for it, `pending` counts the asks still held.
async function hold(page, command) {
  let release;
  const held = new Promise((r) => (release = r));
  let asked;
  const askedFor = new Promise((r) => (asked = r));
  const state = { pending: 0 };
  await page.route(`**/ipc/${command}`, async (route) => {
    state.pending += 1;
    asked();
    await held;
    state.pending -= 1;
    await route.continue();
  });
  return { release, asked: askedFor, state, stop: () => page.unroute(`**/ipc/${command}`) };
}

const go = (page, hash) => page.evaluate((h) => (window.location.hash = h), hash);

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

  it("serves a scan from the list in hand while the list reloads after a sale", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page }) => {
      const box = await openSell(page);
      await box.fill(SODA.barcode);
      await box.press("Enter");
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      // The sale's reload of the list is held: it does not come until the next scan is served.
      const reload = await hold(page, "list_items");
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
      const came = answerOf(page, "list_items");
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
