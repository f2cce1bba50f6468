// A person with a keyboard and no mouse: setting up a shop, restoring a backup on a new computer
// and a cashier's close of day, each on a till of its own. Every step whose job starts with typing
// has its first field focused when it appears, so what is typed next lands there.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import {
  BACKUP_PASSWORD, CASHIER, OWNER, SHOP, answerOf, backupOfAShop, closeBrowser, emptyPad, focusOn, nav, setUpShop, tabTo,
  typePin, withTill,
} from "./harness.mjs";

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
    try {
      await withTill(null, async ({ page, till }) => {
        await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
        await tabTo(page.getByRole("button", { name: "Replacing a lost or broken computer? Restore from a backup" }));
        await page.keyboard.press("Enter");
        await page.getByRole("heading", { name: "Restore from a backup" }).waitFor();
        await tabTo(page.getByLabel("Or a folder"));
        await page.keyboard.type(join(backupDir, "Vantolo backups"));
        await tabTo(page.getByRole("button", { name: "Find backups there" }));
        await page.keyboard.press("Enter");
        const found = page.getByRole("button", { name: / · \d/ });
        await found.waitFor();
        await tabTo(found);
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
        await page.getByRole("heading", { name: `Hello, ${OWNER.name}` }).waitFor();
        await emptyPad(page);
        await typePin(page, OWNER.pin);
        await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
        assert.equal((await till.call("app_status")).shop_name, SHOP.shop_name);
      });
    } finally {
      rmSync(backupDir, { recursive: true, force: true });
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
      await tabTo(page.getByLabel("Leave in the drawer for tomorrow"));
      await page.keyboard.type("100");
      await tabTo(page.getByRole("button", { name: "Save my count and close the day" }));
      const closed = answerOf(page, "close_day");
      await page.keyboard.press("Enter");
      assert.equal((await closed).status(), 200);
      await page.getByRole("heading", { name: "Day closed" }).waitFor();
      await page.getByText("You counted Le 250.00 and left Le 100.00 in the drawer. The owner checks the figures.").waitFor();
      const status = await till.call("close_status");
      assert.notEqual(status.business_date, status.today);
    });
  });
});
