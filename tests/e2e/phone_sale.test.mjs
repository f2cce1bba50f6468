// A phone's sale across a restart of the main computer: the phone's Finish is saved but its
// answer is cut, the main computer stops without a clean stop and starts again, and the phone's
// Pay, sent again, is refused for its ended session. Signed in again, Sell on the phone names the
// receipt the till holds and never says the sale was not saved.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, closeBrowser, endMainComputerTurn, hubPorts, openPage, PHONE_SCREEN, setUpShop, startTill, signInOnPhone, takeMainComputerTurn } from "./harness.mjs";
import { SODA, cart, openSell, saveItem, savedBeforeStop, scan } from "./selling.mjs";


describe("a phone's sale across a restart of the main computer", { timeout: 600_000 }, () => {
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
});
