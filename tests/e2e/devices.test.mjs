// Linking tills through a real sync service in a browser: the owner links the shop from the
// Settings card, hands out a one-time code, a second till on a fresh data folder joins with it
// from the set-up wizard, and the owner removes it again; and the join step's camera reads the
// main computer's QR code. Looking for main computers on the Wi-Fi would broadcast on the
// machine's network, so the page's `find_main_computers` is answered by the test.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import {
  CASHIER, OWNER, SHOP, answerOf, closeBrowser, emptyPad, nav, openPage, setUpShop, startSyncService, startTill, typePin, valueIs,
} from "./harness.mjs";

const CODE = "SHOP-0001";

// Discovery answers `found` without sending anything off the machine.
async function noWifiLook(page, found = []) {
  await page.route("**/ipc/find_main_computers", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(found) }),
  );
}

// The text of the QR code an SVG element draws, read as a camera would: the picture painted on
// white in the page, its pixels decoded by the scanner's own decoder.
const jsQR = createRequire(fileURLToPath(new URL("../../ui/package.json", import.meta.url)))("jsqr");
async function readQr(picture) {
  const SIZE = 400;
  const pixels = await picture.evaluate(async (el, size) => {
    const img = new Image();
    img.src = el.src;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = size;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, size, size);
    ctx.drawImage(img, size / 10, size / 10, (size * 8) / 10, (size * 8) / 10);
    return Array.from(ctx.getImageData(0, 0, size, size).data);
  }, SIZE);
  return jsQR(Uint8ClampedArray.from(pixels), SIZE, SIZE)?.data ?? null;
}

function card(page) {
  return page.getByRole("region", { name: "Devices and sync" });
}

async function openSettings(page) {
  await nav(page, "Settings").click();
  await card(page).waitFor();
}

