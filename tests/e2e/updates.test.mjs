// The Updates card through the real program built with the test key, in a browser: an update
// the agent downloaded before (signed with the test key) is shown ready with its notes as text, and
// installing it runs the installer (a script that records its arguments) and ends the program.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash, createPrivateKey, sign } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { closeBrowser, nav, setUpShop, TESTKEY_BIN, withTill } from "./harness.mjs";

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
});
