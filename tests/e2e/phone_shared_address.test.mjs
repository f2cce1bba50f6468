// A phone in Debian's own Chromium, the shop's authority trusted through its NSS database (never
// certificate errors ignored: such a browser never resumes TLS, and so is never a known phone),
// behind an address it shares with a device that makes and drops TLS connections by 8 loops and
// gets an HTTP/2 connection cut for abuse every 2 s. Visit after visit the cashier signs in on the
// PIN pad, sells and locks, each visit on a connection of its own (the browser's connections are
// closed between visits, as its idle close does, and its TLS session kept): ten visits sell, and
// ten more after the main computer restarts with the device still at it.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { BROWSER_ARGS, CASHIER, CHROMIUM, STEP_LIMIT, chromium, endMainComputerTurn, hubPorts, setUpShop, signInOnPhone, startTill, takeMainComputerTurn, tempDir } from "./harness.mjs";
import { SODA, cart, openSell, saveItem, scan } from "./selling.mjs";

const DEVICE = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "shared_address_device.mjs");
const VISITS = 10;

// A home whose NSS database trusts `certificate` (DER) as an authority for web sites.
function phoneHome(certificate) {
  const home = tempDir("phone-home");
  const db = join(home, ".pki", "nssdb");
  mkdirSync(db, { recursive: true });
  execFileSync("certutil", ["-d", `sql:${db}`, "-N", "--empty-password"]);
  const file = join(home, "shop-certificate.crt");
  writeFileSync(file, certificate);
  execFileSync("certutil", ["-d", `sql:${db}`, "-A", "-t", "C,,", "-n", "shop", "-i", file]);
  return home;
}

// One visit: the cashier signs in, sells a soda for cash, closes the receipt and locks the phone;
// then the browser's connections are closed, as after its idle close.
async function visit(page, n) {
  await signInOnPhone(page, CASHIER);
  const box = await openSell(page);
  await scan(page, box, SODA.barcode);
  await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
  await box.press("Enter");
  const payment = page.getByRole("dialog", { name: "Payment" });
  await payment.getByLabel("Cash received").fill("50");
  const sold = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale");
  await payment.getByLabel("Cash received").press("Enter");
  assert.equal((await sold).status(), 200, `visit ${n}: the sale`);
  const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
  await done.getByRole("button", { name: "Next sale" }).tap();
  await page.getByRole("button", { name: "Lock" }).first().tap();
  await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
  await page.evaluate(() => chrome.benchmarking.closeConnections());
}

describe("a phone behind an address a device shares", { timeout: 900_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(endMainComputerTurn);

  // Waits for tickets that name the phone's place across its sign-ins: today the ticket a visit's
  // sign-in gets is stale by the next sign-in, every third visit makes a full handshake, and under
  // the device's churn that handshake is refused (visits 1-3 sell, visit 4 does not).
  it("sells on every visit beside TLS churn and HTTP/2 cuts at its address, and across a restart", async () => {
    const till = await startTill();
    let home = null;
    let browser = null;
    let device = null;
    try {
      await setUpShop(till, { cashier: true });
      await saveItem(till, { name: SODA.name, barcode: SODA.barcode, sell_price: SODA.sellPrice });
      const settings = await till.call("get_settings");
      await till.call("update_settings", { settings: { ...settings, idle_lock_minutes: 60 } });
      assert.equal((await till.call("become_main_computer")).running, true);
      const { tillPort, httpsPort } = await hubPorts(till);
      const res = await fetch(`http://127.0.0.1:${tillPort}/shop-certificate.crt`);
      assert.equal(res.status, 200);
      home = phoneHome(Buffer.from(await res.arrayBuffer()));
      // The closing of connections between visits is the browser's benchmarking hook.
      browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_ARGS, "--enable-net-benchmarking"], headless: true, env: { ...process.env, HOME: home } });
      const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
      context.setDefaultTimeout(STEP_LIMIT);
      const page = await context.newPage();
      await page.goto(`https://localhost:${httpsPort}/`);
      // Its first sign-in makes the phone known; the device comes after it.
      await visit(page, 0);
      device = spawn(process.execPath, [DEVICE, String(httpsPort)], { stdio: "ignore" });

      for (let n = 1; n <= VISITS; n++) await visit(page, n);

      await till.restart();
      assert.equal((await hubPorts(till)).httpsPort, httpsPort, "the phone port is the same");
      // The page finds the main computer back by its next call; its session is gone, so it asks
      // for a new one as its sign-in goes.
      for (let n = VISITS + 1; n <= 2 * VISITS; n++) await visit(page, n);
    } finally {
      if (device) device.kill("SIGKILL");
      if (browser) await browser.close();
      if (home) rmSync(home, { recursive: true, force: true });
      await till.stop();
    }
  });
});
