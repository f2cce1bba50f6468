// A Finish whose outcome the page cannot know (its call held on the way, then cut; the page
// reloaded; Sell taken up in another tab) is settled with the till within a short grace: the
// till gives the sale id up, the cart is back as not saved, and a send of it landing later saves
// nothing. A tab's stored copy of a cart whose sale another tab finished never comes back with
// that sale's lines. Through the real program in Chromium; the till's records show each item sold
// once.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, PHONE_SCREEN, STEP_LIMIT, closeBrowser, endMainComputerTurn, hubPorts, openPage, setUpShop, signInOnPhone, startTill, takeMainComputerTurn, within, withTill } from "./harness.mjs";
import { BREAD, SODA, bread, cart, cartIs, doneSheet, holds, nextSale, openSell, payExact, paymentSheet, saveItem, scan, scanOnly, settled, shopWith, soda, takeSell } from "./selling.mjs";

const WATER = { name: "Still water 1.5L", barcode: "6001000000042", sellPrice: 1000 };
const water = (n = 1) => `${WATER.name} × ${n}`;
const NOT_SAVED = /This sale was not saved/;
const BEING_SAVED = /being saved/;

// The page's first `command` held on its way: `cut` fails it before the program has it (as a
// network that drops it), `land` sends it on then, whatever became of its page.
async function holdOnTheWay(page, command) {
  let asked;
  const askedFor = new Promise((r) => (asked = r));
  let end;
  const ended = new Promise((r) => (end = r));
  let first = true;
  await page.route(command.includes("/") ? `**/${command}` : `**/ipc/${command}`, async (route) => {
    if (!first) return route.continue();
    first = false;
    asked(route.request());
    const how = await ended;
    if (how.cut) return route.abort().catch(() => undefined);
    const response = await route.fetch();
    how.landed(response);
    await route.fulfill({ response }).catch(() => undefined);
  });
  return {
    asked: askedFor,
    cut: () => end({ cut: true }),
    land: () => new Promise((landed) => end({ landed })),
  };
}

// What the page shows, for a failure's message.
const shows = async (page) => (await page.evaluate(() => document.body.innerText)).slice(0, 1500);

// The cart back as not saved, with no word that it is being saved: waited for on the page's
// state, bounded only by a step's limit (the page asks the till a few seconds after the send's
// grace; before, it said "being saved" for minutes).
async function backAsNotSaved(page, what) {
  try {
    await page.getByText(NOT_SAVED).first().waitFor({ timeout: STEP_LIMIT });
  } catch {
    assert.fail(`${what}: the cart never came back as not saved; Sell showed:\n${await shows(page)}`);
  }
  assert.equal(await page.getByText(BEING_SAVED).count(), 0, `${what}: still told as being saved:\n${await shows(page)}`);
}

// Finish of one soda, its call held on the way; answers the hold and the id it was sent under.
async function finishHeld(page) {
  const box = await openSell(page);
  await scanOnly(page, box, SODA.barcode);
  await settled(page);
  const held = await holdOnTheWay(page, "complete_sale");
  await box.press("Enter");
  await paymentSheet(page).getByRole("button", { name: "Exact" }).click();
  const sent = (await within(held.asked, "the Finish")).postDataJSON().sale.id;
  return { held, sent, box };
}

