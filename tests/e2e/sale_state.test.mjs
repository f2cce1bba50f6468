// What Sell does with a sale once it has gone to the till, through the real program: a cart
// whose sale the till may hold is neither paid nor changed until the till's record of that sale
// has been read, in this visit as in the next, in any tab; what is added meanwhile is a new sale;
// a sale another tab or an earlier load is still sending is told as being saved, never as not
// saved; the words follow the till's record as it changes. The answers are lost, held or slowed
// here, in the browser; the program is killed and started again where a case needs it.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, closeBrowser, hold, holdFirst, nav, valueIs, within, withTill } from "./harness.mjs";
import {
  BREAD, FEW_SECONDS, NOT_SAVED, SODA, bread, cart, cartIs, doneSheet, firstOf, holds, lock, nextSale, noteSheets, openSell, payExact, payLosingTheAnswer,
  payThroughACrash, paymentSheet, paymentsSent, saidAtSell, SELL_ELSEWHERE, receiptNamed, savedUnheard, scan, scanOnly, sellElsewhere, settled, sheetsSeen,
  shopWith, showSell, signInAfresh, signInHere, soda, takeSell, tillHolds,
} from "./selling.mjs";

// How long a page trusts the mark of a send from an earlier load of it, which nothing renews once
// that load has gone: longer than any call can take.
const MARK_TRUSTED = 150_000;
const BEING_SAVED = /being saved/;
const NOT_ANSWERING = /Vantolo isn't answering/;

// A code taken from the box, once the cart holds every code taken.
async function scanSettled(page, box, code) {
  await scanOnly(page, box, code);
  await settled(page);
}

