// A phone on the main computer's secure page, in Debian's own Chromium: the shop's certificate is
// fetched from the till port and installed as an authority in the phone browser's own NSS
// database, as a phone's owner installs it once, and certificate errors are never ignored. A
// browser without it is refused; with it, the cashier signs in on the PIN pad (on a session the
// page asks for as the PIN is sent), sells two items and sees the receipt, while the till stays
// signed in as its owner; the phone keeps the cookie of its place and brings it to its next
// sign-in.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BROWSER_ARGS, CASHIER, CHROMIUM, OWNER, STEP_LIMIT, chromium, closeBrowser, endMainComputerTurn, focusOn, hubPorts, setUpShop, startTill, tapPin, tempDir, takeMainComputerTurn } from "./harness.mjs";
import { BREAD, SODA, cart, openSell, saveItem, scan } from "./selling.mjs";

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

// A home folder for a phone's browser, with an NSS database that trusts `certificate` (DER
// bytes) as an authority for web sites, or an empty one when `certificate` is null.
function phoneHome(certificate) {
  const home = tempDir("phone-home");
  const db = join(home, ".pki", "nssdb");
  mkdirSync(db, { recursive: true });
  execFileSync("certutil", ["-d", `sql:${db}`, "-N", "--empty-password"]);
  if (certificate) {
    const file = join(home, "shop-certificate.crt");
    writeFileSync(file, certificate);
    execFileSync("certutil", ["-d", `sql:${db}`, "-A", "-t", "C,,", "-n", "shop", "-i", file]);
  }
  return home;
}

// Debian's Chromium with that home: its NSS database is the only place it learns the shop's
// authority from.
async function phoneBrowser(home) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: BROWSER_ARGS, headless: true, env: { ...process.env, HOME: home } });
  const context = await browser.newContext(PHONE);
  context.setDefaultTimeout(STEP_LIMIT);
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  return { page, requests, close: () => browser.close() };
}

