// A person with a keyboard and no mouse: setting up a shop, restoring a backup on a new computer
// and a cashier's close of day, each on a till of its own. Every step whose job starts with typing
// has its first field focused when it appears, so what is typed next lands there.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  BACKUP_PASSWORD, CASHIER, OWNER, SHOP, answerOf, backupOfAShop, closeBrowser, emptyPad, focusOn, nav, setUpShop, tabTo,
  typePin, withTill,
} from "./harness.mjs";
import { SODA, openSell, scan, sell, shopWith } from "./selling.mjs";

// Waits until the element with the keyboard focus is a radio named `name` that is checked.
async function checkedAndFocused(group, name) {
  await focusOn(group.getByRole("radio", { name, exact: true }));
  assert.equal(await group.getByRole("radio", { name, exact: true }).getAttribute("aria-checked"), "true", `${name} is chosen`);
}

// How far a radio group's box reaches past its last option, in pixels (an empty block shows as a
// positive gap), and whether its options overflow the box.
function groupEnd(group) {
  return group.evaluate((box) => {
    const options = box.querySelectorAll('[role="radio"]');
    const last = options[options.length - 1].getBoundingClientRect();
    const outer = box.getBoundingClientRect();
    return { gap: Math.round(outer.right - last.right), overflows: box.scrollWidth > box.clientWidth + 1 };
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
        const restore = page.getByRole("button", { name: `Restore ${SHOP.shop_name}` });
        await restore.waitFor();
        await tabTo(restore);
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
      await tabTo(page.getByRole("button", { name: "Save my count and close the day" }));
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
      await withTill(setUpShop, async ({ page }) => {
        await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();

        await nav(page, "Items").click();
        await tabTo(page.getByRole("button", { name: "Add item" }));
        await page.keyboard.press("Enter");
        const form = page.getByRole("dialog", { name: "Add item" });
        await focusOn(form.getByLabel("Name"));
        await page.keyboard.type("Milo 400g tin");
        await tabTo(form.getByLabel("Selling price (per piece)"));
        await page.keyboard.type("45");
        await page.keyboard.press("Enter");
        await focusOn(page.getByRole("heading", { name: "Milo 400g tin" }));

        await nav(page, "Settings").click();
        await tabTo(page.getByRole("button", { name: "Back up now" }));
        await page.keyboard.press("Enter");
        await focusOn(page.getByLabel("Backup password"));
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
        await tabTo(page.getByRole("button", { name: "Close the day", exact: true }));
        const closed = answerOf(page, "close_day");
        await page.keyboard.press("Enter");
        assert.equal((await closed).status(), 200);
        await focusOn(page.getByRole("heading", { name: "Day closed" }));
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
      await page.keyboard.press("ArrowRight");
      await checkedAndFocused(method, "Mobile money");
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
          const end = await groupEnd(group);
          assert.ok(end.gap <= 1 && !end.overflows, `at ${width} px the last option ends the group's row: ${JSON.stringify(end)}`);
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
