// A phone's sale whose answer was lost, through the main computer's phone port. Across a restart
// of the main computer: the phone's Finish is saved but its answer is cut, the main computer stops
// without a clean stop and starts again, and the phone's Pay, sent again, is refused for its ended
// session; signed in again, Sell on the phone names the receipt the till holds and never says the
// sale was not saved. A saved sale whose answer a Lock dropped is named at the next sign-in; a
// cart the till never had comes back with its word after a reload and after a restart whose
// retry is refused; a reload while Sell checks a sale names the sale being checked.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, closeBrowser, endMainComputerTurn, hubPorts, openPage, PHONE_SCREEN, setUpShop, startTill, signInOnPhone, takeMainComputerTurn } from "./harness.mjs";
import { NOT_SAVED, SODA, cart, cartIs, doneSheet, nextSale, openSell, receiptNamed, saveItem, savedBeforeStop, scan, soda, FEW_SECONDS } from "./selling.mjs";

// A shop whose main computer serves phones, and a phone signed in at Sell with a soda in its cart.
async function phoneAtSell(till) {
  await setUpShop(till, { cashier: true });
  await saveItem(till, { name: SODA.name, barcode: SODA.barcode, sell_price: SODA.sellPrice });
  assert.equal((await till.call("become_main_computer")).running, true);
  const { httpsPort } = await hubPorts(till);
  const phone = await openPage(till, PHONE_SCREEN);
  await phone.page.goto(`https://localhost:${httpsPort}/`);
  await signInOnPhone(phone.page, CASHIER);
  const box = await openSell(phone.page);
  await scan(phone.page, box, SODA.barcode);
  return { phone, page: phone.page, box, httpsPort };
}

