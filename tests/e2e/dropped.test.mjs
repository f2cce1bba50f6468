// Item-list reads that never reach the screen that asked. One whose answer the page no longer
// shows: the list a till's Sell asked for comes, or is refused, only after the page was locked
// and another person signed in; the page drops it without a word, and nothing it reads later
// waits for it: the next person's scan reaches the cart, and so does the first person's when they
// sign in again. One refused while Sell brings back a sale cut off by a crash: the sale is kept,
// never brought back without its lines. The reads are held back or refused here, in the browser.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, answerOf, closeBrowser, focusOn, holdFirst, signInAs, valueIs, within, withTill } from "./harness.mjs";
import { BREAD, NOT_SAVED, SODA, cart, lock, openSell, payThroughACrash, scan, shopWith, signInHere } from "./selling.mjs";

// Scans `item` at Sell and waits for its line in the cart.
async function scanInto(page, item) {
  const box = await openSell(page);
  await box.fill(item.barcode);
  await box.press("Enter");
  await valueIs(box, "");
  await cart(page).getByRole("listitem", { name: item.name }).waitFor();
  await focusOn(box);
}

const saidAtSell = (page) => page.getByRole("region", { name: "Find items" }).getByRole("status").allInnerTexts();

describe("item-list reads dropped or refused", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("drops a read the page no longer shows without a word, and a scan after the next sign-in reaches the cart", async () => {
    const cases = [
      // A big shop's first read takes seconds: the program answers the cashier, whose page is
      // locked and shows the owner before the answer is read.
      { what: "the list answered after the lock and the owner's sign-in", command: "list_items", answered: true },
      // The read reaches the program only after the cashier's sign-in ended: refused as signed out.
      { what: "the list's mark refused after the lock and the owner's sign-in", command: "item_list_changes", answered: false },
      { what: "the list refused after the lock and the owner's sign-in", command: "list_items", answered: false },
    ];
    for (const c of cases) {
      await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page }) => {
        // The page starts afresh, with no item list kept, and the cashier's Sell reads the list.
        const held = await holdFirst(page, c.command, { answered: c.answered });
        try {
          await page.reload();
          await openSell(page);
          await within(held.asked, `${c.what}: the page asks for the list`);
          await lock(page);
          await signInHere(page, OWNER);
        } finally {
          held.release();
        }

        // The owner's Sell: the dropped read holds up nothing, and says nothing.
        await scanInto(page, SODA);
        assert.deepEqual(await saidAtSell(page), [], c.what);
        await page.locator(".person-name", { hasText: OWNER.name }).waitFor();

        // The cashier signs in again: the page reads their list afresh and their scan is found.
        await lock(page);
        await signInHere(page, CASHIER);
        await scanInto(page, BREAD);
        assert.deepEqual(await saidAtSell(page), [], c.what);
        assert.equal(await cart(page).getByRole("listitem").count(), 1, `${c.what}: the cashier's own cart`);
      });
    }
  });

  it("keeps a sale cut off by a crash when the list its cart comes back with is refused, and brings it back next time", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const sent = await payThroughACrash(page, till, box, false);
      await till.restart();
      await signInAs(till, CASHIER);

      // The first Sell after the restart: the till has no such sale, and the item list is refused.
      await page.route("**/ipc/list_items", (route) =>
        route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ code: "internal", message: "the disk is busy" }) }),
      );
      const settledWith = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/get_sale");
      await page.goto(till.url);
      await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
      await settledWith;
      await page.getByRole("region", { name: "Find items" }).getByText("The disk is busy").waitFor();
      // The cart is not brought back without its lines, and the sale is not given up.
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.equal(await page.getByText(/not saved/).count(), 0);
      await page.unroute("**/ipc/list_items");

      // The next visit brings the cart back, whole; it is finished under a new sale id, the till
      // having given up the one it had no sale under.
      await page.reload();
      await page.getByText(NOT_SAVED).waitFor();
      const line = cart(page).getByRole("listitem", { name: SODA.name });
      await line.waitFor();
      assert.equal(await cart(page).getByRole("listitem").count(), 1);
      await cart(page).getByRole("button", { name: "Pay" }).click();
      const sold = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      assert.equal((await sold).status(), 200);
      const id = (await sold).request().postDataJSON().sale.id;
      assert.notEqual(id, sent);
      assert.deepEqual((await till.call("sales_today")).map((x) => x.id), [id]);
    });
  });
});
