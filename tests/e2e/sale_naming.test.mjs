// Sell names every sale the till saved for its person whose answer never reached them, on their
// next visit to Sell, before anything can be paid: an answer lost, dropped by a lock or by
// another person's sign-in, a reload while Sell checks it, a restart. A cart the till has no
// record of comes back with its lines, once, and stays until paid or cleared; scans rung beside a
// sale being checked are neither lost nor doubled. The till's records show each item sold once.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, closeBrowser, hold, holdFirst, nav, valueIs, within, withTill } from "./harness.mjs";
import {
  BREAD, FEW_SECONDS, LINES_IN_CART, SODA, bread, cart, cartIs, payThroughACrash, doneSheet, firstOf, holds, lock, nextSale, noteSheets, openSell, payExact, payLosingTheAnswer,
  paymentSheet, paymentsSent, receiptNamed, scanOnly, settled, sheetsSeen, shopWith, showSell, signInAfresh, signInHere, signInOver, soda, takeSell, tillHolds,
  quietTill,
} from "./selling.mjs";

const WATER = { name: "Still water 1.5L", barcode: "6001000000042", sellPrice: 1000 };

// Waits for Sell to name `receipt`, failing with what Sell showed instead.
async function named(page, receipt, what) {
  try {
    await receiptNamed(page, receipt).waitFor({ timeout: FEW_SECONDS });
  } catch {
    const text = await page.evaluate(() => document.body.innerText);
    assert.fail(`${what}: receipt ${receipt} was never named; Sell showed:\n${text.slice(0, 1500)}`);
  }
}

const notSavedWord = (page) => page.getByText(/not saved/).first();

