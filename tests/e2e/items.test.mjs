// The catalogue screens in a browser: an item added with a picture from a file and found again
// by a keyboard scanner, a price raised by a percentage, shop codes printed as labels, what a
// cashier does not see, and Edit on an item that holds numbered stock.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, SHOP, closeBrowser, focusOn, importItems, nav, setUpShop, signInAs, valueIs, withTill } from "./harness.mjs";

function sent(page, command) {
  return page.waitForRequest((r) => new URL(r.url()).pathname === `/ipc/${command}`);
}

function argsOf(request) {
  return JSON.parse(request.postData());
}

const plainItem = (name, fields = {}) => ({
  name, category_id: null, generic_name: null, strength: null, form: null, barcode: null, base_unit: "piece",
  pack_unit: null, pack_size: null, cost_price: 0, sell_price: 1000, reorder_level: 0, rx_only: false,
  pack_price: null, wholesale_price: null, ...fields,
});

async function addItem(till, item, openingStock = 0) {
  return till.call("save_item", { req: { id: null, item, opening_stock: openingStock } });
}

// A photo as a camera would give it: a large landscape picture in a file of its own.
async function photoFile(page) {
  const base64 = await page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 1600;
    c.height = 1200;
    const ctx = c.getContext("2d");
    const g = ctx.createLinearGradient(0, 0, 1600, 1200);
    g.addColorStop(0, "#c0392b");
    g.addColorStop(1, "#2980b9");
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 1600, 1200);
    ctx.fillStyle = "#fff";
    ctx.font = "200px sans-serif";
    ctx.fillText("MILO", 500, 700);
    return c.toDataURL("image/png").split(",")[1];
  });
  return { name: "milo.png", mimeType: "image/png", buffer: Buffer.from(base64, "base64") };
}

async function openItems(page) {
  await nav(page, "Items").click();
  await page.getByRole("heading", { name: /^Items/ }).waitFor();
}

