// Customers in a browser: the list with its filter and its empty state, the add and edit form
// for an owner and a cashier, and an account's entries and mobile-money repayments.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerOf, closeBrowser, valueIs, withTill } from "./harness.mjs";
import { SODA, sell, shopWith } from "./selling.mjs";

const FATMATA = { name: "Fatmata Sesay", phone: "076 123 456", credit_limit: 0 };

function addCustomer(till, customer) {
  return till.call("add_customer", { customer: { ...FATMATA, ...customer } });
}

function onCredit(till, soda, qty, customer_id) {
  return sell(till, [[soda, qty, SODA.sellPrice]], { method: "credit", customer_id, paid_now: 0 });
}

async function openCustomers(page) {
  await page.evaluate(() => (window.location.hash = "#/customers"));
  await page.getByRole("heading", { name: "Customers", exact: true }).waitFor();
}

async function openAccount(page, id, name) {
  await page.evaluate((to) => (window.location.hash = `#/customer/${to}`), id);
  await page.getByRole("heading", { name, exact: true }).waitFor();
}

// The account page's way back, not the menu's entry of the same name.
const back = (page) => page.locator(".customer-page").getByRole("button", { name: "Customers", exact: true });
const rowTexts = (page) => page.locator(".customer-row").allTextContents();
const calls = (requests, command) => requests.filter((p) => p === `/ipc/${command}`).length;