describe("a phone on the main computer's secure page", { timeout: 600_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(closeBrowser);
  after(endMainComputerTurn);

  it("is trusted once the shop's certificate is installed, and sells as a cashier beside the signed-in till", async () => {
    const till = await startTill();
    const homes = [];
    const browsers = [];
    try {
      await setUpShop(till, { cashier: true });
      const soda = await saveItem(till, { name: SODA.name, barcode: SODA.barcode, sell_price: SODA.sellPrice });
      const bread = await saveItem(till, { name: BREAD.name, barcode: BREAD.barcode, sell_price: BREAD.sellPrice });
      const made = await till.call("become_main_computer");
      assert.equal(made.running, true);
      const { tillPort, httpsPort } = await hubPorts(till);
      assert.ok(httpsPort, "the main computer has a phone port");
      const before = await till.call("app_status");
      assert.equal(before.session?.name, OWNER.name);

      // The shop's certificate, as a phone fetches it before it trusts anything.
      const res = await fetch(`http://127.0.0.1:${tillPort}/shop-certificate.crt`);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get("content-type"), "application/x-x509-ca-cert");
      const certificate = Buffer.from(await res.arrayBuffer());
      const secure = `https://localhost:${httpsPort}/`;

      // Without it the page does not open: the trust below comes from the installed authority.
      homes.push(phoneHome(null));
      const stranger = await phoneBrowser(homes.at(-1));
      browsers.push(stranger);
      await assert.rejects(stranger.page.goto(secure), /ERR_CERT_AUTHORITY_INVALID/);

      homes.push(phoneHome(certificate));
      const phone = await phoneBrowser(homes.at(-1));
      browsers.push(phone);
      const page = phone.page;
      const opened = await page.goto(secure);
      assert.equal(opened.status(), 200);
      assert.equal((await opened.securityDetails())?.subjectName, "Vantolo main computer");
      // The loopback address is named in the certificate as well as "localhost".
      const byAddress = await phone.page.context().newPage();
      assert.equal((await byAddress.goto(`https://127.0.0.1:${httpsPort}/`)).status(), 200);
      await byAddress.close();

      await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
      await page.getByRole("button", { name: new RegExp(CASHIER.name) }).tap();
      await page.getByRole("heading", { name: `Hello, ${CASHIER.name}` }).waitFor();
      await page.getByRole("img", { name: "0 of 4 digits entered" }).waitFor();
      // The session the sign-in goes on is asked for as the PIN is sent, never while it is typed:
      // one session request, then the sign-in on it.
      const typing = phone.requests.length;
      await tapPin(page, CASHIER.pin.slice(0, -1));
      await page.getByRole("img", { name: "3 of 4 digits entered" }).waitFor();
      assert.deepEqual(phone.requests.slice(typing), [], "nothing is asked while the PIN is typed");
      const session = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/session");
      const signedIn = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/sign_in");
      await tapPin(page, CASHIER.pin.slice(-1));
      const signInAnswer = await signedIn;
      assert.equal(signInAnswer.status(), 200);
      assert.deepEqual(phone.requests.slice(typing), ["/app/session", "/app/call/sign_in"]);
      const { token } = await (await session).json();
      assert.equal(signInAnswer.request().headers()["x-vantolo-session"], token);

      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      await scan(page, box, BREAD.barcode);
      await cart(page).getByRole("listitem", { name: SODA.name }).waitFor();
      await cart(page).getByRole("listitem", { name: BREAD.name }).waitFor();
      await cart(page).getByLabel("Total").getByText("Le 42.50").waitFor();
      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.getByLabel("Cash received").fill("50");
      const sold = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/complete_sale");
      await payment.getByLabel("Cash received").press("Enter");
      assert.equal((await sold).status(), 200);
      const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
      await done.waitFor();
      const receiptNo = (await done.getAttribute("aria-label")).replace(/^Sale | done$/g, "");
      const receipt = done.getByLabel(`Receipt ${receiptNo}`);
      await receipt.getByText(SODA.name).waitFor();
      await receipt.getByText(BREAD.name).waitFor();
      await done.getByText("Change to give").locator("..").getByText("Le 7.50", { exact: true }).waitFor();
      await focusOn(done.getByRole("button", { name: "Next sale" }));

      // Every command went over the phone route; the till's own bridge was never asked.
      assert.ok(phone.requests.includes("/app/session"));
      assert.equal(phone.requests.filter((p) => p.startsWith("/ipc/")).length, 0);

      // The sale is the till's record, made by the phone's cashier; the till is still its owner's.
      const sale = await till.call("get_sale", { id: await till.call("find_sale", { receiptNo }) });
      assert.equal(sale.cashier, CASHIER.name);
      assert.deepEqual(sale.lines.map((l) => [l.item_id, l.qty]).sort(), [[soda, 1], [bread, 1]].sort());
      const after = await till.call("app_status");
      assert.deepEqual(after.session, before.session);

      // The right PIN made this phone the cashier's place: a cookie set over the phone's HTTPS,
      // out of the page's scripts' reach, sent to this origin alone, kept a week.
      const placeCookies = async () => (await page.context().cookies()).filter((c) => c.name.startsWith("vantolo_place_"));
      const [place] = await placeCookies();
      assert.ok(place, "the phone keeps a place cookie");
      assert.equal((await placeCookies()).length, 1);
      assert.equal(place.httpOnly, true);
      assert.equal(place.secure, true);
      assert.equal(place.sameSite, "Strict");
      assert.equal(place.path, "/");
      assert.ok(place.expires * 1000 > Date.now() + 6.9 * 24 * 3600 * 1000, `kept a week: ${place.expires}`);
      assert.equal(await page.evaluate(() => document.cookie), "");

      // Locked and signed in again on the PIN pad: the page's own sign-in brings the cookie back,
      // and its answer gives the phone a new one in its place.
      await done.getByRole("button", { name: "Next sale" }).tap();
      await page.getByRole("button", { name: "Lock" }).first().tap();
      await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
      await page.getByRole("button", { name: new RegExp(CASHIER.name) }).tap();
      await page.getByRole("img", { name: "0 of 4 digits entered" }).waitFor();
      const again = page.waitForRequest((r) => new URL(r.url()).pathname === "/app/call/sign_in");
      const againAnswered = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/sign_in");
      await tapPin(page, CASHIER.pin);
      const sent = await (await again).allHeaders();
      assert.ok((sent.cookie ?? "").includes(`${place.name}=${place.value}`), `the sign-in carried the place cookie: ${sent.cookie ?? "none"}`);
      assert.equal((await againAnswered).status(), 200);
      await openSell(page);
      const renewed = await placeCookies();
      assert.equal(renewed.length, 1);
      assert.equal(renewed[0].name, place.name);
      assert.notEqual(renewed[0].value, place.value);
    } finally {
      for (const b of browsers) await b.close();
      for (const h of homes) rmSync(h, { recursive: true, force: true });
      await till.stop();
    }
  });
});