describe("one state per sale at Sell", { timeout: 1_800_000 }, () => {
  after(closeBrowser);

  const asks = [
    { what: "Pay", ask: (page) => cart(page).getByRole("button", { name: "Pay" }).click() },
    { what: "Enter on the empty box", ask: (page, box) => box.press("Enter") },
  ];
  for (const c of asks) {
    it(`names the saved receipt instead of opening a payment when ${c.what} follows Escape on a lost answer`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        const sent = await payLosingTheAnswer(page, box);
        // The page's own questions about the sale wait until the cashier has asked to pay, so
        // it is her Pay that meets what the till holds.
        const questions = await hold(page, "get_sale");
        await page.keyboard.press("Escape");
        await paymentSheet(page).waitFor({ state: "hidden" });
        const payments = paymentsSent(page);

        await c.ask(page, box);
        questions.release();
        const shown = await firstOf({ receipt: doneSheet(page, "A-000001"), payment: paymentSheet(page) });
        assert.equal(shown, "receipt", `${c.what}: a payment sheet opened for a sale the till holds`);
        await doneSheet(page, "A-000001").getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
        await doneSheet(page, "A-000001").getByRole("button", { name: "Next sale" }).click();
        await cart(page).getByText("The cart is empty.").waitFor();
        assert.deepEqual(payments, [], `${c.what}: nothing sent again`);
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }], c.what);
        assert.deepEqual((await tillHolds(till)).map((s) => s.id), [sent]);
      });
    });
  }

  for (const locked of [false, true]) {
    const what = locked ? "with a lock and the same person's sign-in between" : "in the same visit";
    it(`puts a line added after a lost answer into a new sale, ${what}`, async () => {
      await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        await payLosingTheAnswer(page, box);
        // The page's own questions about the sale wait until the bread is rung (and go through
        // once let go).
        const questions = await hold(page, "get_sale");
        await page.keyboard.press("Escape");
        await paymentSheet(page).waitFor({ state: "hidden" });
        await noteSheets(page);

        // The customer adds bread.
        await scanSettled(page, box, BREAD.barcode);
        questions.release();
        // Once the page has done with the scan: the saved sale named by its receipt, and the
        // word that the bread is a new sale.
        await doneSheet(page).or(cart(page).locator("li.cart-line", { hasText: BREAD.name })).first().waitFor();
        if (await doneSheet(page, "A-000001").isVisible()) {
          await page.getByText(`This is a new sale: ${bread()}, rung after receipt A-000001 was saved, not on it.`).waitFor();
          await doneSheet(page, "A-000001").getByRole("button", { name: "Next sale" }).click();
        }
        if (locked) {
          await lock(page);
          await signInHere(page, CASHIER);
          await showSell(page);
          await doneSheet(page, "A-000001").or(cart(page).locator("li.cart-line")).first().waitFor();
          if (await doneSheet(page, "A-000001").isVisible()) await doneSheet(page, "A-000001").getByRole("button", { name: "Next sale" }).click();
        }

        // The bread alone waits in the open cart.
        await cartIs(page, [bread()], what);
        assert.ok((await sheetsSeen(page)).includes("Sale A-000001 done"), `${what}: the receipt was named`);
        assert.equal(await page.getByText(/not saved/).count(), 0, what);

        // Paid, the bread is a sale of its own; the soda is sold once.
        await payExact(page);
        await doneSheet(page, "A-000002").waitFor();
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }, { receipt: "A-000002", lines: [bread()] }], what);
      });
    });
  }

  it("tells a second tab that a sale still on its way from the first is being saved there, and it is sold once", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      // Tab A's Finish is held in the browser, on its way to the till.
      const held = await holdFirst(page, "complete_sale", { answered: false });
      await box.press("Enter");
      await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
      const sent = (await within(held.asked, "tab A's Finish")).postDataJSON().sale.id;
      await paymentSheet(page).getByRole("button", { name: "Saving…" }).waitFor();

      const tabB = await page.context().newPage();
      try {
        // Sell moves to tab B; tab A says so.
        await tabB.goto(page.url());
        await tabB.evaluate(() => (window.location.hash = "#/sell"));
        await tabB.getByText(SELL_ELSEWHERE, { exact: true }).waitFor();
        await takeSell(tabB);
        await sellElsewhere(page).waitFor();
        assert.equal(await page.getByLabel("Find an item").count(), 0, "tab A still sells");
        const said = await firstOf({ notSaved: tabB.getByText(/not saved/), sending: tabB.getByText(BEING_SAVED) });
        assert.equal(said, "sending", `tab B said: ${await saidAtSell(tabB).allInnerTexts()}`);
        assert.equal(await paymentSheet(tabB).count(), 0);
        const payments = paymentsSent(tabB);
        // Tab A gave Sell up: it shows nothing of the sale, which goes on being sent.
        await page.getByRole("heading", { name: "Sell moved to another tab of this browser" }).waitFor();
        const stillSent = page.getByText("A sale this tab was finishing is still being saved. The tab that has Sell says what became of it.");
        await stillSent.waitFor();
        assert.equal(await paymentSheet(page).count(), 0);

        // Tab A's call lands: its receipt is named where Sell is, and tab A's word goes.
        held.release();
        await stillSent.waitFor({ state: "detached" });
        await receiptNamed(tabB, "A-000001").waitFor();
        await nextSale(tabB);

        // Tab B: nothing says it was not saved, and a Pay there names the receipt.
        if ((await cart(tabB).getByRole("listitem").count()) > 0) {
          await cart(tabB).getByRole("button", { name: "Pay" }).click();
          assert.equal(await firstOf({ receipt: doneSheet(tabB, "A-000001"), payment: paymentSheet(tabB) }), "receipt", "tab B's Pay");
        }
        await tabB.getByText(BEING_SAVED).waitFor({ state: "detached", timeout: FEW_SECONDS });
        assert.equal(await tabB.getByText(/not saved/).count(), 0);
        assert.deepEqual(payments, []);
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
        assert.deepEqual((await tillHolds(till)).map((s) => s.id), [sent]);
      } finally {
        await tabB.close();
      }
    });
  });

  for (const where of ["in the same tab", "after a reload"]) {
    it(`says a sale whose answer another person's sign-in in another tab dropped is being saved while its call is on its way, and what the till then has, when its person signs in again ${where}`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        // Another tab of the same browser waits on the sign-in (its lock ended the cashier's
        // sign-in, which she makes again in the first tab).
        const tabB = await page.context().newPage();
        let held;
        let sent;
        try {
          await tabB.goto(page.url());
          await lock(tabB);
          await page.reload();
          await signInHere(page, CASHIER);
          const box = await openSell(page);
          await scan(page, box, SODA.barcode);
          // The cashier's Finish is slow on its way to the till.
          held = await holdFirst(page, "complete_sale", { answered: false, outlivesPage: true });
          await box.press("Enter");
          await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
          sent = (await within(held.asked, "the Finish")).postDataJSON().sale.id;

          // The owner signs in in the other tab; the first comes to show her (its next call is
          // refused for the ended sign-in), which drops the Finish's answer, whenever it comes.
          await signInHere(tabB, OWNER);
          await page.keyboard.press("Escape");
          await paymentSheet(page).waitFor({ state: "hidden" });
          await nav(page, "Sales").click();
          await page.locator(".person-name", { hasText: OWNER.name }).waitFor();
          assert.equal(await doneSheet(page).count(), 0, "nothing of the cashier's shown to the owner");
        } finally {
          await tabB.close();
        }

        // The cashier signs in again while her Finish is still on its way: it is being saved,
        // never "not saved", and no payment is taken for it.
        if (where === "after a reload") await page.reload();
        await lock(page);
        await signInHere(page, CASHIER);
        await showSell(page);
        const said = await firstOf({ notSaved: page.getByText(/not saved/), sending: page.getByText(BEING_SAVED) });
        assert.equal(said, "sending", `Sell said: ${await saidAtSell(page).allInnerTexts()}`);
        assert.equal(await paymentSheet(page).count(), 0);

        // The call lands, in a sign-in that has ended: the till refuses it, and Sell, asking
        // once the call has ended, brings the cart back to be finished, under a new id: the
        // till gave the one it was sent under up as it answered.
        held.release();
        assert.equal((await within(held.reached, "the slow Finish")).status(), 400);
        // After a reload the mark of the gone load's send is trusted until it runs out.
        await page.getByText(NOT_SAVED).waitFor({ timeout: (where === "after a reload" ? MARK_TRUSTED : 0) + FEW_SECONDS });
        await cartIs(page, [soda()], where);
        assert.notEqual(await payExact(page), sent, where);
        await doneSheet(page, "A-000001").waitFor();
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }], where);
      });
    });
  }

  for (const heard of [1, 2]) {
    const what = `${heard} heard as done`;
    it(`tells apart after a restart the sales the page heard as done from the one cut off before the till, each by its own note: ${what}`, async () => {
      await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        for (let i = 1; i <= heard; i++) {
          await scan(page, box, SODA.barcode);
          await payExact(page);
          await doneSheet(page, `A-00000${i}`).getByRole("button", { name: "Next sale" }).click();
          await cart(page).getByText("The cart is empty.").waitFor();
        }
        // The bread's Finish never reaches the till: the program is killed first.
        await scan(page, box, BREAD.barcode);
        await payThroughACrash(page, till, box, false);
        await till.restart();
        await signInAfresh(page, till, CASHIER);
        await showSell(page);

        // The bread comes back to be finished; each note names the one sale it speaks of.
        await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
        await saidAtSell(page).getByText(/not saved/).first().waitFor();
        // Each word is a paragraph of its own.
        const notes = await saidAtSell(page).locator("p").allInnerTexts();
        for (const note of notes) {
          if (/not saved/.test(note)) {
            assert.doesNotMatch(note, /saved (this sale|these sales)|just before it stopped|Receipt A-/, `${what}: a note of the bread speaks of another sale:\n${note}`);
            assert.match(note, new RegExp(`${BREAD.name}|Le 5\\.00`), `${what}: the note names the bread's sale:\n${note}`);
          }
        }
        // The sales the page heard as done are not told again as news of the stop.
        assert.equal(await page.getByText(/just before it stopped/).count(), 0, `${what}:\n${notes.join("\n")}`);
        await payExact(page);
        await doneSheet(page, `A-00000${heard + 1}`).waitFor();
        const sodas = Array.from({ length: heard }, (_, i) => ({ receipt: `A-00000${i + 1}`, lines: [soda()] }));
        assert.deepEqual(await holds(till), [...sodas, { receipt: `A-00000${heard + 1}`, lines: [bread()] }], what);
      });
    });
  }

  it("never says a sale still on its way was not saved when the page is reloaded during its Finish, and names its receipt once the till has it", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      // Finish's request is slowed on its way: it reaches the till only after the reload.
      const held = await holdFirst(page, "complete_sale", { answered: false, outlivesPage: true });
      await box.press("Enter");
      await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
      const sent = (await within(held.asked, "the Finish")).postDataJSON().sale.id;
      await page.reload();
      await showSell(page);

      const said = await firstOf({ notSaved: page.getByText(/not saved/), sending: page.getByText(BEING_SAVED) });
      assert.equal(said, "sending", `Sell said: ${await saidAtSell(page).allInnerTexts()}`);
      assert.equal(await paymentSheet(page).count(), 0);

      // It lands: the page names its receipt, and no "not saved" is left on screen.
      held.release();
      assert.equal((await within(held.reached, "the slowed Finish")).status(), 200);
      const named = doneSheet(page, "A-000001").or(saidAtSell(page).getByText(/A-000001/));
      await named.first().waitFor();
      assert.equal(await page.getByText(/not saved/).count(), 0);
      if (await doneSheet(page, "A-000001").isVisible()) await doneSheet(page, "A-000001").getByRole("button", { name: "Next sale" }).click();
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual((await tillHolds(till)).map((s) => s.id), [sent]);
      assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
    });
  });

  const visits = [
    { what: "the owner only opens Sell", owners: [] },
    { what: "the owner rings up bread of her own", owners: [bread()] },
  ];
  for (const c of visits) {
    it(`keeps each person's open cart for them across another person's visit to Sell: ${c.what}`, async () => {
      await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        await lock(page);
        await signInHere(page, OWNER);
        const hers = await openSell(page);
        await cart(page).getByText("The cart is empty.").waitFor();
        if (c.owners.length > 0) await scan(page, hers, BREAD.barcode);
        await lock(page);

        await signInHere(page, CASHIER);
        await openSell(page);
        await cartIs(page, [soda()], `${c.what}: the cashier's cart`);
        if (c.owners.length > 0) {
          await lock(page);
          await signInHere(page, OWNER);
          await openSell(page);
          await cartIs(page, c.owners, `${c.what}: the owner's cart`);
          await lock(page);
          await signInHere(page, CASHIER);
          await openSell(page);
          await cartIs(page, [soda()], `${c.what}: the cashier's cart again`);
        }
        await payExact(page);
        await doneSheet(page, "A-000001").waitFor();
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }], c.what);
      });
    });
  }

  const losses = [
    { what: "saved, its answer lost", reached: true },
    { what: "lost before the till had it", reached: false },
  ];
  for (const c of losses) {
    it(`replaces "isn't answering" within a few seconds with what the till has while it answers other calls: ${c.what}`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        const sent = await payLosingTheAnswer(page, box, { reached: c.reached });
        // The cashier looks at the sheet; the till answers every call meanwhile.
        if (c.reached) {
          const done = doneSheet(page, "A-000001");
          await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor({ timeout: FEW_SECONDS });
          assert.equal(await page.getByText(NOT_ANSWERING).count(), 0, c.what);
          await done.getByRole("button", { name: "Next sale" }).click();
          await cart(page).getByText("The cart is empty.").waitFor();
        } else {
          await page.getByText(/not saved/).first().waitFor({ timeout: FEW_SECONDS });
          assert.equal(await page.getByText(NOT_ANSWERING).count(), 0, c.what);
          // Finished under a new id: the till gave up the one it had no sale under.
          const again = paymentSheet(page);
          if (await again.isVisible()) await again.getByRole("button", { name: "Exact" }).click();
          else await payExact(page);
          await doneSheet(page, "A-000001").waitFor();
        }
        const ids = (await tillHolds(till)).map((s) => s.id);
        assert.equal(ids.length, 1, c.what);
        assert.equal(ids[0] === sent, c.reached, `${c.what}: the sale's id`);
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }], c.what);
      });
    });
  }
});
