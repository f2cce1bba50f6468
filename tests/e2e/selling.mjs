// What the selling browser tests share: a shop with its items, a sale made through the program's
// own command, and the sell screen's scan box and cart.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { OWNER, CASHIER, focusOn, setUpShop, signInAs } from "./harness.mjs";

export const SODA = { name: "Coca-Cola 50cl", barcode: "5449000000996", sellPrice: 3750 };
export const BREAD = { name: "Sugar bread", barcode: "6001000000011", sellPrice: 500 };

export function shopWith(items, { cashier = false, then = null } = {}) {
  return async (till) => {
    await setUpShop(till, { cashier });
    const ids = [];
    for (const item of items) ids.push(await till.seedItem(item));
    // Seeding restarts the program, which signs everyone out.
    await signInAs(till, OWNER);
    if (then) await then(till, ids);
    if (cashier) await signInAs(till, CASHIER);
  };
}

// A sale made through the program's own command, as the sell screen sends it.
export function sell(till, lines, pay = { method: "cash" }) {
  return till.call("complete_sale", {
    sale: {
      id: randomUUID(), lines: lines.map(([item_id, qty, unit_price]) => ({ item_id, qty, unit_price, pack: false })),
      wholesale: false, discount: 0, method: pay.method, tendered: pay.tendered ?? null, customer_id: pay.customer_id ?? null,
      paid_now: pay.paid_now ?? null, owner_pin: null, mobile_money: null, prescription: null,
    },
  });
}

// The width a PNG names in its header.
export function pngWidth(bytes) {
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return bytes.readUInt32BE(16);
}

export async function openSell(page) {
  await page.evaluate(() => (window.location.hash = "#/sell"));
  await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
  const box = page.getByLabel("Find an item");
  await focusOn(box);
  return box;
}

export async function scan(page, box, code) {
  await box.fill(code);
  await box.press("Enter");
  await focusOn(box);
}

export const cart = (page) => page.getByRole("region", { name: "Cart" });

// An item made by the catalogue's own command, with the fields a test names.
export function saveItem(till, fields) {
  const item = {
    name: "Item", category_id: null, generic_name: null, strength: null, form: null, barcode: null, base_unit: "piece",
    pack_unit: null, pack_size: null, cost_price: 0, sell_price: 0, reorder_level: 0, rx_only: false, pack_price: null,
    wholesale_price: null, ...fields,
  };
  return till.call("save_item", { req: { id: null, item, opening_stock: 0 } });
}

// A small square JPEG of one colour, drawn by the page as the item form sends a picture.
export function jpegOf(page, colour) {
  return page.evaluate((fill) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 64;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = fill;
    ctx.fillRect(0, 0, 64, 64);
    return canvas.toDataURL("image/jpeg", 0.8);
  }, colour);
}
