// The reports screen in a browser: the month's figures and lists, a reversed range refused while
// the figures stay, the presets, the print form and the workbook download.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { OWNER, SHOP, answerOf, closeBrowser, nav, setUpShop, signInAs, tempDir, withTill } from "./harness.mjs";

// A shop with an item on the shelf, an expense today and a bill from a supplier.
async function shopWithFigures(till) {
  await setUpShop(till);
  const rice = await till.seedItem({ name: "Rice", sellPrice: 250 });
  await signInAs(till, OWNER);
  await till.call("receive_stock", { input: { item_id: rice, qty: 10, total_cost: 1000 } });
  await till.call("add_expense", { input: { category: "fuel", method: "cash", amount: 2000, note: null } });
  const supplier = await till.call("save_supplier", { id: null, supplier: { name: "Freetown Wholesale", phone: "", note: null }, active: true });
  await till.call("add_supplier_entry", { input: { supplier_id: supplier, kind: "bill", amount: 70000, method: null, note: null } });
}

const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

describe("the reports screen in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("shows the month, refuses a reversed range, prints and downloads the workbook", async () => {
    await withTill(shopWithFigures, async ({ page }) => {
      const first = page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/report");
      await nav(page, "Reports").click();
      await page.getByRole("heading", { name: "Reports", exact: true }).waitFor();
      const now = Date.now();
      const today = isoDay(now);
      const monthStart = `${today.slice(0, 8)}01`;
      assert.deepEqual((await first).postDataJSON(), { request: { from: monthStart, to: today } });
      assert.equal(await page.getByRole("button", { name: "This month" }).getAttribute("aria-pressed"), "true");

      await page.getByText("0 sales · profit Le 0.00", { exact: true }).waitFor();
      const sales = page.getByTestId("report-sales");
      assert.equal(await sales.textContent(), "Le 0.00");
      assert.equal(await page.getByText("No sales in this period.").count(), 2, "bars and cashiers");
      await page.getByRole("heading", { name: "Expenses: Le 20.00" }).waitFor();
      await page.getByRole("cell", { name: "Fuel / generator" }).waitFor();
      await page.getByText("-Le 20.00", { exact: true }).waitFor();
      await page.getByText("Le 700.00", { exact: true }).waitFor();
      await page.getByRole("heading", { name: "Credit owed: Le 0.00" }).waitFor();
      await page.getByText("Nobody owes the shop.").waitFor();
      const slow = page.locator("section", { has: page.getByRole("heading", { name: "Slow movers" }) });
      await slow.getByRole("cell", { name: "Rice" }).waitFor();
      await slow.getByRole("cell", { name: "Le 10.00" }).waitFor();
      await page.getByRole("cell", { name: "No category" }).waitFor();
      assert.equal(await page.getByRole("heading", { name: "Prescription register" }).count(), 0);

      // A "To" before the "From": the report's refusal, and no figures under it (the last range's
      // would read as this one's), no preset chosen.
      const refused = answerOf(page, "report");
      await page.getByLabel("To", { exact: true }).fill("2020-01-01");
      assert.equal((await refused).status(), 400);
      await page.getByText("The report's end is before its start").waitFor();
      await page.getByRole("heading", { name: "Expenses: Le 20.00" }).waitFor({ state: "detached" });
      assert.equal(await sales.count(), 0);
      assert.equal(await page.getByRole("button", { name: "This month" }).getAttribute("aria-pressed"), "false");

      const todayAsked = page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/report");
      await page.getByRole("button", { name: "Today" }).click();
      assert.deepEqual((await todayAsked).postDataJSON(), { request: { from: today, to: today } });
      await page.getByRole("heading", { name: "By day" }).waitFor();
      assert.equal(await page.getByRole("alert").count(), 0, "the error line is cleared");

      // Printing marks the page for the print style sheet only while the dialog is open.
      await page.evaluate(() => {
        window.print = () => {
          window.__printedAs = document.documentElement.getAttribute("data-print");
          window.__titleShown = getComputedStyle(document.querySelector(".report-print-title")).display;
          window.__railShown = getComputedStyle(document.querySelector(".rail")).display;
        };
      });
      await page.getByRole("button", { name: "Print or PDF" }).click();
      assert.equal(await page.evaluate(() => window.__printedAs), "report");
      assert.equal(await page.evaluate(() => window.__titleShown), "block");
      assert.equal(await page.evaluate(() => window.__railShown), "none");
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-print")), false);

      const downloaded = page.waitForEvent("download");
      const answered = answerOf(page, "report_xlsx");
      await page.getByRole("button", { name: "Excel" }).click();
      const res = await answered;
      assert.equal(res.headers()["content-type"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
      const download = await downloaded;
      assert.equal(download.suggestedFilename(), `${SHOP.shop_name} report ${today} to ${today}.xlsx`);
      const folder = tempDir("download");
      try {
        const saved = join(folder, "report.xlsx");
        await download.saveAs(saved);
        assert.equal(readFileSync(saved).subarray(0, 2).toString(), "PK");
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
      await page.getByText("Saved to Downloads.").waitFor();
    });
  });

  it("greys the figures of the range before and keeps them from being read or printed while the new range's come", async () => {
    await withTill(shopWithFigures, async ({ page }) => {
      await nav(page, "Reports").click();
      const expenses = page.getByRole("heading", { name: "Expenses: Le 20.00" });
      await expenses.waitFor();
      // Last month's answer is held back until released.
      let release;
      const held = new Promise((r) => (release = r));
      let asked;
      const askedFor = new Promise((r) => (asked = r));
      await page.route("**/ipc/report", async (route) => {
        asked();
        await held;
        await route.continue();
      });
      await page.getByRole("button", { name: "Last month" }).click();
      await askedFor;
      await page.getByRole("status").getByText("Getting the figures…").waitFor();
      // This month's figures are still in their place, but not as last month's.
      await expenses.waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("report-sales").count(), 1);
      assert.equal(await page.locator('[aria-busy="true"]').getByTestId("report-sales").count(), 1);
      assert.equal(await page.getByRole("button", { name: "Print or PDF" }).isDisabled(), true);
      release();
      await page.getByRole("heading", { name: "Expenses: Le 0.00" }).waitFor();
      await page.getByText("Getting the figures…").waitFor({ state: "detached" });
      assert.equal(await page.locator('[aria-busy="true"]').count(), 0);
      assert.equal(await page.getByRole("button", { name: "Print or PDF" }).isDisabled(), false);
      await page.unroute("**/ipc/report");
    });
  });
});
