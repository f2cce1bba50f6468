// The main computer's phone panel in a browser on the real program: the phone sheet's QR code,
// drawn by the program and read back with jsQR, opens the phone's address; the certificate
// paragraphs show only with a secure phone link and name the till port's certificate address;
// the "Add a device" QR code reads as the join address with its code.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { OWNER, answerOf, closeBrowser, endMainComputerTurn, hubPorts, nav, openPage, setUpShop, startTill, typePin, takeMainComputerTurn } from "./harness.mjs";

const JSQR = readFileSync(fileURLToPath(new URL("../../ui/node_modules/jsqr/dist/jsQR.js", import.meta.url)), "utf8");

function card(page) {
  return page.getByRole("region", { name: "Devices and sync" });
}

// Draws the picture `box` shows on white and reads it with jsQR in the page.
async function readQr(page, box) {
  await page.evaluate(`(() => { if (!window.jsQR) { ${JSQR}; } })()`);
  return box.evaluate(async (el) => {
    const img = new Image();
    img.src = el.src;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 480;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, 480, 480);
    ctx.drawImage(img, 40, 40, 400, 400);
    const pixels = ctx.getImageData(0, 0, 480, 480);
    return window.jsQR(pixels.data, 480, 480)?.data ?? null;
  });
}

// This machine's only network adapter is on a documentation range, which the program rightly
// does not offer as a shop address, so the hosting answer gains the address a shop PC on its
// Wi-Fi has. Its ports are the running main computer's, and its phone link is the one the
// program itself sends a phone on that address to: the till port's redirect of the page.
// Everything else, the QR codes included, is the program's own.
const LAN = "10.77.0.1";

// Where the till port sends a phone that opens the page at `host` (the redirect's target,
// without its closing "/"), or null when it serves the page itself.
function secureLinkOf(tillPort, host) {
  return new Promise((resolveLink, rejectLink) => {
    const req = request({ host: "127.0.0.1", port: tillPort, path: "/", headers: { host: `${host}:${tillPort}` } }, (res) => {
      res.resume();
      resolveLink(res.statusCode === 307 ? res.headers.location.replace(/\/$/, "") : null);
    });
    req.on("error", rejectLink);
    req.end();
  });
}

async function onShopWifi(page, till) {
  await page.route("**/ipc/main_computer", async (route) => {
    const real = await route.fetch();
    const h = await real.json();
    if (!h.hosting || !h.running) return route.fulfill({ response: real });
    const { tillPort } = await hubPorts(till);
    const link = await secureLinkOf(tillPort, LAN);
    await route.fulfill({ response: real, json: { ...h, addresses: [`${LAN}:${tillPort}`], phone_links: link ? [link] : [] } });
  });
}

// Makes the till the main computer from its card; answers the card.
async function becomeMainComputer(page) {
  await nav(page, "Settings").click();
  const c = card(page);
  page.once("dialog", (d) => void d.accept());
  const made = answerOf(page, "become_main_computer");
  await c.getByRole("button", { name: "Make this the main computer" }).click();
  const answer = await made;
  assert.equal(answer.status(), 200, await answer.text());
  assert.equal((await answer.json()).running, true);
  await c.getByRole("heading", { name: "This is the main computer" }).waitFor();
  return c;
}

const FIRST_TIME = "the phone warns that the connection isn't private";

describe("the main computer's phone panel in a browser", { timeout: 600_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(closeBrowser);
  after(endMainComputerTurn);

  it("shows the till port's address as a QR code without certificates, and the join QR code", async () => {
    const till = await startTill();
    try {
      await setUpShop(till);
      // A certificate file that holds no certificate: the main computer runs without its phone port.
      const tls = join(till.dirs.data, "com.vantolo.pos", "tls");
      mkdirSync(tls, { recursive: true });
      writeFileSync(join(tls, "shop-ca.pem"), "no certificate here");
      writeFileSync(join(tls, "shop-ca.key"), "no key here");
      const { page, close } = await openPage(till);
      try {
        await onShopWifi(page, till);
        const c = await becomeMainComputer(page);
        const { tillPort, httpsPort } = await hubPorts(till);
        assert.equal(httpsPort, null);
        const address = `${LAN}:${tillPort}`;
        await c.getByRole("button", { name: "Use Vantolo on a phone" }).click();
        const sheet = page.getByRole("dialog", { name: "Use Vantolo on a phone" });
        const qr = sheet.getByRole("img", { name: "QR code to open Vantolo on a phone" });
        await qr.waitFor();
        assert.equal(await readQr(page, qr), `http://${address}/`);
        await sheet.getByText(`http://${address}`, { exact: true }).waitFor();
        assert.equal(await sheet.getByText(FIRST_TIME, { exact: false }).count(), 0);
        assert.equal(await sheet.getByText("shop-certificate.crt", { exact: false }).count(), 0);
        await sheet.getByRole("button", { name: "Done" }).click();
        await sheet.waitFor({ state: "detached" });

        await c.getByRole("button", { name: "Add a device" }).click();
        const adding = page.getByRole("dialog", { name: "Add a device" });
        await adding.getByRole("img", { name: "0 of 4 digits entered" }).waitFor();
        await typePin(page, OWNER.pin);
        const joinQr = adding.getByRole("img", { name: "QR code to join the shop" });
        await joinQr.waitFor();
        const code = (await adding.getByLabel("Code", { exact: true }).textContent()).replace(/\s/g, "");
        assert.equal(await readQr(page, joinQr), `http://${address}/?join=${code}`);
      } finally {
        await close();
      }
    } finally {
      await till.stop();
    }
  });

  it("with a phone link draws it and names the certificate's address; Escape and a tap outside close it", async () => {
    const till = await startTill();
    try {
      await setUpShop(till);
      const { page, close } = await openPage(till);
      try {
        await onShopWifi(page, till);
        const c = await becomeMainComputer(page);
        const { tillPort, httpsPort } = await hubPorts(till);
        const address = `${LAN}:${tillPort}`;
        const link = `https://${LAN}:${httpsPort}`;
        assert.equal(await secureLinkOf(tillPort, LAN), link);
        const open = c.getByRole("button", { name: "Use Vantolo on a phone" });
        await open.click();
        const sheet = page.getByRole("dialog", { name: "Use Vantolo on a phone" });
        const qr = sheet.getByRole("img", { name: "QR code to open Vantolo on a phone" });
        await qr.waitFor();
        assert.equal(await readQr(page, qr), `${link}/`);
        await sheet.getByText(link, { exact: true }).waitFor();
        await sheet.getByText(FIRST_TIME, { exact: false }).waitFor();
        await sheet.getByText(`http://${address}/shop-certificate.crt`, { exact: true }).waitFor();
        await page.keyboard.press("Escape");
        await sheet.waitFor({ state: "detached" });
        await open.click();
        await sheet.waitFor();
        await page.mouse.click(5, 5);
        await sheet.waitFor({ state: "detached" });
      } finally {
        await close();
      }
    } finally {
      await till.stop();
    }
  });
});
