// What the selling browser tests share: a shop with its items, a sale made through the program's
// own command, and the sell screen's scan box and cart.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { OWNER, CASHIER, answerOf, emptyPad, focusOn, setUpShop, signInAs, typePin, valueIs } from "./harness.mjs";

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
export function sell(till, lines, pay = {}) {
  return till.call("complete_sale", {
    sale: {
      id: randomUUID(), lines: lines.map(([item_id, qty, unit_price]) => ({ item_id, qty, unit_price, pack: false })),
      wholesale: false, discount: pay.discount ?? 0, method: pay.method ?? "cash", tendered: pay.tendered ?? null,
      customer_id: pay.customer_id ?? null, paid_now: pay.paid_now ?? null, owner_pin: null,
      mobile_money: pay.mobile_money ?? null, prescription: null,
    },
  });
}

// The width a PNG names in its header.
export function pngWidth(bytes) {
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return bytes.readUInt32BE(16);
}

// Sell runs in one tab of a browser at a time: a tab that finds it in another takes it here.
async function sellHere(page) {
  const sell = page.getByRole("heading", { name: "Sell", exact: true });
  const away = page.getByRole("heading", { name: /^Sell (is open in|moved to) another tab of this browser$/ });
  await sell.or(away).first().waitFor();
  if (await away.count()) await page.getByRole("button", { name: "Sell here" }).click();
  await sell.waitFor();
}

export async function openSell(page) {
  await page.evaluate(() => (window.location.hash = "#/sell"));
  await sellHere(page);
  const box = page.getByLabel("Find an item");
  await focusOn(box);
  return box;
}

// A scan is a code and Enter. The screen takes the code and empties the box at once; the cart is
// busy until every code taken is looked up, which can wait on the item list's first load.
export async function scan(page, box, code) {
  await box.fill(code);
  await box.press("Enter");
  await valueIs(box, "");
  await settled(page);
  await focusOn(box);
}

// Waits until the cart holds every code taken from the box.
export const settled = (page) => page.locator('section[aria-label="Cart"][aria-busy="false"]').waitFor();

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

// From the next load on, the page's camera films one EAN-13 barcode (13 digits, check digit
// included) printed black on white, as a label held up to a phone would be.
export async function cameraFilming(page, code) {
  await page.addInitScript((digits) => {
    const L = ["0001101", "0011001", "0010011", "0111101", "0100011", "0110001", "0101111", "0111011", "0110111", "0001011"];
    const G = ["0100111", "0110011", "0011011", "0100001", "0011101", "0111001", "0000101", "0010001", "0001001", "0010111"];
    const R = ["1110010", "1100110", "1101100", "1000010", "1011100", "1001110", "1010000", "1000100", "1001000", "1110100"];
    const PARITY = ["LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG", "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"];
    const d = Array.from(digits, Number);
    let bits = "101";
    for (let i = 1; i <= 6; i++) bits += (PARITY[d[0]][i - 1] === "L" ? L : G)[d[i]];
    bits += "01010";
    for (let i = 7; i <= 12; i++) bits += R[d[i]];
    bits += "101";
    navigator.mediaDevices.getUserMedia = async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 640;
      canvas.height = 480;
      const ctx = canvas.getContext("2d");
      const draw = () => {
        ctx.fillStyle = "#fff";
        ctx.fillRect(0, 0, canvas.width, canvas.height);
        ctx.fillStyle = "#000";
        const left = (canvas.width - bits.length * 4) / 2;
        for (let i = 0; i < bits.length; i++) if (bits[i] === "1") ctx.fillRect(left + i * 4, 120, 4, 240);
      };
      draw();
      // A canvas stream sends a frame when the canvas is painted.
      setInterval(draw, 100);
      return canvas.captureStream(10);
    };
  }, code);
}

// Pays for the cart with the exact amount; the program is killed once `complete_sale` has been
// stored (`reached`) or before it gets there, and the page hears nothing. Answers the sale id.
export async function payThroughACrash(page, till, box, reached) {
  const payment = page.getByRole("dialog", { name: "Payment" });
  let sent = null;
  await page.route("**/ipc/complete_sale", async (route) => {
    sent = route.request().postDataJSON().sale.id;
    if (reached) assert.equal((await route.fetch()).status(), 200);
    await till.crash();
    await route.abort();
  });
  await box.press("Enter");
  await payment.getByRole("button", { name: "Exact" }).click();
  await payment.getByText(/^Vantolo isn't answering\. .*Don't ring this sale up again/).waitFor();
  await page.unroute("**/ipc/complete_sale");
  return sent;
}

// Signs `person` in on the page's own sign-in, without a reload: the page keeps what it held.
export async function signInHere(page, person) {
  await page.getByRole("button", { name: new RegExp(person.name) }).click();
  await page.getByRole("heading", { name: `Hello, ${person.name}` }).waitFor();
  await emptyPad(page);
  await typePin(page, person.pin);
  await page.locator(".person-name", { hasText: person.name }).waitFor();
}