describe("Sell settles a sale it is unsure of with the till, in seconds", { timeout: 900_000 }, () => {
  after(closeBrowser);

  const cases = [
    { what: "the page reloaded, the held call cut before the till", moved: false, end: "cut" },
    { what: "the page reloaded, the held call landing after the cart came back", moved: false, end: "land" },
    { what: "Sell taken up in another tab and the sending page reloaded, the held call cut", moved: true, end: "cut" },
  ];
  for (const c of cases) {
    it(`brings the cart back as not saved within the grace: ${c.what}`, async () => {
      await withTill(shopWith([SODA], { cashier: true }), async ({ page, till }) => {
        const { held, sent } = await finishHeld(page);
        let at = page;
        if (c.moved) {
          at = await page.context().newPage();
          await at.goto(page.url());
          await takeSell(at);
          await page.reload();
        } else {
          await page.reload();
          await openSell(page);
        }
        if (c.end === "cut") held.cut();
        await backAsNotSaved(at, c.what);
        await cartIs(at, [soda()], c.what);
        if (c.end === "land") {
          // The till gave the id up before the call landed: refused, and nothing saved.
          const landed = await within(held.land(), "the held Finish landing");
          assert.equal(landed.status(), 400, c.what);
          assert.equal((await landed.json()).reason, "sale_given_up", c.what);
          assert.deepEqual(await holds(till), [], c.what);
        }
        const id = await payExact(at);
        assert.notEqual(id, sent, `${c.what}: a given-up id is never sent again`);
        await doneSheet(at, "A-000001").waitFor();
        assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }], c.what);
      });
    });
  }

  it("brings back only what was rung beside a sent cart when another tab finished its sale, as a new sale", async () => {
    await withTill(shopWith([SODA, BREAD, WATER], { cashier: true }), async ({ page, till }) => {
      const { held, box } = await finishHeld(page);
      // Rung beside the sale being saved: kept with the tab's copy of the cart.
      await page.keyboard.press("Escape");
      await paymentSheet(page).waitFor({ state: "hidden" });
      await scanOnly(page, box, BREAD.barcode);
      await page.getByText(/Rung while Sell checks this sale: Sugar bread × 1/).first().waitFor();
      // Sell moves to another tab, the held call is cut, and that tab takes the cart back and
      // finishes it with one more item.
      const tabB = await page.context().newPage();
      try {
        await tabB.goto(page.url());
        const boxB = await takeSell(tabB);
        held.cut();
        await backAsNotSaved(tabB, "in the tab Sell moved to");
        await cartIs(tabB, [soda()], "the cart taken back");
        await scanOnly(tabB, boxB, WATER.barcode);
        await cartIs(tabB, [soda(), water()], "one more item");
        await payExact(tabB);
        await doneSheet(tabB, "A-000001").waitFor();
        await nextSale(tabB, "A-000001");
        // The first tab, reloaded, takes Sell back: its copy of the cart brings back the bread
        // alone, never the soda paid in A-000001.
        await page.reload();
        await takeSell(page);
        await cartIs(page, [bread()], "the reloaded tab's cart");
        await page.getByText(/This is a new sale: Sugar bread × 1/).first().waitFor();
        await payExact(page);
        await doneSheet(page, "A-000002").waitFor();
        assert.deepEqual(await holds(till), [
          { receipt: "A-000001", lines: [soda(), water()] },
          { receipt: "A-000002", lines: [bread()] },
        ]);
      } finally {
        await tabB.close();
      }
    });
  });
});

describe("a phone's Sell settles a sale it is unsure of through the main computer, in seconds", { timeout: 300_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(closeBrowser);
  after(endMainComputerTurn);

  it("brings the phone's cart back as not saved within the grace after a reload, the held call cut", async () => {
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
      await signInOnPhone(page, CASHIER);
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const held = await holdOnTheWay(page, "app/call/complete_sale");
      await box.press("Enter");
      await paymentSheet(page).getByRole("button", { name: "Exact" }).tap();
      const sent = (await within(held.asked, "the phone's Finish")).postDataJSON().sale.id;
      await page.reload();
      await page.evaluate(() => (window.location.hash = "#/sell"));
      held.cut();
      await backAsNotSaved(page, "on the phone");
      await cartIs(page, [soda()], "on the phone");
      const paid = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale");
      if (!(await paymentSheet(page).isVisible())) await cart(page).getByRole("button", { name: "Pay" }).tap();
      await paymentSheet(page).getByRole("button", { name: "Exact" }).tap();
      const done = await paid;
      assert.equal(done.status(), 200);
      assert.notEqual(done.request().postDataJSON().sale.id, sent, "a given-up id is never sent again");
      await doneSheet(page, "A-000001").waitFor();
      assert.deepEqual(await holds(till), [{ receipt: "A-000001", lines: [soda()] }]);
    } finally {
      await phone?.close();
      await till.stop();
    }
  });
});
