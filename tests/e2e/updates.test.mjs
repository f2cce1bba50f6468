// The Updates card through the real program built with the test key, in a browser: an update
// the agent downloaded before (signed with the test key) is shown ready with its notes as text, and
// installing it runs the installer (a script that records its arguments) and ends the program; an
// update coming from a fake maker's service shows its progress while the file is held half-way,
// then is ready; an open sale refuses the install; a cashier who has closed the day sees the card.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash, createPrivateKey, sign } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { CASHIER, OWNER, closeBrowser, nav, setUpShop, signInAs, TESTKEY_BIN, withTill } from "./harness.mjs";
import { cart, openSell, scan, SODA } from "./selling.mjs";

const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "updates");

// A minisign signature (the prehashed form) by the test key, as the maker makes them.
function minisign(content) {
  const line = readFileSync(join(fixtures, "test.key"), "utf8").split("\n")[1];
  const raw = Buffer.from(line, "base64");
  const keyId = raw.subarray(54, 62);
  const seed = raw.subarray(62, 94);
  const key = createPrivateKey({ key: Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]), format: "der", type: "pkcs8" });
  const sig = sign(null, createHash("blake2b512").update(content).digest(), key);
  const comment = "timestamp:1800000000\tfile:vantolo-1.2.0-setup.exe";
  const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), key);
  const text = `untrusted comment: signature\n${Buffer.concat([Buffer.from("ED"), keyId, sig]).toString("base64")}\ntrusted comment: ${comment}\n${global.toString("base64")}\n`;
  return Buffer.from(text).toString("base64");
}

// The maker's service as the agent meets it: registration taken, the first check-in answered with
// the offer of `installer`, and the installer's file served with its whole length promised but
// held after `held` bytes until `release()`.
async function startMakerService(installer, held, notes) {
  let release;
  const released = new Promise((r) => (release = r));
  let offered = false;
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", async () => {
      if (req.method === "POST" && req.url === "/v1/register") {
        res.writeHead(201, { "content-type": "application/json" });
        return res.end("{}");
      }
      if (req.method === "POST" && req.url === "/v1/checkin") {
        const { port } = server.address();
        const data = {
          version: "1.2.0", url: `http://127.0.0.1:${port}/vantolo-1.2.0-setup.exe`, signature: minisign(installer),
          sha256: createHash("sha256").update(installer).digest("hex"), size: installer.length, notes,
        };
        const instructions = offered ? [] : [{ id: "u-1", kind: "update.available", data }];
        offered = true;
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify({ instructions }));
      }
      if (req.method === "GET" && req.url === "/vantolo-1.2.0-setup.exe") {
        res.writeHead(200, { "content-type": "application/octet-stream", "content-length": installer.length });
        res.write(installer.subarray(0, held));
        await released;
        return res.end(installer.subarray(held));
      }
      res.writeHead(404);
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    release,
    stop: () => {
      release();
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

function keepUpdate(dataFolder, record) {
  const script = `#!/bin/sh\nprintf '%s|' "$@" > '${record}'\n`;
  // This till talks to Orrinde itself (it is linked to no main computer): its agent restores
  // the update it downloaded and checked before.
  const folder = join(dataFolder, "updates");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "vantolo-1.2.0-setup.exe"), script);
  const offer = {
    version: "1.2.0", url: "http://127.0.0.1:9/f", signature: minisign(script),
    sha256: createHash("sha256").update(script).digest("hex"), size: Buffer.byteLength(script),
    notes: "<b>Faster</b> receipts\nand <img src=x onerror=alert(1)>", changes_database: true, rollback: false,
  };
  writeFileSync(join(folder, "update.json"), JSON.stringify({ offer, ready: true }, null, 2));
}

