// Making a till the shop's main computer from the Settings card in a browser, on the real
// program: the owner confirms and the card shows it connected to its own service; a main computer
// whose servers could not start again says so.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { OWNER, answerOf, closeBrowser, endMainComputerTurn, nav, openPage, setUpShop, signInAs, startTill, takeMainComputerTurn } from "./harness.mjs";

function card(page) {
  return page.getByRole("region", { name: "Devices and sync" });
}

async function openSettings(page) {
  await nav(page, "Settings").click();
  await card(page).waitFor();
}

describe("the main computer in a browser", { timeout: 600_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(closeBrowser);
  after(endMainComputerTurn);

  it("is made by the owner's confirmation and then shows connected, or not running when its servers fail", async () => {
    const till = await startTill();
    let opened = null;
    try {
      await setUpShop(till);
      opened = await openPage(till);
      const page = opened.page;
      await openSettings(page);
      const c = card(page);
      const asked = [];
      page.once("dialog", (d) => {
        asked.push(d.message());
        void d.accept();
      });
      const made = answerOf(page, "become_main_computer");
      await c.getByRole("button", { name: "Make this the main computer" }).click();
      const answer = await made;
      assert.equal(answer.status(), 200, await answer.text());
      const status = await answer.json();
      assert.equal(status.hosting, true);
      assert.equal(status.running, true);
      assert.match(asked[0], /^Make this the main computer\?/);
      await c.locator(".card-title .chip", { hasText: "CONNECTED" }).waitFor();
      await opened.close();
      opened = null;

      // A store that no longer opens under the till's key: the servers can't start again.
      await till.restart((folder) => writeFileSync(join(folder, "hub.db"), Buffer.alloc(4096, 7)));
      await signInAs(till, OWNER);
      opened = await openPage(till);
      await openSettings(opened.page);
      await card(opened.page).locator(".card-title .chip", { hasText: "NOT RUNNING" }).waitFor();
      await card(opened.page).getByText("The main computer couldn't start.", { exact: false }).waitFor();
    } finally {
      if (opened) await opened.close();
      await till.stop();
    }
  });
});
