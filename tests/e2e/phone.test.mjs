// Every screen at a phone's width (390 × 844), with records on it: nothing scrolls sideways and
// no two pieces of text sit on one another. With VANTOLO_SCREENSHOTS set to a folder, the main
// screens are also saved there as pictures (docs/screenshots holds the checked-in ones).
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { CASHIER, OWNER, SHOP, closeBrowser, emptyPad, focusOn, typePin, withTill } from "./harness.mjs";
import { cart, openSell, saveItem, scan, sell } from "./selling.mjs";

const PHONE = { width: 390, height: 844 };
const SCREENSHOTS = process.env.VANTOLO_SCREENSHOTS ? resolve(process.env.VANTOLO_SCREENSHOTS) : null;
const MAIN_SCREENS = new Set(["home", "cart", "payment", "sales", "sale", "items", "item", "stock", "reports", "close", "customers", "activity", "signin"]);

// A pharmacy with long names where shops have them: medicines with generic names and batches,
// sales of each kind (one voided), a customer on credit, an expense and a supplier's bill.
async function busyPharmacy(till) {
  await till.call("setup_shop", {
    input: { ...SHOP, address: "14 Kissy Road, opposite the Texaco station, East End", pharmacy_mode: true, owner_name: OWNER.name, owner_pin: OWNER.pin },
  });
  await till.call("add_person", { person: { name: CASHIER.name, role: "cashier", pin: CASHIER.pin } });
  const pain = await till.call("save_category", { id: null, name: "Pain relief and fever" });
  const panadol = await saveItem(till, {
    name: "Panadol Extra Advance", generic_name: "Paracetamol and caffeine", strength: "500mg/65mg", form: "tablet",
    category_id: pain, base_unit: "tablet", pack_unit: "box", pack_size: 24, cost_price: 300, sell_price: 500, reorder_level: 50,
  });
  const amoxil = await saveItem(till, {
    name: "Amoxicillin 500mg capsules", generic_name: "Amoxicillin trihydrate", strength: "500mg", form: "capsule",
    base_unit: "capsule", cost_price: 150, sell_price: 300, rx_only: false, reorder_level: 500,
  });
  await saveItem(till, {
    name: "Ciprofloxacin 500mg", generic_name: "Ciprofloxacin hydrochloride", strength: "500mg", form: "tablet",
    base_unit: "tablet", sell_price: 400, rx_only: true,
  });
  const soda = await saveItem(till, { name: "Coca-Cola 50cl", barcode: "5449000000996", cost_price: 2500, sell_price: 3750 });
  // A batch near its expiry, so the items list and the item page show their warnings.
  const soon = new Date(Date.now() + 20 * 86_400_000).toISOString().slice(0, 10);
  for (const [item, qty, batch, expiry] of [
    [panadol, 240, "PX-2291-A", soon], [panadol, 120, "PX-3310-B", "2099-12-31"], [amoxil, 100, "AMX-0042", "2098-01-31"],
    [soda, 500, "CC-50-117", "2098-03-31"],
  ]) {
    await till.call("receive_stock", {
      input: { item_id: item, qty, unit_cost: 300, total_cost: null, note: null, batch_no: batch, expiry_date: expiry, supplier_id: null, paid: null },
    });
  }
  const customer = await till.call("add_customer", { customer: { name: "Fatmata Sesay-Kamara", phone: "076 123 456", credit_limit: 500000 } });
  const cash = await sell(till, [[panadol, 24, 500], [soda, 202, 3750]], { tendered: 800000 });
  await sell(till, [[amoxil, 21, 300]], { method: "credit", customer_id: customer, paid_now: 0 });
  await till.call("record_repayment", { repayment: { customer_id: customer, amount: 1000, method: "cash", mobile_money: null } });
  const voided = await sell(till, [[soda, 1, 3750]]);
  await till.call("void_sale", { id: voided.id, reason: "rang up twice", ownerPin: null });
  await till.call("add_expense", { input: { category: "fuel", method: "cash", amount: 93000, note: "generator diesel" } });
  const supplier = await till.call("save_supplier", { id: null, supplier: { name: "Freetown Medical Wholesale Ltd", phone: "078 555 010", note: null }, active: true });
  await till.call("add_supplier_entry", { input: { supplier_id: supplier, kind: "bill", amount: 1250000, method: null, note: "invoice 4471" } });
  return { panadol, customer, sale: cash, supplier };
}