describe("customers in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("edits a customer's details and limit, and a refused edit says why and changes nothing", async () => {
    let id;
    const owing = async (till, [soda]) => {
      id = await addCustomer(till, { credit_limit: 100000 });
      await onCredit(till, soda, 2, id);
    };
    await withTill(shopWith([SODA], { then: owing }), async ({ till, page, requests }) => {
      await openAccount(page, id, FATMATA.name);
      await page.getByText("076 123 456 · credit limit Le 1,000.00", { exact: true }).waitFor();
      assert.equal(await page.getByText("OVER LIMIT").count(), 0, "Le 75.00 is within a Le 1,000.00 limit");

      await page.getByRole("button", { name: "Edit details and limit" }).click();
      const sheet = page.getByRole("dialog", { name: `Edit ${FATMATA.name}` });
      await valueIs(sheet.getByLabel("Name"), FATMATA.name);
      await valueIs(sheet.getByLabel("Phone"), FATMATA.phone);
      await valueIs(sheet.getByLabel("Credit limit"), "1000");

      // The form's own checks send nothing; the till's refusal comes back in its words.
      const refused = [
        { name: "Fatmata Kamara", limit: "12.345", says: "Credit limit: too many decimal places", sent: 0 },
        { name: "Fatmata Kamara", limit: "Le -5", says: "Credit limit: the amount cannot be negative", sent: 0 },
        { name: "   ", limit: "50", says: "Enter the customer's name", sent: 1 },
      ];
      for (const { name, limit, says, sent } of refused) {
        const before = calls(requests, "update_customer");
        await sheet.getByLabel("Name").fill(name);
        await sheet.getByLabel("Credit limit").fill(limit);
        const answer = sent ? answerOf(page, "update_customer") : null;
        await sheet.getByRole("button", { name: "Save" }).click();
        await sheet.getByRole("alert").getByText(says, { exact: true }).waitFor();
        if (answer) assert.ok((await answer).status() >= 400);
        assert.equal(calls(requests, "update_customer") - before, sent, says);
      }
      const kept = await till.call("get_customer", { id });
      assert.deepEqual(kept.customer, { id, ...FATMATA, credit_limit: 100000 });

      // Closing drops what was typed: the form starts again from the stored details.
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Edit details and limit" }).click();
      await valueIs(sheet.getByLabel("Name"), FATMATA.name);
      await sheet.getByLabel("Name").fill("  Fatmata Kamara ");
      await sheet.getByLabel("Phone").fill("077 999 000");
      await sheet.getByLabel("Credit limit").fill("50");
      await sheet.getByRole("button", { name: "Save" }).click();
      await sheet.waitFor({ state: "detached" });
      await page.getByText("Saved.", { exact: true }).waitFor();
      await page.getByRole("heading", { name: "Fatmata Kamara", exact: true }).waitFor();
      await page.getByText("077 999 000 · credit limit Le 50.00", { exact: true }).waitFor();
      await page.getByText("OVER LIMIT", { exact: true }).waitFor();

      await back(page).click();
      await page.getByRole("button", { name: /Fatmata Kamara/ }).waitFor();
      assert.deepEqual(await rowTexts(page), ["Fatmata Kamara077 999 000OWES Le 75.00Le 75.00limit Le 50.00"]);
    });
  });

  it("shows a cashier no limits and no edit, and adds a customer without a limit", async () => {
    const owing = async (till, [soda]) => {
      const id = await addCustomer(till, { name: "Abu Kamara", phone: "", credit_limit: 20000 });
      await onCredit(till, soda, 1, id);
    };
    await withTill(shopWith([SODA], { cashier: true, then: owing }), async ({ page }) => {
      await openCustomers(page);
      await page.getByRole("button", { name: /Abu Kamara/ }).waitFor();
      assert.deepEqual(await rowTexts(page), ["Abu KamaraNo phoneOWES Le 37.50Le 37.50"]);
      await page.getByRole("button", { name: /Abu Kamara/ }).click();
      await page.getByRole("heading", { name: "Abu Kamara" }).waitFor();
      await page.getByText("No phone", { exact: true }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Edit details and limit" }).count(), 0);
      assert.equal(await page.getByRole("button", { name: "Record repayment" }).isEnabled(), true);

      await back(page).click();
      await page.getByRole("button", { name: "Add customer" }).click();
      const sheet = page.getByRole("dialog", { name: "Add customer" });
      await sheet.getByLabel("Name").fill("Mariama Bangura");
      assert.equal(await sheet.getByLabel("Credit limit").count(), 0);
      const added = answerOf(page, "add_customer");
      await sheet.getByRole("button", { name: "Save" }).click();
      assert.equal((await added).status(), 200);
      await page.getByRole("heading", { name: "Mariama Bangura" }).waitFor();
      await page.getByText("Nothing on credit yet.").waitFor();
      await page.getByRole("region", { name: "Owes" }).getByText("OWES NOTHING").waitFor();
      assert.equal(await page.getByRole("button", { name: "Record repayment" }).isDisabled(), true);
    });
  });

  it("says so when there are no customers, then filters those who owe money", async () => {
    let soda;
    await withTill(shopWith([SODA], { then: (till, ids) => void ([soda] = ids) }), async ({ till, page }) => {
      await openCustomers(page);
      const summary = page.getByRole("region", { name: "Owed to the shop" });
      await summary.getByText("0 customers owe").waitFor();
      await summary.getByText("Le 0.00").waitFor();
      const none = page.getByText("No customers yet. They are added when you sell on credit, or here.", { exact: true });
      await none.waitFor();

      await page.getByRole("button", { name: "Add customer" }).click();
      const sheet = page.getByRole("dialog", { name: "Add customer" });
      await sheet.getByLabel("Name").fill(FATMATA.name);
      await sheet.getByLabel("Phone").fill(FATMATA.phone);
      await sheet.getByLabel("Credit limit").fill("200");
      await sheet.getByRole("button", { name: "Save" }).click();
      await page.getByRole("heading", { name: FATMATA.name }).waitFor();
      await page.getByText("076 123 456 · credit limit Le 200.00", { exact: true }).waitFor();
      await page.getByText("Nothing on credit yet.").waitFor();

      // One owes, one owes nothing, one is in credit: most of a sale paid in cash, then a return
      // taken off the account.
      const [fatmata] = (await till.call("list_customers")).map((c) => c.id);
      await onCredit(till, soda, 2, fatmata);
      await addCustomer(till, { name: "Ibrahim Conteh", phone: "030 555" });
      const mariama = await addCustomer(till, { name: "Mariama Bangura", phone: "088 123 123" });
      const mostly = await sell(till, [[soda, 2, SODA.sellPrice]], { method: "credit", customer_id: mariama, paid_now: 7000 });
      await till.call("return_items", {
        input: { sale_id: mostly.id, lines: [{ sale_item_id: mostly.lines[0].id, qty: 1, restock: true }], method: "credit", reason: "wrong size", owner_pin: null },
      });

      await back(page).click();
      await page.getByRole("button", { name: /Mariama Bangura/ }).waitFor();
      assert.equal(await none.count(), 0);
      await summary.getByText("1 customer owes").waitFor();
      await summary.getByText("Le 75.00").waitFor();
      assert.deepEqual(await rowTexts(page), [
        "Fatmata Sesay076 123 456OWES Le 75.00Le 75.00limit Le 200.00",
        "Ibrahim Conteh030 555OWES NOTHINGLe 0.00limit Le 0.00",
        "Mariama Bangura088 123 123IN CREDIT Le 32.50-Le 32.50limit Le 0.00",
      ]);

      const filters = [
        { pill: "Owe money", search: "", shown: [FATMATA.name] },
        { pill: "Owe money", search: "mariama", shown: [] },
        { pill: "All", search: "mariama", shown: ["Mariama Bangura"] },
        { pill: "All", search: " 0885 5", shown: [] },
        { pill: "All", search: "03 05 55", shown: ["Ibrahim Conteh"] },
        { pill: "All", search: "", shown: [FATMATA.name, "Ibrahim Conteh", "Mariama Bangura"] },
      ];
      for (const { pill, search, shown } of filters) {
        await page.getByRole("radio", { name: pill }).click();
        await page.getByLabel("Find a customer").fill(search);
        await page.waitForFunction((n) => document.querySelectorAll(".customer-row").length === n, shown.length);
        const names = await page.locator(".customer-row strong").allTextContents();
        assert.deepEqual(names, shown, `${pill} / "${search}"`);
      }
      assert.equal(await none.count(), 0, "a search that finds no one is not an empty shop");
    });
  });

  it("lists an account's entries and takes mobile-money repayments, remembering the network", async () => {
    let id;
    let soda;
    const receipts = [];
    const account = async (till, ids) => {
      [soda] = ids;
      id = await addCustomer(till, {});
      receipts.push((await onCredit(till, soda, 2, id)).receipt_no);
      const second = await onCredit(till, soda, 1, id);
      receipts.push(second.receipt_no);
      await till.call("void_sale", { id: second.id, reason: "rang up twice", ownerPin: null });
    };
    await withTill(shopWith([SODA], { then: account }), async ({ till, page }) => {
      await page.evaluate(() => localStorage.setItem("vantolo.momo-provider", "africell"));
      await openAccount(page, id, FATMATA.name);
      const entries = page.locator(".account-entries li");
      await entries.nth(2).waitFor();
      const texts = await entries.allTextContents();
      const pattern = [
        [/^Credit sale voided\d+ \w{3}, \d\d:\d\d · Isata/, `Receipt ${receipts[1]}`, "-Le 37.50Le 75.00"],
        [/^Bought on credit\d+ \w{3}, \d\d:\d\d · Isata/, `Receipt ${receipts[1]}`, "+Le 37.50Le 112.50"],
        [/^Bought on credit\d+ \w{3}, \d\d:\d\d · Isata/, `Receipt ${receipts[0]}`, "+Le 75.00Le 75.00"],
      ];
      assert.equal(texts.length, pattern.length);
      pattern.forEach(([head, receipt, tail], i) => {
        assert.match(texts[i], head);
        assert.ok(texts[i].includes(receipt) && texts[i].endsWith(tail), texts[i]);
      });
      assert.equal(await page.getByText("OVER LIMIT").count(), 0, "a limit of 0 is never passed");

      await page.getByRole("button", { name: "Record repayment" }).click();
      const sheet = page.getByRole("dialog", { name: `Repayment from ${FATMATA.name}` });
      await sheet.getByText("They owe").locator("..").getByText("Le 75.00").waitFor();
      await sheet.getByRole("radio", { name: "Mobile money" }).click();
      assert.equal(await sheet.getByRole("radio", { name: "Afrimoney" }).getAttribute("aria-checked"), "true");
      await sheet.getByRole("radio", { name: "Qmoney" }).click();
      await sheet.getByLabel("Transaction reference (optional)").fill("ab 12-34 cd");

      const refused = [
        { amount: "", says: "enter an amount", sent: false },
        { amount: "12.345", says: "too many decimal places", sent: false },
        { amount: "75.01", says: "They only owe Le 75.00", sent: true },
      ];
      for (const { amount, says, sent } of refused) {
        await sheet.getByLabel("Amount paid").fill(amount);
        const answer = sent ? answerOf(page, "record_repayment") : null;
        await sheet.getByRole("button", { name: "Record repayment" }).click();
        await sheet.getByRole("alert").getByText(says, { exact: true }).waitFor();
        if (answer) assert.ok((await answer).status() >= 400);
      }
      await sheet.getByRole("button", { name: "All: Le 75.00" }).click();
      await valueIs(sheet.getByLabel("Amount paid"), "75");
      const repaid = page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/record_repayment");
      await sheet.getByRole("button", { name: "Record repayment" }).click();
      assert.deepEqual((await repaid).postDataJSON(), {
        repayment: { customer_id: id, amount: 7500, method: "mobile_money", mobile_money: { provider: "qcell", reference: "ab 12-34 cd" } },
      });
      await page.getByText(`Saved. ${FATMATA.name} owes nothing now.`, { exact: true }).waitFor();
      const paid = entries.first().filter({ hasText: "Paid back (mobile money)" });
      await paid.waitFor();
      assert.match(await paid.textContent(), /-Le 75.00Le 0.00$/);
      assert.equal(await page.getByRole("button", { name: "Record repayment" }).isDisabled(), true);
      assert.equal(await page.evaluate(() => localStorage.getItem("vantolo.momo-provider")), "qcell");

      // A new debt: the stored reference, however it is typed, cannot pay it a second time.
      await onCredit(till, soda, 1, id);
      await back(page).click();
      await page.getByRole("button", { name: new RegExp(FATMATA.name) }).click();
      await page.getByRole("region", { name: "Owes" }).getByText("OWES Le 37.50").waitFor();
      await page.getByRole("button", { name: "Record repayment" }).click();
      await sheet.getByRole("radio", { name: "Mobile money" }).click();
      assert.equal(await sheet.getByRole("radio", { name: "Qmoney" }).getAttribute("aria-checked"), "true");
      await sheet.getByRole("button", { name: "All: Le 37.50" }).click();
      await sheet.getByLabel("Transaction reference (optional)").fill("AB12-34CD");
      await sheet.getByRole("button", { name: "Record repayment" }).click();
      await sheet.getByText("The mobile money reference AB12-34CD was already used on a repayment", { exact: true }).waitFor();
      // A cleared reference is no reference at all.
      await sheet.getByLabel("Transaction reference (optional)").fill("");
      await sheet.getByRole("button", { name: "Record repayment" }).click();
      await sheet.waitFor({ state: "detached" });
      await page.getByRole("region", { name: "Owes" }).getByText("OWES NOTHING").waitFor();
      assert.equal(await entries.count(), 6);

      await page.getByRole("button", { name: `Receipt ${receipts[0]}` }).click();
      await page.getByRole("heading", { name: receipts[0] }).waitFor();
    });
  });
});
