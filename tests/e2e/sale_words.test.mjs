// Every word Sell says about a saved sale is what the till has, asked when shown: a visit whose
// ask of its person's unseen sales got no answer asks again, and takes no payment until it has
// one; a receipt a page showed with its normal answer is named after a reload, a closed tab or
// "Sell here" as shown, never as one whose answer never reached the page.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerOf, closeBrowser, withTill } from "./harness.mjs";
import {
  BREAD, FEW_SECONDS, SODA, bread, cart, cartIs, doneSheet, holds, nextSale, noteSheets, openSell, payExact, paymentSheet, receiptNamed, scanOnly, sell, settled, sheetsSeen,
  shopWith, showSell, soda, takeSell,
} from "./selling.mjs";

const UNSEEN_ASKING = "Vantolo hasn't said yet which of your sales it saved: Sell asks again, and takes no payment until it answers.";
const sodaShown = /^This sale was saved as receipt A-000001 at \d\d:\d\d, total Le 37\.50, and its receipt was shown before\. Don't ring it up again\.$/;

const bodyText = (page) => page.evaluate(() => document.body.innerText.slice(0, 1500));

describe("Sell's words about a saved sale are the till's", { timeout: 600_000 }, () => {
  after(closeBrowser);

  it("asks again, at Pay and by itself, when its first ask of the unseen sales was cut, names the saved sale once answered, and opens no payment before", async () => {
    let ids = [];
    await withTill(shopWith([SODA, BREAD], { cashier: true, then: (_till, got) => (ids = got) }), async ({ page, till }) => {
      // Saved from another browser whose answer was lost: only the till's unseen sales name it.
      await sell(till, [[ids[0], 1, SODA.sellPrice]]);
      let cut = true;
      await page.route("**/ipc/unseen_sales", (route) => (cut ? route.abort() : route.continue()));
      await noteSheets(page);
      const box = await openSell(page);
      await scanOnly(page, box, BREAD.barcode);
      await settled(page);
      // Pay: still no answer, so no payment, and the word says why.
      const askedAtPay = page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/unseen_sales");
      await box.press("Enter");
      await askedAtPay;
      try {
        await page.getByText(UNSEEN_ASKING).waitFor({ timeout: FEW_SECONDS });
      } catch {
        assert.fail(`Pay said nothing of the unanswered ask; Sell showed:\n${await bodyText(page)}`);
      }
      assert.equal(await paymentSheet(page).count(), 0, "a payment opened before the till answered");
      // Asked again by itself, while nothing is pressed.
      await page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/unseen_sales");
      cut = false;
      try {
        await receiptNamed(page, "A-000001").waitFor({ timeout: FEW_SECONDS });
      } catch {
        assert.fail(`the saved sale was never named; Sell showed:\n${await bodyText(page)}`);
      }
      assert.ok(!(await sheetsSeen(page)).includes("Payment"), "a payment sheet opened before the till answered");
      await nextSale(page, "A-000001");
      await cartIs(page, [bread()], "the bread rung meanwhile");
      await payExact(page);
      await doneSheet(page, "A-000002").waitFor();
      assert.deepEqual(await holds(till), [
        { receipt: "A-000001", lines: [soda()] },
        { receipt: "A-000002", lines: [bread()] },
      ]);
    });
  });

  const comebacks = [
    {
      what: "a reload",
      back: async (page) => {
        await page.reload();
        await showSell(page);
        return page;
      },
    },
    {
      what: "its tab was closed",
      back: async (page) => {
        const tabB = await page.context().newPage();
        await tabB.goto(page.url());
        await page.close();
        await takeSell(tabB);
        return tabB;
      },
    },
    {
      what: '"Sell here" in another tab',
      back: async (page) => {
        const tabB = await page.context().newPage();
        await tabB.goto(page.url());
        await takeSell(tabB);
        return tabB;
      },
    },
  ];
  for (const c of comebacks) {
    it(`names a receipt shown with its normal answer as shown after ${c.what}, never as one whose answer never reached the page`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scanOnly(page, box, SODA.barcode);
        await settled(page);
        // The page tells the till the receipt is on screen as it shows it.
        const shown = answerOf(page, "sale_seen");
        await payExact(page);
        await doneSheet(page, "A-000001").waitFor();
        assert.deepEqual((await shown).request().postDataJSON(), { id: (await till.call("sales_today"))[0].id, shown: true });
        const there = await c.back(page);
        const done = doneSheet(there, "A-000001");
        try {
          await done.getByText(sodaShown).waitFor({ timeout: FEW_SECONDS });
        } catch {
          assert.fail(`${c.what}: the receipt was not named as shown; Sell showed:\n${await bodyText(there)}`);
        }
        assert.equal(await there.getByText(/never reached/).count(), 0, `${c.what}: words say its answer was lost`);
        const seen = answerOf(there, "sale_seen");
        await nextSale(there, "A-000001");
        assert.equal((await seen).status(), 200);
        await cart(there).getByText("The cart is empty.").waitFor();
        // Seen: named no more.
        await there.reload();
        await showSell(there);
        await settled(there);
        assert.equal(await doneSheet(there).count(), 0, `${c.what}: named again once seen`);
        assert.deepEqual((await till.call("unseen_sales")).sales, []);
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
        if (there !== page) await there.close();
      });
    });
  }
});