// Where the page can be read: the document does not scroll sideways; no line of text overlaps
// another in the same layer (a sticky bar over the content is a layer of its own) or runs off the
// screen; no amount of money breaks over two lines; no text is squeezed into a column a few words
// wide, and no heading wraps beside something that took its room.
function layoutFaults() {
  const faults = [];
  const root = document.scrollingElement;
  const width = root.clientWidth;
  if (root.scrollWidth > width) faults.push(`scrolls sideways: ${root.scrollWidth} > ${width}`);
  const layerOf = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const p = getComputedStyle(e).position;
      if (p === "fixed" || p === "sticky") return e;
    }
    return null;
  };
  const linesOf = (rects) => new Set(rects.map((r) => Math.round(r.top))).size;
  const visibleRects = (range) => [...range.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1);
  const boxes = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    const text = n.textContent.trim();
    if (!text || !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = visibleRects(range);
    const layer = layerOf(el);
    const short = `"${text.slice(0, 40)}"`;
    for (const r of rects) {
      boxes.push({ node: n, layer, text: short, left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      if (r.right > width + 1 || r.left < -1) faults.push(`${short} runs off the screen`);
    }
    const widest = Math.max(0, ...rects.map((r) => r.width));
    if (linesOf(rects) >= 3 && widest < width * 0.4) faults.push(`${short} is squeezed into ${linesOf(rects)} lines ${Math.round(widest)}px wide`);
    for (const m of n.textContent.matchAll(/-?Le [\d,]+\.\d\d/g)) {
      const money = document.createRange();
      money.setStart(n, m.index);
      money.setEnd(n, m.index + m[0].length);
      if (linesOf(visibleRects(money)) > 1) faults.push(`"${m[0]}" breaks over two lines`);
    }
  }
  for (const h of document.querySelectorAll("h1, h2")) {
    if (!h.checkVisibility()) continue;
    const range = document.createRange();
    range.selectNodeContents(h);
    const rects = visibleRects(range);
    const used = rects.reduce((sum, r) => sum + r.width, 0);
    if (linesOf(rects) > 1 && used < width * 0.6) faults.push(`heading "${h.textContent.trim()}" wraps in ${Math.round(h.getBoundingClientRect().width)}px`);
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      if (a.node === b.node || a.layer !== b.layer) continue;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      // Lines of text a little apart may touch at their glyph boxes; a quarter of a line is a real overlap.
      if (w > 2 && h > Math.min(a.bottom - a.top, b.bottom - b.top) / 4) faults.push(`${a.text} overlaps ${b.text}`);
    }
  }
  return [...new Set(faults)];
}