describe("the catalogue screens in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("adds an item with a picture from a file, finds it by its scanned barcode and raises its price by 10 %", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      await openItems(page);
      await page.getByRole("heading", { name: "No items yet" }).waitFor();
      await page.getByRole("button", { name: "Add item" }).click();

      const form = page.getByRole("dialog", { name: "Add item" });
      await form.getByLabel("Name").fill("Milo 400g tin");
      // The pack size's field names the pack once it is typed.
      await form.getByLabel("pieces in one", { exact: true }).waitFor();
      await form.getByLabel("Bought by the").fill("carton");
      await form.getByLabel("pieces in one carton", { exact: true }).waitFor();
      await form.getByLabel("Bought by the").fill("");
      await form.getByRole("button", { name: "Make a code" }).click();
      await valueIs(form.getByLabel("Barcode"), "2000000000015");
      await form.getByLabel("Selling price (per piece)").fill("45.30");
      await form.getByLabel("Cost price (per piece)").fill("30");
      await form.getByText("Profit Le 15.30 a piece (34%)").waitFor();
      await form.getByLabel("Already on the shelf").fill("12");
      await form.getByLabel("Category").selectOption({ label: "+ New category…" });
      await focusOn(form.getByPlaceholder("New category name"));
      await form.getByPlaceholder("New category name").fill("Drinks");
      // This machine has no camera: the sheet says so and points to a file instead.
      await form.getByRole("button", { name: "Take a picture" }).click();
      const camera = page.getByRole("dialog", { name: "Take a picture" });
      await camera.getByText("Choose a picture from the computer instead.", { exact: false }).waitFor();
      assert.equal(await camera.getByRole("button", { name: "Take it" }).isDisabled(), true);
      await camera.getByRole("button", { name: "Cancel" }).click();
      await camera.waitFor({ state: "detached" });
      await form.getByLabel("Picture file").setInputFiles(await photoFile(page));
      await form.getByRole("img", { name: "The item's picture" }).waitFor();
      await form.getByRole("button", { name: "Take another" }).waitFor();

      const categorising = sent(page, "save_category");
      const saving = sent(page, "save_item");
      const picturing = sent(page, "set_item_photo");
      await form.getByRole("button", { name: "Add item" }).click();
      assert.deepEqual(argsOf(await categorising), { id: null, name: "Drinks" });
      const req = argsOf(await saving).req;
      assert.equal(typeof req.item.category_id, "string");
      assert.equal(req.id, null);
      assert.equal(req.opening_stock, 12);
      assert.deepEqual(
        { name: req.item.name, barcode: req.item.barcode, sell: req.item.sell_price, cost: req.item.cost_price },
        { name: "Milo 400g tin", barcode: "2000000000015", sell: 4530, cost: 300000 },
      );
      const { photo } = argsOf(await picturing);
      assert.match(photo, /^data:image\/jpeg;base64,\/9j\//);
      assert.ok(photo.length <= 55_000, `picture of ${photo.length} characters`);
      const size = await page.evaluate(
        (url) => new Promise((done) => {
          const img = new Image();
          img.onload = () => done([img.naturalWidth, img.naturalHeight]);
          img.src = url;
        }),
        photo,
      );
      assert.deepEqual(size, [320, 320]);

      // The new item's page, with its picture, stock and the owner's figures.
      await page.getByRole("heading", { name: "Milo 400g tin" }).waitFor();
      await page.locator(".item-head img[src^='data:image/jpeg;base64,/9j/']").waitFor();
      await page.getByText("DRINKS", { exact: true }).waitFor();
      await page.getByText("Opening stock").waitFor();
      await page.getByText("Average cost").waitFor();
      await page.getByText("Le 360.00").waitFor();

      // A keyboard scanner types the code and Enter into the search box.
      await page.locator("main").getByRole("button", { name: "Items", exact: true }).click();
      await page.getByRole("heading", { name: /^Items/ }).waitFor();
      // The list fetches its thumbnails by item and picture version.
      await page.getByRole("button", { name: /Milo 400g tin/ }).locator("img[src^='data:image/jpeg;base64,/9j/']").waitFor();
      const search = page.getByLabel("Search items");
      await search.fill("5012345678900");
      await search.press("Enter");
      await page.getByText("No item has the barcode 5012345678900.").waitFor();
      await page.getByRole("button", { name: "Add this item" }).waitFor();
      // A plain word that matches nothing opens nothing and is not taken for a barcode.
      await search.fill("chocolate");
      await search.press("Enter");
      await page.getByText("Nothing matches.").waitFor();
      assert.equal(await page.getByText(/No item has the barcode/).count(), 0);
      await search.fill("2000000000015");
      await search.press("Enter");
      await page.getByRole("heading", { name: "Milo 400g tin" }).waitFor();
      assert.match(page.url(), /#\/item\//);

      // Le 45.30 raised by 10 % is Le 49.83, rounded up to the next Le 0.50.
      await openItems(page);
      await page.getByRole("button", { name: "Change prices" }).click();
      const choose = page.getByRole("dialog", { name: "Change prices: choose the items" });
      await choose.getByRole("checkbox").check();
      await choose.getByText("1 chosen · 1 shown").waitFor();
      await choose.getByRole("button", { name: "Next: the new prices (1)" }).click();
      const change = page.getByRole("dialog", { name: "Change the price of 1 item" });
      await focusOn(change.getByLabel("Percent"));
      await change.getByLabel("Percent").fill("10");
      await change.getByRole("radio", { name: "Le 0.50" }).waitFor();
      assert.equal(await change.getByRole("radio", { name: "Le 0.50" }).getAttribute("aria-checked"), "true");
      await change.getByRole("cell", { name: "Le 50.00" }).waitFor();
      const changing = sent(page, "change_prices");
      await change.getByRole("button", { name: "Change 1 price" }).click();
      const { changes } = argsOf(await changing);
      assert.equal(changes.length, 1);
      assert.equal(changes[0].sell_price, 5000);
      assert.equal(changes[0].pack_price, null);
      await page.getByText("New prices saved for 1 item.").waitFor();
      await page.getByRole("button", { name: /Milo 400g tin/ }).getByText("Le 50.00").waitFor();
    });
  });

  it("refuses a barcode scanned into the pack price in the shop's words, and the program holds the same ceiling", async () => {
    await withTill(setUpShop, async ({ page, till, requests }) => {
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      await openItems(page);
      await page.getByRole("button", { name: "Add item" }).click();
      const form = page.getByRole("dialog", { name: "Add item" });
      await form.getByLabel("Name").fill("Coke 50cl");
      await form.getByLabel("Bought by the").fill("crate");
      await form.getByLabel("pieces in one crate", { exact: true }).fill("24");
      await form.getByLabel("Selling price (per piece)").fill("10");
      await form.getByLabel("Price for a whole crate").fill("5449000000996");
      await form.getByRole("button", { name: "Add item" }).click();
      await form.getByText("Price for a whole crate: a price can be at most Le 100,000,000.00. Was a barcode scanned into this box?").waitFor();
      assert.equal(requests.filter((path) => path.endsWith("/save_item")).length, 0, "the price was sent");

      // At the ceiling the crate's price is taken.
      const saving = sent(page, "save_item");
      await form.getByLabel("Price for a whole crate").fill("100,000,000");
      await form.getByRole("button", { name: "Add item" }).click();
      assert.equal(argsOf(await saving).req.item.pack_price, 10_000_000_000);
      await form.waitFor({ state: "detached" });
      // The program refuses a cent more, in the same words, whichever way it is sent.
      await assert.rejects(
        addItem(till, plainItem("Fanta 50cl", { pack_unit: "crate", pack_size: 24, pack_price: 10_000_000_001 })),
        /a price can be at most Le 100,000,000\.00: was a barcode scanned into a price box\?/,
      );
    });
  });

  it("gives shop codes to items without a barcode and prints their labels through the print window", async () => {
    const state = async (till) => {
      await setUpShop(till);
      await addItem(till, plainItem("Milo 400g tin", { barcode: "2000000000015" }));
      await addItem(till, plainItem("Sugar 1kg", { sell_price: 2250 }), 0);
    };
    await withTill(state, async ({ page }) => {
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      await openItems(page);
      await page.getByText("1 item has no barcode.").waitFor();
      await page.getByRole("button", { name: "Add their barcodes and print labels" }).click();

      const sheet = page.getByRole("dialog", { name: "Print barcode labels" });
      await sheet.getByText("Sugar 1kg has no barcode in Vantolo yet.").waitFor();
      const print = sheet.getByRole("button", { name: /^Print \d+ labels?/ });
      assert.equal(await print.isDisabled(), true);
      const giving = sent(page, "give_item_codes");
      await sheet.getByRole("button", { name: "It has no barcode: give it a shop code" }).click();
      assert.equal(argsOf(await giving).ids.length, 1);
      // Device A's next code after 2000000000015.
      await sheet.locator(".label-line").getByText("2000000000022", { exact: true }).waitFor();
      await sheet.getByRole("img", { name: "Barcode 2000000000022" }).waitFor();
      await sheet.getByLabel("Labels of Sugar 1kg").fill("3");
      await sheet.getByRole("button", { name: "Print 3 labels (1 sheet)" }).waitFor();

      // The print window is the browser's; here it only records what it would have printed.
      await page.evaluate(() => {
        window.__printed = [];
        window.print = () => {
          const layer = document.querySelector(".label-print");
          window.__printed.push({
            marked: document.body.classList.contains("printing-labels"),
            page: Array.from(document.querySelectorAll("style")).some((s) => s.textContent.includes("size: A4 portrait")),
            bars: Array.from(layer?.querySelectorAll("svg") ?? []).map((s) => s.getAttribute("aria-label")),
            text: layer?.textContent ?? "",
          });
        };
      });
      await sheet.getByRole("button", { name: "Print 3 labels (1 sheet)" }).click();
      await page.waitForFunction(() => window.__printed.length === 1);
      const [printed] = await page.evaluate(() => window.__printed);
      assert.equal(printed.marked, true);
      assert.equal(printed.page, true);
      assert.deepEqual(printed.bars, ["Barcode 2000000000022", "Barcode 2000000000022", "Barcode 2000000000022"]);
      assert.match(printed.text, /Kamara Corner Shop/);
      assert.match(printed.text, /Le 22\.50/);
      // Once the window returns, the page is itself again.
      await page.waitForFunction(() => !document.body.classList.contains("printing-labels") && !document.querySelector(".label-print"));
    });
  });

  it("shows a cashier no costs, values or owner's buttons", async () => {
    const state = async (till) => {
      await setUpShop(till, { cashier: true });
      await addItem(till, plainItem("Milo 400g tin", { barcode: "2000000000015", cost_price: 300000, sell_price: 4530 }), 12);
      await signInAs(till, CASHIER);
    };
    await withTill(state, async ({ page }) => {
      const listing = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/list_items");
      await openItems(page);
      const [item] = await (await listing).json();
      assert.deepEqual([item.cost_price, item.avg_cost, item.stock_value], [null, null, null]);
      await page.getByRole("button", { name: /Milo 400g tin/ }).waitFor();
      for (const name of ["Change prices", "Add item", "Import from Excel", "Archived", "Categories"]) {
        assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
      }
      await page.getByRole("button", { name: /Milo 400g tin/ }).click();
      await page.getByRole("heading", { name: "Milo 400g tin" }).waitFor();
      await page.getByText("Selling price").waitFor();
      await page.getByRole("button", { name: "Print labels" }).waitFor();
      for (const text of ["Average cost", "Stock value", "Profit a piece"]) assert.equal(await page.getByText(text).count(), 0, text);
      for (const name of ["Edit", "Count", "Take out", "Archive this item"]) {
        assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
      }
    });
  });

  it("renames a category and deletes another, whose items stay without one", async () => {
    const state = async (till) => {
      await setUpShop(till);
      const drinks = await till.call("save_category", { id: null, name: "Drinks" });
      const tins = await till.call("save_category", { id: null, name: "Tins" });
      await till.call("save_category", { id: null, name: "Soap" });
      await addItem(till, plainItem("Fanta 50cl", { category_id: drinks }));
      await addItem(till, plainItem("Milo 400g tin", { category_id: tins }));
    };
    await withTill(state, async ({ page }) => {
      await openItems(page);
      await page.getByRole("button", { name: "Categories" }).click();
      const sheet = page.getByRole("dialog", { name: "Categories" });
      // A name another category has is refused in the system's words, and nothing changes.
      await sheet.getByLabel("Name of Drinks").fill("soap");
      await sheet.getByRole("button", { name: "Rename" }).first().click();
      await sheet.getByText("there is already a category called soap").waitFor();
      await sheet.getByLabel("Name of Drinks").fill("Cold drinks");
      await sheet.getByRole("button", { name: "Rename" }).first().click();
      await sheet.getByLabel("Name of Cold drinks").waitFor();

      page.once("dialog", (d) => d.accept());
      await sheet.locator("li", { has: page.getByLabel("Name of Tins") }).getByRole("button", { name: "Delete" }).click();
      await sheet.getByLabel("Name of Tins").waitFor({ state: "detached" });
      await sheet.getByRole("button", { name: "Done" }).click();

      await page.getByRole("button", { name: /Fanta 50cl/ }).getByText("Cold drinks").waitFor();
      const pills = page.getByRole("group", { name: "Category" });
      assert.deepEqual(await pills.getByRole("button").allTextContents(), ["Every category", "Cold drinks", "No category"]);
      await pills.getByRole("button", { name: "No category" }).click();
      await page.getByRole("button", { name: /Milo 400g tin/ }).waitFor();
      assert.equal(await page.getByRole("button", { name: /Fanta 50cl/ }).count(), 0);
    });
  });

  it("lets the owner edit a pharmacy item that holds numbered batches", async () => {
    const state = async (till) => {
      await till.call("setup_shop", { input: { ...SHOP, pharmacy_mode: true, owner_name: OWNER.name, owner_pin: OWNER.pin } });
      const id = await addItem(till, plainItem("Panadol", { base_unit: "tablet", generic_name: "Paracetamol", strength: "500mg", sell_price: 100 }));
      await till.call("receive_stock", { input: {
        item_id: id, qty: 100, unit_cost: 5000, total_cost: null, note: null, batch_no: "B-17",
        expiry_date: "2099-06-30", supplier_id: null, paid: null,
      } });
    };
    await withTill(state, async ({ page }) => {
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      await openItems(page);
      await page.getByRole("button", { name: /Panadol/ }).click();
      await page.getByRole("heading", { name: "Panadol" }).waitFor();
      await page.getByText("Batch B-17").waitFor();
      // Numbered stock is counted batch by batch; the item itself is still the owner's to edit.
      assert.equal(await page.locator(".item-actions").getByRole("button", { name: "Count", exact: true }).count(), 0);
      await page.getByRole("button", { name: "Edit", exact: true }).click();
      const form = page.getByRole("dialog", { name: "Edit Panadol" });
      await valueIs(form.getByLabel("Generic name"), "Paracetamol");
      await form.getByLabel("Strength").fill("1g");
      const saving = sent(page, "save_item");
      await form.getByRole("button", { name: "Save changes" }).click();
      assert.equal(argsOf(await saving).req.item.strength, "1g");
      await page.getByText("Saved.").waitFor();
      await page.getByText("Paracetamol · 1g").waitFor();
    });
  });

  it("keeps the item list between visits and takes in only what changed: stock, a new name, a new item and one archived", async () => {
    let ids = {};
    await withTill(
      async (till) => {
        await setUpShop(till);
        for (const [name, stock] of [["Bread", 4], ["Milk", 10], ["Rice", 7]]) ids[name] = await addItem(till, plainItem(name), stock);
      },
      async ({ page, till, requests }) => {
        await openItems(page);
        await page.getByRole("button", { name: /^Rice/ }).waitFor();
        await page.evaluate(() => (window.location.hash = "#/home"));
        await page.getByRole("heading", { name: /, Isata$/ }).waitFor();

        // Meanwhile, on the till: stock in, a rename that moves an item up the list, a new item,
        // and one archived.
        await till.call("receive_stock", { input: { item_id: ids.Milk, qty: 5, unit_cost: 100 } });
        await till.call("save_item", { req: { id: ids.Rice, item: plainItem("Basmati rice"), opening_stock: 0 } });
        await addItem(till, plainItem("Cassava"), 3);
        await till.call("set_item_active", { id: ids.Bread, active: false });

        const asked = requests.length;
        await openItems(page);
        const rows = page.locator(".item-list li");
        await rows.filter({ hasText: "Cassava" }).waitFor();
        assert.deepEqual(await rows.locator(".item-main strong").allInnerTexts(), ["Basmati rice", "Cassava", "Milk"]);
        assert.deepEqual(await rows.locator(".item-stock").allInnerTexts(), ["7 pieces", "3 pieces", "15 pieces"]);
        const since = requests.slice(asked);
        assert.ok(since.includes("/ipc/item_list_changes"), since.join(" "));
        assert.ok(!since.includes("/ipc/list_items"), `the whole list was asked for again: ${since.join(" ")}`);

        // The filters work on the list brought up to date; so does the receiving's picker.
        await page.getByRole("button", { name: "Archived", exact: true }).click();
        await page.getByRole("button", { name: /^Bread/ }).waitFor();
        assert.equal(await rows.count(), 1);
        await page.evaluate(() => (window.location.hash = "#/stock"));
        await page.getByRole("button", { name: "Receive stock" }).click();
        const picker = page.getByRole("dialog", { name: "Which item arrived?" });
        await picker.getByRole("button", { name: "Milk 15 pieces" }).waitFor();
        assert.equal(await picker.getByRole("button", { name: /Bread/ }).count(), 0);
      },
    );
  });

  it("brings the price change's rows as its list is scrolled, up to the last one shown, and chooses them all", async () => {
    const n = 150;
    await withTill(
      async (till) => {
        await setUpShop(till);
        await signInAs(till, OWNER);
        const lines = ["Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock"];
        for (let r = 0; r < n; r++) lines.push(`Sack ${String(r).padStart(3, "0")},Provisions,,piece,100,200,5,10`);
        await importItems(till, "items.csv", lines.join("\n") + "\n");
      },
      async ({ page }) => {
        await nav(page, "Items").click();
        await page.getByRole("button", { name: "Change prices" }).click();
        const sheet = page.getByRole("dialog", { name: "Change prices: choose the items" });
        const last = sheet.getByRole("checkbox", { name: `Sack ${n - 1}` });
        await sheet.getByRole("checkbox", { name: "Sack 000" }).waitFor();
        // Next stays in sight, where it was, while rows come in under it: a click meant for it
        // never lands on a row that has just moved there.
        const next = sheet.getByRole("button", { name: /^Next: the new prices/ });
        const nextInSight = () =>
          next.evaluate((b) => {
            const r = b.getBoundingClientRect();
            const s = b.closest('[role="dialog"]').getBoundingClientRect();
            return r.top >= s.top && r.bottom <= s.bottom + 1;
          });
        // Scrolled to its end again and again until the last row is there.
        for (let tries = 0; (await last.count()) === 0; tries++) {
          assert.ok(tries < n, "the last row never came");
          await sheet.evaluate((d) => d.scrollTo(0, d.scrollHeight));
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          assert.ok(await nextInSight(), `Next went out of sight as rows came (try ${tries})`);
        }
        await last.check();
        await sheet.getByText(`1 chosen · ${n} shown`).waitFor();
        await sheet.getByRole("button", { name: "Choose all shown" }).click();
        await sheet.getByText(`${n} chosen · ${n} shown`).waitFor();
      },
    );
  });
});
