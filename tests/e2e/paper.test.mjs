// What reaches paper in a browser: the date-range report printed to a PDF as the print dialog
// would, its figures read back out of the file, and a sale's receipt laid out on 58 mm paper.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { OWNER, SHOP, closeBrowser, nav, signInAs, tempDir, withTill } from "./harness.mjs";
import { SODA, sell } from "./selling.mjs";

// An address longer than a 48 mm line, so that it has to wrap to stay on the slip.
const LONG_ADDRESS = "14 Kissy Road, opposite the Texaco station, East End, Freetown";

async function shopSelling(till, address = SHOP.address) {
  await till.call("setup_shop", { input: { ...SHOP, address, owner_name: OWNER.name, owner_pin: OWNER.pin } });
  const soda = await till.seedItem(SODA);
  await signInAs(till, OWNER);
  await till.call("receive_stock", { input: { item_id: soda, qty: 24, total_cost: 60000 } });
  await till.call("add_expense", { input: { category: "fuel", method: "cash", amount: 2000, note: null } });
  return { soda, sale: await sell(till, [[soda, 2, SODA.sellPrice]]) };
}

// The text of a PDF, page by page as poppler reads it.
function pdfText(bytes) {
  const dir = tempDir("pdf");
  try {
    const file = join(dir, "printed.pdf");
    writeFileSync(file, bytes);
    return execFileSync("pdftotext", ["-layout", file, "-"], { encoding: "utf8" });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The system's dialog stands still while it is open; here it keeps the mark the page set for it,
// so that the PDF can be made of the page exactly as the dialog would see it.
async function catchPrint(page) {
  await page.evaluate(() => {
    window.print = () => {
      window.__printedAs = document.documentElement.getAttribute("data-print");
    };
  });
}

describe("printing in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("prints the report with its figures, without the screen's controls", async () => {
    await withTill((till) => shopSelling(till), async ({ page }) => {
      await catchPrint(page);
      await nav(page, "Reports").click();
      await page.getByText("1 sale · profit Le 25.00", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Print or PDF" }).click();
      const printedAs = await page.evaluate(() => window.__printedAs);
      assert.equal(printedAs, "report");

      await page.evaluate((mark) => document.documentElement.setAttribute("data-print", mark), printedAs);
      const text = pdfText(await page.pdf({ format: "A4", printBackground: true }));
      await page.evaluate(() => document.documentElement.removeAttribute("data-print"));

      for (const want of [
        `${SHOP.shop_name}:`, "Sales", "Le 75.00", "1 sale · profit Le 25.00", "Stock value now", "Le 550.00",
        "Best sellers", SODA.name, "Expenses: Le 20.00", "Fuel / generator", "Sales by cashier", OWNER.name,
      ]) assert.ok(text.includes(want), `the PDF holds ${JSON.stringify(want)}:\n${text}`);
      for (const unwanted of ["Print or PDF", "This month", "Last 7 days", "Settings"]) {
        assert.ok(!text.includes(unwanted), `the PDF leaves out ${JSON.stringify(unwanted)}`);
      }
    });
  });

  it("centres the shop's address on a 58 mm receipt and wraps it within the paper", async () => {
    let sale = null;
    const state = async (till) => ({ sale } = await shopSelling(till, LONG_ADDRESS));
    await withTill(state, async ({ page }) => {
      await page.evaluate(() =>
        localStorage.setItem("vantolo.printer", JSON.stringify({ mode: "windows", port: "", baud: 9600, paper: 58, auto: false })),
      );
      await catchPrint(page);
      await page.evaluate((id) => (window.location.hash = `#/sale/${encodeURIComponent(id)}`), sale.id);
      await page.getByRole("heading", { name: sale.receipt_no }).waitFor();
      await page.getByRole("group", { name: "Receipt actions" }).getByRole("button", { name: "Print" }).click();
      const printedAs = await page.evaluate(() => window.__printedAs);
      assert.equal(printedAs, "58");

      await page.evaluate((mark) => document.documentElement.setAttribute("data-print", mark), printedAs);
      await page.emulateMedia({ media: "print" });
      // Every line box of a centred row, measured against the slip's content box (in mm).
      const rows = await page.evaluate(() => {
        const mm = 96 / 25.4;
        const slip = document.querySelector(".print-slip");
        const box = slip.getBoundingClientRect();
        const pad = parseFloat(getComputedStyle(slip).paddingLeft);
        const inner = { left: box.left + pad, right: box.right - pad };
        return [...slip.querySelectorAll(".slip-centre")].map((row) => {
          const range = document.createRange();
          range.selectNodeContents(row);
          const lines = [...range.getClientRects()].filter((r) => r.width > 0);
          const left = Math.min(...lines.map((r) => r.left));
          const right = Math.max(...lines.map((r) => r.right));
          return {
            text: row.textContent,
            lines: new Set(lines.map((r) => Math.round(r.top))).size,
            overflow: Math.max(inner.left - left, right - inner.right) / mm,
            offCentre: Math.abs(left - inner.left - (inner.right - right)) / mm,
            slipMm: box.width / mm,
          };
        });
      });
      await page.emulateMedia({ media: null });
      await page.evaluate(() => document.documentElement.removeAttribute("data-print"));

      const address = rows.find((r) => r.text === LONG_ADDRESS);
      assert.ok(address, `an address row among ${JSON.stringify(rows)}`);
      assert.ok(address.lines >= 2, `the address wraps: ${JSON.stringify(address)}`);
      for (const row of rows) {
        assert.equal(Math.round(row.slipMm), 48, "the slip is 48 mm wide on 58 mm paper");
        assert.ok(row.overflow <= 0.1, `${JSON.stringify(row.text)} stays within the paper: ${JSON.stringify(row)}`);
        assert.ok(row.offCentre <= 0.5, `${JSON.stringify(row.text)} is centred: ${JSON.stringify(row)}`);
      }
    });
  });
});
