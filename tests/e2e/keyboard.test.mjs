// A person with a keyboard and no mouse: setting up a shop, restoring a backup on a new computer
// and a cashier's close of day, each on a till of its own. Every step whose job starts with typing
// has its first field focused when it appears, so what is typed next lands there.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  BACKUP_PASSWORD, CASHIER, OWNER, SHOP, answerOf, backupOfAShop, choiceRow, closeBrowser, emptyPad, focusOn, importItems, nav, setUpShop, tabTo,
  typePin, withTill,
} from "./harness.mjs";
import { SODA, openSell, scan, sell, shopWith } from "./selling.mjs";

// Waits until the element with the keyboard focus is a radio named `name` that is checked.
async function checkedAndFocused(group, name) {
  await focusOn(group.getByRole("radio", { name, exact: true }));
  assert.equal(await group.getByRole("radio", { name, exact: true }).getAttribute("aria-checked"), "true", `${name} is chosen`);
}

// How the focused element is marked: its outline and its box shadow.
function focusMark(locator) {
  return locator.evaluate((el) => {
    const style = getComputedStyle(el);
    return { outline: style.outlineStyle, shadow: style.boxShadow };
  });
}

describe("the keyboard alone", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("sets up a shop, each step's first field taking what is typed, and Back returns to a focused field", async () => {
    await withTill(null, async ({ page, till }) => {
      await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
      await focusOn(page.getByLabel("Shop name"));
      await page.keyboard.type(SHOP.shop_name);
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: `Who owns ${SHOP.shop_name}?` }).waitFor();
      await focusOn(page.getByLabel("Owner's name"));
      // Back to the first step and forward again: the field that appears has the focus each time.
      await tabTo(page.getByRole("button", { name: "Back" }));
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
      await focusOn(page.getByLabel("Shop name"));
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: `Who owns ${SHOP.shop_name}?` }).waitFor();
      await focusOn(page.getByLabel("Owner's name"));
      await page.keyboard.type(OWNER.name);
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Choose your PIN" }).waitFor();
      await emptyPad(page);
      await typePin(page, OWNER.pin);
      await page.getByRole("heading", { name: "Type it again" }).waitFor();
      await emptyPad(page);
      const setUp = answerOf(page, "setup_shop");
      await typePin(page, OWNER.pin);
      assert.equal((await setUp).status(), 200);
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
      const status = await till.call("app_status");
      assert.deepEqual([status.shop_name, status.people.map((p) => p.name)], [SHOP.shop_name, [OWNER.name]]);
    });
  });

  it("restores a backup on a new computer, typing the password straight into its field", async () => {
    const backupDir = await backupOfAShop();
    const emptyDir = mkdtempSync(join(tmpdir(), "vantolo-e2e-nobackup-"));
    try {
      await withTill(null, async ({ page, till }) => {
        await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
        await tabTo(page.getByRole("button", { name: "Replacing a lost or broken computer? Restore from a backup" }));
        await page.keyboard.press("Enter");
        await focusOn(page.getByRole("heading", { name: "Restore from a backup" }));
        // Enter in the folder field looks there; a folder without backups says so, and holds the focus.
        await tabTo(page.getByLabel("Or a folder"));
        await page.keyboard.press("Control+A");
        await page.keyboard.type(emptyDir);
        await page.keyboard.press("Enter");
        await focusOn(page.getByText('No Vantolo backup there. Backups are in the "Vantolo backups" folder of the drive.'));
        await tabTo(page.getByLabel("Or a folder"));
        await page.keyboard.press("Control+A");
        await page.keyboard.type(join(backupDir, "Vantolo backups"));
        await tabTo(page.getByRole("button", { name: "Find backups there" }));
        await page.keyboard.press("Enter");
        const found = page.getByRole("button", { name: / · \d/ });
        await focusOn(found);
        await page.keyboard.press("Enter");
        await focusOn(page.getByLabel("Backup password"));
        await page.keyboard.type(BACKUP_PASSWORD);
        await page.keyboard.press("Enter");
        // The opened backup's summary comes with its next step focused.
        const restore = page.getByRole("button", { name: `Restore ${SHOP.shop_name}` });
        await focusOn(restore);
        const restored = answerOf(page, "restore_backup");
        await page.keyboard.press("Enter");
        assert.equal((await restored).status(), 200);
        await focusOn(page.getByRole("heading", { name: "Restored" }));
        await page.getByRole("heading", { name: `Hello, ${OWNER.name}` }).waitFor();
        await emptyPad(page);
        await typePin(page, OWNER.pin);
        await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
        assert.equal((await till.call("app_status")).shop_name, SHOP.shop_name);
      });
    } finally {
      rmSync(backupDir, { recursive: true, force: true });
      rmSync(emptyDir, { recursive: true, force: true });
    }
  });

  it("lets a cashier open the close of day, type the count at once and close", async () => {
    const asCashier = async (till) => {
      await setUpShop(till, { cashier: true });
      const staff = await till.call("list_staff");
      await till.call("sign_in", { userId: staff.find((p) => p.name === CASHIER.name).id, pin: CASHIER.pin });
    };
    await withTill(asCashier, async ({ page, till }) => {
      await tabTo(nav(page, "Close day"));
      await page.keyboard.press("Enter");
      await page.getByText("Close the day", { exact: true }).waitFor();
      await focusOn(page.getByLabel("Cash counted"));
      await page.keyboard.type("250");
      // Counting blind, the cashier's Enter goes on to the close.
      await page.keyboard.press("Enter");
      await focusOn(page.getByLabel("Leave in the drawer for tomorrow"));
      await tabTo(page.getByLabel("Leave in the drawer for tomorrow"));
      await page.keyboard.type("100");
      // Enter in the amount left closes, as the button does.
      const closed = answerOf(page, "close_day");
      await page.keyboard.press("Enter");
      assert.equal((await closed).status(), 200);
      await focusOn(page.getByRole("heading", { name: "Day closed" }));
      await page.getByText("You counted Le 250.00 and left Le 100.00 in the drawer. The owner checks the figures.").waitFor();
      const status = await till.call("close_status");
      assert.notEqual(status.business_date, status.today);
    });
  });

  it("opens the join step on its first field, and a person chosen at sign-in on their greeting", async () => {
    await withTill(null, async ({ page }) => {
      await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
      await tabTo(page.getByRole("button", { name: "This shop already uses Vantolo? Join it from this device" }));
      await page.keyboard.press("Enter");
      await focusOn(page.getByLabel("Main computer's address"));
    });
    await withTill((till) => setUpShop(till, { cashier: true, signedOut: true }), async ({ page }) => {
      await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
      await tabTo(page.getByRole("button", { name: new RegExp(CASHIER.name) }));
      await page.keyboard.press("Enter");
      await focusOn(page.getByRole("heading", { name: `Hello, ${CASHIER.name}` }));
      await typePin(page, CASHIER.pin);
      await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
    });
  });

  it("leads an owner on from each action's result: a new item, a backup, the workbook and the close", async () => {
    const backupDir = mkdtempSync(join(tmpdir(), "vantolo-e2e-backup-"));
    try {
      await withTill(setUpShop, async ({ page, till }) => {
        await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();

        await nav(page, "Items").click();
        await tabTo(page.getByRole("button", { name: "Add item" }));
        await page.keyboard.press("Enter");
        const form = page.getByRole("dialog", { name: "Add item" });
        await focusOn(form.getByLabel("Name"));
        await page.keyboard.type("Milo 400g tin");
        // The code made goes into the barcode box, which takes the focus from the gone button.
        await tabTo(form.getByRole("button", { name: "Make a code" }));
        await page.keyboard.press("Enter");
        await focusOn(form.getByLabel("Barcode"));
        assert.match(await form.getByLabel("Barcode").inputValue(), /^20\d{11}$/);
        await tabTo(form.getByLabel("Selling price (per piece)"));
        await page.keyboard.type("45");
        await page.keyboard.press("Enter");
        // The heading that leads on from the result is no control: it draws no focus mark.
        const newItem = page.getByRole("heading", { name: "Milo 400g tin" });
        await focusOn(newItem);
        assert.deepEqual(await focusMark(newItem), { outline: "none", shadow: "none" });

        await nav(page, "Settings").click();
        await tabTo(page.getByRole("button", { name: "Back up now" }));
        await page.keyboard.press("Enter");
        // The form opens on where the backup goes, the first thing it asks.
        await focusOn(page.getByLabel("Or a folder"));
        await page.getByLabel("Or a folder").fill(backupDir);
        await focusOn(page.getByLabel("Or a folder"));
        await tabTo(page.getByLabel("Backup password"));
        await page.keyboard.type(BACKUP_PASSWORD);
        await page.keyboard.press("Tab");
        await page.keyboard.type(BACKUP_PASSWORD);
        const made = answerOf(page, "make_backup");
        await page.keyboard.press("Enter");
        assert.equal((await made).status(), 200);
        await focusOn(page.getByText(/^Saved: /));

        await nav(page, "Reports").click();
        const excel = page.getByRole("button", { name: "Excel" });
        await page.getByRole("heading", { name: "Reports", exact: true }).waitFor();
        await tabTo(excel);
        const downloaded = page.waitForEvent("download");
        await page.keyboard.press("Enter");
        await downloaded;
        await page.getByText("Saved to Downloads.").waitFor();
        await focusOn(excel);

        // The owner checks the count by Enter, closes from the next field and lands on the result.
        await nav(page, "Close day").click();
        await focusOn(page.getByLabel("Cash counted"));
        await page.keyboard.type("0");
        await page.keyboard.press("Enter");
        await focusOn(page.getByLabel("Leave in the drawer for tomorrow"));
        // Enter in the note closes, as the button does.
        await tabTo(page.getByLabel("Note (optional)"));
        await page.keyboard.type("all counted twice");
        const closed = answerOf(page, "close_day");
        await page.keyboard.press("Enter");
        assert.equal((await closed).status(), 200);
        await focusOn(page.getByRole("heading", { name: "Day closed" }));
        assert.equal((await till.call("close_status")).recent[0].note, "all counted twice");
      });
    } finally {
      rmSync(backupDir, { recursive: true, force: true });
    }
  });

  it("moves each radio group's choice by the arrow keys from one Tab stop, and fills its row at any width", async () => {
    let soda;
    await withTill(shopWith([SODA], { then: (_till, ids) => void (soda = ids[0]) }), async ({ page, till }) => {
      // Role in Add person: Tab reaches the chosen role, the arrows move it round, Tab leaves.
      await nav(page, "Staff").click();
      await tabTo(page.getByRole("button", { name: "Add person" }));
      await page.keyboard.press("Enter");
      const sheet = page.getByRole("dialog", { name: "Add person" });
      const role = sheet.getByRole("radiogroup", { name: "Role" });
      await tabTo(role.getByRole("radio", { name: "Cashier" }));
      for (const [key, name] of [["ArrowRight", "Owner"], ["ArrowRight", "Cashier"], ["ArrowLeft", "Owner"], ["ArrowUp", "Cashier"], ["ArrowDown", "Owner"]]) {
        await page.keyboard.press(key);
        await checkedAndFocused(role, name);
      }
      await page.keyboard.press("Tab");
      await focusOn(sheet.getByRole("button", { name: "Next: choose their PIN" }));
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "hidden" });

      // Retail/Wholesale on the sell screen, then the payment's method and network.
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      const prices = page.getByRole("radiogroup", { name: "Prices" });
      await tabTo(prices.getByRole("radio", { name: "Retail" }));
      await page.keyboard.press("ArrowRight");
      await checkedAndFocused(prices, "Wholesale");
      await page.keyboard.press("ArrowLeft");
      await checkedAndFocused(prices, "Retail");
      await box.focus();
      await page.keyboard.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      const method = payment.getByRole("radiogroup", { name: "Payment method" });
      await tabTo(method.getByRole("radio", { name: "Cash" }));
      // Round and back: the customer search and the cash box that a method brings never take
      // the focus from the choice.
      for (const [key, name] of [["ArrowRight", "Mobile money"], ["ArrowRight", "Credit"], ["ArrowRight", "Cash"], ["ArrowLeft", "Credit"], ["ArrowLeft", "Mobile money"]]) {
        await page.keyboard.press(key);
        await checkedAndFocused(method, name);
      }
      const network = payment.getByRole("radiogroup", { name: "Network" });
      await page.keyboard.press("Tab");
      await checkedAndFocused(network, "Orange Money");
      await page.keyboard.press("ArrowLeft");
      await checkedAndFocused(network, "Other");
      await page.keyboard.press("Tab");
      await focusOn(payment.getByLabel("Transaction reference (optional)"));
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 844 });
        for (const group of [method, network]) {
          const end = await choiceRow(group);
          assert.ok(end.gap <= 1 && !end.overflows && end.lastShares, `at ${width} px the last option ends the group's row beside another: ${JSON.stringify(end)}`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.keyboard.press("Escape");
      await payment.waitFor({ state: "hidden" });

      // Voiding a sale lands on the voided sale's heading.
      const sale = await sell(till, [[soda, 1, SODA.sellPrice]]);
      await page.evaluate((id) => (window.location.hash = `#/sale/${encodeURIComponent(id)}`), sale.id);
      await tabTo(page.getByRole("button", { name: "Void this sale" }));
      await page.keyboard.press("Enter");
      const voiding = page.getByRole("dialog", { name: `Void ${sale.receipt_no}` });
      await focusOn(voiding.getByLabel("Why?"));
      await page.keyboard.type("customer changed their mind");
      const voided = answerOf(page, "void_sale");
      await page.keyboard.press("Enter");
      assert.equal((await voided).status(), 200);
      await page.getByText(/^Voided by /).waitFor();
      await focusOn(page.getByRole("heading", { name: sale.receipt_no }));
    });
  });
});

