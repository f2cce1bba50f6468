// Sell in one tab of a browser at a time: a second tab that opens Sell is told where it is and
// takes it only with "Sell here", the tab that gave it up shows nothing it could act on, and a
// sale set aside in each tab in turn is kept in both. Through Web Locks, and through the lease a
// page without them uses (the phones' plain page), here made by taking Web Locks away.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, focusOn, holdFirst, nav, valueIs, within, withTill } from "./harness.mjs";
import { BREAD, SODA, cart, doneSheet, openSell, payExact, payLosingTheAnswer, paymentSheet, saidAtSell, scan, shopWith, takeSell, tillHolds } from "./selling.mjs";

const ELSEWHERE = "Sell is open in another tab of this browser";
const MOVED = "Sell moved to another tab of this browser";

const box = (page) => page.getByLabel("Find an item");

// The tab shows where Sell is, and nothing of a cart: no cart, no box to ring items up in, and no
// button but the one that brings Sell here.
async function showsSellAway(page, words) {
  await page.getByRole("heading", { name: words }).waitFor();
  assert.equal(await cart(page).count(), 0, "a cart is shown");
  assert.equal(await box(page).count(), 0, "the item box is shown");
  assert.deepEqual(await page.locator("main").getByRole("button").allInnerTexts(), ["Sell here"]);
}

async function sellHere(page) {
  await page.getByRole("button", { name: "Sell here" }).click();
  await box(page).waitFor();
  await focusOn(box(page));
}

async function setAsideFor(page, label) {
  await cart(page).getByRole("button", { name: "Set aside" }).click();
  const aside = page.getByRole("dialog", { name: "Set this sale aside" });
  await aside.getByLabel("Who is it for? (optional)").fill(label);
  await aside.getByRole("button", { name: "Set aside" }).click();
  await page.getByText("Set aside. Bring it back from Waiting when the customer returns.").waitFor();
}

// Rings the soda up in this tab and loses its Finish before the till, so its cart is kept as not
// saved, then opens a second tab of the page with Sell taken there, the kept cart on it. Runs
// `then` with the sale's id, the kept cart's locator in a tab, the second tab and its item box;
// the second tab is closed after.
async function withNotSavedCartInTwoTabs(page, then) {
  const first = await openSell(page);
  await scan(page, first, SODA.barcode);
  const lost = await payLosingTheAnswer(page, first, { reached: false });
  await page.keyboard.press("Escape");
  await cart(page).and(page.locator('[data-sale-state="not_saved"]')).waitFor();
  const theCart = (p) => cart(p).and(p.locator(`[data-sale-id="${lost}"]`));

  const tabB = await page.context().newPage();
  try {
    await tabB.goto(page.url());
    const boxB = await takeSell(tabB);
    await theCart(tabB).getByText(SODA.name).waitFor();
    await then({ lost, theCart, tabB, boxB });
  } finally {
    await tabB.close();
  }
}