export async function lock(page) {
  await page.getByRole("button", { name: "Lock" }).click();
  await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
}

// Signs `person` in at a page that shows `other` signed in, or the picker. The picker may be only
// on its way to `other` (shown while the page asks the till who is signed in, as after a call
// refused for a sign-in in another tab), so it is never taken as settled: whichever of the two
// the page ends on, `person` is signed in.
export async function signInOver(page, person, other) {
  const picker = page.getByRole("heading", { name: "Who's at the till?" });
  const otherShown = page.locator(".person-name", { hasText: other.name });
  const hello = page.getByRole("heading", { name: `Hello, ${person.name}` });
  for (;;) {
    if ((await firstOf({ picker, other: otherShown })) === "other") await lock(page);
    // A card that went with its picker is looked for again from the top.
    await page.getByRole("button", { name: new RegExp(person.name) }).click({ timeout: 5_000 }).catch(() => {});
    if ((await firstOf({ hello, picker, other: otherShown })) === "hello") break;
  }
  await emptyPad(page);
  await typePin(page, person.pin);
  await page.locator(".person-name", { hasText: person.name }).waitFor();
}


// What Sell says of a kept sale, from what the till answers for its sale id.
export const NOT_SAVED = "This sale was not saved: Vantolo has no record of it. Its cart is here to be finished; the customer may already have paid.";
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const storedAs = (receipt, total) => `This sale was saved as receipt ${escaped(receipt)} at \\d\\d:\\d\\d, total ${escaped(total)}`;
// Saved, the till naming it as cut off by an unclean stop.
export const savedBeforeStop = (receipt, total) => new RegExp(`^${storedAs(receipt, total)}, just before Vantolo stopped\\. Don't ring it up again\\.$`);
// Saved while the program ran on: its answer was lost.
export const savedUnheard = (receipt, total) => new RegExp(`^${storedAs(receipt, total)}, though its answer never reached this page\\. Don't ring it up again\\.$`);
// Words no note says: the customer has usually paid already.
export const PAY_AGAIN = /payment again|pay again/i;

// Opens the till's address again (a restarted program has a new one) and signs `person` in.
export async function signInAfresh(page, till, person) {
  await page.goto(till.url);
  await page.getByRole("button", { name: new RegExp(person.name) }).click();
  await emptyPad(page);
  await typePin(page, person.pin);
  await page.locator(".person-name", { hasText: person.name }).waitFor();
}

// Opens Sell where a dialog of its own may take the focus first.
export async function showSell(page) {
  await page.evaluate(() => (window.location.hash = "#/sell"));
  await sellHere(page);
}

export const saidAtSell = (page) => page.getByRole("region", { name: "Find items" }).getByRole("status");

export const recorded = async (till) => (await till.call("sales_today")).map((s) => s.id).sort();

// Pays for the cart on `page` with the exact amount; the till stores the sale but its answer
// never reaches the page. Without `reached`, the call is lost on its way instead, before the
// till has it. Answers the sale id sent.
export async function payLosingTheAnswer(page, box, { reached = true } = {}) {
  let sent = null;
  await page.route("**/ipc/complete_sale", async (route) => {
    sent = route.request().postDataJSON().sale.id;
    if (reached) assert.equal((await route.fetch()).status(), 200);
    await route.abort();
  });
  await box.press("Enter");
  const payment = page.getByRole("dialog", { name: "Payment" });
  await payment.getByRole("button", { name: "Exact" }).click();
  await payment.getByText(/^Vantolo isn't answering\./).waitFor();
  await page.unroute("**/ipc/complete_sale");
  return sent;
}

// Pays the cart on Sell with the exact amount; answers the sale id the till stored.
// With `giveWay`, a receipt sheet Sell opens by itself over the cart first is left to the caller,
// as a cashier reads it before paying: null is answered.
export async function payExact(page, { giveWay = false } = {}) {
  const pay = cart(page).getByRole("button", { name: "Pay" });
  const covered = async (e) => {
    if (giveWay && (await doneSheet(page).count()) > 0) return true;
    throw e;
  };
  if (await pay.click({ timeout: giveWay ? 5_000 : undefined }).then(() => false, covered)) return null;
  const sold = answerOf(page, "complete_sale");
  await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
  assert.equal((await sold).status(), 200);
  return (await sold).request().postDataJSON().sale.id;
}

export const paymentSheet = (page) => page.getByRole("dialog", { name: "Payment" });
// The sheet of a finished sale, by its receipt, or any.
export const doneSheet = (page, receipt = null) => page.getByRole("dialog", { name: receipt ? `Sale ${receipt} done` : /^Sale .+ done$/ });

// Waits until one of `shown` (a name for each locator) is on screen and answers the first name
// whose locator is: what a page did when it could do one thing or another.
export async function firstOf(shown) {
  const names = Object.keys(shown);
  let any = shown[names[0]];
  for (const name of names.slice(1)) any = any.or(shown[name]);
  await any.first().waitFor();
  for (const name of names) if (await shown[name].first().isVisible()) return name;
  // Gone again in between: ask once more.
  return firstOf(shown);
}

// Every sale the till holds today, oldest first, as its receipt and its lines ("name × qty",
// sorted), read through the program's own commands in whoever's sign-in it has now.
export async function tillHolds(till) {
  const out = [];
  for (const row of await till.call("sales_today")) {
    const sale = await till.call("get_sale", { id: row.id });
    out.push({ id: row.id, receipt: sale.receipt_no, lines: sale.lines.map((l) => `${l.name} × ${l.qty}`).sort() });
  }
  return out.sort((a, b) => (a.receipt < b.receipt ? -1 : 1));
}

// From now on the page notes the name of every sheet it shows, for a test to ask which it
// showed on the way (a receipt shown and closed again by the page itself, say).
export async function noteSheets(page) {
  await page.evaluate(() => {
    const seen = (window.__sheets = []);
    const look = () => {
      for (const d of document.querySelectorAll('[role="dialog"]')) {
        const name = d.getAttribute("aria-label") ?? "";
        if (!seen.includes(name)) seen.push(name);
      }
    };
    new MutationObserver(look).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["aria-label"] });
    look();
  });
}
export const sheetsSeen = (page) => page.evaluate(() => window.__sheets ?? []);

