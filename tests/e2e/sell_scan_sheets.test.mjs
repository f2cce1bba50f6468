// A barcode scanner at Sell while a sheet is up: its keys go wherever the cursor is, and they are
// a scan there too. At the payment, with the cursor in "Cash received", a code is never money
// and its Enter never finishes the sale: the item goes into the cart, with a word on the sheet, or
// into the next sale when this one is being saved. Over a finished sale's receipt it starts the
// next sale with that item, and the receipt counts as seen.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerOf, closeBrowser, focusOn, hold, scannerTypes, valueIs, withTill } from "./harness.mjs";
import { cart, cartIs, doneSheet, openSell, paymentSheet, paymentsSent, saidAtSell, scan, shopWith } from "./selling.mjs";

const SODA = { name: "Soda 35cl", barcode: "5449000000996", sellPrice: 1000 };
// A code a scanner types as twelve digits: as cash it would be Le 600,000,000,012.00.
const BREAD = { name: "Sugar bread", barcode: "600000000012", sellPrice: 500 };
const soda = `${SODA.name} × 1`;
const bread = `${BREAD.name} × 1`;

// One soda in the cart and Enter on the empty box: the payment sheet, the cursor in its cash.
async function toPayment(page) {
  const box = await openSell(page);
  await scan(page, box, SODA.barcode);
  await box.press("Enter");
  const cash = paymentSheet(page).getByLabel("Cash received");
  await focusOn(cash);
  return cash;
}

describe("a scanner at Sell's sheets", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("takes a scan at the payment as an item, never as cash, and a barcode pasted as cash is refused", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      const sent = paymentsSent(page);
      const cash = await toPayment(page);
      await scannerTypes(page, BREAD.barcode);
      const sheet = paymentSheet(page);
      await sheet.getByText(`${BREAD.name} was scanned: it is in the cart now, so this sale is Le 15.00.`).waitFor();
      await cartIs(page, [soda, bread], "after a scan at the payment");
      await valueIs(cash, "");
      await sheet.getByText("Le 15.00", { exact: true }).waitFor();
      assert.deepEqual(sent, [], "the scan's Enter finished no sale");
      assert.deepEqual(await till.call("sales_today"), []);

      // Typed or pasted, a barcode's digits are no amount of cash.
      await cash.fill(BREAD.barcode);
      await sheet.getByRole("button", { name: "Finish sale" }).click();
      await sheet.getByText("Cash received can be at most Le 100,000,000.00. Was a barcode scanned into this box?").waitFor();
      assert.deepEqual(sent, [], "a barcode as cash is never sent");

      // The cashier takes the cash the customer gave: both items are sold, once.
      await cash.fill("20");
      await sheet.getByRole("button", { name: "Finish sale" }).click();
      const done = doneSheet(page);
      await done.getByText("Change to give").waitFor();
      await done.getByText("Le 5.00", { exact: true }).first().waitFor();
      const sales = await till.call("sales_today");
      assert.equal(sales.length, 1);
      const sale = await till.call("get_sale", { id: sales[0].id });
      assert.deepEqual(sale.lines.map((l) => `${l.name} × ${l.qty}`).sort(), [soda, bread].sort());
      assert.equal(sale.total, 1500);
      assert.equal(sale.change, 500);
    });
  });

  it("puts a scan made while the sale is being saved into the next sale", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      await toPayment(page);
      const held = await hold(page, "complete_sale");
      const sheet = paymentSheet(page);
      await sheet.getByRole("button", { name: "Finish sale" }).click();
      await held.asked;
      await scannerTypes(page, BREAD.barcode);
      await sheet.getByText(`${BREAD.name} was scanned while this sale is being saved: it is kept apart, and goes into the next sale once this one is saved.`).waitFor();
      held.release();
      const done = doneSheet(page);
      await done.waitFor();
      await held.stop();
      await done.getByRole("button", { name: "Next sale" }).click();
      await cartIs(page, [bread], "the next sale");
      const sales = await till.call("sales_today");
      assert.equal(sales.length, 1);
      const sale = await till.call("get_sale", { id: sales[0].id });
      assert.deepEqual(sale.lines.map((l) => `${l.name} × ${l.qty}`), [soda]);
      assert.notEqual(await cart(page).getAttribute("data-sale-id"), sale.id);
    });
  });

  it("starts the next sale with a scan made over the finished sale's receipt, which counts as seen", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page, till }) => {
      await toPayment(page);
      const sheet = paymentSheet(page);
      await sheet.getByRole("button", { name: "Exact" }).click();
      const done = doneSheet(page);
      const next = done.getByRole("button", { name: "Next sale" });
      await focusOn(next);
      const [first] = await till.call("sales_today");
      const seen = answerOf(page, "sale_seen");
      await scannerTypes(page, BREAD.barcode);
      await done.waitFor({ state: "hidden" });
      await cartIs(page, [bread], "the next customer's first item");
      assert.notEqual(await cart(page).getAttribute("data-sale-id"), first.id);
      assert.deepEqual(await saidAtSell(page).allInnerTexts(), []);
      // The till was told the receipt was seen, as Next sale tells it.
      assert.equal((await seen).status(), 200);
      assert.deepEqual((await till.call("unseen_sales")).sales, []);
      assert.equal((await till.call("sales_today")).length, 1);
    });
  });
});