describe("the Updates card in a browser", { timeout: 300_000 }, () => {
  after(() => closeBrowser());

  it("shows a kept update with its notes as text and installs it", async () => {
    let record = "";
    await withTill(
      async (till) => {
        await setUpShop(till);
        record = join(till.dirs.state, "installer-argv.txt");
        await till.restart((folder) => keepUpdate(folder, record));
        await till.call("sign_in", { userId: (await till.call("app_status")).people[0].id, pin: "2468" });
      },
      async ({ till, page }) => {
        await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
        await nav(page, "Settings").click();
        const card = page.locator("section.updates-card");
        await card.getByRole("heading", { name: "Update available: Vantolo 1.2.0" }).waitFor();
        // The notes are the very characters sent, line break kept; nothing of them is markup.
        assert.equal(await card.locator(".update-notes").innerText(), "<b>Faster</b> receipts\nand <img src=x onerror=alert(1)>");
        assert.equal(await page.locator("img[src='x']").count(), 0);
        await card.getByText("This update changes how Vantolo keeps its records.").waitFor();

        await card.getByRole("button", { name: "Install update now" }).click();
        await card.getByRole("button", { name: "Install now" }).click();
        await card.getByText("Installing Vantolo 1.2.0.").waitFor();
        for (let i = 0; i < 6000 && !existsSync(record); i++) await new Promise((r) => setTimeout(r, 10));
        assert.equal(readFileSync(record, "utf8"), "/P|/UPDATE|/R|");
        // The program then ends by itself, through its loop, to let the installer replace it.
        let ended = false;
        for (let i = 0; i < 600 && !ended; i++) {
          ended = await till.call("app_status").then(() => false, () => true);
          if (!ended) await new Promise((r) => setTimeout(r, 50));
        }
        assert.ok(ended, "the program kept running after the install");
      },
      { bin: TESTKEY_BIN },
    );
  });

  it("shows the download's progress while the file is held half-way, then the update ready", async () => {
    const MB = 1_048_576;
    const installer = Buffer.alloc(50 * MB);
    for (let i = 0; i < installer.length; i += 4096) installer.writeUInt32LE(i, i);
    const notes = "<i>Stock</i> counts\nfixed";
    const maker = await startMakerService(installer, 25 * MB, notes);
    try {
      await withTill(
        (till) => setUpShop(till),
        async ({ page }) => {
          await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
          await nav(page, "Settings").click();
          const card = page.locator("section.updates-card");
          // The agent's first check-in comes 30 s after the start; the card reads every 15 s.
          await card.getByText("Getting it from Orrinde: 25.0 MB of 50.0 MB. Vantolo works as normal meanwhile.").waitFor({ timeout: 90_000 });
          await card.getByRole("heading", { name: "Vantolo 1.2.0" }).waitFor();
          // The "Orrinde connection" card shows the same stage of the agent's update.
          const link = page.locator("section.orrinde-card .orrinde-update");
          await link.getByText("Downloading 1.2.0 (50%)", { exact: true }).waitFor({ timeout: 30_000 });
          maker.release();
          await card.getByRole("heading", { name: "Update available: Vantolo 1.2.0" }).waitFor();
          await link.getByText("1.2.0 ready to install", { exact: true }).waitFor({ timeout: 30_000 });
          assert.equal(await card.locator(".update-notes").innerText(), notes);
          assert.equal(await page.locator("i", { hasText: "Stock" }).count(), 0);
          await card.getByRole("button", { name: "Install update now" }).waitFor();
        },
        { bin: TESTKEY_BIN, env: { VANTOLO_POST_OFFICE: maker.base } },
      );
    } finally {
      await maker.stop();
    }
  });

  it("refuses to install while a sale has a line in the cart", async () => {
    let record = "";
    await withTill(
      async (till) => {
        await setUpShop(till);
        await till.seedItem(SODA);
        record = join(till.dirs.state, "installer-argv.txt");
        await till.restart((folder) => keepUpdate(folder, record));
        await signInAs(till, OWNER);
      },
      async ({ page }) => {
        const box = await openSell(page);
        await scan(page, box, SODA.barcode);
        await cart(page).getByText(SODA.name).waitFor();
        await page.evaluate(() => (window.location.hash = "#/settings"));
        const card = page.locator("section.updates-card");
        await card.getByRole("button", { name: "Install update now" }).click();
        await card.getByRole("button", { name: "Install now" }).click();
        await card.getByText(/finish the sale on this till first \(or set it aside\), then install/i).waitFor();
        assert.equal(await card.getByText("Installing Vantolo 1.2.0.").count(), 0);
        assert.equal(existsSync(record), false, "no installer ran");
      },
      { bin: TESTKEY_BIN },
    );
  });

  for (const [width, viewport] of [["a computer's", { width: 1280, height: 900 }], ["a phone's", { width: 390, height: 844 }]]) {
    it(`shows a cashier the card on the close page once the day is closed, at ${width} width`, async () => {
      await withTill(
        async (till) => {
          await setUpShop(till, { cashier: true });
          await till.restart((folder) => keepUpdate(folder, join(till.dirs.state, "installer-argv.txt")));
          await signInAs(till, CASHIER);
        },
        async ({ page }) => {
          await page.evaluate(() => (window.location.hash = "#/close"));
          const save = page.getByRole("button", { name: "Save my count and close the day" });
          await save.waitFor();
          assert.equal(await page.locator("section.updates-card").count(), 0, "no card before the close");
          await page.getByLabel("Cash counted").fill("250");
          await page.getByLabel("Leave in the drawer for tomorrow").fill("100");
          await save.click();
          await page.getByRole("heading", { name: "Day closed" }).waitFor();
          const card = page.locator("section.updates-card");
          await card.getByRole("heading", { name: "Update available: Vantolo 1.2.0" }).waitFor();
          const install = card.getByRole("button", { name: "Install update now" });
          await install.scrollIntoViewIfNeeded();
          assert.ok(await install.isVisible());
          const box = await card.boundingBox();
          assert.ok(box.x >= 0 && box.x + box.width <= viewport.width + 1, `the card fits the width: ${JSON.stringify(box)}`);
        },
        { bin: TESTKEY_BIN, page: { viewport } },
      );
    });
  }
});