// Sell runs in one tab of a browser at a time. A tab opening Sell while another has it says so;
// a tab whose Sell another took says it moved. Either offers "Sell here" in place of the scan box.
export const SELL_ELSEWHERE = "Sell is open in another tab of this browser";
export const sellElsewhere = (page) => page.getByRole("button", { name: "Sell here", exact: true });

// Opens Sell in this tab, taking it over with "Sell here" when another tab of the browser has it.
export async function takeSell(page) {
  await page.evaluate(() => (window.location.hash = "#/sell"));
  const box = page.getByLabel("Find an item");
  if ((await firstOf({ here: box, elsewhere: sellElsewhere(page) })) === "elsewhere") {
    await page.getByRole("button", { name: "Sell here", exact: true }).click();
    await box.waitFor();
  }
  return box;
}

// A saved sale's receipt number on Sell: its own sheet, or Sell's words naming it.
export const receiptNamed = (page, receipt) => doneSheet(page, receipt).or(page.getByText(receipt)).first();

// "Within a few seconds": the bound on Sell showing what the till has once it answers, or
// replacing a word the till's record contradicts.
export const FEW_SECONDS = 20_000;

export const soda = (n = 1) => `${SODA.name} × ${n}`;
export const bread = (n = 1) => `${BREAD.name} × ${n}`;
// The till's sales as receipts and their lines.
export const holds = async (till) => (await tillHolds(till)).map(({ receipt, lines }) => ({ receipt, lines }));

// A code taken from the box at Enter, without waiting for the box to have the focus back: the
// page may answer it with a sheet of its own, or hold it beside a sale being checked.
export async function scanOnly(page, box, code) {
  await box.fill(code);
  await box.press("Enter");
  await valueIs(box, "");
}

// Every complete_sale the page sends from now on.
export function paymentsSent(page) {
  const sent = [];
  page.on("request", (r) => new URL(r.url()).pathname === "/ipc/complete_sale" && sent.push(r.postDataJSON().sale.id));
  return sent;
}

// In the page: the open cart's lines as "name × qty", sorted; given the lines expected, whether
// the cart holds exactly those.
export function LINES_IN_CART(expected) {
  const lines = [...document.querySelectorAll('section[aria-label="Cart"] li.cart-line')]
    .map((li) => `${li.getAttribute("aria-label")} × ${li.querySelector("input.qty-box")?.value}`)
    .sort();
  return expected === undefined ? lines : JSON.stringify(lines) === JSON.stringify(expected);
}

// Waits until the cart holds exactly `lines` ("name × qty"), or fails with what it holds.
export async function cartIs(page, lines, what) {
  const want = [...lines].sort();
  try {
    await page.waitForFunction(LINES_IN_CART, want, { timeout: FEW_SECONDS });
  } catch {
    assert.deepEqual(await page.evaluate(LINES_IN_CART), want, `${what}: the cart`);
  }
}

// Closes the receipt's sheet (of `receipt`, or any) where Sell shows one.
export async function nextSale(page, receipt = null) {
  const done = doneSheet(page, receipt);
  if (await done.isVisible()) {
    await done.getByRole("button", { name: "Next sale" }).click();
    await done.waitFor({ state: "hidden" });
  }
}

// For a route of Sell's questions about sales (get_sale, unseen_sales): a question about a sale is
// cut; the ask of the person's unseen sales is answered with none, as the till answers when it has
// nothing to name, since Sell takes no payment before that ask is answered.
export const quietTill = (route) =>
  new URL(route.request().url()).pathname === "/ipc/unseen_sales" ? route.fulfill({ json: { sales: [], more: 0, shown: [] } }) : route.abort();