describe("devices and sync in a browser", { timeout: 600_000 }, () => {
  after(closeBrowser);

  it("links the shop, adds a till with a one-time code, lists both and removes the new one", async () => {
    const service = await startSyncService({ codes: [CODE] });
    const first = await startTill();
    const second = await startTill();
    const opened = [];
    try {
      await setUpShop(first, { cashier: true });
      const a = await openPage(first);
      opened.push(a);
      const page = a.page;
      await openSettings(page);
      const c = card(page);
      await c.getByText("THIS DEVICE ONLY").waitFor();

      // The cloud form takes any service address; a plain-HTTP one is a main computer's.
      await c.getByText("Use the internet cloud instead (with a Vantolo subscription)").click();
      await c.getByLabel("Cloud address").fill(service.url);
      await c.getByLabel("Registration code").fill(CODE.toLowerCase());
      const linked = answerOf(page, "connect_shop");
      await c.getByRole("button", { name: "Connect to the cloud" }).click();
      assert.equal((await linked).status(), 200, await (await linked).text());
      await c.getByRole("heading", { name: /Joined to the main computer/ }).waitFor();
      assert.equal(await c.locator(".card-title .chip").textContent(), "CONNECTED");
      await c.getByText("Nothing: all sent").waitFor();
      await c.getByText(service.address, { exact: true }).waitFor();

      // A wrong PIN gets the dialog's own sentence; the owner's gets a code.
      await c.getByRole("button", { name: "Add a device" }).click();
      const dialog = page.getByRole("dialog", { name: "Add a device" });
      await emptyPad(dialog);
      await typePin(page, "0000");
      await dialog.getByText("That isn't an owner's PIN.").waitFor();
      await emptyPad(dialog);
      await typePin(page, OWNER.pin);
      const shown = (await dialog.locator(".pairing-code").textContent()).trim();
      assert.match(shown, /^[A-Z0-9]{4} [A-Z0-9]{4}$/);
      await dialog.getByText(/^Works once, for (10:00|9:\d\d) more\.$/).waitFor();
      await dialog.getByText(`Main computer ${service.address}`).waitFor();
      // The join picture, drawn from the program's own markup, holds the link a joining till's
      // scanner takes: this address and this code.
      const picture = dialog.getByRole("img", { name: "QR code to join the shop" });
      assert.equal(await readQr(picture), `http://${service.address}/?join=${shown.replace(" ", "")}`);
      await dialog.getByRole("button", { name: "Done" }).click();
      await dialog.waitFor({ state: "detached" });

      // A fresh till joins from the wizard with the address and the code as shown.
      const b = await openPage(second);
      opened.push(b);
      const newcomer = b.page;
      await noWifiLook(newcomer);
      await newcomer.getByRole("button", { name: "This shop already uses Vantolo? Join it from this device" }).click();
      await newcomer.getByRole("heading", { name: "Join your shop" }).waitFor();
      await newcomer.getByText("No main computer answered on this Wi-Fi.", { exact: false }).waitFor();
      await newcomer.getByLabel("Main computer's address").fill(service.address);
      await newcomer.getByLabel("Code from the owner").fill(shown);
      await newcomer.getByLabel("Name this device").fill("Till 2");
      const joined = answerOf(newcomer, "join_shop");
      await newcomer.getByRole("button", { name: "Join the shop" }).click();
      assert.equal((await joined).status(), 200, await (await joined).text());
      // Sign-in, with the shop's own people to choose from.
      await newcomer.getByRole("button", { name: new RegExp(OWNER.name) }).waitFor();
      await newcomer.getByRole("button", { name: new RegExp(CASHIER.name) }).waitFor();

      // The first till lists both; Remove asks first, then the new till shows as removed.
      await nav(page, "Home").click();
      await openSettings(page);
      const rows = c.getByRole("list", { name: "Devices" }).getByRole("listitem");
      await rows.filter({ hasText: "Till 2" }).waitFor();
      await rows.filter({ hasText: "(this device)" }).waitFor();
      assert.equal(await rows.count(), 2);
      const asked = [];
      page.once("dialog", (d) => {
        asked.push(d.message());
        void d.accept();
      });
      const removed = answerOf(page, "remove_device");
      await c.getByRole("button", { name: "Remove Till 2" }).click();
      assert.equal((await removed).status(), 200);
      assert.deepEqual(asked, ["Remove Till 2? It will stop syncing. Its sales already sent stay in the records."]);
      await rows.filter({ hasText: "Till 2" }).getByText("Removed", { exact: true }).waitFor();
      await c.getByText("Till 2 removed.").waitFor();
    } finally {
      for (const o of opened) await o.close();
      await second.stop();
      await first.stop();
      await service.stop();
    }
  });

  it("in the Android app offers the cloud instead of making the phone the main computer", async () => {
    const till = await startTill();
    try {
      await setUpShop(till);
      const { page, close } = await openPage(till, {
        userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36",
      });
      try {
        await openSettings(page);
        const c = card(page);
        await c.getByText("A phone can't be the main computer: Android stops apps running in the background.", { exact: false }).waitFor();
        assert.equal(await c.getByRole("button", { name: "Make this the main computer" }).count(), 0);
        await c.getByText("Use the internet cloud instead (with a Vantolo subscription)").waitFor();
      } finally {
        await close();
      }
    } finally {
      await till.stop();
    }
  });

  it("reads the main computer's QR code into the join step and refuses a phone link", async () => {
    const till = await startTill();
    try {
      const pictures = Object.fromEntries(
        ["join-qr", "phone-link-qr"].map((n) => [
          n, `data:image/png;base64,${readFileSync(fileURLToPath(new URL(`fixtures/${n}.png`, import.meta.url))).toString("base64")}`,
        ]),
      );
      const { page, close } = await openPage(till);
      try {
        await noWifiLook(page, [{ shop_id: "s1", shop_name: SHOP.shop_name, address: "10.9.9.9:8787" }]);
        // The camera films a printed code on white; the test changes which.
        await page.addInitScript(() => {
          const canvas = document.createElement("canvas");
          canvas.width = 640;
          canvas.height = 480;
          const ctx = canvas.getContext("2d");
          let picture = null;
          window.__film = (src) => {
            const img = new Image();
            img.onload = () => (picture = img);
            img.src = src;
          };
          const draw = () => {
            ctx.fillStyle = "#fff";
            ctx.fillRect(0, 0, canvas.width, canvas.height);
            if (picture) ctx.drawImage(picture, (canvas.width - 320) / 2, (canvas.height - 320) / 2, 320, 320);
          };
          setInterval(draw, 100);
          navigator.mediaDevices.getUserMedia = async () => {
            draw();
            return canvas.captureStream(10);
          };
        });
        await page.reload();
        await page.evaluate((src) => window.__film(src), pictures["phone-link-qr"]);
        await page.getByRole("button", { name: "This shop already uses Vantolo? Join it from this device" }).click();
        // The one main computer found fills the address; the scanned code replaces it.
        await valueIs(page.getByLabel("Main computer's address"), "10.9.9.9:8787");
        await page.getByRole("button", { name: "Scan the QR code" }).click();
        const scanner = page.getByRole("dialog", { name: "Scan the main computer's code" });
        await scanner.getByText("That QR code isn't from a Vantolo main computer.").waitFor();
        await page.evaluate((src) => window.__film(src), pictures["join-qr"]);
        await scanner.waitFor({ state: "detached" });
        await valueIs(page.getByLabel("Main computer's address"), "127.0.0.1:8787");
        await valueIs(page.getByLabel("Code from the owner"), "K7QM4XPA");
        // The camera was let go when the scanner closed.
        assert.equal(await page.evaluate(() => document.querySelectorAll("video").length), 0);
      } finally {
        await close();
      }
    } finally {
      await till.stop();
    }
  });
});