// The phone's Finish of its cart, its answer lost: after the till saved it (`reached`) or before.
async function finishLosingTheAnswer(page, box, { reached }) {
  let sent = null;
  await page.route("**/app/call/complete_sale", async (route) => {
    sent = route.request().postDataJSON().sale.id;
    if (reached) assert.equal((await route.fetch()).status(), 200);
    await route.abort();
  });
  await box.press("Enter");
  const payment = page.getByRole("dialog", { name: "Payment" });
  await payment.getByRole("button", { name: "Exact" }).tap();
  await payment.getByText(/Don't ring this sale up again|not saved/).first().waitFor();
  await page.unroute("**/app/call/complete_sale");
  return sent;
}

// The phone's asks of one command (with `first`, only its first) held back until `release`.
async function holdOnPhone(page, command, { first = false } = {}) {
  let release;
  const held = new Promise((r) => (release = r));
  let asked;
  const askedFor = new Promise((r) => (asked = r));
  let n = 0;
  await page.route(`**/app/call/${command}`, async (route) => {
    if (first && n++ > 0) return route.continue();
    asked();
    await held;
    await route.continue().catch(() => undefined);
  });
  return { release, asked: askedFor };
}

async function namedOnPhone(page, receipt, what) {
  try {
    await receiptNamed(page, receipt).waitFor({ timeout: FEW_SECONDS });
  } catch {
    assert.fail(`${what}: receipt ${receipt} was never named; the phone showed:\n${(await page.evaluate(() => document.body.innerText)).slice(0, 1500)}`);
  }
}

// A shop at Sell on a phone, for `body`; the phone and the program are ended after it.
async function withPhoneAtSell(body) {
  const till = await startTill();
  let phone = null;
  try {
    const at = await phoneAtSell(till);
    phone = at.phone;
    await body({ till, ...at });
  } finally {
    await phone?.close();
    await till.stop();
  }
}

// The ids of the sales the till holds today, read as the cashier.
async function salesOfCashier(till) {
  await till.call("sign_in", { userId: (await till.call("app_status")).people.find((p) => p.name === CASHIER.name).id, pin: CASHIER.pin });
  return (await till.call("sales_today")).map((s) => s.id);
}

async function lockPhone(page) {
  await page.getByRole("button", { name: "Lock" }).tap();
  await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
}


describe("a phone's sale whose answer was lost, across a Lock, a reload and a restart of the main computer", { timeout: 600_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(closeBrowser);
  after(endMainComputerTurn);

  it("names the receipt the till saved when the phone's Finish lost its answer and the retry is refused after the restart", async () => {
    const till = await startTill();
    let phone = null;
    try {
      await setUpShop(till, { cashier: true });
      await saveItem(till, { name: SODA.name, barcode: SODA.barcode, sell_price: SODA.sellPrice });
      assert.equal((await till.call("become_main_computer")).running, true);
      const { httpsPort } = await hubPorts(till);
      phone = await openPage(till, PHONE_SCREEN);
      const page = phone.page;
      await page.goto(`https://localhost:${httpsPort}/`);
      const signIn = () => signInOnPhone(page, CASHIER);
      await signIn();
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);

      // The till saves the sale; its answer never reaches the phone.
      let sent = null;
      await page.route("**/app/call/complete_sale", async (route) => {
        sent = route.request().postDataJSON().sale.id;
        assert.equal((await route.fetch()).status(), 200);
        await route.abort();
      });
      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByRole("button", { name: "Exact" }).tap();
      await payment.getByText(/Don't ring this sale up again/).waitFor();
      await page.unroute("**/app/call/complete_sale");

      // The main computer goes without a clean stop and starts again on its ports.
      await till.crash();
      await till.restart();
      assert.equal((await hubPorts(till)).httpsPort, httpsPort, "the phone port is the same");

      // The phone's Finish, sent again: its session is gone (401), the new one is signed out.
      const refused = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale" && r.status() !== 401);
      await payment.getByRole("button", { name: "Finish sale" }).tap();
      const answer = await refused;
      assert.equal((await answer.json()).code, "signed_out");
      assert.equal(answer.request().postDataJSON().sale.id, sent);

      await signIn();
      await page.evaluate(() => (window.location.hash = "#/sell"));
      await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedBeforeStop("A-000001", "Le 37.50")).waitFor();
      assert.equal(await page.getByText(/not saved/).count(), 0);
      // Closed by the cashier: the phone tells the till its receipt was shown.
      const seen = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/sale_seen");
      await done.getByRole("button", { name: "Next sale" }).tap();
      const ack = await seen;
      assert.equal(ack.status(), 200);
      assert.deepEqual(ack.request().postDataJSON(), { id: sent });
      await cart(page).getByText("The cart is empty.").waitFor();
      // One sale, and no longer named to its cashier once the phone showed it as saved.
      await till.call("sign_in", { userId: (await till.call("app_status")).people.find((p) => p.name === CASHIER.name).id, pin: CASHIER.pin });
      assert.deepEqual((await till.call("sales_today")).map((s) => s.id), [sent]);
      assert.deepEqual((await till.call("unseen_sales")).sales, []);
    } finally {
      await phone?.close();
      await till.stop();
    }
  });

  // The Lock comes while the Finish's answer is on its way back, or after it was lost while Sell's
  // own question about the sale is still on its way.
  for (const lost of ["held back over the lock", "lost, the question held over the lock"]) {
    it(`names the phone's saved sale whose answer a Lock dropped, once its cashier signs in again at once: ${lost}`, async () => {
      await withPhoneAtSell(async ({ till, page, box }) => {
        let release;
        if (lost === "held back over the lock") {
          // The till saves the Finish; its answer is held on its way back to the phone.
          const held = new Promise((r) => (release = r));
          let reachedWith;
          const reached = new Promise((r) => (reachedWith = r));
          await page.route("**/app/call/complete_sale", async (route) => {
            const response = await route.fetch();
            reachedWith(response);
            await held;
            await route.fulfill({ response }).catch(() => undefined);
          });
          await box.press("Enter");
          await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).tap();
          assert.equal((await reached).status(), 200);
        } else {
          const questions = await holdOnPhone(page, "get_sale", { first: true });
          await finishLosingTheAnswer(page, box, { reached: true });
          await questions.asked;
          release = questions.release;
        }
        const payment = page.getByRole("dialog", { name: "Payment" });
        await page.keyboard.press("Escape");
        await payment.waitFor({ state: "hidden" });
        await lockPhone(page);
        if (lost === "held back over the lock") release();
        await signInOnPhone(page, CASHIER);
        if (lost !== "held back over the lock") release();
        await page.evaluate(() => (window.location.hash = "#/sell"));
        await namedOnPhone(page, "A-000001", "after the Lock");
        await nextSale(page, "A-000001");
        await cart(page).getByText("The cart is empty.").waitFor();
        assert.equal(await page.getByText(/not saved/).count(), 0);
        assert.equal((await salesOfCashier(till)).length, 1);
      });
    });
  }

  it("keeps the phone's cart the till never had, with its word, across a reload and a kill of the main computer whose retry is refused", async () => {
    await withPhoneAtSell(async ({ till, page, box, httpsPort }) => {
      const sent = await finishLosingTheAnswer(page, box, { reached: false });
      const notSaved = page.getByText(/not saved/).first();
      await notSaved.waitFor({ timeout: FEW_SECONDS });
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Payment" }).waitFor({ state: "hidden" });
      await page.reload();
      await page.evaluate(() => (window.location.hash = "#/sell"));
      await cartIs(page, [soda()], "after a reload");
      await notSaved.waitFor({ timeout: FEW_SECONDS });
      assert.equal(await page.getByText(/another tab/).count(), 0, "after a reload: words about another tab");

      // The main computer goes without a clean stop and starts again on its ports.
      await till.crash();
      await till.restart();
      assert.equal((await hubPorts(till)).httpsPort, httpsPort, "the phone port is the same");
      // The phone's Finish: its session is gone (401), the retry is signed out (400).
      const first = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale");
      const refused = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale" && r.status() !== 401);
      await cart(page).getByRole("button", { name: "Pay" }).tap();
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).tap();
      const firstAnswer = await first;
      assert.equal(firstAnswer.status(), 401);
      assert.equal((await firstAnswer.json()).code, "no_session");
      const answer = await refused;
      assert.equal(answer.status(), 400);
      assert.equal((await answer.json()).code, "signed_out");
      // Not the id given up when the till said it had no sale under it.
      const retried = answer.request().postDataJSON().sale.id;
      assert.notEqual(retried, sent);

      await page.reload();
      await signInOnPhone(page, CASHIER);
      await page.evaluate(() => (window.location.hash = "#/sell"));
      await cartIs(page, [soda()], "signed in again after the restart");
      await page.getByText(NOT_SAVED).first().waitFor({ timeout: FEW_SECONDS });
      assert.equal(await page.getByText(/another tab/).count(), 0, "after the restart: words about another tab");
      const paid = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale");
      const payment = page.getByRole("dialog", { name: "Payment" });
      if (!(await payment.isVisible())) await cart(page).getByRole("button", { name: "Pay" }).tap();
      await payment.getByRole("button", { name: "Exact" }).tap();
      const done = await paid;
      assert.equal(done.status(), 200);
      // Under a new id again: the retry's was given up once the till said it had no sale under it.
      const finished = done.request().postDataJSON().sale.id;
      assert.notEqual(finished, sent);
      await doneSheet(page, "A-000001").waitFor();
      assert.deepEqual(await salesOfCashier(till), [finished]);
    });
  });

  it("names the sale the phone's Sell is checking after a reload, then its receipt", async () => {
    await withPhoneAtSell(async ({ till, page, box }) => {
      const questions = await holdOnPhone(page, "get_sale");
      const sent = await finishLosingTheAnswer(page, box, { reached: true });
      await page.reload();
      await page.evaluate(() => (window.location.hash = "#/sell"));
      await questions.asked;
      const words = page.getByText(/^Sell is asking Vantolo whether the sale of .+ was saved: don't ring it up again\.$/);
      try {
        await words.first().waitFor({ timeout: FEW_SECONDS });
      } catch {
        assert.fail(`no words naming the sale being checked; the phone showed:\n${(await page.evaluate(() => document.body.innerText)).slice(0, 1500)}`);
      }
      const said = await words.first().innerText();
      for (const part of [SODA.name, "× 1", "Le 37.50"]) assert.ok(said.includes(part), `the words lack "${part}": ${said}`);
      assert.equal(await page.getByRole("dialog", { name: "Payment" }).count(), 0);
      questions.release();
      await namedOnPhone(page, "A-000001", "once the till answers");
      await nextSale(page, "A-000001");
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual(await salesOfCashier(till), [sent]);
    });
  });
});
