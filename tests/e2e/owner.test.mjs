// The owner's screens: staff and their sheets, settings and the activity they leave, and
// backups, each on a till of its own.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import {
  CASHIER, answerOf, closeBrowser, emptyPad, focusOn, nav, setUpShop, tempDir, typePin, valueIs, withTill,
} from "./harness.mjs";

const withCashier = (till) => setUpShop(till, { cashier: true });

async function openScreen(page, label) {
  await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
  await nav(page, label).click();
  await page.getByRole("heading", { name: label, exact: true }).waitFor();
}

// What has the focus: where it is and a name to tell the controls apart.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const fieldLabel = el?.closest("label")?.querySelector(".field-label")?.textContent;
    return {
      inDialog: !!el?.closest('[role="dialog"]'),
      name: `${el?.tagName}:${el?.getAttribute("aria-label") ?? fieldLabel ?? el?.textContent?.trim()}`,
    };
  });
}

describe("the owner's screens in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("adds a cashier with a PIN chosen twice", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await openScreen(page, "Staff");
      await page.getByText("Isata (you)").waitFor();
      await page.getByRole("button", { name: "Add person" }).click();
      const sheet = page.getByRole("dialog", { name: "Add person" });
      await sheet.getByLabel("Name").fill("  Musa  ");
      await sheet.getByRole("radio", { name: "Cashier" }).click();
      await sheet.getByRole("button", { name: "Next: choose their PIN" }).click();
      await sheet.getByText("Choose a 4-digit PIN for Musa").waitFor();
      await emptyPad(sheet);
      await typePin(page, CASHIER.pin);
      await sheet.getByText("Type the PIN again").waitFor();
      await emptyPad(sheet);
      const added = answerOf(page, "add_person");
      await typePin(page, CASHIER.pin);
      assert.equal((await added).status(), 200);
      await page.getByText("Musa can now sign in").waitFor();
      await page.getByRole("listitem").filter({ hasText: "Musa" }).getByText("CASHIER").waitFor();
    });
  });

  it("keeps focus inside a sheet and gives it back on close", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await openScreen(page, "Staff");
      const add = page.getByRole("button", { name: "Add person" });
      await add.focus();
      await add.press("Enter");
      const sheet = page.getByRole("dialog", { name: "Add person" });
      const name = sheet.getByLabel("Name");
      await focusOn(name);

      // Tab visits every control of the sheet once and comes back round (the role's choice is
      // one stop, on the chosen role); Shift+Tab goes back.
      const visited = [];
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press("Tab");
        const f = await focused(page);
        assert.ok(f.inDialog, `Tab ${i + 1} left the sheet for ${f.name}`);
        visited.push(f.name);
      }
      assert.deepEqual(visited, ["BUTTON:Cashier", "BUTTON:Next: choose their PIN", "BUTTON:Close", "INPUT:Name"]);
      await page.keyboard.press("Shift+Tab");
      assert.deepEqual(await focused(page), { inDialog: true, name: "BUTTON:Close" });
      await page.keyboard.press("Shift+Tab");
      assert.deepEqual(await focused(page), { inDialog: true, name: "BUTTON:Next: choose their PIN" });

      // Escape closes it and the focus is back on the button that opened it.
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
      await focusOn(add);

      // A step that replaces the focused field keeps the focus in the sheet.
      await add.press("Enter");
      await focusOn(name);
      await name.fill("Musa");
      await name.press("Enter");
      await sheet.getByText("Choose a 4-digit PIN for Musa").waitFor();
      assert.equal((await focused(page)).inDialog, true);
      await page.keyboard.press("Tab");
      assert.equal((await focused(page)).inDialog, true);

      // Closing with the sheet's button gives the focus back to the row's Edit button.
      await sheet.getByRole("button", { name: "Close" }).click();
      await sheet.waitFor({ state: "detached" });
      const edit = page.getByRole("listitem").filter({ hasText: "Isata" }).getByRole("button", { name: "Edit" });
      await edit.click();
      const editSheet = page.getByRole("dialog", { name: "Edit Isata" });
      await focusOn(editSheet.getByLabel("Name"));
      await editSheet.getByRole("button", { name: "Close" }).click();
      await editSheet.waitFor({ state: "detached" });
      await focusOn(edit);
    });
  });

  it("changes the idle minutes, saves them, and shows the change in the activity", async () => {
    await withTill(withCashier, async ({ page }) => {
      await openScreen(page, "Settings");
      const minutes = page.getByRole("textbox", { name: "Lock the app after no activity for" });
      assert.equal(await minutes.inputValue(), "5");
      const more = page.getByRole("group", { name: "Lock the app after no activity for" }).getByRole("button", { name: "More" });
      await more.click();
      await valueIs(minutes, "6");
      await more.click();
      await valueIs(minutes, "7");
      const saved = answerOf(page, "update_settings");
      await page.getByRole("button", { name: "Save changes" }).click();
      assert.equal((await saved).status(), 200);
      await page.getByText("Saved", { exact: true }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Save changes" }).count(), 0);
      await page.reload();
      await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
      assert.equal(await page.getByRole("textbox", { name: "Lock the app after no activity for" }).inputValue(), "7");

      await page.getByRole("button", { name: /^Activity/ }).click();
      await page.getByText("Changed settings: auto-lock minutes: 5 → 7").waitFor();
      await page.getByText("Added Musa as cashier").waitFor();
    });
  });

  it("makes a backup into a folder and lists it", async () => {
    const backupDir = tempDir("backup");
    try {
      await withTill(setUpShop, async ({ page }) => {
        await openScreen(page, "Settings");
        await page.getByText("No backup made on this computer yet.").waitFor();
        // The cards that the program's other parts put into Settings come in this order.
        await page.getByRole("region", { name: "Devices and sync" }).waitFor();
        await page.getByRole("heading", { name: "Orrinde connection" }).waitFor();
        const titles = await page.locator(".card > h2").allInnerTexts();
        const at = ["Orrinde connection", "Appearance", "Devices and sync", "Backup"].map((t) => titles.findIndex((x) => x.startsWith(t)));
        assert.ok(at.every((n, i) => n >= 0 && (i === 0 || n > at[i - 1])), `the cards in order: ${titles.join(" | ")}`);
        await page.getByRole("button", { name: "Back up now" }).click();
        await page.getByLabel("Or a folder").fill(backupDir);
        await page.getByLabel("Backup password").fill("short");
        await page.getByLabel("The password again").fill("short");
        await page.getByRole("button", { name: "Save the backup" }).click();
        await page.getByText("The password needs at least 8 characters.").waitFor();
        await page.getByLabel("Backup password").fill("kissy-road-2026");
        await page.getByLabel("The password again").fill("kissy-road-2026");
        const made = answerOf(page, "make_backup");
        await page.getByRole("button", { name: "Save the backup" }).click();
        assert.equal((await made).status(), 200);
        await page.getByText(/^Saved: /).waitFor();
        await page.getByText(/^Last backup \d/).waitFor();
        const folder = join(backupDir, "Vantolo backups");
        const files = readdirSync(folder).filter((f) => f.endsWith(".vantolobackup"));
        assert.equal(files.length, 1);
        const savedText = await page.getByText(/^Saved: /).textContent();
        assert.ok(savedText.includes(files[0]), `${savedText} names ${files[0]}`);
      });
    } finally {
      rmSync(backupDir, { recursive: true, force: true });
    }
  });
});