describe("the keyboard alone, past each action", { timeout: 600_000 }, () => {
  after(closeBrowser);

  it("takes one Tab stop for the Colours, Show, What for and Paper choices, whose arrows move and choose", async () => {
    await withTill(shopWith([SODA]), async ({ page, till }) => {
      // Each group: from its chosen option (the first when none is) the arrows move the choice
      // round with the focus; Tab leaves the group from there, and Shift+Tab comes back to the
      // option now chosen: one stop each way, wherever the choice is.
      const walk = async (group, start, moves) => {
        await group.getByRole("radio", { name: start, exact: true }).focus();
        for (const [key, name] of moves) {
          await page.keyboard.press(key);
          await checkedAndFocused(group, name);
        }
        const box = await group.elementHandle();
        await page.keyboard.press("Tab");
        await page.waitForFunction((g) => !g.contains(document.activeElement), box);
        const after = await page.evaluateHandle(() => document.activeElement);
        await page.keyboard.press("Shift+Tab");
        await checkedAndFocused(group, moves.at(-1)[1]);
        await page.keyboard.press("Tab");
        await page.waitForFunction((el) => document.activeElement === el, after);
      };

      await nav(page, "Settings").click();
      const colours = page.getByRole("radiogroup", { name: "Colours" });
      await walk(colours, /Classic mint/, [["ArrowRight", /Emerald and gold/], ["ArrowLeft", /Classic mint/], ["ArrowDown", /Emerald and gold/]]);
      await focusOn(page.getByRole("radiogroup", { name: "Screen" }).getByRole("radio", { checked: true }));
      assert.deepEqual(
        await page.evaluate(() => [document.documentElement.dataset.palette, localStorage.getItem("vantolo.palette")]),
        ["emerald", "emerald"],
      );

      await nav(page, "Customers").click();
      const show = page.getByRole("radiogroup", { name: "Show" });
      await walk(show, "All", [["ArrowRight", "Owe money"], ["ArrowRight", "All"], ["ArrowLeft", "Owe money"]]);

      await nav(page, "Close day").click();
      await tabTo(page.getByRole("button", { name: "Add expense" }));
      await page.keyboard.press("Enter");
      const expense = page.getByRole("dialog", { name: "Add expense" });
      const whatFor = expense.getByRole("radiogroup", { name: "What for" });
      await walk(whatFor, "Transport", [["ArrowRight", "Fuel / generator"], ["ArrowLeft", "Transport"], ["ArrowLeft", "Other"]]);
      await focusOn(expense.getByLabel("Amount"));
      await page.keyboard.type("20");
      await tabTo(expense.getByLabel("What was it for? (needed)"));
      await page.keyboard.type("okada");
      const added = answerOf(page, "add_expense");
      await page.keyboard.press("Enter");
      assert.equal((await added).status(), 200);
      assert.equal((await till.call("expenses_today")).expenses[0].category, "other");
      await expense.waitFor({ state: "hidden" });

      await nav(page, "Items").click();
      await tabTo(page.getByRole("button", { name: "Print labels" }));
      await page.keyboard.press("Enter");
      const paper = page.getByRole("dialog", { name: "Print barcode labels" }).getByRole("radiogroup", { name: "Paper" });
      await walk(paper, /^A4 stickers, 24 a sheet/, [["ArrowRight", /^A4 stickers, 40 a sheet/], ["ArrowLeft", /^A4 stickers, 24 a sheet/]]);
    });
  });

  it("puts the focus on each result or next step, and Enter in each field does the step's job", async () => {
    let soda;
    const closedOver = async (till, ids) => {
      soda = ids[0];
      // Yesterday's close counted one leone too many and waits for its explanation.
      await till.call("close_day", { input: { counted: 100, cash_left: 0, note: "found a coin", opening_float: 0 } });
    };
    await withTill(shopWith([SODA], { then: closedOver }), async ({ page, till }) => {
      const main = page.getByRole("main");
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();

      // Home → Reports, Sell → Today's sales and Items → Import from Excel land on the heading.
      for (const [from, go, heading] of [
        ["Home", "Reports", "Reports"],
        ["Sell", "Today's sales", "Today's sales"],
        ["Items", "Import from Excel", "Import items from Excel"],
      ]) {
        await nav(page, from).click();
        await main.getByRole("button", { name: go, exact: true }).focus();
        await page.keyboard.press("Enter");
        await focusOn(page.getByRole("heading", { name: heading, exact: true }));
      }

      // The explanation of a past close: Enter in its field saves it, and the saved one holds the focus.
      await nav(page, "Close day").click();
      await tabTo(page.getByLabel("Explain the difference"));
      await page.keyboard.type("a customer paid an old debt");
      const explained = answerOf(page, "explain_close");
      await page.keyboard.press("Enter");
      assert.equal((await explained).status(), 200);
      await focusOn(page.getByText(`Explained by ${OWNER.name}: “a customer paid an old debt”`));

      // Change prices: Enter in Percent changes them.
      await nav(page, "Items").click();
      await tabTo(page.getByRole("button", { name: "Change prices" }));
      await page.keyboard.press("Enter");
      const choose = page.getByRole("dialog", { name: "Change prices: choose the items" });
      await tabTo(choose.getByRole("checkbox"));
      await page.keyboard.press("Space");
      await tabTo(choose.getByRole("button", { name: "Next: the new prices (1)" }));
      await page.keyboard.press("Enter");
      const change = page.getByRole("dialog", { name: "Change the price of 1 item" });
      await focusOn(change.getByLabel("Percent"));
      await page.keyboard.type("10");
      const changed = answerOf(page, "change_prices");
      await page.keyboard.press("Enter");
      assert.equal((await changed).status(), 200);
      await change.waitFor({ state: "hidden" });
      assert.equal((await till.call("list_items")).find((i) => i.id === soda).sell_price, 4150);

      // Settings: the bar's Save changes, then Enter in each field, save; "Saved" holds the focus.
      await nav(page, "Settings").click();
      const saved = page.getByText("Saved", { exact: true });
      const field = (label) => page.getByRole("textbox", { name: label, exact: true });
      await field("Address").focus();
      await page.keyboard.press("End");
      await page.keyboard.type(", Freetown");
      const save = page.getByRole("button", { name: "Save changes" });
      await save.focus();
      let stored = answerOf(page, "update_settings");
      await page.keyboard.press("Enter");
      assert.equal((await stored).status(), 200);
      await focusOn(saved);
      // Each typed at the end of what the field holds.
      for (const [label, typed, key] of [
        ["Shop name", " & Sons", "name"],
        ["Phone", "076 000 111", "phone"],
        ["Message at the bottom of receipts", " Come again.", "receipt_footer"],
        ["Lock the app after no activity for", "5", "idle_lock_minutes"],
      ]) {
        const before = (await till.call("get_settings"))[key];
        const want = typeof before === "number" ? Number(`${before}${typed}`) : `${before}${typed}`;
        await field(label).focus();
        await page.keyboard.press("End");
        await page.keyboard.type(typed);
        stored = answerOf(page, "update_settings");
        await page.keyboard.press("Enter");
        assert.equal((await stored).status(), 200, label);
        await focusOn(saved);
        assert.equal((await till.call("get_settings"))[key], want, label);
      }
      assert.equal((await till.call("get_settings")).address, `${SHOP.address}, Freetown`);

      // The test slip: the button keeps the focus while it prints, and after, with the answer said.
      await page.route("**/ipc/list_serial_ports", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(["/dev/ttyUSB-none"]) }),
      );
      await page.getByRole("button", { name: "Test scanner and printer" }).click();
      const slip = page.getByRole("button", { name: "Print test slip" });
      await page.waitForFunction((button) => !button.disabled, await slip.elementHandle());
      await slip.focus();
      const printed = answerOf(page, "print_test_serial");
      await page.keyboard.press("Enter");
      assert.equal((await printed).status(), 400);
      await page.getByRole("alert").getByText(/^Could not open \/dev\/ttyUSB-none: /).waitFor();
      await focusOn(slip);
    });
  });

  it("says a choice of more than 5,000 items is too many before it sends anything", async () => {
    await withTill(
      async (till) => {
        await setUpShop(till);
        const rows = Array.from({ length: 5001 }, (_, i) => `Item ${String(i).padStart(4, "0")},5`);
        await importItems(till, "many.csv", ["Name,Price", ...rows, ""].join("\n"));
      },
      async ({ page, requests }) => {
        await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
        await nav(page, "Items").click();
        await page.getByRole("button", { name: "Change prices" }).click();
        const choose = page.getByRole("dialog", { name: "Change prices: choose the items" });
        await choose.getByText("0 chosen · 5,001 shown").waitFor();
        const tooMany = choose.getByRole("alert").getByText("Change at most 5,000 items at a time", { exact: true });
        await choose.getByRole("button", { name: "Choose all shown" }).click();
        await tooMany.waitFor();
        assert.ok(await choose.getByRole("button", { name: "Next: the new prices (5,001)" }).isDisabled());
        // One fewer is within the limit: the text goes and the next step opens.
        await choose.getByRole("checkbox").first().uncheck();
        await tooMany.waitFor({ state: "hidden" });
        await choose.getByRole("button", { name: "Next: the new prices (5,000)" }).click();
        await page.getByRole("dialog", { name: "Change the price of 5,000 items" }).waitFor();
        assert.ok(!requests.includes("/ipc/change_prices"), "nothing was sent");
      },
    );
  });
});
