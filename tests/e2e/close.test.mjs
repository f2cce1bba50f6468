// The close of day in a browser: a cashier's blind count, the owner's check, verdict and close,
// the day's expenses, and the explanation of a past close's difference, each on a till of its own.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, answerOf, closeBrowser, focusOn, nav, setUpShop, withTill } from "./harness.mjs";

// The cashier signs in through the till's own session, so the page opens as the cashier.
async function asCashier(till) {
  await setUpShop(till, { cashier: true });
  const staff = await till.call("list_staff");
  const musa = staff.find((p) => p.name === CASHIER.name);
  await till.call("sign_in", { userId: musa.id, pin: CASHIER.pin });
}

async function openClose(page) {
  await nav(page, "Close day").click();
  await page.getByText("Close the day", { exact: true }).waitFor();
}

describe("the close of day in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("lets a cashier count blind and close", async () => {
    await withTill(asCashier, async ({ page, till }) => {
      await openClose(page);
      await page.getByRole("button", { name: "Save my count and close the day" }).waitFor();
      for (const hidden of ["So far today:", "Cash in the drawer when the day started", "Past closes"]) {
        assert.equal(await page.getByText(hidden).count(), 0, `${hidden} is not shown`);
      }
      assert.equal(await page.getByRole("button", { name: "Check against the records" }).count(), 0);

      // Nothing counted yet: refused before any call.
      await page.getByRole("button", { name: "Save my count and close the day" }).click();
      await page.getByText("Count the cash in the drawer and enter it.").waitFor();

      await page.getByLabel("Cash counted").fill("250");
      await page.getByLabel("Leave in the drawer for tomorrow").fill("100");
      const closed = answerOf(page, "close_day");
      await page.getByRole("button", { name: "Save my count and close the day" }).click();
      assert.equal((await closed).status(), 200);
      await page.getByRole("heading", { name: "Day closed" }).waitFor();
      await page.getByText("You counted Le 250.00 and left Le 100.00 in the drawer. The owner checks the figures.").waitFor();
      assert.equal(await page.getByText("Cash expected").count(), 0, "no figures for a cashier");
      const status = await till.call("close_status");
      assert.notEqual(status.business_date, status.today);
    });
  });

  it("checks the owner's count against the records and asks why it is short", async () => {
    const withExpense = async (till) => {
      await setUpShop(till);
      await till.call("add_expense", { input: { category: "fuel", method: "cash", amount: 2000, note: null } });
    };
    await withTill(withExpense, async ({ page }) => {
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
      await openClose(page);
      await page.getByText("Fuel / generator").waitFor();
      await page.getByText("So far today:").waitFor();
      assert.equal(await page.getByText("2. Close").count(), 0, "the close waits for the check");

      await page.getByLabel("Cash in the drawer when the day started").fill("500");
      await page.getByLabel("Cash counted").fill("470");
      await page.getByRole("button", { name: "Check against the records" }).click();
      const sum = page.getByLabel("Cash sum");
      await sum.getByText("SHORT Le 10.00").waitFor();
      await sum.getByText("Le 480.00").waitFor();
      await page.getByLabel("Why is it different? (needed)").waitFor();

      await page.getByLabel("Leave in the drawer for tomorrow").fill("300");
      await page.getByRole("button", { name: "Close the day" }).click();
      await page.getByText("The drawer is short: say why before closing").waitFor();
      await page.getByLabel("Why is it different? (needed)").fill("bought bread from the drawer");
      const closed = answerOf(page, "close_day");
      await page.getByRole("button", { name: "Close the day" }).click();
      assert.equal((await closed).status(), 200);
      await page.getByRole("heading", { name: "Day closed" }).waitFor();
      await page.getByText("Note at the close: “bought bread from the drawer”").waitFor();
      await page.getByText("Left in the drawer: Le 300.00 · taken out: Le 170.00").waitFor();
    });
  });

  it("explains the difference of a past close once", async () => {
    const closedShort = async (till) => {
      await setUpShop(till);
      await till.call("close_day", { input: { counted: 90000, cash_left: 50000, note: "counted twice", opening_float: 100000 } });
    };
    await withTill(closedShort, async ({ page }) => {
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
      // Home's close tile tells the owner first.
      const tile = page.getByRole("button", { name: /^Last close: / });
      await tile.getByText("Short Le 100.00").waitFor();
      await tile.getByText("EXPLAIN", { exact: true }).waitFor();
      await openClose(page);
      await page.getByText("Today is already closed: this is the next day.").waitFor();
      await page.getByText("1 TO EXPLAIN").waitFor();
      // The close with a difference starts open, with its form.
      await page.getByText("Note at the close: “counted twice”").waitFor();
      await page.getByLabel("Explain the difference").fill("   ");
      await page.getByRole("button", { name: "Save explanation" }).click();
      await page.getByText("Write the explanation").waitFor();
      await page.getByLabel("Explain the difference").fill("paid the bread delivery from the drawer");
      const explained = answerOf(page, "explain_close");
      await page.getByRole("button", { name: "Save explanation" }).click();
      assert.equal((await explained).status(), 200);
      await page.getByText(`Explained by ${OWNER.name}: “paid the bread delivery from the drawer”`).waitFor();
      await page.getByText("1 TO EXPLAIN").waitFor({ state: "detached" });
      assert.equal(await page.getByRole("button", { name: "Save explanation" }).count(), 0);
    });
  });
  it("adds the day's expenses from the close page and lets the owner cancel one", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
      await openClose(page);
      const card = page.locator(".money-out");
      const add = async ({ what, amount, note = "", mobile = false }) => {
        await card.getByRole("button", { name: "Add expense" }).click();
        const sheet = page.getByRole("dialog", { name: "Add expense" });
        if (what) await sheet.getByRole("radio", { name: what }).click();
        await sheet.getByLabel("Amount").fill(amount);
        if (note) await sheet.getByLabel(/^(Note|What was it for)/).fill(note);
        if (mobile) await sheet.getByRole("radio", { name: "Mobile money" }).click();
        await sheet.getByRole("button", { name: "Save expense" }).click();
        return sheet;
      };
      // Each mistake is refused in the sheet, before anything is sent.
      const refusals = [
        [{ amount: "20" }, "Choose what the money was for."],
        [{ what: "Transport", amount: "20.555" }, "too many decimal places"],
        [{ what: "Other", amount: "20" }, "Say what the money was for."],
      ];
      for (const [entry, text] of refusals) {
        const sheet = await add(entry);
        await sheet.getByText(text, { exact: true }).waitFor();
        await sheet.getByRole("button", { name: "Close" }).click();
        await sheet.waitFor({ state: "detached" });
      }
      assert.equal(await card.getByRole("list", { name: "Expenses" }).count(), 0);

      await add({ what: "Transport", amount: "25", note: "okada to the wharf" });
      await card.getByText("· okada to the wharf").waitFor();
      await add({ what: "Phone credit / data", amount: "10", mobile: true });
      await card.getByText("Paid out today (cash Le 25.00)").waitFor();
      await card.getByText("Le 35.00").waitFor();

      page.once("dialog", (d) => d.accept());
      const cancelled = answerOf(page, "cancel_expense");
      await card.getByRole("listitem").filter({ hasText: "Transport" }).getByRole("button", { name: "Cancel" }).click();
      assert.equal((await cancelled).status(), 200);
      await card.getByRole("listitem").filter({ hasText: "Transport" }).getByText("CANCELLED").waitFor();
      await card.getByText("Paid out today (cash Le 0.00)").waitFor();
    });
  });

  it("keeps a supplier's account: a bill, paying all of it, and a cancel", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
      await nav(page, "Suppliers").click();
      await page.getByText("No suppliers yet.", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Add supplier" }).click();
      const form = page.getByRole("dialog", { name: "Add supplier" });
      await form.getByLabel("Name").fill("  Kissy Wholesale ");
      await form.getByRole("button", { name: "Save" }).click();
      await page.getByRole("heading", { name: "Kissy Wholesale" }).waitFor();
      await page.getByText("Nothing yet. Add a bill when they deliver on credit.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Pay them" }).isDisabled(), true);
      // The keyboard goes on from Save to the new account's first action.
      await focusOn(page.getByRole("button", { name: "Add a bill" }));

      await page.getByRole("button", { name: "Add a bill" }).click();
      const bill = page.getByRole("dialog", { name: "Bill from Kissy Wholesale" });
      await bill.getByLabel("Amount").fill("1,500.50");
      await bill.getByRole("button", { name: "Save bill" }).click();
      await page.getByText("Saved. The shop now owes Kissy Wholesale Le 1,500.50.").waitFor();

      await page.getByRole("button", { name: "Pay them" }).click();
      const pay = page.getByRole("dialog", { name: "Pay Kissy Wholesale" });
      await pay.getByLabel("Amount").fill("2000");
      await pay.getByRole("button", { name: "Save payment" }).click();
      await pay.getByText("That is more than the shop owes Kissy Wholesale — record their bill first").waitFor();
      await pay.getByRole("button", { name: "All of it" }).click();
      await pay.getByRole("radio", { name: "Bank" }).click();
      await pay.getByRole("button", { name: "Save payment" }).click();
      await page.getByText("Saved. The shop owes Kissy Wholesale nothing now.").waitFor();
      await page.getByText("Paid (bank)").waitFor();

      page.once("dialog", (d) => d.accept());
      await page.getByRole("listitem").filter({ hasText: "Paid (bank)" }).getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Cancelled.", { exact: true }).waitFor();
      await page.getByRole("listitem").filter({ hasText: "Paid (bank)" }).getByText("CANCELLED").waitFor();
    });
  });
});
