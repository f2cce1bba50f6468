// The stock page in a browser: a delivery of boxes at a total cost, a count, a damaged unit taken
// out and the reorder list, on a till whose one item the seeding tool put in.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { OWNER, choiceRow, closeBrowser, nav, setUpShop, signInAs, valueIs, withTill } from "./harness.mjs";

async function shopWithSugar(till) {
  await setUpShop(till);
  await till.seedItem({ name: "Sugar", baseUnit: "piece", packUnit: "box", packSize: 24, sellPrice: 500, reorderLevel: 100 });
  await signInAs(till, OWNER);
}

function sent(page, command) {
  return page.waitForRequest((r) => new URL(r.url()).pathname === `/ipc/${command}`);
}

describe("the stock screens in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("receives boxes at a total cost, counts, takes out a damaged unit and lists what to order", async () => {
    await withTill(shopWithSugar, async ({ page }) => {
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      await nav(page, "Stock").click();
      await page.getByRole("heading", { name: "Stock", exact: true }).waitFor();
      await page.getByText("At or below the reorder level set on each item.").waitFor();

      // 3 boxes of 24 for Le 360 in all: the command gets base units and the total in cents.
      await page.getByRole("button", { name: "Receive stock" }).click();
      const picker = page.getByRole("dialog", { name: "Which item arrived?" });
      await picker.getByRole("button", { name: /Sugar/ }).click();
      const receive = page.getByRole("dialog", { name: "Receive Sugar" });
      await receive.getByRole("radio", { name: "boxes of 24" }).waitFor();
      await receive.getByLabel("How many boxes arrived?").fill("3");
      await receive.getByText("= 72 pieces").waitFor();
      await receive.getByRole("radio", { name: "Total cost" }).click();
      const costRow = await choiceRow(receive.getByRole("radiogroup", { name: "Cost entered as" }));
      assert.ok(costRow.gap <= 1, `the two choices fill their row, no empty half: ${JSON.stringify(costRow)}`);
      await receive.getByLabel("What the whole delivery cost").fill("360");
      const receiving = sent(page, "receive_stock");
      await receive.getByRole("button", { name: "Add to stock" }).click();
      const input = JSON.parse((await receiving).postData()).input;
      assert.equal(input.qty, 72);
      assert.equal(input.total_cost, 36000);
      assert.equal(input.unit_cost, null);
      await page.getByText("Sugar: 72 pieces on the shelf now.").waitFor();
      await page.getByText("Le 360.00").waitFor();

      // Now low (72 of 100): counted, then one damaged unit out, from the item's page.
      await page.getByRole("listitem").filter({ hasText: "Sugar" }).getByRole("button", { name: /Sugar/ }).click();
      await page.getByRole("heading", { name: "Sugar", exact: true }).waitFor();
      await page.getByRole("button", { name: "Count", exact: true }).click();
      const count = page.getByRole("dialog", { name: "Count Sugar" });
      await count.getByLabel("How many pieces did you count?").fill("70");
      await count.getByText("Records say 72 pieces.").waitFor();
      await count.getByText("MISSING").waitFor();
      await count.getByRole("button", { name: "Save count" }).click();
      await page.getByText("Count saved. On the shelf now: 70 pieces.").waitFor();

      await page.getByRole("button", { name: "Take out", exact: true }).click();
      const takeOut = page.getByRole("dialog", { name: "Take out Sugar" });
      await takeOut.getByText("On the shelf by the records: 70 pieces").waitFor();
      await takeOut.getByLabel("How many pieces?").fill("1");
      await takeOut.getByRole("button", { name: "Take out of stock" }).click();
      await takeOut.getByText("Choose a reason.").waitFor();
      await takeOut.getByRole("radio", { name: "Damaged" }).click();
      const adjusting = sent(page, "adjust_stock");
      await takeOut.getByRole("button", { name: "Take out of stock" }).click();
      assert.deepEqual(JSON.parse((await adjusting).postData()).input.reason, "damaged");
      await page.getByText("Taken out. On the shelf now: 69 pieces.").waitFor();
      await nav(page, "Stock").click();
      await page.getByText("At or below the reorder level set on each item.").waitFor();

      // Twice the level less what is left, in whole boxes: 200 - 69 = 131, so 6 boxes of 24.
      await page.getByRole("button", { name: "Reorder list" }).click();
      const reorder = page.getByRole("dialog", { name: "Reorder list" });
      await reorder.getByText("69 pieces left · sold 0 in 30 days").waitFor();
      await valueIs(reorder.getByLabel("How many for Sugar"), "6");
      await reorder.getByRole("button", { name: /Share \(WhatsApp\)|Copy for WhatsApp/ }).waitFor();
      await reorder.getByRole("button", { name: "More" }).click();
      await valueIs(reorder.getByLabel("How many for Sugar"), "7");
    });
  });
});