describe("every screen at a phone's width", { timeout: 600_000 }, () => {
  after(closeBrowser);

  it("neither scrolls sideways nor lays text over text", async () => {
    let made = null;
    const state = async (till) => {
      made = await busyPharmacy(till);
    };
    await withTill(state, async ({ page, till }) => {
      await page.setViewportSize(PHONE);
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();
      const cashNo = made.sale.receipt_no;
      // Each route with what shows that its records have come.
      const routes = [
        ["home", () => page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) })],
        // The fixture's sales are the owner's and no page has shown them: Sell names them, the
        // newest on its receipt sheet, the others listed.
        ["sell", () => page.getByRole("dialog", { name: /^Sale .+ done$/ })],
        ["sales", () => page.getByRole("button", { name: new RegExp(`^${cashNo}`) })],
        [`sale/${made.sale.id}`, () => page.getByLabel(`Receipt ${cashNo}`)],
        ["customers", () => page.getByText("Fatmata Sesay-Kamara")],
        [`customer/${made.customer}`, () => page.getByRole("heading", { name: "Fatmata Sesay-Kamara" })],
        ["close", () => page.getByRole("heading", { level: 1 })],
        ["reports", () => page.getByTestId("report-sales")],
        ["items", () => page.getByText("Paracetamol and caffeine 500mg/65mg", { exact: false }).first()],
        [`item/${made.panadol}`, () => page.getByText("Batch PX-2291-A")],
        ["stock", () => page.getByRole("heading", { name: "Stock", exact: true })],
        ["import", () => page.getByRole("heading", { name: "Import items from Excel" })],
        ["settings", () => page.getByRole("heading", { name: "Settings", exact: true })],
        ["staff", () => page.getByText(CASHIER.name, { exact: true })],
        ["activity", () => page.getByText(`Added ${CASHIER.name} as cashier`)],
        ["my-pin", () => page.getByRole("heading", { name: "My PIN" })],
        ["hardware", () => page.getByRole("heading", { name: "Test scanner and printer" })],
        ["suppliers", () => page.getByText("Freetown Medical Wholesale Ltd")],
        [`supplier/${made.supplier}`, () => page.getByRole("heading", { name: "Freetown Medical Wholesale Ltd" })],
      ];
      const faults = {};
      const shoot = async (name) => {
        if (!SCREENSHOTS || !MAIN_SCREENS.has(name)) return;
        mkdirSync(SCREENSHOTS, { recursive: true });
        await page.screenshot({ path: join(SCREENSHOTS, `phone-${name}.png`) });
      };
      const check = async (name) => {
        await page.evaluate(() => document.fonts.ready);
        await page.waitForFunction(() => !document.querySelector("[aria-busy='true']"));
        const found = await page.evaluate(layoutFaults);
        if (found.length) faults[name] = found;
      };
      // The receipt sheet closed and the next action taken with the list on screen: shown, so
      // the till names those sales no more.
      const putAwayNamedSales = async () => {
        await page.getByRole("dialog", { name: /^Sale .+ done$/ }).getByRole("button", { name: "Next sale" }).click();
        const box = page.getByLabel("Find an item");
        await focusOn(box);
        await box.press("Enter");
        while ((await till.call("unseen_sales")).sales.length > 0);
      };
      for (const [route, ready] of routes) {
        await page.evaluate((r) => (window.location.hash = `#/${r}`), route);
        await ready().waitFor();
        await check(route);
        await shoot(route.split("/")[0]);
        if (route === "sell") await putAwayNamedSales();
      }

      // The sell screen with a cart, then its payment sheet, and the item form's sheet.
      const box = await openSell(page);
      await scan(page, box, "5449000000996");
      await box.fill("Panadol");
      await box.press("Enter");
      await cart(page).getByRole("listitem", { name: "Panadol Extra Advance" }).waitFor();
      await focusOn(box);
      await check("sell with a cart");
      await shoot("cart");
      await box.press("Enter");
      const payment = page.getByRole("dialog", { name: "Payment" });
      await payment.waitFor();
      await check("payment");
      await shoot("payment");
      await page.keyboard.press("Escape");
      await payment.waitFor({ state: "detached" });
      // The sheets the screens open, each over its own screen.
      const sheets = [
        ["items", "Add item", "Add item"],
        ["items", "Change prices", "Change prices: choose the items"],
        ["items", "Print labels", "Print barcode labels"],
        [`item/${made.panadol}`, "Receive", "Receive Panadol Extra Advance"],
        [`item/${made.panadol}`, "Edit", "Edit Panadol Extra Advance"],
        [`customer/${made.customer}`, "Record repayment", "Repayment from Fatmata Sesay-Kamara"],
        [`sale/${made.sale.id}`, "Return items", `Return from ${cashNo}`],
        ["close", "Add expense", "Add expense"],
        ["stock", "Reorder list", "Reorder list"],
        ["stock", "Receive stock", "Which item arrived?"],
        ["staff", "Add person", "Add person"],
        [`supplier/${made.supplier}`, "Add a bill", "Bill from Freetown Medical Wholesale Ltd"],
      ];
      for (const [route, button, title] of sheets) {
        await page.evaluate((r) => (window.location.hash = `#/${r}`), route);
        await page.getByRole("button", { name: button, exact: true }).first().click();
        const sheet = page.getByRole("dialog", { name: title });
        await sheet.waitFor();
        await check(`${route.split("/")[0]}: ${title}`);
        await page.keyboard.press("Escape");
        await sheet.waitFor({ state: "detached" });
      }

      // Signed out: the sign-in screen, on the same width.
      await till.call("sign_out");
      await page.reload();
      await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
      const signIn = await page.evaluate(layoutFaults);
      if (signIn.length) faults["sign-in"] = signIn;
      await shoot("signin");
      await page.getByRole("button", { name: new RegExp(OWNER.name) }).click();
      await emptyPad(page);
      await typePin(page, OWNER.pin);
      await page.getByRole("heading", { name: new RegExp(`, ${OWNER.name}$`) }).waitFor();

      assert.deepEqual(faults, {});
    });
  });

  it("lays out a new computer's set-up pages", async () => {
    await withTill(null, async ({ page }) => {
      await page.setViewportSize(PHONE);
      const faults = {};
      await page.getByRole("heading", { name: "Set up your shop" }).waitFor();
      faults.setup = await page.evaluate(layoutFaults);
      await page.getByRole("button", { name: "Replacing a lost or broken computer? Restore from a backup" }).click();
      await page.getByRole("heading", { name: "Restore from a backup" }).waitFor();
      faults.restore = await page.evaluate(layoutFaults);
      assert.deepEqual(faults, { setup: [], restore: [] });
    });
  });
});