describe("Sell in one tab of a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  for (const { how, withoutLocks } of [
    { how: "Web Locks", withoutLocks: false },
    { how: "a lease in local storage where there are no Web Locks", withoutLocks: true },
  ]) {
    it(`moves Sell between tabs only with Sell here, and keeps the sale each tab set aside, through ${how}`, async () => {
      await withTill(shopWith([SODA, BREAD]), async ({ page }) => {
        if (withoutLocks) {
          await page.context().addInitScript(() => {
            delete Navigator.prototype.locks;
          });
          await page.reload();
          assert.equal(await page.evaluate(() => "locks" in navigator), false);
        }
        const first = await openSell(page);
        await scan(page, first, SODA.barcode);

        const tabB = await page.context().newPage();
        try {
          await tabB.goto(page.url());
          await tabB.evaluate(() => (window.location.hash = "#/sell"));
          await showsSellAway(tabB, ELSEWHERE);

          // Sell here: the second tab sells, the first says Sell moved.
          await sellHere(tabB);
          await showsSellAway(page, MOVED);
          await scan(tabB, box(tabB), BREAD.barcode);
          await setAsideFor(tabB, "for-B");

          // A reload of the tab that has Sell has it back at once.
          await tabB.reload();
          await box(tabB).waitFor();

          // And back: the first tab's cart is as it left it.
          await sellHere(page);
          await showsSellAway(tabB, MOVED);
          await cart(page).getByText(SODA.name).waitFor();
          await setAsideFor(page, "for-A");
          await page.getByRole("button", { name: "Waiting (2)" }).click();
          const waiting = page.getByRole("dialog", { name: "Waiting sales" });
          await waiting.getByText("for-A").waitFor();
          await waiting.getByText("for-B").waitFor();
          const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("vantolo.set-aside")).map((r) => r.label).sort());
          assert.deepEqual(kept, ["for-A", "for-B"]);

          // Leaving Sell gives it up: the other tab then gets it by opening Sell.
          await page.evaluate(() => (window.location.hash = "#/items"));
          await page.getByRole("heading", { name: "Items" }).first().waitFor();
          await tabB.evaluate(() => (window.location.hash = "#/home"));
          await tabB.evaluate(() => (window.location.hash = "#/sell"));
          await box(tabB).waitFor();
        } finally {
          await tabB.close();
        }
      });
    });
  }
  // A tab's Finish on its way when the tab is closed, or when it only leaves Sell: the tab that
  // opens Sell next says the sale is being saved, and names another tab only while one is open.
  for (const { then, words } of [
    { then: "gone", words: /The sale of Coca-Cola 50cl × 1, total Le 37\.50, was being saved when the page it was sent from closed\./ },
    { then: "still open, at Items", words: /The sale of Coca-Cola 50cl × 1, total Le 37\.50, is being saved in another tab\./ },
  ]) {
    it(`names where a sale is being saved from a page ${then} while its Finish is on its way`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page }) => {
        await nav(page, "Items").click();
        const tabA = await page.context().newPage();
        let held;
        try {
          await tabA.goto(page.url());
          const boxA = await openSell(tabA);
          await scan(tabA, boxA, SODA.barcode);
          // Held in the browser on its way to the till, past its page's end.
          held = await holdFirst(tabA.context(), "complete_sale", { answered: false, outlivesPage: true });
          await boxA.press("Enter");
          await paymentSheet(tabA).getByRole("button", { name: "Exact" }).click();
          await within(held.asked, "the Finish");
          // Its page goes (the browser would let a request it holds go on with a tab it closes,
          // so the tab is taken to another page instead: Vantolo's page in it is gone all the same).
          if (then === "gone") await tabA.goto("about:blank");
          else {
            await tabA.keyboard.press("Escape");
            await paymentSheet(tabA).waitFor({ state: "hidden" });
            await nav(tabA, "Items").click();
          }

          await takeSell(page);
          await saidAtSell(page).getByText(words).waitFor();
          const said = (await saidAtSell(page).allInnerTexts()).join(" ");
          if (then === "gone") assert.doesNotMatch(said, /in another tab/);
          assert.equal(await paymentSheet(page).count(), 0, "a payment sheet for a sale on its way");
          // Let go, it lands before the till is closed.
          held.release();
          await within(held.reached, "the Finish let go");
        } finally {
          held?.release();
          if (!tabA.isClosed()) await tabA.close();
        }
      });
    });
  }

  // A tab that takes Sell while the other tab's Finish of their shared not-saved cart is on its
  // way keeps its own older copy until that send ends; once it ends unsaved, the cart the other
  // tab kept comes here before anything more is rung into it, so what both tabs rang is one sale.
  it("takes up the kept cart once the other tab's Finish of it ends unsaved, with all both tabs rang", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page, till }) => {
      await withNotSavedCartInTwoTabs(page, async ({ lost, theCart, tabB }) => {
        // Sell back in the first tab: the bread rung there, then its Finish, held on its way and
        // then lost before the till.
        const again = await takeSell(page);
        await theCart(page).getByText(SODA.name).waitFor();
        await cart(page).and(page.locator(`[data-sale-id="${lost}"][data-sale-state="not_saved"]`)).waitFor();
        await scan(page, again, BREAD.barcode);
        await theCart(page).getByText(BREAD.name).waitFor();
        let letGo;
        const going = new Promise((r) => (letGo = r));
        let onItsWay;
        const held = new Promise((r) => (onItsWay = r));
        await page.route("**/ipc/complete_sale", async (route) => {
          onItsWay();
          await going;
          await route.abort();
        });
        await again.press("Enter");
        await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
        await held;

        // The other tab takes Sell while that Finish is on its way, then it ends unsaved. The
        // till gave the first id up, so that Finish went under a new one: the cart is its.
        const boxB = await takeSell(tabB);
        letGo();
        const notSavedB = cart(tabB).and(tabB.locator('[data-sale-state="not_saved"]'));
        await notSavedB.getByRole("listitem", { name: BREAD.name }).waitFor();
        await scan(tabB, boxB, SODA.barcode);
        await notSavedB.getByRole("listitem", { name: SODA.name }).getByText("Le 75.00").waitFor();
        assert.notEqual(await payExact(tabB), lost);
        const sold = await tillHolds(till);
        assert.deepEqual(sold.map((s) => [...s.lines].sort()), [[`${SODA.name} × 2`, `${BREAD.name} × 1`].sort()]);
      });
    });
  });

  // A cart whose Finish never reached the till comes back as not saved; the tab Sell moves to
  // takes it up when its own cart is empty. From then on the cart goes with Sell: the first tab's
  // copy of it is older than what the other tab kept, so when Sell comes back the kept cart comes
  // with it, on screen at once though the till cannot yet be asked about it, and what is rung
  // there is in it when the other tab pays it.
  it("keeps what is rung in a tab whose not-saved cart another tab took up and paid", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page, till }) => {
      await withNotSavedCartInTwoTabs(page, async ({ lost, theCart, tabB, boxB }) => {
        await scan(tabB, boxB, BREAD.barcode);
        await theCart(tabB).getByText(BREAD.name).waitFor();

        // Back in the first tab, while the till cannot be asked, the cart comes back with Sell as
        // the other tab left it.
        const asks = /\/ipc\/(get_sale|settle_sale)$/;
        await page.route(asks, (route) => route.abort());
        const again = await takeSell(page);
        await theCart(page).getByText(BREAD.name).waitFor();
        await theCart(page).getByText(SODA.name).waitFor();
        await page.unroute(asks);
        await cart(page).and(page.locator(`[data-sale-id="${lost}"][data-sale-state="not_saved"]`)).waitFor();
        await scan(page, again, SODA.barcode);
        await theCart(page).getByRole("listitem", { name: SODA.name }).getByText("Le 75.00").waitFor();

        // The other tab pays the cart with all of it; nothing is left in the first tab.
        await takeSell(tabB);
        await theCart(tabB).getByRole("listitem", { name: SODA.name }).getByText("Le 75.00").waitFor();
        // Under a new id: the till gave up the one whose Finish never reached it.
        assert.notEqual(await payExact(tabB), lost);
        await doneSheet(tabB).getByRole("button", { name: "Next sale" }).click();
        await takeSell(page);
        await cart(page).getByText("The cart is empty.").waitFor();
        const held = await tillHolds(till);
        assert.deepEqual(held.map((s) => [...s.lines].sort()), [[`${SODA.name} × 2`, `${BREAD.name} × 1`].sort()]);
      });
    });
  });

  // A receipt Sell names by itself as it opens can come up between a scanner's code and its
  // Enter: the Enter meant for the box must not close that sheet before the cashier has seen it.
  it("keeps a receipt sheet Sell opened by itself through a scanner's Enter meant for the box", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const sent = await payLosingTheAnswer(page, box);
      await page.keyboard.press("Escape");
      let release;
      const held = new Promise((r) => (release = r));
      await page.route("**/ipc/unseen_sales", async (route) => {
        await held;
        await route.continue();
      });
      await page.reload();
      const again = await takeSell(page);
      await again.fill(BREAD.barcode);
      release();
      const receipt = (await till.call("get_sale", { id: sent })).receipt_no;
      const sheet = doneSheet(page, receipt);
      await sheet.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), "P", "the focus is on the sheet's word");
      await page.keyboard.press("Enter");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await sheet.isVisible(), true, "the sheet stays until the cashier closes it");
      await sheet.getByRole("button", { name: "Next sale" }).click();
      await sheet.waitFor({ state: "hidden" });
      await valueIs(again, BREAD.barcode);
      await again.press("Enter");
      await cart(page).getByText(BREAD.name).waitFor();
      await page.unroute("**/ipc/unseen_sales");
    });
  });
});
