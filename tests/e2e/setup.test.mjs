// A new shop through the set-up pages, and a new computer taking over from a backup (the program
// restarting in place on its records), each on a till of its own.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import {
  BACKUP_PASSWORD, OWNER, SHOP, answerOf, backupOfAShop, closeBrowser, emptyPad, nav, typePin, withTill,
} from "./harness.mjs";

describe("set-up in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("sets up the shop and lands the owner on Home, with no camera reader in the first page", async () => {
    await withTill(null, async ({ page, requests }) => {
      await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
      // The readers are chunks of their own: the first page loads one script, the entry.
      const scripts = requests.filter((p) => p.endsWith(".js"));
      assert.equal(scripts.length, 1, `scripts of the first page: ${scripts.join(", ")}`);
      assert.match(scripts[0], /^\/assets\/index-[\w-]+\.js$/);

      await page.getByRole("button", { name: "Next" }).click();
      await page.getByText("Enter the shop name. It prints on every receipt.").waitFor();
      await page.getByLabel("Shop name").fill(SHOP.shop_name);
      await page.getByLabel("Address").fill(SHOP.address);
      await page.getByRole("button", { name: "Next" }).click();
      await page.getByRole("heading", { name: `Who owns ${SHOP.shop_name}?` }).waitFor();
      await page.getByLabel("Owner's name").fill(OWNER.name);
      await page.getByRole("button", { name: "Next" }).click();
      await page.getByRole("heading", { name: "Choose your PIN" }).waitFor();
      await emptyPad(page);
      await typePin(page, OWNER.pin);
      await page.getByRole("heading", { name: "Type it again" }).waitFor();
      await emptyPad(page);
      const setUp = answerOf(page, "setup_shop");
      await typePin(page, OWNER.pin);
      assert.equal((await setUp).status(), 200);
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      assert.equal(await nav(page, "Staff").isVisible(), true);
    });
  });

  it("finds, opens and restores a backup from a new computer's set-up, and ends on the shop's sign-in", async () => {
    // The backup comes from another till, made through the program's own command.
    const backupDir = await backupOfAShop();
    try {
      await withTill(null, async ({ page, till }) => {
        await page.getByRole("button", { name: "Replacing a lost or broken computer? Restore from a backup" }).click();
        await page.getByRole("heading", { name: "Restore from a backup" }).waitFor();
        assert.equal(await page.getByLabel("Setup progress").count(), 0);
        await page.getByLabel("Or a folder").fill(join(backupDir, "Vantolo backups"));
        await page.getByRole("button", { name: "Find backups there" }).click();
        const found = page.getByRole("button", { name: / · \d/ });
        await found.waitFor();
        assert.ok(!(await found.textContent()).includes(".vantolobackup"));
        await found.click();
        await page.getByLabel("Backup password").fill("not-the-password");
        await page.getByRole("button", { name: "Open the backup" }).click();
        await page.getByRole("alert").filter({ hasText: /^The password is wrong/ }).waitFor();
        await page.getByLabel("Backup password").fill(BACKUP_PASSWORD);
        await page.getByRole("button", { name: "Open the backup" }).click();
        await page.getByRole("button", { name: `Restore ${SHOP.shop_name}` }).waitFor();
        await page.getByText(SHOP.shop_name, { exact: true }).waitFor();

        // The program restarts in place on the restored records; the page that stayed open
        // moves on by itself to the restored shop's sign-in, where the old PIN works.
        const restored = answerOf(page, "restore_backup");
        await page.getByRole("button", { name: `Restore ${SHOP.shop_name}` }).click();
        assert.equal((await restored).status(), 200);
        await page.getByRole("heading", { name: "Restored" }).waitFor();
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
});
