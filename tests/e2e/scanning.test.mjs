// A scanner at the sell screen: it types a code and Enter faster than the item list comes at a big
// shop, so the codes must be taken at the key press and looked up in order once the list is there.
// The list's answer is held back here until every key has been sent.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerOf, closeBrowser, focusOn, valueIs, withTill } from "./harness.mjs";
import { BREAD, SODA, cart, openSell, settled, shopWith } from "./selling.mjs";

const UNKNOWN = "6000000000026";

// Holds every answer of the item list (or of `command`, its changes) back until `release` is called; `asked` settles when the
// page has asked for it.
async function holdItemList(page, command = "list_items") {
  let release;
  const held = new Promise((r) => (release = r));
  let asked;
  const askedFor = new Promise((r) => (asked = r));
  await page.route(`**/ipc/${command}`, async (route) => {
    asked();
    await held;
    await route.continue();
  });
  return { release, asked: askedFor, stop: () => page.unroute(`**/ipc/${command}`) };
}

// What a scanner sends: a code then Enter, or a bare Enter (""), with the pauses (numbers, in ms)
// between them. The pauses are the scanner's own timing, not waits for the page.
async function keysOf(page, steps) {
  for (const step of steps) {
    if (typeof step === "number") await new Promise((r) => setTimeout(r, step));
    else {
      if (step !== "") await page.keyboard.type(step);
      await page.keyboard.press("Enter");
    }
  }
}

async function linesOf(page) {
  const rows = cart(page).getByRole("listitem");
  const out = [];
  for (let i = 0; i < (await rows.count()); i++) {
    const row = rows.nth(i);
    const name = await row.getAttribute("aria-label");
    out.push([name, await row.getByLabel(`Quantity of ${name}`).inputValue()]);
  }
  return out;
}

describe("scanning at the sell screen before its item list has come", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("adds each code once, in the order scanned, and opens payment on an Enter after them", async () => {
    const cases = [
      { what: "Enter at once after a scan", steps: [SODA.barcode, ""], lines: [[SODA.name, "1"]], pays: true },
      { what: "Enter 50 ms after a scan", steps: [SODA.barcode, 50, ""], lines: [[SODA.name, "1"]], pays: true },
      { what: "Enter 300 ms after a scan", steps: [SODA.barcode, 300, ""], lines: [[SODA.name, "1"]], pays: true },
      { what: "two scans 10 ms apart", steps: [SODA.barcode, 10, BREAD.barcode], lines: [[SODA.name, "1"], [BREAD.name, "1"]] },
      {
        what: "an unknown code between two known ones",
        steps: [BREAD.barcode, UNKNOWN, SODA.barcode],
        lines: [[BREAD.name, "1"], [SODA.name, "1"]],
        message: `No item has the barcode ${UNKNOWN}. Ask the owner to add it.`,
      },
    ];
    await withTill(shopWith([SODA, BREAD], { cashier: true }), async ({ page }) => {
      for (const c of cases) {
        // A reload starts the page afresh, with an empty cart and no item list in hand.
        const list = await holdItemList(page);
        await page.reload();
        const box = await openSell(page);
        await list.asked;
        await keysOf(page, c.steps);
        // Everything typed was taken at the key press: the box is already empty for the next code.
        await valueIs(box, "");
        assert.equal(await cart(page).getAttribute("aria-busy"), "true", `${c.what}: the codes wait for the list`);
        list.release();
        await settled(page);
        const payment = page.getByRole("dialog", { name: "Payment" });
        if (c.pays) await payment.waitFor();
        assert.deepEqual(await linesOf(page), c.lines, c.what);
        const said = page.getByRole("region", { name: "Find items" }).getByRole("status");
        assert.deepEqual(await said.allInnerTexts(), c.message ? [c.message] : [], c.what);
        if (c.pays) {
          await page.keyboard.press("Escape");
          await payment.waitFor({ state: "hidden" });
        } else assert.equal(await payment.count(), 0, `${c.what}: no payment without an empty Enter`);
        await focusOn(box);
        await list.stop();
      }
    });
  });

  it("serves the next visit from the list it kept, and the cart takes the till's new price when it comes", async () => {
    let soda;
    const shop = shopWith([SODA, BREAD], { then: (_till, ids) => void (soda = ids[0]) });
    await withTill(shop, async ({ page, till }) => {
      let box = await openSell(page);
      await box.fill("sugar");
      await page.getByRole("option", { name: /Sugar bread/ }).waitFor();
      await box.press("Escape");
      await page.getByRole("button", { name: "Today's sales" }).click();
      await page.getByRole("heading", { name: "Today's sales" }).waitFor();
      await till.call("change_prices", { changes: [{ item_id: soda, sell_price: 4000 }] });

      // The page keeps its list: the next visit asks only for what changed since.
      const list = await holdItemList(page, "item_list_changes");
      await page.getByRole("button", { name: "New sale" }).click();
      box = await openSell(page);
      await list.asked;
      await keysOf(page, [SODA.barcode]);
      // The kept list finds the code while the till's answer is still on its way.
      const line = cart(page).getByRole("listitem", { name: SODA.name });
      await line.getByText("× Le 37.50").waitFor();
      list.release();
      await line.getByText("× Le 40.00").waitFor();
      await cart(page).getByLabel("Total").getByText("Le 40.00").waitFor();
      await list.stop();

      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      const sold = answerOf(page, "complete_sale");
      await payment.getByRole("button", { name: "Exact" }).click();
      const answer = await sold;
      assert.equal(answer.status(), 200);
      assert.equal((await answer.json()).total, 4000);
    });
  });
});
