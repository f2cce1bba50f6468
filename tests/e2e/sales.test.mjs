// Looking back at sales in a browser: a credit sale's page and a mobile-money sale's page with
// their return sheets, free goods coming back, a return refused for what already came back,
// the receipt actions' failures in the words of what refused them, and the picture
// handed on through the clipboard or Downloads, and a sale of a closed day that can only come back.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, choiceRow, closeBrowser, emptyPad, focusOn, typePin, valueIs, withTill } from "./harness.mjs";
import { SODA, pngWidth, sell, shopWith } from "./selling.mjs";

const FREE_BAG = { name: "Carrier bag", barcode: "6001000000028", sellPrice: 0 };
const CUSTOMER = "Fatmata Sesay";

async function openSale(page, receiptNo) {
  await page.evaluate(() => (window.location.hash = "#/sales"));
  await page.getByRole("heading", { name: "Today's sales" }).waitFor();
  await page.getByRole("button", { name: new RegExp(`^${receiptNo}`) }).click();
  await page.getByRole("heading", { name: receiptNo }).waitFor();
}

const radios = (scope, name) => scope.getByRole("radiogroup", { name }).getByRole("radio");

describe("sales and the sale page in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("shows a credit sale with its account, refuses a return of what already came back, and prints only where a printer is set", async () => {
    let sale = null;
    const onCredit = async (till, [soda]) => {
      const customer = await till.call("add_customer", { customer: { name: CUSTOMER, phone: "076 123 456", credit_limit: 0 } });
      sale = await sell(till, [[soda, 2, 3750]], { method: "credit", customer_id: customer, paid_now: 0, discount: 750 });
    };
    await withTill(shopWith([SODA], { then: onCredit }), async ({ page, till }) => {
      await openSale(page, sale.receipt_no);
      const receipt = page.getByLabel(`Receipt ${sale.receipt_no}`);
      await receipt.getByText("Subtotal").locator("..").getByText("Le 75.00").waitFor();
      await receipt.getByText("Discount").locator("..").getByText("-Le 7.50").waitFor();
      await receipt.getByText("Customer").locator("..").getByText(CUSTOMER).waitFor();
      await receipt.getByText("Balance owed").locator("..").getByText("Le 67.50").waitFor();
      await page.getByText(/^Profit on this sale: Le /).waitFor();
      assert.equal(await page.getByText("Needs the owner's PIN.").count(), 0, "an owner needs no PIN");

      // Money off a credit sale goes off the account first; the estimate takes off the same
      // share of the discount.
      await page.getByRole("button", { name: "Return items" }).click();
      const giving = page.getByRole("dialog", { name: `Return from ${sale.receipt_no}` });
      assert.deepEqual(await radios(giving, "Give the money back by").allTextContents(), ["Off their account", "Cash", "Mobile money"]);
      await giving.getByRole("radio", { name: "Off their account", checked: true }).waitFor();
      await giving.getByText("Le 37.50 each · 2 can come back").waitFor();
      await giving.getByRole("button", { name: "More" }).click();
      await giving.getByText("Taken off what they owe").locator("..").getByText("Le 33.75").waitFor();
      await giving.getByText("Less the same share of the sale's discount.").waitFor();
      await giving.getByLabel("Why did it come back?").fill("flat");

      // Both bottles came back on another till's return while this sheet was open.
      const line = (await till.call("get_sale", { id: sale.id })).lines[0];
      await till.call("return_items", {
        input: { sale_id: sale.id, lines: [{ sale_item_id: line.id, qty: 2, restock: true }], method: "credit", reason: "both flat", owner_pin: null },
      });
      await giving.getByRole("button", { name: "Save the return" }).click();
      await giving.getByRole("alert").getByText(`All of ${SODA.name} has already come back`).waitFor();
      await page.keyboard.press("Escape");
      await page.reload();
      const back = page.getByRole("region", { name: "Brought back" });
      await back.getByText(`2 × ${SODA.name}`).waitFor();
      await back.getByText("−Le 67.50").waitFor();
      await back.getByText("off the account").waitFor();
      assert.equal(await page.getByRole("button", { name: "Return items" }).count(), 0, "nothing is left to come back");
      assert.equal(await page.getByRole("button", { name: "Void this sale" }).count(), 0, "a sale with a return is not voided");

      // No printer on this device, then a serial printer that is not there: each refusal shows
      // under the actions as it was worded, not capitalised and not as a passing message.
      const actions = page.getByRole("group", { name: "Receipt actions" });
      await actions.getByRole("button", { name: "Print" }).click();
      const failed = page.getByRole("alert");
      await failed.getByText("No receipt printer is set up on this device. The owner sets one in Settings.", { exact: true }).waitFor();
      await page.evaluate(() =>
        localStorage.setItem("vantolo.printer", JSON.stringify({ mode: "com", port: "/dev/ttyVANTOLO-NONE", baud: 9600, paper: 58, auto: false })),
      );
      await actions.getByRole("button", { name: "Print" }).click();
      await failed.getByText(/^could not open \/dev\/ttyVANTOLO-NONE: /).waitFor();
      assert.equal(await page.getByRole("status").getByText(/could not open/).count(), 0);
      for (const b of await actions.getByRole("button").all()) assert.equal(await b.isEnabled(), true, "the actions are free again");

      // No share sheet on this till: the picture goes to the clipboard, and where the clipboard
      // refuses it as well, into Downloads.
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
      await actions.getByRole("button", { name: "WhatsApp picture" }).click();
      await page.getByRole("status").getByText("Receipt picture copied. Open the customer's WhatsApp chat and paste it (Ctrl+V).").waitFor();
      const copied = await page.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        return Array.from(new Uint8Array(await (await item.getType("image/png")).arrayBuffer()));
      });
      assert.equal(pngWidth(Buffer.from(copied)), 600);
      await page.evaluate(() => {
        navigator.clipboard.write = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
      });
      const download = page.waitForEvent("download");
      await actions.getByRole("button", { name: "WhatsApp picture" }).click();
      assert.equal((await download).suggestedFilename(), `receipt-${sale.receipt_no}.png`);
      await page.getByRole("status").getByText("Receipt picture saved in Downloads. Send it from WhatsApp.").waitFor();
    });
  });

  it("asks a cashier for a reason before the owner's PIN, and takes free goods back on a mobile-money sale", async () => {
    let sale = null;
    const byMobileMoney = async (till, [soda, bag]) => {
      sale = await sell(till, [[soda, 1, 3750], [bag, 2, 0]], { method: "mobile_money", mobile_money: { provider: "orange", reference: "OM123456" } });
    };
    await withTill(shopWith([SODA, FREE_BAG], { cashier: true, then: byMobileMoney }), async ({ page, requests }) => {
      await page.evaluate(() => (window.location.hash = "#/sales"));
      const row = page.getByRole("button", { name: new RegExp(`^${sale.receipt_no}`) });
      assert.match(await row.textContent(), new RegExp(`· ${OWNER.name} · 3 items · Mobile money.*Le 37.50$`));
      assert.equal(await page.getByLabel("Today's takings").getByText("Profit").count(), 0, "a cashier sees no profit");
      await row.click();
      const receipt = page.getByLabel(`Receipt ${sale.receipt_no}`);
      await receipt.getByText("Orange Money OM123456").locator("..").getByText("Le 37.50").waitFor();
      assert.equal(await receipt.getByText("Customer").count(), 0);
      await page.getByText("Needs the owner's PIN.").waitFor();
      assert.equal(await page.getByText(/^Profit on this sale/).count(), 0);

      // A void needs a reason before anything is sent or the owner is asked.
      await page.getByRole("button", { name: "Void this sale" }).click();
      const voiding = page.getByRole("dialog", { name: `Void ${sale.receipt_no}` });
      await voiding.getByText("The Le 37.50 comes out of today's sales and the items go back on the shelf. The sale stays on record, marked VOID.").waitFor();
      await focusOn(voiding.getByLabel("Why?"));
      await voiding.getByLabel("Why?").fill("   ");
      await voiding.getByRole("button", { name: "Next: owner's PIN" }).click();
      await voiding.getByText("Say why.", { exact: true }).waitFor();
      await page.keyboard.press("Escape");
      await voiding.waitFor({ state: "hidden" });

      // Without a customer the money goes back the way it came.
      await page.getByRole("button", { name: "Return items" }).click();
      const giving = page.getByRole("dialog", { name: `Return from ${sale.receipt_no}` });
      assert.deepEqual(await radios(giving, "Give the money back by").allTextContents(), ["Cash", "Mobile money"]);
      const refundRow = await choiceRow(giving.getByRole("radiogroup", { name: "Give the money back by" }));
      assert.ok(refundRow.gap <= 1, `the two choices fill their row, no empty half: ${JSON.stringify(refundRow)}`);
      await giving.getByRole("radio", { name: "Mobile money", checked: true }).waitFor();
      const bagLine = giving.getByRole("listitem", { name: FREE_BAG.name });
      await bagLine.getByText("Le 0.00 each · 2 can come back").waitFor();
      const howMany = bagLine.getByLabel(`How many ${FREE_BAG.name} came back`);
      await howMany.fill("7");
      await valueIs(howMany, "2");
      await bagLine.getByRole("button", { name: "Less" }).click();
      await bagLine.getByRole("switch", { name: /Fit to sell again/ }).click();
      await bagLine.getByText("Damaged or opened: not put back on the shelf.").waitFor();
      assert.equal(await giving.getByText("Give back").count(), 0, "free goods show no amount to give back");
      await giving.getByRole("button", { name: "Next: owner's PIN" }).click();
      await giving.getByText("Say why it came back.").waitFor();
      await giving.getByLabel("Why did it come back?").fill("torn");
      const before = requests.filter((r) => r === "/ipc/return_items").length;
      await giving.getByRole("button", { name: "Next: owner's PIN" }).click();

      const pin = page.getByRole("dialog", { name: `Return from ${sale.receipt_no}` });
      await pin.getByText("Le 0.00 goes back to the customer: “torn”.").waitFor();
      // Closing the PIN step goes back to the form as it was typed.
      await page.keyboard.press("Escape");
      await valueIs(giving.getByLabel("Why did it come back?"), "torn");
      await giving.getByRole("button", { name: "Next: owner's PIN" }).click();
      assert.equal(requests.filter((r) => r === "/ipc/return_items").length, before, "the form itself sends nothing");
      assert.equal(requests.filter((r) => r === "/ipc/void_sale").length, 0, "a void without a reason sends nothing");
      await emptyPad(pin);
      await typePin(page, CASHIER.pin);
      await pin.getByText("That isn't an owner's PIN. 4 tries left.").waitFor();
      await emptyPad(pin);
      await typePin(page, OWNER.pin);

      await page.getByRole("status").getByText("Saved.", { exact: true }).waitFor();
      const back = page.getByRole("region", { name: "Brought back" });
      await back.getByText(`1 × ${FREE_BAG.name} (damaged)`).waitFor();
      await back.getByText("−Le 0.00").waitFor();
      await back.getByText("mobile money", { exact: true }).waitFor();
      // One bag and the soda are still to come back; a cashier still may not void.
      await page.getByRole("button", { name: "Return items" }).click();
      await giving.getByRole("listitem", { name: FREE_BAG.name }).getByText("Le 0.00 each · 1 can come back").waitFor();
      await page.keyboard.press("Escape");
      assert.equal(await page.getByRole("button", { name: "Void this sale" }).count(), 0);
    });
  });

  it("offers only a return, not a void, on a sale of a day already closed", async () => {
    let receiptNo = null;
    const soldYesterday = async (till, [soda]) => {
      receiptNo = (await sell(till, [[soda, 1, 3750]])).receipt_no;
      await till.call("close_day", { input: { counted: 3750, cash_left: 0, note: null, opening_float: 0 } });
    };
    await withTill(shopWith([SODA], { then: soldYesterday }), async ({ page }) => {
      await page.evaluate(() => (window.location.hash = "#/sales"));
      await page.getByRole("heading", { name: "Today's sales" }).waitFor();
      assert.equal(await page.locator(".sale-row").count(), 0, "the closed day's sale is not today's");
      await page.getByLabel("Find a receipt from any day").fill(receiptNo);
      await page.getByRole("button", { name: "Find", exact: true }).click();
      await page.getByRole("heading", { name: receiptNo }).waitFor();
      await page.getByRole("button", { name: "Return items" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Void this sale" }).count(), 0);
    });
  });
});
