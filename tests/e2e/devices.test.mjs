// The join step's camera reads the main computer's QR code. Looking for main computers on the
// Wi-Fi would broadcast on the machine's network, so the page's `find_main_computers` is answered
// by the test.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { SHOP, closeBrowser, openPage, startTill, valueIs } from "./harness.mjs";

// Discovery answers `found` without sending anything off the machine.
async function noWifiLook(page, found = []) {
  await page.route("**/ipc/find_main_computers", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(found) }),
  );
}

describe("devices and sync in a browser", { timeout: 600_000 }, () => {
  after(closeBrowser);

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
