// Sales whose answers never came and pages left open across sign-ins: a sale in flight is
// settled only for the person who rang it up, each sale on its own, and a page acts only as the
// person it shows.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { CASHIER, OWNER, answerOf, closeBrowser, openPage, signInAs, withTill } from "./harness.mjs";
import {
  BREAD, NOT_SAVED, PAY_AGAIN, SODA, cart, lock, openSell, payExact, payLosingTheAnswer, payThroughACrash, recorded, saidAtSell, savedBeforeStop, savedUnheard, scan, sell,
  sellElsewhere, settled, shopWith, showSell, signInAfresh, signInHere, takeSell,
  quietTill,
} from "./selling.mjs";

// The sales Sell lists under what it says, as their rows read.
const savedList = (page) => saidAtSell(page).getByRole("list", { name: "Saved sales" }).getByRole("listitem").allInnerTexts();
// A listed sale's row: its receipt, time and total.
const listed = (receipt, total) => new RegExp(`^Receipt ${receipt} · \\d\\d:\\d\\d · ${total.replace(".", "\\.")}$`);
async function rowsAre(page, patterns) {
  const rows = await savedList(page);
  assert.equal(rows.length, patterns.length, rows.join("\n"));
  rows.forEach((row, i) => assert.match(row, patterns[i]));
}
// What Sell says at the new address after an unclean stop, with a list of sales or none.
const stopNews = (served, taken, any) =>
  `Vantolo stopped without closing properly, and now serves this page at a new address, on port ${served}: port ${taken}, its address before, was taken by another program. ` +
  (any
    ? "The sales of yours it saved before it stopped are listed here, newest first. A sale you were finishing when it stopped that isn't listed was not saved: ring it up again; the customer may already have paid."
    : "It saved no sale of yours today before it stopped, so a sale you were finishing then was not saved: ring it up again; the customer may already have paid.");

const waitsForMusa = `A sale ${CASHIER.name} was finishing waits for ${CASHIER.name} to sign in: only ${CASHIER.name} is told what became of it.`;
const WATER = { name: "Still water 1.5L", barcode: "6001000000042", sellPrice: 1000 };

// Starts the program again (stopped, or killed before) while another program holds its port, so
// it serves another. Answers the new port and the old.
async function restartOnAnotherPort(till) {
  const oldPort = Number(new URL(till.url).port);
  const blocker = createServer();
  await new Promise((done, fail) => blocker.once("error", fail).listen(oldPort, "127.0.0.1", done));
  try {
    await till.restart();
  } finally {
    await new Promise((done) => blocker.close(done));
  }
  const moved = Number(new URL(till.url).port);
  assert.notEqual(moved, oldPort, "served on another port");
  return { moved, oldPort };
}

// The cashier's soda paid, saved by the till but its answer lost, the payment sheet closed and
// the till locked: a kept cart whose sale the page has not heard of. Answers the sale's id.
async function keptCartLocked(page) {
  const box = await openSell(page);
  await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
  await scan(page, box, SODA.barcode);
  const sent = await payLosingTheAnswer(page, box);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Payment" }).waitFor({ state: "hidden" });
  await lock(page);
  return sent;
}

