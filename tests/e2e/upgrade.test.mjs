// The first start after an update, in a browser: the records are copied and upgraded while the
// served address says so, and the page that says so becomes the till's own page by itself once
// they are done, at the address the last start printed.
import { after, describe, it } from "node:test";
import { spawn, execFileSync } from "node:child_process";
import { join } from "node:path";
import { rmSync } from "node:fs";
import { OLDER_RECORDS, OWNER, SHOP, closeBrowser, emptyPad, openPage, tempDir, typePin, withTill } from "./harness.mjs";

const UPDATING = "Vantolo is updating its records";
const STARTED_AGAIN = "Vantolo was started again: open it from its window or the address it printed.";
const TRY_WHEN_DONE = "Vantolo is updating its records. The first start after an update can take a minute or two at a shop with many sales: try again when it is done.";

// From the first screen of set-up to the PIN typed again, which sends the set-up.
async function upToTheLastPin(page) {
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("Shop name").fill(SHOP.shop_name);
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("Owner's name").fill(OWNER.name);
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("heading", { name: "Choose your PIN" }).waitFor();
  await emptyPad(page);
  await typePin(page, OWNER.pin);
  await page.getByRole("heading", { name: "Type it again" }).waitFor();
  await emptyPad(page);
}

// The end of the pipe a piece of work opened to write: read to its end, the work goes on.
function letGo(pipe) {
  return new Promise((done, failed) => {
    const reader = spawn("cat", [pipe], { stdio: ["ignore", "ignore", "inherit"] });
    reader.once("error", failed);
    reader.once("exit", () => done());
  });
}

describe("the first start after an update in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("turns the page that says the records are being updated into the till's page when they are done, and tells a page left open what to do", async () => {
    // The till waits at a gate the test makes here, a named pipe, until the test lets it go.
    const gates = tempDir("gates");
    try {
      await withTill(null, async ({ till, page }) => {
        const origin = new URL(till.url).origin;
        await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
        // A second page, left open at the same address all through the update.
        const open = await openPage(till);
        try {
          const left = open.page;
          await left.getByRole("heading", { name: "Set up your shop" }).waitFor();
          let gate = null;
          await till.restart(
            (folder) => {
              // The records of the version before; the upgrade waits at its note, written once
              // the copy is made and before the first step, until the test lets it go.
              execFileSync(OLDER_RECORDS, [folder], { stdio: ["ignore", "ignore", "pipe"] });
              gate = join(gates, "upgrade-under-way");
              execFileSync("mkfifo", [gate]);
            },
            async ({ untilSaid }) => {
              await untilSaid(UPDATING);
              // The page at the address of the last start, reloaded (as a person would who saw it
              // stop answering): the served page says the records are being updated.
              await page.reload();
              await page.getByRole("heading", { name: UPDATING }).waitFor();
              // The page left open sends a command meanwhile: it is told what goes on.
              await upToTheLastPin(left);
              await typePin(left, OWNER.pin);
              await left.getByText(TRY_WHEN_DONE).waitFor();
              await letGo(gate);
            },
          );
          if (new URL(till.url).origin !== origin) throw new Error("the program serves its last port again");
          // By itself, as the page promised: the till's own page, its commands answered.
          const landed = page.getByRole("heading", { name: "Set up your shop" });
          const refused = page.getByRole("heading", { name: STARTED_AGAIN });
          await landed.or(refused).waitFor();
          if (await refused.isVisible()) throw new Error("the page was left out: " + STARTED_AGAIN);
          await page.getByRole("button", { name: "Next" }).click();
          await page.getByText("Enter the shop name. It prints on every receipt.").waitFor();

          // The page left open tries again, and the shop is set up.
          await emptyPad(left);
          await typePin(left, OWNER.pin);
          await left.getByRole("heading", { name: /, Isata$/ }).waitFor();
        } finally {
          await open.close();
        }
      }, { env: { VANTOLO_TEST_GATES: gates } });
    } finally {
      rmSync(gates, { recursive: true, force: true });
    }
  });
});
