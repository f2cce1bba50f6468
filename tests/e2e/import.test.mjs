// The import page in a browser: the template it offers is downloaded and chosen as the file, its
// preview shows three new items and two new categories, and the import adds them; then a file
// that another window imports first is refused on this page with the command's own text.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeBrowser, setUpShop, tempDir, withTill } from "./harness.mjs";

function sent(page, command) {
  return page.waitForRequest((r) => new URL(r.url()).pathname === `/ipc/${command}`);
}

function figure(page, label) {
  return page.getByRole("group", { name: label });
}

// An upload as another window of the same till sends it.
async function uploadElsewhere(till, command, bytes, name) {
  const url = new URL(till.url);
  const res = await fetch(`${url.origin}/ipc/${command}`, {
    method: "POST",
    headers: {
      "content-type": "application/octet-stream",
      "x-vantolo-launch": url.searchParams.get("t"),
      "x-file-name": encodeURIComponent(name),
    },
    body: bytes,
  });
  return { status: res.status, value: JSON.parse(await res.text()) };
}

describe("the import page in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("imports the template, then shows the refusal of a file with nothing new", async () => {
    const files = tempDir("files");
    try {
      await withTill(setUpShop, async ({ till, page }) => {
        await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
        await page.evaluate(() => {
          location.hash = "#/import";
        });
        await page.getByRole("heading", { name: "Import items from Excel" }).waitFor();

        // The template is made in the page: BOM, then the four lines.
        const downloading = page.waitForEvent("download");
        await page.getByRole("button", { name: "Download a template" }).click();
        const download = await downloading;
        assert.equal(download.suggestedFilename(), "vantolo-items-template.csv");
        const template = join(files, "vantolo-items-template.csv");
        await download.saveAs(template);
        const bytes = readFileSync(template);
        assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
        assert.equal(bytes.toString("utf8").split("\n").length, 5);

        const previewing = sent(page, "import_preview");
        await page.locator('input[type="file"]').setInputFiles(template);
        const request = await previewing;
        assert.equal(request.headers()["x-file-name"], "vantolo-items-template.csv");
        await page.getByText("vantolo-items-template.csv").waitFor();
        await figure(page, "Will be added").getByText("3", { exact: true }).waitFor();
        await figure(page, "Skipped").getByText("0", { exact: true }).waitFor();
        await figure(page, "Problems").getByText("0", { exact: true }).waitFor();
        await page.getByText("New categories: Provisions, Drinks").waitFor();
        await page.getByText("Items to add (3)").click();
        await page.getByRole("row", { name: /Milo 400g tin Le 45\.00 Le 38\.50 24/ }).waitFor();

        await page.getByRole("button", { name: "Import 3 items" }).click();
        await page.getByRole("heading", { name: "3 items added" }).waitFor();
        await page.getByText("Their opening stock is in each item's stock record.").waitFor();
        await page.getByRole("button", { name: "Choose another file" }).waitFor();
        assert.equal(await page.getByText("3. Check, then import").count(), 0);

        // The same file again: everything is already in the shop.
        await page.locator('input[type="file"]').setInputFiles(template);
        await figure(page, "Skipped").getByText("3", { exact: true }).waitFor();
        assert.equal(await page.getByRole("heading", { name: "3 items added" }).count(), 0);
        const none = page.getByRole("button", { name: "Import 0 items" });
        await none.waitFor();
        assert.ok(await none.isDisabled());

        // A new file, previewed here and imported first by another window: this page's import is
        // refused with the command's text, and its preview stays.
        const soap = join(files, "soap.csv");
        writeFileSync(soap, "Name,Price\nSoap,5\n");
        await page.locator('input[type="file"]').setInputFiles(soap);
        await figure(page, "Will be added").getByText("1", { exact: true }).waitFor();
        const elsewhere = await uploadElsewhere(till, "import_commit", readFileSync(soap), "soap.csv");
        assert.deepEqual(elsewhere, { status: 200, value: 1 });
        await page.getByRole("button", { name: "Import 1 items" }).click();
        await page.getByRole("alert").getByText("There is nothing new to import in this file").waitFor();
        await figure(page, "Will be added").getByText("1", { exact: true }).waitFor();
      });
    } finally {
      rmSync(files, { recursive: true, force: true });
    }
  });
});