describe("Sell names each saved sale whose answer was lost", { timeout: 1_800_000 }, () => {
  after(closeBrowser);

  // The lock comes while the answer is on its way back, or after it was lost while Sell's own
  // question about the sale is still on its way (its answer then reaches the next sign-in).
  for (const lost of ["held back over the lock", "lost, the question held over the lock"]) {
    it(`names a saved sale whose answer a lock dropped when its cashier signs in again at once: ${lost}`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scanOnly(page, box, SODA.barcode);
        await settled(page);
        let release;
        let sent;
        if (lost === "held back over the lock") {
          const held = await holdFirst(page, "complete_sale", { answered: true });
          await box.press("Enter");
          await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
          sent = (await within(held.asked, "the Finish")).postDataJSON().sale.id;
          assert.equal((await within(held.reached, "the Finish")).status(), 200);
          release = held.release;
        } else {
          const questions = await holdFirst(page, "get_sale", { answered: false, outlivesPage: true });
          sent = await payLosingTheAnswer(page, box);
          await within(questions.asked, "Sell's question about the sale");
          release = questions.release;
        }
        await noteSheets(page);
        await page.keyboard.press("Escape");
        await paymentSheet(page).waitFor({ state: "hidden" });
        await lock(page);
        if (lost === "held back over the lock") release();
        await signInHere(page, CASHIER);
        if (lost !== "held back over the lock") release();
        await showSell(page);
        const payments = paymentsSent(page);
        await named(page, "A-000001", "after the lock");
        assert.equal((await sheetsSeen(page)).filter((n) => n === "Payment").length, 1, "a payment sheet opened again for a sale the till holds");
        await nextSale(page, "A-000001");
        // Nothing left to pay: an Enter on the empty box opens no payment.
        await box.press("Enter");
        await cart(page).getByText("The cart is empty.").waitFor();
        assert.equal(await paymentSheet(page).count(), 0);
        assert.deepEqual(payments, []);
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
        assert.deepEqual((await tillHolds(till)).map((s) => s.id), [sent]);
      });
    });
  }

  it("names a saved sale whose answer came back after another person signed in, once its cashier signs in again", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const tabB = await page.context().newPage();
      try {
        await tabB.goto(page.url());
        const box = await openSell(page);
        await scanOnly(page, box, SODA.barcode);
        await settled(page);
        // The till saves the Finish at once; its answer is held on its way back.
        const held = await holdFirst(page, "complete_sale", { answered: true });
        await box.press("Enter");
        await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
        assert.equal((await within(held.reached, "the Finish")).status(), 200);
        await noteSheets(page);

        // The owner signs in in the other tab; then the answer reaches the cashier's tab.
        await lock(tabB);
        await signInHere(tabB, OWNER);
        held.release();
        // The answer reaches this tab before it learns of the owner's sign-in (its receipt), or after.
        const first = await firstOf({ owner: page.locator(".person-name", { hasText: OWNER.name }), done: doneSheet(page, "A-000001"), picker: page.getByRole("heading", { name: "Who's at the till?" }) });
        if (first === "done") await nextSale(page, "A-000001");
        else {
          await signInOver(page, CASHIER, OWNER);
          await showSell(page);
          await named(page, "A-000001", "after the cashier's sign-in again");
        }
        assert.ok(!(await sheetsSeen(page)).includes("Payment") || (await sheetsSeen(page)).indexOf("Payment") === 0, "a payment sheet opened again");
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
      } finally {
        await tabB.close();
      }
    });
  });

  const comebacks = [
    { what: "a reload", back: async (page) => (await page.reload(), showSell(page)) },
    { what: "a kill and a start again", back: async (page, till) => (await till.crash(), await till.restart(), await signInAfresh(page, till, CASHIER), showSell(page)) },
    {
      what: "Items and back",
      back: async (page) => {
        await nav(page, "Items").click();
        await page.getByRole("heading", { name: "Sell", exact: true }).waitFor({ state: "hidden" });
        await showSell(page);
      },
    },
    {
      what: "a Finish refused for another person's sign-in in another tab, then a reload",
      back: async (page) => {
        const tabB = await page.context().newPage();
        try {
          await tabB.goto(page.url());
          await lock(tabB);
          await signInHere(tabB, OWNER);
        } finally {
          await tabB.close();
        }
        const refused = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/complete_sale");
        const again = paymentSheet(page);
        if (!(await again.isVisible())) await cart(page).getByRole("button", { name: "Pay" }).click();
        await again.getByRole("button", { name: "Exact" }).click();
        const answer = await refused;
        assert.equal(answer.status(), 400);
        assert.equal((await answer.json()).code, "signed_out");
        await page.reload();
        await signInOver(page, CASHIER, OWNER);
        await showSell(page);
      },
    },
  ];
  for (const c of comebacks) {
    it(`keeps a cart the till has no record of, with its word, after ${c.what}`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scanOnly(page, box, SODA.barcode);
        await settled(page);
        const sent = await payLosingTheAnswer(page, box, { reached: false });
        await notSavedWord(page).waitFor({ timeout: FEW_SECONDS });
        await cartIs(page, [soda()], "before");
        if (!c.what.startsWith("a Finish refused") && (await paymentSheet(page).isVisible())) {
          await page.keyboard.press("Escape");
          await paymentSheet(page).waitFor({ state: "hidden" });
        }
        await c.back(page, till);
        await cartIs(page, [soda()], c.what);
        await notSavedWord(page).waitFor({ timeout: FEW_SECONDS });
        assert.equal(await page.getByText(/another tab/).count(), 0, `${c.what}: words about another tab`);
        // Still here after another reload, until paid.
        await page.reload();
        await showSell(page);
        await cartIs(page, [soda()], `${c.what}, reloaded again`);
        await paymentSheet(page).waitFor({ state: "hidden" });
        assert.notEqual(await payExact(page), sent, `${c.what}: the given-up id is never sent again`);
        await doneSheet(page, "A-000001").waitFor();
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }], c.what);
      });
    });
  }

  it("names the sale's lines and total while Sell checks it after a reload, then its receipt, and rings nothing again", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scanOnly(page, box, SODA.barcode);
      await settled(page);
      const questions = await hold(page, "get_sale");
      const sent = await payLosingTheAnswer(page, box);
      await page.reload();
      await showSell(page);
      await questions.asked;
      const words = page.getByText(/don't ring it up again/).filter({ hasText: SODA.name });
      try {
        await words.first().waitFor({ timeout: FEW_SECONDS });
      } catch {
        assert.fail(`no words naming the sale being checked; Sell showed:\n${(await page.evaluate(() => document.body.innerText)).slice(0, 1500)}`);
      }
      const said = await words.first().innerText();
      for (const part of [SODA.name, "× 1", "Le 37.50", "don't ring it up again"]) assert.ok(said.includes(part), `the words lack "${part}": ${said}`);
      assert.equal(await paymentSheet(page).count(), 0);
      const payments = paymentsSent(page);
      questions.release();
      await named(page, "A-000001", "once the till answers");
      await nextSale(page, "A-000001");
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual(payments, []);
      assert.deepEqual((await tillHolds(till)).map((s) => s.id), [sent]);
    });
  });

  it("keeps bread scanned beside a saved sale being checked across a reload, as a new sale", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scanOnly(page, box, SODA.barcode);
      await settled(page);
      const questions = await hold(page, "get_sale");
      await payLosingTheAnswer(page, box);
      await page.keyboard.press("Escape");
      await paymentSheet(page).waitFor({ state: "hidden" });
      await scanOnly(page, box, BREAD.barcode);
      await page.getByText(BREAD.name).first().waitFor();
      await page.reload();
      await showSell(page);
      questions.release();
      await named(page, "A-000001", "after the reload");
      await nextSale(page, "A-000001");
      await cartIs(page, [bread()], "the bread rung beside it");
      await payExact(page);
      await doneSheet(page, "A-000002").waitFor();
      assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }, { receipt: "A-000002", lines: [bread()] }]);
    });
  });

  for (const end of ["Finish", "Clear"]) {
    it(`holds bread scanned beside a sale the till never had with it across a lock, then ${end} takes both`, async () => {
      await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scanOnly(page, box, SODA.barcode);
        await settled(page);
        const questions = await hold(page, "get_sale");
        const sent = await payLosingTheAnswer(page, box, { reached: false });
        await page.keyboard.press("Escape");
        await paymentSheet(page).waitFor({ state: "hidden" });
        await scanOnly(page, box, BREAD.barcode);
        await page.getByText(BREAD.name).first().waitFor();
        await lock(page);
        await signInHere(page, CASHIER);
        await showSell(page);
        questions.release();
        await notSavedWord(page).waitFor({ timeout: FEW_SECONDS });
        await cartIs(page, [soda(), bread()], "after the lock");
        if (end === "Finish") {
          assert.notEqual(await payExact(page), sent, "the given-up id is never sent again");
          await doneSheet(page, "A-000001").waitFor();
          assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda(), bread()] }]);
        } else {
          await cart(page).getByRole("button", { name: "Clear" }).click();
          await cart(page).getByText("The cart is empty.").waitFor();
          await lock(page);
          await signInHere(page, CASHIER);
          await showSell(page);
          await page.reload();
          await showSell(page);
          await settled(page);
          assert.deepEqual(await page.evaluate(LINES_IN_CART), [], "cleared, nothing comes back");
          assert.deepEqual(await holds(till), []);
        }
      });
    });
  }

  it("shows at once a scan rung after an empty Enter while Sell checks a sale, and it is rung once", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scanOnly(page, box, SODA.barcode);
      await settled(page);
      const questions = await hold(page, "get_sale");
      await payLosingTheAnswer(page, box);
      await page.keyboard.press("Escape");
      await paymentSheet(page).waitFor({ state: "hidden" });
      await box.press("Enter");
      await questions.asked;
      await scanOnly(page, box, BREAD.barcode);
      // The cashier scans again only when the screen shows nothing of the bread.
      const shown = await firstOf({ bread: page.getByText(BREAD.name), settled: page.locator('section[aria-label="Cart"][aria-busy="false"]') });
      let rung = 1;
      if (shown !== "bread" && (await page.getByText(BREAD.name).count()) === 0) {
        await scanOnly(page, box, BREAD.barcode);
        rung += 1;
      }
      questions.release();
      await named(page, "A-000001", "once the till answers");
      await nextSale(page, "A-000001");
      await cartIs(page, [bread()], `the new cart (bread scanned ${rung} times)`);
      assert.equal(rung, 1, "the first scan showed nothing, so the cashier scanned again");
      await payExact(page);
      assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }, { receipt: "A-000002", lines: [bread()] }]);
    });
  });
  it("names two saved sales and brings back the one cut off, once, when Sell moves between three tabs across a restart", async () => {
    await withTill(shopWith([SODA, BREAD, WATER], { cashier: true }), async ({ page, till }) => {
      const tabs = [page, await page.context().newPage(), await page.context().newPage()];
      try {
        for (const tab of tabs.slice(1)) await tab.goto(page.url());
        // Until the restart no tab can ask the till about a sale or its person's unseen ones (each
        // would name it at once).
        for (const tab of tabs) await tab.route(/\/ipc\/(get_sale|unseen_sales)$/, quietTill);
        const sent = [];
        for (const [i, item] of [SODA, WATER, BREAD].entries()) {
          const box = await takeSell(tabs[i]);
          await scanOnly(tabs[i], box, item.barcode);
          await settled(tabs[i]);
          if (i < 2) sent.push(await payLosingTheAnswer(tabs[i], box));
          else sent.push(await payThroughACrash(tabs[i], till, box, false));
          if (i < 2) {
            await tabs[i].keyboard.press("Escape");
            await paymentSheet(tabs[i]).waitFor({ state: "hidden" });
          }
        }
        await till.restart();
        for (const tab of tabs) await tab.unroute(/\/ipc\/(get_sale|unseen_sales)$/);

        // Each tab opened and signed in in turn: what it names, and a cart it brings back.
        const told = new Set();
        let breadBack = 0;
        for (const [i, tab] of tabs.entries()) {
          if (i === 0) await signInAfresh(tab, till, CASHIER);
          else await tab.goto(till.url);
          const picker = tab.getByRole("heading", { name: "Who's at the till?" });
          if (await picker.isVisible()) await signInHere(tab, CASHIER);
          await takeSell(tab);
          await settled(tab);
          for (let round = 0; round < 4; round++) {
            const shown = await firstOf({ done: doneSheet(tab), bread: cart(tab).locator("li.cart-line", { hasText: BREAD.name }), empty: cart(tab).getByText("The cart is empty.") });
            // A receipt named in Sell's words (the till's other unseen sales) is named too.
            for (const r of (await tab.evaluate(() => document.body.innerText)).match(/A-\d{6}/g) ?? []) told.add(r);
            if (shown === "done") {
              const label = await doneSheet(tab).first().getAttribute("aria-label");
              const text = await doneSheet(tab).first().innerText();
              for (const r of text.match(/A-\d{6}/g) ?? []) told.add(r);
              told.add(label.replace(/^Sale (.+) done$/, "$1"));
              await doneSheet(tab).first().getByRole("button", { name: "Next sale" }).click();
              await doneSheet(tab).first().waitFor({ state: "hidden" });
            } else if (shown === "bread") {
              await cartIs(tab, [bread()], `tab ${i + 1}: the cart brought back`);
              // A receipt Sell names on its sheet a moment after the cart came back is read first.
              const paid = await payExact(tab, { giveWay: true });
              if (paid === null) continue;
              breadBack += 1;
              assert.notEqual(paid, sent[2], "finished under a new id, the till having given up the one it had no sale under");
              await nextSale(tab, await doneSheet(tab).first().getAttribute("aria-label").then((l) => l.replace(/^Sale (.+) done$/, "$1")));
            } else break;
          }
        }
        assert.ok(told.has("A-000001") && told.has("A-000002"), `receipts named: ${[...told]}`);
        assert.equal(breadBack, 1, "the cart cut off came back once");
        const held = await holds(till);
        assert.equal(held.length, 3, `three sales for three: ${JSON.stringify(held)}`);
        assert.deepEqual(held.map((h) => h.lines[0]).sort(), [bread(), soda(), `${WATER.name} × 1`].sort());
      } finally {
        for (const tab of tabs.slice(1)) await tab.close();
      }
    });
  });

  it("keeps the sales set aside in two tabs as Sell moves between them", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const tabB = await page.context().newPage();
      try {
        await tabB.goto(page.url());
        await takeSell(tabB);
        const setAside = async (tab, code) => {
          const box = await takeSell(tab);
          await scanOnly(tab, box, code);
          await settled(tab);
          await cart(tab).getByRole("button", { name: "Set aside" }).click();
          const sheet = tab.getByRole("dialog", { name: "Set this sale aside" });
          await sheet.getByRole("button", { name: "Set aside" }).click();
          await sheet.waitFor({ state: "hidden" });
          await cart(tab).getByText("The cart is empty.").waitFor();
        };
        await setAside(page, SODA.barcode);
        await setAside(tabB, BREAD.barcode);
        for (const tab of [page, tabB]) {
          await tab.reload();
          await takeSell(tab);
          await tab.getByRole("button", { name: "Waiting (2)" }).waitFor({ timeout: FEW_SECONDS }).catch(async () => {
            assert.fail(`both sales set aside are not kept; Sell showed:\n${(await tab.evaluate(() => document.body.innerText)).slice(0, 1200)}`);
          });
        }
        assert.deepEqual(await holds(till), []);
      } finally {
        await tabB.close();
      }
    });
  });

  it("does not let a send's mark dated a day ahead hold its cart for longer than a send can take", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scanOnly(page, box, SODA.barcode);
      await settled(page);
      // Sell cannot ask the till about the sale until its kept record carries the mark.
      await page.route("**/ipc/get_sale", (route) => route.abort());
      const sent = await payLosingTheAnswer(page, box, { reached: false });
      // The kept record carries the mark of a send from another tab, dated a day ahead.
      await page.evaluate((id) => {
        const key = `vantolo.finishing.${id}`;
        const record = JSON.parse(localStorage.getItem(key));
        record.sending = { tab: "another-tab", load: "another-load", until: Date.now() + 24 * 60 * 60 * 1000 };
        localStorage.setItem(key, JSON.stringify(record));
      }, sent);
      await page.unroute("**/ipc/get_sale");
      await page.clock.install();
      await page.reload();
      await showSell(page);
      // The page's clock moves on past the longest a send can take; the cart is free again.
      await page.clock.fastForward(160_000);
      await notSavedWord(page).waitFor({ timeout: FEW_SECONDS });
      await cartIs(page, [soda()], "after the mark's time");
      assert.notEqual(await payExact(page), sent, "the given-up id is never sent again");
      assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
    });
  });

  it("never tells a receipt another tab sent as the sale sent from this tab, in a tab that sent a sale of its own", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const tabB = await page.context().newPage();
      const quiet = /\/ipc\/(get_sale|unseen_sales)$/;
      try {
        await tabB.goto(page.url());
        // Each tab sends a sale whose answer is lost while it cannot ask the till about it.
        await page.route(quiet, quietTill);
        let box = await takeSell(page);
        await scanOnly(page, box, SODA.barcode);
        await settled(page);
        await payLosingTheAnswer(page, box);
        await page.keyboard.press("Escape");
        await paymentSheet(page).waitFor({ state: "hidden" });
        // The other tab takes Sell and names the first sale; then it sends one of its own.
        box = await takeSell(tabB);
        await named(tabB, "A-000001", "in the tab that took Sell");
        await nextSale(tabB, "A-000001");
        await tabB.route(quiet, quietTill);
        await cart(tabB).getByText("The cart is empty.").waitFor();
        await scanOnly(tabB, box, BREAD.barcode);
        await settled(tabB);
        await payLosingTheAnswer(tabB, box);
        await tabB.keyboard.press("Escape");
        await paymentSheet(tabB).waitFor({ state: "hidden" });
        // Back in the first tab, which sent the soda, never the bread.
        await page.unroute(quiet);
        await takeSell(page);
        await named(page, "A-000002", "back in the first tab");
        // The bread's receipt is not this tab's; the soda's the other tab has shown already.
        const text = await page.evaluate(() => document.body.innerText);
        assert.ok(!/sent from this tab/.test(text), `a receipt is told as the sale sent from this tab:\n${text.slice(0, 1500)}`);
        assert.deepEqual(await holds(till), [
          { receipt: "A-000001", lines: [soda()] },
          { receipt: "A-000002", lines: [bread()] },
        ]);
      } finally {
        await tabB.close();
      }
    });
  });

  it("keeps the word of a sale being saved when the page was loaded again through the next customer's scan and Pay, until its receipt is named", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scanOnly(page, box, SODA.barcode);
      await settled(page);
      // The Finish is slowed on its way: it reaches the till only after the reload.
      const finish = await holdFirst(page, "complete_sale", { answered: false, outlivesPage: true });
      await box.press("Enter");
      await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
      const sent = (await within(finish.asked, "the Finish")).postDataJSON().sale.id;
      // Sell's asks to settle it go unanswered meanwhile, so it is never given up before the call
      // lands: the word stays for as long as the till has not answered.
      const questions = await hold(page, "settle_sale");
      await page.reload();
      const again = await showSell(page).then(() => page.getByLabel("Find an item"));
      const word = page.getByText(/was being saved when this page was loaded again/).first();
      const stays = async (after) => {
        try {
          await word.waitFor({ timeout: FEW_SECONDS });
        } catch {
          assert.fail(`${after}: the word of the sale being saved went; Sell showed:\n${(await page.evaluate(() => document.body.innerText)).slice(0, 1500)}`);
        }
      };
      await stays("after the reload");
      await scanOnly(page, again, BREAD.barcode);
      await page.getByText(BREAD.name).first().waitFor();
      await stays("after the next customer's scan");
      // The next customer's cart is a sale of its own: its payment opens, the word stays.
      await cart(page).getByRole("button", { name: "Pay" }).click();
      await paymentSheet(page).waitFor();
      await stays("after Pay");
      assert.ok((await paymentSheet(page).innerText()).includes("Le 5.00"), "the payment is of the bread alone");
      await page.keyboard.press("Escape");
      await paymentSheet(page).waitFor({ state: "hidden" });
      await stays("after the payment was closed");
      // The earlier call lands: the till saves it, and Sell names its receipt.
      finish.release();
      assert.equal((await within(finish.reached, "the Finish landing")).status(), 200);
      questions.release();
      await questions.stop();
      await named(page, "A-000001", "once the earlier call landed");
      await nextSale(page, "A-000001");
      await word.waitFor({ state: "hidden" });
      await cartIs(page, [bread()], "the bread rung meanwhile");
      await payExact(page);
      await doneSheet(page, "A-000002").waitFor();
      assert.deepEqual((await tillHolds(till)).map((h) => h.id)[0], sent);
      assert.deepEqual(await holds(till), [
        { receipt: "A-000001", lines: [soda()] },
        { receipt: "A-000002", lines: [bread()] },
      ]);
    });
  });
});
