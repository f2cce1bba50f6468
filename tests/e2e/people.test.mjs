// Sales whose answers never came and pages left open across sign-ins: a sale in flight is
// settled only for the person who rang it up, each sale on its own, and a page acts only as the
// person it shows.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, answerOf, closeBrowser, emptyPad, signInAs, typePin, withTill } from "./harness.mjs";
import { BREAD, SODA, cart, openSell, scan, shopWith } from "./selling.mjs";

// Opens the till's address again (a restarted program has a new one) and signs `person` in.
async function signInAfresh(page, till, person) {
  await page.goto(till.url);
  await page.getByRole("button", { name: new RegExp(person.name) }).click();
  await emptyPad(page);
  await typePin(page, person.pin);
  await page.locator(".person-name", { hasText: person.name }).waitFor();
}

// Opens Sell where a dialog of its own may take the focus first.
async function showSell(page) {
  await page.evaluate(() => (window.location.hash = "#/sell"));
  await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
}

const recorded = async (till) => (await till.call("sales_today")).map((s) => s.id).sort();

// Pays for the cart with the exact amount; the program is killed once `complete_sale` has been
// stored (`reached`) or before it gets there, and the page hears nothing. Answers the sale id.
async function payThroughACrash(page, till, box, reached) {
  const payment = page.getByRole("dialog", { name: "Payment" });
  let sent = null;
  await page.route("**/ipc/complete_sale", async (route) => {
    sent = route.request().postDataJSON().sale.id;
    if (reached) assert.equal((await route.fetch()).status(), 200);
    await till.crash();
    await route.abort();
  });
  await box.press("Enter");
  await payment.getByRole("button", { name: "Exact" }).click();
  await payment.getByText(/^Vantolo isn't answering\. .*Don't ring this sale up again/).waitFor();
  await page.unroute("**/ipc/complete_sale");
  return sent;
}

const waitsForMusa = `A sale ${CASHIER.name} was finishing waits for ${CASHIER.name} to sign in: only ${CASHIER.name} is told what became of it.`;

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
        await page.getByRole("button", { name: "Lock" }).click();
        await signInAfresh(page, till, CASHIER);
        await showSell(page);
        if (reached) {
          const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
          await done.getByText("This sale was saved before Vantolo stopped, as receipt A-000001. Don't ring it up again.").waitFor();
          await done.getByRole("button", { name: "Next sale" }).click();
          await cart(page).getByText("The cart is empty.").waitFor();
        } else {
          await page.getByText("Vantolo stopped before this sale was saved, so its cart is back: take the payment again.").waitFor();
          await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
          await cart(page).getByRole("button", { name: "Pay" }).click();
          const sold = answerOf(page, "complete_sale");
          await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
          assert.equal((await sold).status(), 200);
          assert.equal((await sold).request().postDataJSON().sale.id, sent);
          await page.getByRole("dialog", { name: "Sale A-000002 done" }).getByRole("button", { name: "Next sale" }).click();
        }
        sales.push(sent);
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
      const boxA = await openSell(page);
      const boxB = await openSell(tabB);
      await scan(page, boxA, SODA.barcode);
      await scan(tabB, boxB, BREAD.barcode);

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
      // Tab B's never reaches the till: the program dies first.
      const y = await payThroughACrash(tabB, till, boxB, false);
      await till.restart();

      await signInAfresh(page, till, CASHIER);
      assert.deepEqual(await recorded(till), [x]);
      await showSell(page);
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText("This sale was saved before Vantolo stopped, as receipt A-000001. Don't ring it up again.").waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await page.getByText("Vantolo stopped before this sale was saved, so its cart is back: take the payment again.").waitFor();
      await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
      assert.equal(await cart(page).getByRole("listitem", { name: SODA.name }).count(), 0);
      await cart(page).getByRole("button", { name: "Pay" }).click();
      const sold = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      assert.equal((await sold).status(), 200);
      assert.equal((await sold).request().postDataJSON().sale.id, y);
      await page.getByRole("dialog", { name: "Sale A-000002 done" }).getByRole("button", { name: "Next sale" }).click();

      // The other tab, opened again, finds nothing left to settle.
      await tabB.goto(till.url);
      await openSell(tabB);
      await cart(tabB).getByText("The cart is empty.").waitFor();
      assert.equal(await tabB.getByRole("dialog", { name: /^Sale .+ done$/ }).count(), 0);
      assert.equal(await tabB.getByText(/its cart is back/).count(), 0);
      assert.deepEqual(await recorded(till), [x, y].sort());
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
      // The page now shows who is signed in, with none of the cashier's cart.
      await page.locator(".person-name", { hasText: OWNER.name }).waitFor();
      assert.equal(await page.locator(".person-name", { hasText: CASHIER.name }).count(), 0);
      await openSell(page);
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.deepEqual(await till.call("sales_today"), []);
    });
  });
});
