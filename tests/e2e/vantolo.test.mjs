// End-to-end flows through the real `vantolo --serve` on a fresh data folder, driven in
// Debian's Chromium: set-up, sign-in, staff, settings, backups and what a cashier may see.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, readdirSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = resolve(here, "../..");
// The driver is a dev dependency of the interface; one install serves both.
const require = createRequire(join(root, "ui", "package.json"));
const { chromium } = require("playwright-core");

const BIN = resolve(root, process.env.VANTOLO_BIN ?? "build/vantolo");
const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const ARGS = [
  "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--no-first-run", "--headless",
];

const OWNER_PIN = "2468";
const CASHIER_PIN = "1357";

function startVantolo(dirs) {
  return new Promise((resolveStart, rejectStart) => {
    const child = spawn(BIN, ["--serve"], {
      env: { ...process.env, XDG_DATA_HOME: dirs.data, XDG_STATE_HOME: dirs.state, DISPLAY: "", WAYLAND_DISPLAY: "" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let seen = "";
    const timer = setTimeout(() => rejectStart(new Error(`no address printed:\n${seen}`)), 30_000);
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = seen.match(/http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+/);
      if (m) {
        clearTimeout(timer);
        resolveStart({ child, url: m[0] });
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => {
      clearTimeout(timer);
      rejectStart(new Error(`vantolo ended with ${code}:\n${seen}`));
    });
  });
}

function nav(page, label) {
  return page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: label, exact: true });
}

async function typePin(page, pin) {
  for (const d of pin) await page.keyboard.press(d);
}

describe("the till in a browser", { timeout: 180_000 }, () => {
  let dirs, vantolo, browser, page, backupDir;

  before(async () => {
    assert.ok(existsSync(BIN), `no program at ${BIN}`);
    dirs = { data: mkdtempSync(join(tmpdir(), "vantolo-e2e-data-")), state: mkdtempSync(join(tmpdir(), "vantolo-e2e-state-")) };
    backupDir = mkdtempSync(join(tmpdir(), "vantolo-e2e-backup-"));
    vantolo = await startVantolo(dirs);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true });
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(vantolo.url);
  });

  after(async () => {
    await browser?.close();
    if (vantolo?.child && vantolo.child.exitCode === null) {
      vantolo.child.kill("SIGTERM");
      await new Promise((r) => {
        const t = setTimeout(() => {
          vantolo.child.kill("SIGKILL");
          r();
        }, 5000);
        vantolo.child.once("exit", () => {
          clearTimeout(t);
          r();
        });
      });
    }
    for (const d of [dirs?.data, dirs?.state, backupDir]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it("sets up the shop and lands the owner on Home", async () => {
    await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Enter the shop name. It prints on every receipt.").waitFor();
    await page.getByLabel("Shop name").fill("Kamara Corner Shop");
    await page.getByLabel("Address").fill("4 Kissy Road");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("heading", { name: "Who owns Kamara Corner Shop?" }).waitFor();
    await page.getByLabel("Owner's name").fill("Isata");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("heading", { name: "Choose your PIN" }).waitFor();
    await typePin(page, OWNER_PIN);
    await page.getByRole("heading", { name: "Type it again" }).waitFor();
    await typePin(page, OWNER_PIN);
    await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
    assert.equal(await nav(page, "Staff").isVisible(), true);
  });

  it("locks, refuses a wrong PIN with the tries left, and signs in with typed digits", async () => {
    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByRole("heading", { name: "Hello, Isata" }).waitFor();
    await typePin(page, "0000");
    await page.getByText("Wrong PIN. 4 tries left.").waitFor();
    await typePin(page, OWNER_PIN);
    await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
  });

  it("adds a cashier with a PIN chosen twice", async () => {
    await nav(page, "Staff").click();
    await page.getByRole("heading", { name: "Staff", exact: true }).waitFor();
    await page.getByText("Isata (you)").waitFor();
    await page.getByRole("button", { name: "Add person" }).click();
    const sheet = page.getByRole("dialog", { name: "Add person" });
    await sheet.getByLabel("Name").fill("  Musa  ");
    await sheet.getByRole("radio", { name: "Cashier" }).click();
    await sheet.getByRole("button", { name: "Next: choose their PIN" }).click();
    await sheet.getByText("Choose a 4-digit PIN for Musa").waitFor();
    await typePin(page, CASHIER_PIN);
    await sheet.getByText("Type the PIN again").waitFor();
    await typePin(page, CASHIER_PIN);
    await page.getByText("Musa can now sign in").waitFor();
    await page.getByRole("listitem").filter({ hasText: "Musa" }).getByText("CASHIER").waitFor();
  });

  it("changes the idle minutes and saves them", async () => {
    await nav(page, "Settings").click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    const minutes = page.getByRole("textbox", { name: "Lock the app after no activity for" });
    assert.equal(await minutes.inputValue(), "5");
    await page.getByRole("group", { name: "Lock the app after no activity for" }).getByRole("button", { name: "More" }).click();
    await page.getByRole("group", { name: "Lock the app after no activity for" }).getByRole("button", { name: "More" }).click();
    assert.equal(await minutes.inputValue(), "7");
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByText("Saved", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Save changes" }).count(), 0);
    await page.reload();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    assert.equal(await page.getByRole("textbox", { name: "Lock the app after no activity for" }).inputValue(), "7");
  });

  it("shows the change in the activity", async () => {
    await page.getByRole("button", { name: /^Activity/ }).click();
    await page.getByText("Changed settings: auto-lock minutes: 5 → 7").waitFor();
    await page.getByText("Added Musa as cashier").waitFor();
  });

  it("makes a backup into a folder and lists it", async () => {
    await nav(page, "Settings").click();
    await page.getByText("No backup made on this computer yet.").waitFor();
    await page.getByRole("button", { name: "Back up now" }).click();
    await page.getByLabel("Or a folder").fill(backupDir);
    await page.getByLabel("Backup password").fill("short");
    await page.getByLabel("The password again").fill("short");
    await page.getByRole("button", { name: "Save the backup" }).click();
    await page.getByText("The password needs at least 8 characters.").waitFor();
    await page.getByLabel("Backup password").fill("kissy-road-2026");
    await page.getByLabel("The password again").fill("kissy-road-2026");
    await page.getByRole("button", { name: "Save the backup" }).click();
    await page.getByText(/^Saved: /).waitFor({ timeout: 30_000 });
    await page.getByText(/^Last backup \d/).waitFor();
    const folder = join(backupDir, "Vantolo backups");
    const files = readdirSync(folder).filter((f) => f.endsWith(".vantolobackup"));
    assert.equal(files.length, 1);
    const savedText = await page.getByText(/^Saved: /).textContent();
    assert.ok(savedText.includes(files[0]), `${savedText} names ${files[0]}`);
  });

  it("keeps a cashier away from the owner's screens", async () => {
    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByRole("button", { name: /Musa/ }).click();
    await page.getByRole("heading", { name: "Hello, Musa" }).waitFor();
    await typePin(page, CASHIER_PIN);
    await nav(page, "My PIN").waitFor();
    for (const owner of ["Staff", "Settings", "Reports", "Home"]) {
      assert.equal(await nav(page, owner).count(), 0, `${owner} is hidden`);
    }
    await page.goto(new URL("#/staff", page.url()).href);
    await nav(page, "My PIN").waitFor();
    assert.equal(await page.getByRole("heading", { name: "Staff", exact: true }).count(), 0);
    await page.goto(new URL("#/settings", page.url()).href);
    assert.equal(await page.getByRole("heading", { name: "Settings", exact: true }).count(), 0);
    await nav(page, "My PIN").click();
    await page.getByRole("heading", { name: "My PIN" }).waitFor();
  });

  it("locks a person out after five wrong PINs and counts down", async () => {
    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByRole("button", { name: /Musa/ }).click();
    for (let i = 0; i < 4; i++) {
      await typePin(page, "9999");
      await page.getByText(`Wrong PIN. ${4 - i} ${4 - i === 1 ? "try" : "tries"} left.`).waitFor();
    }
    await typePin(page, "9999");
    const locked = page.getByText(/^Too many wrong PINs\. Try again in [45]:\d\d, or ask the owner to reset your PIN\.$/);
    await locked.waitFor();
    const first = await locked.textContent();
    await page.waitForFunction((t) => !document.body.innerText.includes(t), first, { timeout: 5000 });
    assert.equal(await page.getByRole("button", { name: "1" }).isDisabled(), true);
  });

  it("finds and opens that backup from a new computer's set-up", async () => {
    const fresh = { data: mkdtempSync(join(tmpdir(), "vantolo-e2e-data-")), state: mkdtempSync(join(tmpdir(), "vantolo-e2e-state-")) };
    const second = await startVantolo(fresh);
    const other = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    try {
      await other.goto(second.url);
      await other.getByRole("button", { name: "Replacing a lost or broken computer? Restore from a backup" }).click();
      await other.getByRole("heading", { name: "Restore from a backup" }).waitFor();
      assert.equal(await other.getByLabel("Setup progress").count(), 0);
      await other.getByLabel("Or a folder").fill(join(backupDir, "Vantolo backups"));
      await other.getByRole("button", { name: "Find backups there" }).click();
      const found = other.getByRole("button", { name: / · \d/ });
      await found.waitFor();
      assert.ok(!(await found.textContent()).includes(".vantolobackup"));
      await found.click();
      await other.getByLabel("Backup password").fill("not-the-password");
      await other.getByRole("button", { name: "Open the backup" }).click();
      await other.getByRole("alert").filter({ hasText: /^The password is wrong/ }).waitFor();
      await other.getByLabel("Backup password").fill("kissy-road-2026");
      await other.getByRole("button", { name: "Open the backup" }).click();
      await other.getByRole("button", { name: "Restore Kamara Corner Shop" }).waitFor();
      await other.getByText("Kamara Corner Shop", { exact: true }).waitFor();
    } finally {
      await other.close();
      second.child.kill("SIGTERM");
      await new Promise((r) => (second.child.exitCode !== null ? r() : second.child.once("exit", r)));
      for (const d of [fresh.data, fresh.state]) rmSync(d, { recursive: true, force: true });
    }
  });
});