describe("sales in flight and pages across sign-ins", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("settles a sale cut off by a crash for the cashier who rang it up, never for whoever signs in first", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const sales = [];
      for (const reached of [true, false]) {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        const sent = await payThroughACrash(page, till, box, reached);
        await till.restart();

        // The owner signs in first: told that the sale waits for the cashier, never shown it.
        await signInAfresh(page, till, OWNER);
        await openSell(page);
        await page.getByText(waitsForMusa).waitFor();
        await cart(page).getByText("The cart is empty.").waitFor();
        assert.equal(await page.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0);
        assert.deepEqual(await recorded(till), (reached ? [...sales, sent] : sales).sort());

        // Then the cashier: their sale is named by its receipt, or its cart comes back once.
        let finished = sent;
        await page.getByRole("button", { name: "Lock" }).click();
        await signInAfresh(page, till, CASHIER);
        await showSell(page);
        if (reached) {
          const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
          await done.getByText(savedBeforeStop("A-000001", "Le 37.50")).waitFor();
          await done.getByRole("button", { name: "Next sale" }).click();
          await cart(page).getByText("The cart is empty.").waitFor();
        } else {
          await page.getByText(NOT_SAVED).waitFor();
          await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
          await cart(page).getByRole("button", { name: "Pay" }).click();
          const sold = answerOf(page, "complete_sale");
          await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
          assert.equal((await sold).status(), 200);
          // Under a new id: the till gave up the one it had no sale under.
          finished = (await sold).request().postDataJSON().sale.id;
          assert.notEqual(finished, sent);
          await page.getByRole("dialog", { name: "Sale A-000002 done" }).getByRole("button", { name: "Next sale" }).click();
        }
        sales.push(finished);
        assert.deepEqual(await recorded(till), [...sales].sort());
      }
      // Signing in again settles nothing twice.
      await page.getByRole("button", { name: "Lock" }).click();
      await signInAfresh(page, till, OWNER);
      await openSell(page);
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.equal(await page.getByText(waitsForMusa).count(), 0);
      assert.deepEqual(await recorded(till), [...sales].sort());
    });
  });

  it("keeps each of two tabs' sales in flight and settles each once after a crash", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const tabB = await page.context().newPage();
      await tabB.goto(page.url());
      const boxA = await takeSell(page);
      await scan(page, boxA, SODA.barcode);
      // Until the restart neither tab can ask the till about a sale or its person's unseen ones
      // (either would name it at once).
      for (const tab of [page, tabB]) await tab.route(/\/ipc\/(get_sale|unseen_sales)$/, quietTill);

      // Tab A's sale is stored but its answer never reaches the page.
      let x = null;
      await page.route("**/ipc/complete_sale", async (route) => {
        x = route.request().postDataJSON().sale.id;
        assert.equal((await route.fetch()).status(), 200);
        await route.abort();
      });
      await boxA.press("Enter");
      const paymentA = page.getByRole("dialog", { name: "Payment" });
      await paymentA.getByRole("button", { name: "Exact" }).click();
      await paymentA.getByText(/^Vantolo isn't answering\./).waitFor();
      await page.unroute("**/ipc/complete_sale");
      await page.keyboard.press("Escape");
      await paymentA.waitFor({ state: "hidden" });
      // Sell moves to tab B, where the bread is rung; tab A says Sell moved.
      const boxB = await takeSell(tabB);
      await sellElsewhere(page).waitFor();
      await scan(tabB, boxB, BREAD.barcode);
      // Tab B's never reaches the till: the program dies first.
      const y = await payThroughACrash(tabB, till, boxB, false);
      await till.restart();
      for (const tab of [page, tabB]) await tab.unroute(/\/ipc\/(get_sale|unseen_sales)$/);

      await signInAfresh(page, till, CASHIER);
      assert.deepEqual(await recorded(till), [x]);
      await takeSell(page);
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedBeforeStop("A-000001", "Le 37.50")).waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await page.getByText(NOT_SAVED).waitFor();
      await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
      assert.equal(await cart(page).getByRole("listitem", { name: SODA.name }).count(), 0);
      await cart(page).getByRole("button", { name: "Pay" }).click();
      const sold = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      assert.equal((await sold).status(), 200);
      // Under a new id: the till gave up the one it had no sale under.
      const yFinished = (await sold).request().postDataJSON().sale.id;
      assert.notEqual(yFinished, y);
      await page.getByRole("dialog", { name: "Sale A-000002 done" }).getByRole("button", { name: "Next sale" }).click();

      // The other tab, taking Sell again, settles nothing again: tab A told what became of both.
      await tabB.goto(till.url);
      await takeSell(tabB);
      await settled(tabB);
      assert.equal(await tabB.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0);
      assert.equal(await tabB.getByText(/sent from this tab/).count(), 0);
      await cart(tabB).getByText("The cart is empty.").waitFor();
      assert.equal(await tabB.getByText(/not saved/).count(), 0);
      assert.deepEqual(await recorded(till), [x, yFinished].sort());
      await tabB.close();
    });
  });

  it("records nothing from a tab that shows a cashier after the owner signed in elsewhere, and shows the owner", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
      await scan(page, box, SODA.barcode);
      // Le 30.00 off Le 37.50: far past the cashier's cap, which asks for the owner's PIN.
      await cart(page).getByRole("button", { name: "Discount" }).click();
      const discount = page.getByRole("dialog", { name: "Discount" });
      await discount.getByLabel("Take off").fill("30");
      await discount.getByRole("button", { name: "Apply" }).click();
      await cart(page).getByLabel("Total").getByText("Le 7.50").waitFor();

      // The owner signs in at another page of the till.
      await signInAs(till, OWNER);

      await box.press("Enter");
      const refused = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      const answer = await refused;
      assert.equal(answer.status(), 400);
      assert.equal((await answer.json()).code, "signed_out");
      // The refusal sends the page to the sign-in screen, which lists everyone, until the status
      // it asks for says who is signed in: the page then shows the owner alone, with none of the
      // cashier's cart.
      await page.waitForFunction(
        ([owner, cashier]) => {
          const names = [...document.querySelectorAll(".person-name")].map((e) => e.textContent ?? "");
          const picker = [...document.querySelectorAll("h1")].some((h) => h.textContent === "Who's at the till?");
          return !picker && names.some((n) => n.includes(owner)) && !names.some((n) => n.includes(cashier));
        },
        [OWNER.name, CASHIER.name],
      );
      assert.equal(await page.locator(".person-name", { hasText: CASHIER.name }).count(), 0);
      await openSell(page);
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual(await till.call("sales_today"), []);
    });
  });

  it("keeps a sale refused because its sign-in ended for its cashier, who gets its cart back at their next sign-in: one sale in the end", async () => {
    // The owner signs in at another page of the till while the cashier's Finish waits to be
    // carried out, or before a stale page that still shows the cashier sends its Pay.
    for (const when of ["while Finish waits", "before Pay"]) {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
        await scan(page, box, SODA.barcode);
        if (when === "before Pay") await signInAs(till, OWNER);
        let sent = null;
        await page.route("**/ipc/complete_sale", async (route) => {
          sent = route.request().postDataJSON().sale.id;
          if (when === "while Finish waits") await signInAs(till, OWNER);
          await route.continue();
        });
        await box.press("Enter");
        const refused = answerOf(page, "complete_sale");
        await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
        const answer = await refused;
        assert.equal((await answer.json()).code, "signed_out", when);
        await page.unroute("**/ipc/complete_sale");

        // The owner is shown, told only that a sale waits for the cashier.
        await page.locator(".person-name", { hasText: OWNER.name }).waitFor();
        await showSell(page);
        await page.getByText(waitsForMusa).waitFor();
        await cart(page).getByText("The cart is empty.").waitFor();
        assert.deepEqual(await recorded(till), [], when);

        // The cashier signs in again: the cart is back with a word that it was not saved.
        await page.getByRole("button", { name: "Lock" }).click();
        await signInAfresh(page, till, CASHIER);
        await showSell(page);
        await page.getByText(NOT_SAVED).waitFor();
        await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
        assert.notEqual(await payExact(page), sent, `${when}: the given-up id is never sent again`);
        await page.getByRole("dialog", { name: "Sale A-000001 done" }).getByRole("button", { name: "Next sale" }).click();
        assert.equal((await recorded(till)).length, 1, when);

        // Said once: the next sign-in finds nothing left.
        await page.getByRole("button", { name: "Lock" }).click();
        await signInAfresh(page, till, CASHIER);
        await openSell(page);
        await cart(page).getByText("The cart is empty.").waitFor();
        assert.equal(await page.getByText(/not saved/).count(), 0, when);
      });
    }
  });

  it("says in each of three tabs what became of its own sale after a crash, so each is rung up once", async () => {
    await withTill(shopWith([SODA, BREAD, WATER], { cashier: true }), async ({ page, till }) => {
      const tabs = [page, await page.context().newPage(), await page.context().newPage()];
      for (const tab of tabs.slice(1)) await tab.goto(page.url());
      // Sell moves from tab to tab: each rings its item and sends it. The first two tabs' sales are
      // stored without their answers; the third never reaches the till, which dies first. Until
      // then no tab can ask the till about its sale or its person's unseen ones (a page asks by
      // itself every few seconds, and at every visit to Sell, and would name the receipts before
      // the crash).
      for (const tab of tabs) await tab.route(/\/ipc\/(get_sale|unseen_sales)$/, quietTill);
      const ids = [];
      for (const [i, item] of [SODA, BREAD, WATER].entries()) {
        const box = await takeSell(tabs[i]);
        if (i > 0) await sellElsewhere(tabs[i - 1]).waitFor();
        await scan(tabs[i], box, item.barcode);
        if (i < 2) {
          ids.push(await payLosingTheAnswer(tabs[i], box));
          await tabs[i].keyboard.press("Escape");
          await tabs[i].getByRole("dialog", { name: "Payment" }).waitFor({ state: "hidden" });
        } else ids.push(await payThroughACrash(tabs[i], till, box, false));
      }
      const [x, y, z] = ids;
      await till.restart();
      for (const tab of tabs) await tab.unroute(/\/ipc\/(get_sale|unseen_sales)$/);

      // The first tab to open Sell names the stored sales and takes up the cart that was not.
      await signInAfresh(tabs[0], till, CASHIER);
      assert.deepEqual(await recorded(till), [x, y].sort());
      await takeSell(tabs[0]);
      const done = tabs[0].getByRole("dialog", { name: "Sale A-000001 done" });
      // Both receipts are named before anything can be paid; the till's unseen sales name the
      // first as saved whose answer never reached a page, or as saved before the stop.
      await done.getByText(/^This sale was saved as receipt A-000001 at \d\d:\d\d, total Le 37\.50, (just before Vantolo stopped|though its answer never reached this page)\. Don't ring it up again\. Saved as well: receipt A-000002 at \d\d:\d\d, total Le 5\.00\.$/).waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await tabs[0].getByText(NOT_SAVED).waitFor();
      await cart(tabs[0]).getByRole("listitem", { name: WATER.name }).waitFor();

      // The first tab told both receipts: the other tabs, each taking Sell in turn, tell nothing
      // again and say nothing of "this tab". The cart cut off goes with Sell, in one tab at a time.
      for (const tab of tabs.slice(1)) {
        await tab.goto(till.url);
        await takeSell(tab);
        await settled(tab);
        await sellElsewhere(tabs[0]).waitFor();
        assert.equal(await tab.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0);
        assert.equal(await tab.getByText(/sent from this tab/).count(), 0);
        await cart(tab).getByRole("listitem", { name: WATER.name }).waitFor();
        assert.equal(await cart(tabs[0]).count(), 0, "the cart cut off is in the tab that has Sell only");
      }
      await takeSell(tabs[0]);
      await cart(tabs[0]).getByRole("listitem", { name: WATER.name }).waitFor();
      // Acting on what each shows: only the first tab takes a payment, for the third sale.
      // Under a new id: the till gave up the one it had no sale under.
      const zFinished = await payExact(tabs[0]);
      assert.notEqual(zFinished, z);
      // Its receipt is seen once the cashier closes its sheet; until then every tab would name it.
      await tabs[0].getByRole("dialog", { name: "Sale A-000003 done" }).getByRole("button", { name: "Next sale" }).click();
      await tabs[0].getByRole("dialog", { name: "Sale A-000003 done" }).waitFor({ state: "hidden" });
      assert.deepEqual(await recorded(till), [x, y, zFinished].sort());
      // Each tab said its word once.
      for (const tab of tabs.slice(1)) {
        await tab.reload();
        await takeSell(tab);
        await cart(tab).getByText("The cart is empty.").waitFor();
        assert.equal(await tab.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0);
        assert.equal(await tab.getByText(/sent from this tab/).count(), 0);
      }
      for (const tab of tabs.slice(1)) await tab.close();
    });
  });

  it("names a sale saved just before an unclean stop to its cashier at the till's new address when its last port was taken, until a page has shown it", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const sent = await payThroughACrash(page, till, box, true);
      // Another program takes the port while Vantolo is down.
      const { moved, oldPort } = await restartOnAnotherPort(till);
      assert.match(readFileSync(till.log, "utf8"), new RegExp(`port ${oldPort}, the page's port at the last start, is taken by another program .*served on port ${moved} instead`));

      // The first page at the new address is closed right after its read: the till answered it,
      // the page never heard. The word is not lost with it.
      const first = await page.context().newPage();
      let answered;
      const firstRead = new Promise((done) => (answered = done));
      await first.route("**/ipc/unseen_sales", async (route) => answered(await (await route.fetch()).json()));
      await signInAfresh(first, till, CASHIER);
      await showSell(first);
      assert.deepEqual((await firstRead).sales.map((s) => s.id), [sent], "the till answered the first read");
      await first.close();
      const named = async () => (await till.call("unseen_sales")).sales.map((s) => s.id);
      assert.deepEqual(await named(), [sent], "still named after the lost answer");

      // Another page there, in the cashier's sign-in the closed page made: it has no record of
      // the sale, the till names it with the stop's news.
      await page.goto(till.url);
      await showSell(page);
      await saidAtSell(page).getByText(stopNews(moved, oldPort, true)).waitFor();
      await rowsAre(page, [listed("A-000001", "Le 37.50")]);
      assert.equal(await page.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0, "no receipt of its own: the list names it");
      assert.deepEqual(await named(), [sent], "named until the cashier acts with it on screen");
      assert.deepEqual(await recorded(till), [sent]);

      // The cashier's next action with the list on screen tells the till it was shown.
      // (A page that lists a receipt tells the till it was shown first; that is not this.)
      const seen = page.waitForResponse(
        (r) => new URL(r.url()).pathname === "/ipc/sale_seen" && !r.request().postDataJSON()?.shown,
      );
      await cart(page).getByText("The cart is empty.").waitFor();
      await page.getByLabel("Find an item").press("Enter");
      const ack = await seen;
      assert.equal(ack.status(), 200);
      assert.deepEqual(ack.request().postDataJSON(), { id: sent });
      assert.deepEqual(await named(), [], "forgotten once a page has shown it");

      // Once shown: another sign-in is told nothing more.
      await page.getByRole("button", { name: "Lock" }).click();
      await signInAfresh(page, till, CASHIER);
      await openSell(page);
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.equal(await page.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0);
      assert.equal(await page.getByText(/Vantolo stopped|new address/).count(), 0);
      assert.deepEqual(await recorded(till), [sent]);
    });
  });

  it("keeps the till's word on a sale saved just before an unclean stop when Sell is left before its answer comes", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const sent = await payThroughACrash(page, till, box, true);
      await till.restart();

      // Another browser, with no record of the sale: its Sell is left while the read is on its way.
      const other = await openPage(till);
      try {
        const tab = other.page;
        let held;
        const reached = new Promise((done) => (held = done));
        let holding = true;
        await tab.route("**/ipc/unseen_sales", (route) => {
          if (!holding) return route.continue();
          holding = false;
          held(route);
        });
        await signInAfresh(tab, till, CASHIER);
        await showSell(tab);
        const read = await reached;
        await tab.evaluate(() => (window.location.hash = "#/sales"));
        await tab.getByRole("heading", { name: "Today's sales" }).waitFor();
        const looked = tab.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/unseen_sales");
        looked.catch(() => undefined);
        await read.continue();
        assert.equal((await looked).status(), 200, "the left visit heard the till's word unseen");

        assert.deepEqual((await till.call("unseen_sales")).sales.map((s) => s.id), [sent], "still named: no page showed it");

        // Back on Sell, the word comes: its receipt, saved before the stop.
        await showSell(tab);
        const done = tab.getByRole("dialog", { name: "Sale A-000001 done" });
        await done.getByText(savedBeforeStop("A-000001", "Le 37.50")).waitFor();
        assert.equal(await tab.getByText(/not saved/).count(), 0);
        assert.deepEqual(await recorded(till), [sent]);
        // Closed by the cashier: shown, so the till names it no more.
        const seen = tab.waitForResponse(
          (r) => new URL(r.url()).pathname === "/ipc/sale_seen" && !r.request().postDataJSON()?.shown,
        );
        await done.getByRole("button", { name: "Next sale" }).click();
        assert.deepEqual((await seen).request().postDataJSON(), { id: sent });
        assert.deepEqual((await till.call("unseen_sales")).sales, []);
      } finally {
        await other.close();
      }
    });
  });
  it("names the saved receipt when a retry after a lost answer is refused because its person signed in again elsewhere, and never says it was not saved", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
      await scan(page, box, SODA.barcode);
      const sent = await payLosingTheAnswer(page, box);
      // The cashier signs in again at another page of the till; this tab still shows the old
      // sign-in, and its Finish is sent again there.
      await signInAs(till, CASHIER);
      const refused = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Finish sale" }).click();
      const answer = await refused;
      assert.equal((await answer.json()).code, "signed_out");
      assert.equal(answer.request().postDataJSON().sale.id, sent);

      // The page shows the cashier's new sign-in: Sell names the receipt the till holds.
      await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
      await showSell(page);
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
      assert.equal(await page.getByText(/not saved/).count(), 0);
      await done.getByRole("button", { name: "Next sale" }).click();
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual(await recorded(till), [sent]);
    });
  });

  it("asks the till about a kept cart before any payment after Escape and Lock: its receipt when saved, else its cart with the word that it was not saved", async () => {
    // Its answer lost after the till saved it; or Escape on "Saving…" and a Lock, the till
    // refusing it afterwards for the ended sign-in.
    for (const how of ["saved, its answer lost", "refused after the lock"]) {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const box = await openSell(page);
        await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
        await scan(page, box, SODA.barcode);
        const payment = page.getByRole("dialog", { name: "Payment" });
        let sent = null;
        let refusal = null;
        let finished = null;
        if (how === "saved, its answer lost") {
          sent = await payLosingTheAnswer(page, box);
          await page.keyboard.press("Escape");
          await payment.waitFor({ state: "hidden" });
          await lock(page);
        } else {
          let held;
          const reached = new Promise((done) => (held = done));
          await page.route("**/ipc/complete_sale", (route) => held(route));
          await box.press("Enter");
          await payment.getByRole("button", { name: "Exact" }).click();
          const route = await reached;
          sent = route.request().postDataJSON().sale.id;
          await payment.getByRole("button", { name: "Saving…" }).waitFor();
          await page.keyboard.press("Escape");
          await payment.waitFor({ state: "hidden" });
          await lock(page);
          const answer = await route.fetch();
          refusal = (await answer.json()).code;
          await route.fulfill({ response: answer });
          await page.unroute("**/ipc/complete_sale");
          assert.equal(refusal, "signed_out", how);
        }
        const payments = [];
        page.on("request", (r) => new URL(r.url()).pathname === "/ipc/complete_sale" && payments.push(r));

        // The same person signs in again in the same tab: Sell asks the till first.
        await signInHere(page, CASHIER);
        await showSell(page);
        if (how === "saved, its answer lost") {
          const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
          await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
          await done.getByRole("button", { name: "Next sale" }).click();
          await cart(page).getByText("The cart is empty.").waitFor();
          assert.equal(payments.length, 0, `${how}: nothing sent again`);
        } else {
          await saidAtSell(page).getByText(NOT_SAVED).waitFor();
          await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
          assert.deepEqual(await recorded(till), [], how);
          finished = await payExact(page);
          assert.notEqual(finished, sent, `${how}: the given-up id is never sent again`);
          await page.getByRole("dialog", { name: "Sale A-000001 done" }).waitFor();
        }
        assert.equal(await page.getByText(PAY_AGAIN).count(), 0, how);
        assert.deepEqual(await recorded(till), [finished ?? sent], how);
      });
    }
  });

  it("asks the till again at Pay and every few seconds about a kept cart it could not answer for when Sell opened, and shows its receipt instead of the payment", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const sent = await keptCartLocked(page);

      // Signed in again, Sell's questions about the cart get no answer: neither the one about the
      // cart's sale nor the one about the person's unseen sales.
      let refused = 0;
      await page.route("**/ipc/get_sale", (route) => {
        refused += 1;
        return route.abort();
      });
      await page.route("**/ipc/unseen_sales", (route) => route.abort());
      await signInHere(page, CASHIER);
      await showSell(page);
      await cart(page).getByText(`Vantolo hasn't said yet whether the sale of ${SODA.name} × 1, total Le 37.50, was saved: Sell is checking. Don't ring it up again.`).waitFor();
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      assert.ok(refused > 0);

      // Pay asks the till first: still no answer, so no payment sheet.
      const askedAtPay = page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/get_sale");
      await cart(page).getByRole("button", { name: "Pay" }).click();
      await askedAtPay;
      assert.equal(await page.getByRole("dialog", { name: "Payment" }).count(), 0);

      // Once the till answers, the page's own question names the receipt, never a payment sheet.
      const asked = answerOf(page, "get_sale");
      await page.unroute("**/ipc/unseen_sales");
      await page.unroute("**/ipc/get_sale");
      assert.equal((await asked).status(), 200);
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
      assert.equal(await page.getByRole("dialog", { name: "Payment" }).count(), 0);
      await done.getByRole("button", { name: "Next sale" }).click();
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual(await recorded(till), [sent]);
    });
  });

  it("takes the till's list of unseen sales as its word that a kept cart's sale was saved, though its own question about that sale got no answer", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const sent = await keptCartLocked(page);

      // Signed in again: the question about the cart's sale is lost, the unseen list answered.
      await page.route("**/ipc/get_sale", (route) => route.abort());
      const payments = [];
      page.on("request", (r) => new URL(r.url()).pathname === "/ipc/complete_sale" && payments.push(r));
      await signInHere(page, CASHIER);
      await showSell(page);
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
      // Its receipt, and no cart of it left under the sheet to be paid again.
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.equal(await cart(page).getByRole("listitem", { name: SODA.name }).count(), 0);
      assert.equal(await page.getByText(/hasn't said yet whether/).count(), 0);
      await done.getByRole("button", { name: "Next sale" }).click();
      await cart(page).getByText("The cart is empty.").waitFor();
      await page.unroute("**/ipc/get_sale");
      assert.equal(payments.length, 0);
      assert.deepEqual(await recorded(till), [sent]);
    });
  });

  it("tells a cashier at the new address after an unclean stop that the sale cut off before the till saved it was not saved, and it is rung up once", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      // Killed as Finish leaves the page, before the till has the sale.
      await payThroughACrash(page, till, box, false);
      const { moved, oldPort } = await restartOnAnotherPort(till);

      await signInAfresh(page, till, CASHIER);
      await showSell(page);
      await saidAtSell(page).getByText(stopNews(moved, oldPort, false)).waitFor();
      assert.equal(await page.getByText(PAY_AGAIN).count(), 0);
      await cart(page).getByText("The cart is empty.").waitFor();
      // Rung up again: one sale.
      const again = await openSell(page);
      await scan(page, again, SODA.barcode);
      await payExact(page);
      await page.getByRole("dialog", { name: "Sale A-000001 done" }).getByRole("button", { name: "Next sale" }).click();
      assert.equal((await till.call("sales_today")).length, 1);

      // Said to the cashier once: the next sign-in says nothing of it.
      await lock(page);
      await signInHere(page, CASHIER);
      await openSell(page);
      assert.equal(await page.getByText(/Vantolo stopped|new address/).count(), 0);
    });
  });

  it("lists each sale the cashier's till saved before an unclean stop at the new address, newest first, with its time and total", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const [soda, bread] = (await till.call("list_items")).sort((a, b) => (a.name === SODA.name ? -1 : 1)).map((i) => i.id);
      assert.ok(soda && bread);
      // Three sales heard, their receipts shown; a fourth saved whose answer never came, the
      // program killed.
      for (const lines of [[[soda, 1, SODA.sellPrice]], [[soda, 2, SODA.sellPrice]], [[bread, 3, BREAD.sellPrice]]]) {
        const heard = await sell(till, lines, { tendered: lines[0][1] * lines[0][2] });
        await till.call("sale_seen", { id: heard.id });
      }
      const box = await openSell(page);
      await scan(page, box, BREAD.barcode);
      await payThroughACrash(page, till, box, true);
      await restartOnAnotherPort(till);

      await signInAfresh(page, till, CASHIER);
      await showSell(page);
      await saidAtSell(page).getByText(/The sales of yours it saved before it stopped are listed here, newest first\./).waitFor();
      await rowsAre(page, [listed("A-000004", "Le 5.00"), listed("A-000003", "Le 15.00"), listed("A-000002", "Le 75.00"), listed("A-000001", "Le 37.50")]);
      const times = (await till.call("sales_today")).sort((a, b) => (a.at < b.at ? 1 : -1)).map((s) => new Date(s.at).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" }));
      assert.deepEqual((await savedList(page)).map((r) => r.split(" · ")[1]), times);
      assert.equal(await page.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0, "no receipt of the first customer's on screen");
      assert.equal(await page.getByText(PAY_AGAIN).count(), 0);
    });
  });
});
