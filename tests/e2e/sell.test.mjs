// Selling in a browser: the scan box and the cart, payment, set-aside sales, and the finished
// sale with its receipt, each on a till of its own.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { CASHIER, OWNER, SHOP, answerOf, closeBrowser, emptyPad, focusOn, setUpShop, typePin, valueIs, withTill } from "./harness.mjs";
import { BREAD, NOT_SAVED, SODA, cameraFilming, cart, jpegOf, openSell, payThroughACrash, pngWidth, saveItem, savedBeforeStop, savedUnheard, scan, sell, shopWith } from "./selling.mjs";

describe("selling in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("adds a scanned item once per Enter, opens payment on an empty Enter and offers quick tenders", async () => {
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page }) => {
      const box = await openSell(page);
      for (let i = 0; i < 3; i++) await scan(page, box, SODA.barcode);
      const line = cart(page).getByRole("listitem", { name: SODA.name });
      assert.equal(await line.getByLabel(`Quantity of ${SODA.name}`).inputValue(), "3");
      assert.equal(await cart(page).getByRole("listitem").count(), 1, "one line for three scans");
      await cart(page).getByLabel("Total").getByText("Le 112.50").waitFor();

      // Typing part of a name: Enter takes the highlighted match, and focus comes back.
      await box.fill("sugar");
      await page.getByRole("option", { name: /Sugar bread/ }).waitFor();
      await box.press("Enter");
      await focusOn(box);
      await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
      await line.getByRole("button", { name: "One less" }).click();
      await focusOn(box);
      assert.equal(await line.getByLabel(`Quantity of ${SODA.name}`).inputValue(), "2");
      await cart(page).getByRole("button", { name: `Remove ${BREAD.name}` }).click();
      await focusOn(box);
      await line.getByRole("button", { name: "One less" }).click();
      await focusOn(box);

      // What no item answers, in the cashier's words.
      await scan(page, box, "9999999999994");
      await page.getByText("No item has the barcode 9999999999994. Ask the owner to add it.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Add this item" }).count(), 0, "only an owner adds items");
      await scan(page, box, "zzz");
      await page.getByText('Nothing called "zzz".').waitFor();

      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByText("Le 37.50").first().waitFor();
      const quick = payment.getByRole("group", { name: "Quick amounts" }).getByRole("button");
      assert.deepEqual(await quick.allTextContents(), ["Exact", "Le 40.00", "Le 50.00", "Le 100.00"]);
      await payment.getByLabel("Cash received").fill("30");
      await payment.getByLabel("Change").getByText("Le 7.50 short").waitFor();
      await payment.getByLabel("Cash received").fill("50");
      await payment.getByLabel("Change").getByText("Le 12.50").waitFor();
      await page.keyboard.press("Escape");
      await focusOn(box);

      // A double click on Pay: its second click lands on the backdrop of the sheet the first
      // opened, and the sheet stays.
      await cart(page).getByRole("button", { name: "Pay" }).dblclick();
      assert.equal(await payment.isVisible(), true, "the payment stays open");
      await focusOn(payment.getByLabel("Cash received"));
    });
  });

  it("lets the owner add the item of an unknown barcode, typed or filmed, from the sell screen straight into the cart", async () => {
    await withTill(shopWith([SODA]), async ({ page }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const code = "6009876543210";
      await scan(page, box, code);
      await page.getByText(`No item has the barcode ${code}.`, { exact: true }).waitFor();
      await page.getByRole("button", { name: "Add this item" }).click();
      const form = page.getByRole("dialog", { name: "Add item" });
      await valueIs(form.getByLabel("Barcode"), code);
      await form.getByLabel("Name").fill("Star beer 60cl");
      await form.getByLabel("Selling price (per piece)").fill("15");
      const reloaded = answerOf(page, "item_list_changes");
      await form.getByRole("button", { name: "Add item" }).click();
      await reloaded;
      await form.waitFor({ state: "hidden" });
      await focusOn(box);
      const beer = cart(page).getByRole("listitem", { name: "Star beer 60cl" });
      await beer.getByText("× Le 15.00").waitFor();
      assert.equal(await page.getByText(`No item has the barcode ${code}.`).count(), 0, "the message line is emptied");
      // The reloaded items know the new barcode: the next scan adds to the same line.
      await scan(page, box, code);
      assert.equal(await beer.getByLabel("Quantity of Star beer 60cl").inputValue(), "2");
      await cart(page).getByLabel("Total").getByText("Le 67.50").waitFor();

      // A filmed code no item has: the scan dialog gives way to the item form for that code.
      const filmed = "5060123450002";
      await cameraFilming(page, filmed);
      await page.reload();
      const again = await openSell(page);
      await page.getByRole("button", { name: "Scan with the camera" }).click();
      const added = page.getByRole("dialog", { name: "Add item" });
      await valueIs(added.getByLabel("Barcode"), filmed);
      assert.equal(await page.getByRole("dialog", { name: "Scan to sell" }).count(), 0, "the scan dialog has closed");
      await added.getByLabel("Name").fill("Maltina 33cl");
      await added.getByLabel("Selling price (per piece)").fill("12.50");
      await added.getByRole("button", { name: "Add item" }).click();
      await added.waitFor({ state: "hidden" });
      await focusOn(again);
      await cart(page).getByRole("listitem", { name: "Maltina 33cl" }).getByText("× Le 12.50").waitFor();
    });
  });

  it("prices a wholesale cart from the wholesale prices, with the items' pictures from one batched call", async () => {
    const items = [];
    const rice = async (till) => {
      await setUpShop(till);
      items.push(await saveItem(till, { name: "Rice 1kg", barcode: "6001234500017", sell_price: 2500, wholesale_price: 2200 }));
      items.push(await saveItem(till, { name: "Rice 5kg", barcode: "6001234500024", sell_price: 5000 }));
    };
    await withTill(rice, async ({ till, page, requests }) => {
      for (const [id, colour] of [[items[0], "#c0392b"], [items[1], "#2980b9"]]) {
        await till.call("set_item_photo", { id, photo: await jpegOf(page, colour) });
      }
      const box = await openSell(page);
      await box.fill("rice");
      const results = page.getByRole("listbox", { name: "Matching items" });
      await results.locator(".thumb img").nth(1).waitFor();
      for (const src of await results.locator(".thumb img").evaluateAll((imgs) => imgs.map((i) => i.src))) {
        assert.match(src, /^data:image\/jpeg;base64,/);
      }
      assert.equal(requests.filter((r) => r === "/ipc/item_photos").length, 1, "one call for every thumbnail");
      await box.press("Enter");
      await focusOn(box);
      await box.fill("rice");
      await page.getByRole("option", { name: /Rice 5kg/ }).waitFor();
      await box.press("ArrowDown");
      await box.press("Enter");
      await focusOn(box);
      for (const name of ["Rice 1kg", "Rice 5kg"]) await cart(page).getByRole("listitem", { name }).locator(".thumb img").waitFor();

      await cart(page).getByRole("radio", { name: "Wholesale" }).click();
      await focusOn(box);
      await cart(page).getByText("Wholesale prices. Items without one sell at the normal price.", { exact: true }).waitFor();
      await cart(page).getByRole("listitem", { name: "Rice 1kg" }).getByText("× Le 22.00").waitFor();
      await cart(page).getByRole("listitem", { name: "Rice 5kg" }).getByText("× Le 50.00").waitFor();
      await cart(page).getByLabel("Total").getByText("Le 72.00").waitFor();

      await box.press("Enter");
      const sold = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      const { id } = await (await sold).json();
      await page.getByRole("dialog", { name: /^Sale .+ done$/ }).waitFor();
      const stored = await till.call("get_sale", { id });
      assert.equal(stored.wholesale, true);
      assert.deepEqual(stored.lines.map((l) => [l.name, l.qty, l.unit_price]), [["Rice 1kg", 1, 2200], ["Rice 5kg", 1, 5000]]);
      assert.equal(stored.total, 7200);
    });
  });

  it("sells a prescription medicine in a pharmacy only as far as the stock goes and with the prescription", async () => {
    const pharmacy = async (till) => {
      await till.call("setup_shop", { input: { ...SHOP, pharmacy_mode: true, owner_name: OWNER.name, owner_pin: OWNER.pin } });
      const id = await saveItem(till, { name: "Amoxil 500mg", base_unit: "capsule", barcode: "5012345678900", sell_price: 150, rx_only: true });
      await till.call("receive_stock", { input: {
        item_id: id, qty: 12, unit_cost: 5000, total_cost: null, note: null, batch_no: "AX-9", expiry_date: "2099-06-30",
        supplier_id: null, paid: null,
      } });
    };
    await withTill(pharmacy, async ({ till, page }) => {
      const box = await openSell(page);
      await scan(page, box, "5012345678900");
      const line = cart(page).getByRole("listitem", { name: "Amoxil 500mg" });
      await line.getByText("RX ONLY: ASK FOR THE PRESCRIPTION").waitFor();
      const qty = line.getByLabel("Quantity of Amoxil 500mg");
      const pay = cart(page).getByRole("button", { name: "Pay" });

      // Asking for more than the in-date stock: the chip, no Pay, and Enter names the shortage.
      await qty.fill("13");
      await line.getByText("ONLY 12 CAN BE SOLD").waitFor();
      assert.equal(await pay.isDisabled(), true);
      await qty.press("Enter");
      await focusOn(box);
      await box.press("Enter");
      await page.getByText("Amoxil 500mg: only 12 capsules can be sold.").waitFor();
      assert.equal(await page.getByRole("dialog", { name: "Payment" }).count(), 0);
      await qty.fill("12");
      await line.getByRole("button", { name: "One more" }).click();
      await page.getByText("Amoxil 500mg: only 12 capsules can be sold.").waitFor();
      assert.equal(await qty.inputValue(), "12");
      assert.equal(await pay.isDisabled(), false);

      await pay.click();
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByText("PRESCRIPTION").locator("..").getByText("Amoxil 500mg").waitFor();
      await payment.getByRole("radio", { name: "Mobile money" }).click();
      await payment.getByText("Check the customer's mobile money message for Le 18.00 before you finish.").waitFor();
      await payment.getByRole("radio", { name: "Afrimoney" }).click();
      await payment.getByLabel("Transaction reference (optional)").fill("ab/12");
      await payment.getByRole("button", { name: "Finish sale" }).click();
      await payment.getByText("Enter the patient and the prescriber from the prescription.").waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("vantolo.momo-provider")), null, "nothing was sent");

      await payment.getByLabel("Patient's name").fill("Aminata Kamara");
      await payment.getByLabel("Doctor or prescriber").fill("Dr Koroma");
      const refused = answerOf(page, "complete_sale");
      await payment.getByRole("button", { name: "Finish sale" }).click();
      assert.equal((await refused).status(), 400);
      await payment.getByText(/transaction reference doesn't look right/i).waitFor();
      // The network is remembered as soon as a mobile-money payment is sent, taken or not.
      assert.equal(await page.evaluate(() => localStorage.getItem("vantolo.momo-provider")), "africell");

      await payment.getByLabel("Transaction reference (optional)").fill("ab 12-34 cd");
      const sold = answerOf(page, "complete_sale");
      await payment.getByRole("button", { name: "Finish sale" }).click();
      const { id } = await (await sold).json();
      const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
      await done.getByText("Paid by mobile money").locator("..").getByText("Le 18.00", { exact: true }).waitFor();
      const stored = await till.call("get_sale", { id });
      assert.deepEqual(stored.prescription, { patient: "Aminata Kamara", prescriber: "Dr Koroma", reference: null });
      assert.deepEqual(stored.payments.map((p) => [p.method, p.amount, p.provider, p.reference]), [["mobile_money", 1800, "africell", "AB12-34CD"]]);
      assert.equal(stored.lines.reduce((n, l) => n + l.qty, 0), 12);
    });
  });

  it("sets sales aside, swaps them back, and refuses an eleventh", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      await cart(page).getByRole("button", { name: "Set aside" }).click();
      const aside = page.getByRole("dialog", { name: "Set this sale aside" });
      await aside.getByText("1 line, Le 37.50. Serve the next customer, then bring this one back from Waiting. Up to 10 sales can wait.").waitFor();
      await aside.getByLabel("Who is it for? (optional)").fill("  Man in the blue shirt  ");
      await aside.getByRole("button", { name: "Set aside" }).click();
      await page.getByText("Set aside. Bring it back from Waiting when the customer returns.").waitFor();
      await focusOn(box);
      await cart(page).getByText("The cart is empty.").waitFor();

      // The next customer's sale is open when the first one comes back: they swap.
      await scan(page, box, BREAD.barcode);
      await page.getByRole("button", { name: "Waiting (1)" }).click();
      const waiting = page.getByRole("dialog", { name: "Waiting sales" });
      await waiting.getByText("Man in the blue shirt").waitFor();
      await waiting.getByText(`${SODA.name} × 1`).waitFor();
      await waiting.getByRole("button", { name: "Bring back" }).click();
      await page.getByText("The sale you had open is waiting now.").waitFor();
      await focusOn(box);
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      assert.equal(await cart(page).getByRole("listitem", { name: BREAD.name }).count(), 0);
      await page.getByRole("button", { name: "Waiting (1)" }).waitFor();
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vantolo.set-aside")));
      assert.deepEqual(stored.map((r) => [r.label, r.lines.map((l) => l.name)]), [["", [BREAD.name]]]);

      // Nine more waiting makes ten; the next one is refused and the cart stays.
      await page.evaluate((record) => {
        const list = JSON.parse(localStorage.getItem("vantolo.set-aside"));
        for (let i = 0; i < 9; i++) list.push({ ...record, id: crypto.randomUUID(), label: `table ${i}` });
        localStorage.setItem("vantolo.set-aside", JSON.stringify(list));
      }, stored[0]);
      await page.reload();
      await openSell(page);
      await page.getByRole("button", { name: "Waiting (10)" }).waitFor();
      await scan(page, page.getByLabel("Find an item"), SODA.barcode);
      await cart(page).getByRole("button", { name: "Set aside" }).click();
      await page.getByRole("dialog", { name: "Set this sale aside" }).getByRole("button", { name: "Set aside" }).click();
      await page.getByText("10 sales are already waiting. Finish or remove one first.").waitFor();
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem("vantolo.set-aside")))).length, 10);
    });
  });

  it("finishes a cash sale: the change, no printer yet, and a 600-pixel receipt picture", async () => {
    await withTill(shopWith([SODA]), async ({ page }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByLabel("Cash received").fill("50");
      const sold = answerOf(page, "complete_sale");
      await payment.getByLabel("Cash received").press("Enter");
      assert.equal((await sold).status(), 200);
      const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
      await done.getByText("Change to give").locator("..").getByText("Le 12.50", { exact: true }).waitFor();
      await focusOn(done.getByRole("button", { name: "Next sale" }));
      const receiptNo = (await done.getAttribute("aria-label")).replace(/^Sale | done$/g, "");

      await done.getByRole("button", { name: "Print" }).click();
      await done.getByText("No receipt printer is set up on this device. The owner sets one in Settings.").waitFor();

      const download = page.waitForEvent("download");
      await done.getByRole("button", { name: "Save picture" }).click();
      const file = await download;
      assert.equal(file.suggestedFilename(), `receipt-${receiptNo}.png`);
      assert.equal(pngWidth(readFileSync(await file.path())), 600);
      await done.getByText("Receipt picture saved in Downloads.").waitFor();

      await done.getByRole("button", { name: "Next sale" }).click();
      await focusOn(box);
      await cart(page).getByText("The cart is empty.").waitFor();
    });
  });

  it("finishes a sale once across a crash, whether the till stored it before it went or never had it", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
      const payment = page.getByRole("dialog", { name: "Payment" });
      const origin = new URL(till.url).origin;
      // The cashier pays and the program is killed while the sale is on its way, after the till
      // stored it (`reached`) or before it got there: either way the page hears nothing. Then the
      // program is started again, and the cashier opens its new address and signs in. Answers
      // the sale id the page sent.
      const payAndComeBack = async (reached) => {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        const sent = await payThroughACrash(page, till, box, reached);

        await till.restart();
        assert.equal(new URL(till.url).origin, origin, "the program serves its last port again");
        await payment.getByRole("button", { name: "Finish sale" }).click();
        await payment.getByText(/^Vantolo was started again: open it from its window or the address it printed\./).waitFor();
        await page.reload();
        await page.getByRole("heading", { name: "Vantolo was started again: open it from its window or the address it printed." }).waitFor();

        await page.goto(till.url);
        await page.getByRole("button", { name: new RegExp(CASHIER.name) }).click();
        await emptyPad(page);
        await typePin(page, CASHIER.pin);
        await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
        return sent;
      };
      const recorded = async () => (await till.call("sales_today")).map((s) => s.id).sort();

      // Stored before the program went: the sell screen names its receipt and sends nothing.
      const first = await payAndComeBack(true);
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedBeforeStop("A-000001", "Le 37.50")).waitFor();
      assert.deepEqual(await recorded(), [first]);
      await done.getByRole("button", { name: "Next sale" }).click();
      await cart(page).getByText("The cart is empty.").waitFor();

      // Never reached the till: its cart is back, and Finish stores it once. The till gave the
      // lost send's id up when the page settled it, so the cart is sold under a new id that no
      // late copy of that send can take.
      const second = await payAndComeBack(false);
      await page.getByText(NOT_SAVED).waitFor();
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      assert.deepEqual(await recorded(), [first]);
      await cart(page).getByRole("button", { name: "Pay" }).click();
      const sold = answerOf(page, "complete_sale");
      await payment.getByRole("button", { name: "Exact" }).click();
      assert.equal((await sold).status(), 200);
      await page.getByRole("dialog", { name: "Sale A-000002 done" }).waitFor();
      const now = await recorded();
      assert.equal(now.length, 2);
      assert.ok(now.includes(first));
      assert.ok(!now.includes(second), "the given-up id is never saved");
    });
  });

  it("keeps a line added after a lost reply out of the saved sale: its receipt is named first and the line is a new sale", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page }) => {
      // The till cannot be asked yet: the page holds the bread beside the cart and takes no payment.
      await page.route("**/ipc/get_sale", (route) => route.abort());
      const { box, payment } = await sellSodaLosingTheReply(page);
      await focusOn(box);
      await scan(page, box, BREAD.barcode);
      await cart(page).getByText(`Rung while Sell checks this sale: ${BREAD.name} × 1. They go into it if it was not saved, or into a new sale if it was.`).waitFor();
      await box.press("Enter");
      await cart(page).getByText(`Vantolo hasn't said yet whether the sale of ${SODA.name} × 1, total Le 37.50, was saved: Sell is checking. Don't ring it up again.`).waitFor();
      assert.equal(await payment.count(), 0);
      assert.equal(await cart(page).getByRole("listitem", { name: BREAD.name }).count(), 0);

      // Once the till answers, its receipt comes first, and the bread is a sale of its own.
      await page.unroute("**/ipc/get_sale");
      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await page.getByText(`This is a new sale: ${BREAD.name} × 1, rung after receipt A-000001 was saved, not on it.`).waitFor();
      await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
      assert.equal(await cart(page).getByRole("listitem", { name: SODA.name }).count(), 0);
      const sold = answerOf(page, "complete_sale");
      await focusOn(box);
      await box.press("Enter");
      await payment.getByRole("button", { name: "Exact" }).click();
      assert.equal((await sold).status(), 200);
      assert.equal((await sold).request().postDataJSON().sale.lines.length, 1);
      await page.getByRole("dialog", { name: "Sale A-000002 done" }).waitFor();
    });
  });

  it("names the receipt the till holds on a taken sale id, whatever the refusal's sentence says, and sells nothing again", async () => {
    await withTill(shopWith([SODA, BREAD]), async ({ page, till }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      // The first try is saved and its answer lost; the page cannot ask the till meanwhile.
      await page.route("**/ipc/get_sale", (route) => route.abort());
      let tries = 0;
      await page.route("**/ipc/complete_sale", async (route) => {
        tries += 1;
        if (tries === 1) {
          await route.fetch();
          return route.abort();
        }
        // The second try reaches the till changed, and its refusal comes back reworded: only its
        // reason is as the till gave it.
        const sent = route.request().postDataJSON();
        sent.sale.lines[0].qty = 2;
        const answer = await route.fetch({ postData: JSON.stringify(sent) });
        const body = await answer.json();
        assert.equal(body.reason, "sale_id_taken");
        await route.fulfill({ response: answer, json: { ...body, message: "that receipt is taken" } });
      });
      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByRole("button", { name: "Exact" }).click();
      await payment.getByText(/^Vantolo isn't answering\./).waitFor();
      await payment.getByRole("button", { name: "Exact" }).click();
      await payment.getByText("That receipt is taken").waitFor();
      await page.unroute("**/ipc/complete_sale");
      await page.unroute("**/ipc/get_sale");

      const done = page.getByRole("dialog", { name: "Sale A-000001 done" });
      await done.getByText(savedUnheard("A-000001", "Le 37.50")).waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await cart(page).getByText("The cart is empty.").waitFor();
      assert.equal((await till.call("sales_today")).length, 1);
    });
  });

  it("sends a cashier's discount above the cap through the owner's PIN", async () => {
    await withTill(shopWith([SODA], { cashier: true }), async ({ page }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      await cart(page).getByRole("button", { name: "Discount" }).click();
      const discount = page.getByRole("dialog", { name: "Discount" });
      await discount.getByLabel("Take off").fill("40");
      await discount.getByRole("button", { name: "Apply" }).click();
      await discount.getByText("The discount can't be more than the sale.").waitFor();
      await discount.getByLabel("Take off").fill("5");
      await discount.getByRole("button", { name: "Apply" }).click();
      await focusOn(box);
      await cart(page).getByLabel("Total").getByText("Le 32.50").waitFor();

      await box.press("Enter");
      const refused = answerOf(page, "complete_sale");
      await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
      assert.equal((await refused).status(), 400);
      const pin = page.getByRole("dialog", { name: "Owner's approval" });
      await pin.getByText("A discount of Le 5.00 may be above the cashier's limit.").waitFor();
      await emptyPad(pin);
      await typePin(page, "9999");
      await pin.getByText("That isn't an owner's PIN. 4 tries left.").waitFor();
      await emptyPad(pin);
      await typePin(page, OWNER.pin);
      const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
      await done.getByText("Change to give").waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await focusOn(box);
    });
  });

  it("voids one sale and takes goods back on another from the sale page", async () => {
    const twoSales = (till, [soda]) => sell(till, [[soda, 1, 3750]]).then(() => sell(till, [[soda, 3, 3750]]));
    await withTill(shopWith([SODA], { then: twoSales }), async ({ page }) => {
      await page.evaluate(() => (window.location.hash = "#/sales"));
      await page.getByRole("heading", { name: "Today's sales" }).waitFor();
      const rows = page.locator(".sale-row");
      await rows.nth(1).waitFor();
      // Newest first: the three-soda sale, then the single one.
      await rows.nth(1).click();
      await page.getByRole("button", { name: "Void this sale" }).click();
      const voiding = page.getByRole("dialog", { name: /^Void / });
      await voiding.getByRole("button", { name: "Void the sale" }).click();
      await voiding.getByText("Say why.").waitFor();
      await voiding.getByLabel("Why?").fill("customer changed their mind");
      await voiding.getByRole("button", { name: "Void the sale" }).click();
      await page.getByText("Voided. The stock is back on the shelf and the money is taken out of today's totals.").waitFor();
      await page.getByText("VOID", { exact: true }).first().waitFor();
      await page.getByText("*** VOID ***").first().waitFor();
      assert.equal(await page.getByRole("button", { name: "Void this sale" }).count(), 0);

      await page.getByRole("button", { name: "Today's sales" }).click();
      await rows.nth(0).click();
      await page.getByRole("button", { name: "Return items" }).click();
      const giving = page.getByRole("dialog", { name: /^Return from / });
      await giving.getByRole("button", { name: "Save the return" }).click();
      await giving.getByText("Choose what came back.").waitFor();
      await giving.getByRole("button", { name: "More" }).click();
      await giving.getByText("Give back").waitFor();
      await giving.getByLabel("Why did it come back?").fill("flat");
      await giving.getByRole("button", { name: "Save the return" }).click();
      await page.getByText("Saved. Give back Le 37.50.").waitFor();
      const back = page.getByRole("region", { name: "Brought back" });
      await back.getByText(`1 × ${SODA.name}`).waitFor();
    });
  });

  it("lets a cashier void only with the owner's PIN", async () => {
    const oneSale = (till, [soda]) => sell(till, [[soda, 1, 3750]]);
    await withTill(shopWith([SODA], { cashier: true, then: oneSale }), async ({ page, requests }) => {
      await page.evaluate(() => (window.location.hash = "#/sales"));
      await page.locator(".sale-row").first().click();
      await page.getByText("Needs the owner's PIN.").waitFor();
      assert.equal(await page.getByText(/^Profit on this sale/).count(), 0);
      await page.getByRole("button", { name: "Void this sale" }).click();
      const voiding = page.getByRole("dialog", { name: /^Void / });
      await voiding.getByLabel("Why?").fill("rang up twice");
      const before = requests.filter((r) => r === "/ipc/void_sale").length;
      await voiding.getByRole("button", { name: "Next: owner's PIN" }).click();
      const pin = page.getByRole("dialog", { name: /^Void / });
      await pin.getByText("Le 37.50 will be taken out of today's sales: “rang up twice”.").waitFor();
      assert.equal(requests.filter((r) => r === "/ipc/void_sale").length, before, "the form itself sends nothing");
      await emptyPad(pin);
      await typePin(page, "9999");
      await pin.getByText("That isn't an owner's PIN. 4 tries left.").waitFor();
      await emptyPad(pin);
      await typePin(page, OWNER.pin);
      await page.getByText("Voided. The stock is back on the shelf and the money is taken out of today's totals.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Void this sale" }).count(), 0);
    });
  });

  it("puts a sale on a new customer's account from the payment sheet", async () => {
    await withTill(shopWith([SODA]), async ({ page }) => {
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByRole("radio", { name: "Credit" }).click();
      await payment.getByRole("button", { name: "Finish sale" }).click();
      await payment.getByText("Choose whose account this goes on.").waitFor();
      await payment.getByLabel("Find a customer").fill("Fatmata Sesay");
      await payment.getByRole("button", { name: "New customer" }).click();
      await valueIs(payment.getByLabel("Customer's name"), "Fatmata Sesay");
      await payment.getByLabel("Phone").fill("076 123 456");
      await payment.getByRole("button", { name: "Add customer" }).click();
      // The new customer chosen, the focus goes on to what is paid now.
      await focusOn(payment.getByLabel("Paid now in cash"));
      await payment.getByText("OWES NOTHING").waitFor();
      await payment.getByText("They will owe Le 37.50").waitFor();
      await payment.getByLabel("Paid now in cash").fill("37.50");
      await payment.getByRole("button", { name: "Finish sale" }).click();
      await payment.getByText("That pays it all: take it as a cash sale.").waitFor();
      await payment.getByLabel("Paid now in cash").fill("7.50");
      await payment.getByText("They will owe Le 30.00").waitFor();
      await payment.getByRole("button", { name: "Finish sale" }).click();
      const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
      await done.getByText("On Fatmata Sesay's account. They now owe").locator("..").getByText("Le 30.00", { exact: true }).waitFor();
      await done.getByRole("button", { name: "Next sale" }).click();
      await focusOn(box);
    });
  });

  it("takes a repayment on the customer's page", async () => {
    const onCredit = async (till, [soda]) => {
      const id = await till.call("add_customer", { customer: { name: "Fatmata Sesay", phone: "076 123 456", credit_limit: 0 } });
      await sell(till, [[soda, 2, 3750]], { method: "credit", customer_id: id, paid_now: 0 });
    };
    await withTill(shopWith([SODA], { then: onCredit }), async ({ page }) => {
      await page.evaluate(() => (window.location.hash = "#/customers"));
      await page.getByRole("heading", { name: "Customers" }).waitFor();
      await page.getByRole("region", { name: "Owed to the shop" }).getByText("Le 75.00").waitFor();
      await page.getByLabel("Find a customer").fill("0761 23");
      await page.getByRole("button", { name: /Fatmata Sesay/ }).click();
      await page.getByRole("heading", { name: "Fatmata Sesay" }).waitFor();
      await page.getByText("Bought on credit").waitFor();
      await page.getByRole("button", { name: "Record repayment" }).click();
      const sheet = page.getByRole("dialog", { name: "Repayment from Fatmata Sesay" });
      await sheet.getByLabel("Amount paid").fill("25");
      const repaid = answerOf(page, "record_repayment");
      await sheet.getByRole("button", { name: "Record repayment" }).click();
      assert.equal((await repaid).status(), 200);
      await page.getByText("Saved. Fatmata Sesay now owes Le 50.00.").waitFor();
      await page.getByText("Paid back (cash)").waitFor();
      await page.getByRole("region", { name: "Owes" }).getByText("OWES Le 50.00").waitFor();
    });
  });

  it("lists today's sales with the takings and finds a receipt by its number", async () => {
    const numbers = [];
    const twoSales = async (till, [soda]) => {
      numbers.push((await sell(till, [[soda, 1, 3750]], { method: "cash", tendered: 5000 })).receipt_no);
      numbers.push((await sell(till, [[soda, 2, 3750]])).receipt_no);
    };
    await withTill(shopWith([SODA], { then: twoSales }), async ({ page }) => {
      await page.evaluate(() => (window.location.hash = "#/sales"));
      await page.getByRole("heading", { name: "Today's sales" }).waitFor();
      const takings = page.getByLabel("Today's takings");
      await takings.getByText("Le 112.50").first().waitFor();
      await takings.getByText("Profit").waitFor();
      const rows = page.locator(".sale-row");
      await rows.nth(1).waitFor();
      assert.match(await rows.nth(0).textContent(), new RegExp(`^${numbers[1]}.*· Isata · 2 items · Cash.*Le 75.00$`));
      assert.match(await rows.nth(1).textContent(), new RegExp(`^${numbers[0]}.*· 1 item · Cash.*Le 37.50$`));

      const find = page.getByLabel("Find a receipt from any day");
      await find.fill("   ");
      await page.getByRole("button", { name: "Find", exact: true }).click();
      assert.equal(await page.getByRole("alert").count(), 0, "blanks find nothing and say nothing");
      await find.fill("Z-999999");
      await page.getByRole("button", { name: "Find", exact: true }).click();
      await page.getByRole("alert").waitFor();
      await find.fill(numbers[0]);
      await page.getByRole("button", { name: "Find", exact: true }).click();
      await page.getByRole("heading", { name: numbers[0] }).waitFor();
      const receipt = page.getByLabel(`Receipt ${numbers[0]}`);
      await receipt.getByText("Change").waitFor();
      await receipt.getByText("Le 12.50").waitFor();
      await page.getByText(/^Profit on this sale: /).waitFor();
    });
  });
});

// Opens the sell screen, scans a soda and pays: the till stores the sale, but its answer never
// reaches the page. Answers the search box and the payment sheet, closed again.
async function sellSodaLosingTheReply(page) {
  const box = await openSell(page);
  await scan(page, box, SODA.barcode);
  let stored = null;
  await page.route("**/ipc/complete_sale", async (route) => {
    stored = await route.fetch();
    await route.abort();
  });
  await box.press("Enter");
  const payment = page.getByRole("dialog", { name: "Payment" });
  await payment.getByRole("button", { name: "Exact" }).click();
  await payment.locator(".error, [role=alert]").first().waitFor();
  assert.equal(stored.status(), 200);
  await page.unroute("**/ipc/complete_sale");
  await page.keyboard.press("Escape");
  await payment.waitFor({ state: "hidden" });
  return { box, payment };
}
