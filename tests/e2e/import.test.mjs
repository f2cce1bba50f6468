// The import page in a browser: the template it offers is downloaded and chosen as the file, its
// preview shows three new items and two new categories, and the import adds them; then a file
// that another window imports first is refused on this page with the command's own text, and the
// list of problems starts open or closed by how long it is.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeBrowser, focusOn, setUpShop, tempDir, withTill } from "./harness.mjs";

function sent(page, command) {
  return page.waitForRequest((r) => new URL(r.url()).pathname === `/ipc/${command}`);
}

function figure(page, label) {
  return page.getByRole("group", { name: label });
}

// An upload as another window of the same till sends it.
// Without a name, the bytes still arrive as a file.
async function uploadElsewhere(till, command, bytes, name = null) {
  const url = new URL(till.url);
  const headers = { "content-type": "application/octet-stream", "x-vantolo-launch": url.searchParams.get("t") };
  if (name !== null) headers["x-file-name"] = encodeURIComponent(name);
  const res = await fetch(`${url.origin}/ipc/${command}`, { method: "POST", headers, body: bytes });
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
        // The keyboard goes on from what was read, and then from what was added.
        await focusOn(page.getByRole("heading", { name: "3. Check, then import" }));
        await page.getByText("Items to add (3)").click();
        await page.getByRole("row", { name: /Milo 400g tin Le 45\.00 Le 38\.50 24/ }).waitFor();

        await page.getByRole("button", { name: "Import 3 items" }).click();
        await page.getByRole("heading", { name: "3 items added" }).waitFor();
        await focusOn(page.getByRole("heading", { name: "3 items added" }));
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
        await page.getByRole("button", { name: "Import 1 item" }).click();
        await page.getByRole("alert").getByText("There is nothing new to import in this file").waitFor();
        await figure(page, "Will be added").getByText("1", { exact: true }).waitFor();

        // Up to 20 problems the list starts open; from 21 it starts closed.
        for (const [count, open] of [[20, true], [21, false]]) {
          const bad = join(files, `bad-${count}.csv`);
          const rows = Array.from({ length: count }, (_, i) => (i === 0 ? ",5" : `Item ${i},`));
          writeFileSync(bad, ["Name,Price", ...rows, ""].join("\n"));
          await page.locator('input[type="file"]').setInputFiles(bad);
          const problems = page.locator("details", { hasText: `Rows to fix in the file (${count})` });
          await problems.waitFor();
          assert.equal(await problems.evaluate((d) => d.open), open);
          if (open) await problems.getByRole("row", { name: "2 — no name" }).waitFor();
        }
        await page.getByText("Rows with problems are left out. Fix them and import the file again.").waitFor();
        assert.ok(await page.getByRole("button", { name: "Import 0 items" }).isDisabled());

        const unnamed = await uploadElsewhere(till, "import_preview", readFileSync(soap));
        assert.equal(unnamed.status, 200);
        assert.equal(unnamed.value.file_name, "");
        assert.deepEqual(unnamed.value.skipped, [{ line: 2, name: "Soap", reason: "already in your items" }]);
      });
    } finally {
      rmSync(files, { recursive: true, force: true });
    }
  });
});
