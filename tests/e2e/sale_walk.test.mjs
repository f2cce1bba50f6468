// A seeded random walk over a cashier's actions at Sell through the real program in Chromium:
// scans, Pay, Finish again, Escape, Next sale, a lock and her sign-in again, a reload, a second
// tab opened and closed, with each Finish's call answered, lost after or before the till saved
// it, held on its way or on its way back and let go later (a lock meanwhile drops its answer),
// or cut by the program killed before or after saving it and started again. After every step the
// till's records and every tab's screen are checked:
// - every sale the till holds was sent by the page with exactly its lines, and no item is sold
//   more often than the cashier rang it (a sale rung twice would be);
// - a payment sheet the cashier opened is never finished under a sale id the page sent before,
//   unless the till had answered that it has no such sale after every send of it had ended;
// - no sale id's lines change once sent, unless the till has said it has no such sale (its cart
//   then comes back to be finished, with what was rung meanwhile);
// - every receipt a tab shows is one the till holds; a cart the page marks as not saved is one
//   the till does not hold and that is no longer on its way.
// The cashier acts on what she sees: whenever the tab she finished a sale in shows nothing of it
// (no receipt, no word that it is being saved or checked, no cart of it), she rings it up again.
// At the end every held call is let go, every open cart is paid, and every item rung is sold
// exactly once (a sale she rang again because nothing showed would be sold twice).
// VANTOLO_WALK_SEED picks the walks (printed), VANTOLO_WALK_STEPS their length.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, closeBrowser, nav, valueIs, withTill } from "./harness.mjs";
import { BREAD, SODA, cart, doneSheet, paymentSheet, settled, shopWith, showSell, signInAfresh, signInHere, takeSell, tillHolds } from "./selling.mjs";

// VANTOLO_WALK_SEED may name several seeds ("7,102,311"), each walked in turn.
const SEEDS = (process.env.VANTOLO_WALK_SEED ?? "102,7,311").split(",").map(Number);
const STEPS = Number(process.env.VANTOLO_WALK_STEPS ?? 60);
const WATER = { name: "Still water 1.5L", barcode: "6001000000042", sellPrice: 1000 };
const ITEMS = [SODA, BREAD, WATER];
// The bound on a Pay showing what it met when it changes nothing the walk can see (a cart told
// as being saved elsewhere, say): the walk goes on.
const PAGE_ANSWERS = 10_000;
// The bound on the page settling a sale once the till answers again, at the walk's end.
const FEW_SECONDS = 20_000;

// A small seeded generator (mulberry32): the same seed walks the same way.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    below: (n) => Math.floor(next() * n),
    pick(weighted) {
      const total = weighted.reduce((s, [w]) => s + w, 0);
      let r = next() * total;
      for (const [w, v] of weighted) if ((r -= w) < 0) return v;
      return weighted.at(-1)[1];
    },
  };
}

// What a Finish's call meets on its way.
const FAULTS = [
  [6, "answered"],
  [2, "lost after saving"],
  [2, "lost before the till"],
  [2, "held on its way"],
  [2, "held on its way back"],
  [1, "killed after saving"],
  [1, "killed before the till"],
];

// Clicks `target` unless a sheet the page opened by itself meanwhile covers it (Sell settles a
// sale on its own once the till answers): answers whether it was clicked.
// A button on a sheet is given up when the sheet has gone (the page closed it by itself), and a
// button the page turned off by itself meanwhile too (Pay once the cart went to the tab that
// took it up, say: the screen then says so, and nothing is left here to pay).
async function clickUnlessCovered(page, target, { sheet = null } = {}) {
  try {
    await target.click({ timeout: 10_000 });
    return true;
  } catch (e) {
    if (sheet ? !(await sheet.isVisible()) : (await page.getByRole("dialog").count()) > 0) return false;
    if (await target.isDisabled().catch(() => false)) return false;
    throw e;
  }
}

// Whether the tab's open cart holds lines that only the page's memory keeps: codes rung since
// its last Finish went out, or a cart on screen that no kept record of a send stands behind (a
// cart brought back as not saved, say). A reload, a closed tab or a kill would lose them.
function memoryOnly(tab, seen) {
  return tab.unsent > 0 || (seen.lines > 0 && seen.state !== "sending" && seen.state !== "unknown");
}

const onPicker = (page) => page.getByRole("heading", { name: "Who's at the till?" });
const cartLines = (page) => cart(page).locator("li.cart-line");
// Read at once: a tab that gave Sell up shows no cart, and waiting for one would stall the walk.
const cartAttribute = (page, name) =>
  page.evaluate((n) => document.querySelector('section[aria-label="Cart"]')?.getAttribute(n) ?? null, name).catch(() => null);
const cartState = (page) => cartAttribute(page, "data-sale-state");
const cartSaleId = (page) => cartAttribute(page, "data-sale-id");

// After a scan's Enter: "taken" once the box is empty (the code taken), "not taken" once the
// sign-in or a sheet is on screen with the code still in the box (a sheet Sell opened by itself
// between the code and its Enter keeps the key); nothing until one of them. A word either way,
// as waitForFunction waits for a truthy answer.
function TAKEN_OR_NOT() {
  const box = document.querySelector('input[aria-label="Find an item"]');
  if (box && box.value === "") return "taken";
  const picker = [...document.querySelectorAll("h1, h2")].some((h) => h.textContent.trim() === "Who's at the till?");
  if (picker || !box || document.querySelector('[role="dialog"]')) return "not taken";
  return null;
}

class Walk {
  constructor(till, page, names) {
    this.till = till;
    this.names = names;
    this.tabs = [];
    this.log = [];
    this.faults = [];
    // Per sale id the page sent: its lines, how many of its calls are still on their way, and
    // whether the till has since answered it has no such sale after every call of it had ended.
    this.sends = new Map();
    this.rung = new Map(ITEMS.map((i) => [i.name, 0]));
    this.held = null;
    this.down = false;
    this.ringsAgain = 0;
  }

  fail(what) {
    this.faults.push(`step ${this.steps ?? 0}: ${what}`);
  }

  async addTab(page, name) {
    // `unsent`: codes rung in this tab since its last Finish went out, which only its memory holds.
    // `awaiting`: the sales she finished here whose receipt she has not yet seen, with their lines.
    const tab = { page, name, fresh: false, fault: "answered", unsent: 0, awaiting: new Map() };
    this.tabs.push(tab);
    await this.watch(tab);
    return tab;
  }

  async watch(tab) {
    const { page } = tab;
    // The status calls under way: while one is, the page may be between the sign-in and the
    // signed-in frame.
    tab.asking = 0;
    tab.quietWaiters = [];
    const isStatus = (r) => new URL(r.url()).pathname === "/ipc/app_status";
    page.on("request", (r) => isStatus(r) && (tab.asking += 1));
    const over = (r) => {
      if (!isStatus(r)) return;
      tab.asking -= 1;
      if (tab.asking === 0) for (const w of tab.quietWaiters.splice(0)) w();
    };
    page.on("requestfinished", over);
    page.on("requestfailed", over);
    // The till's answers to the page's questions about a sale id.
    page.on("request", (r) => {
      if (new URL(r.url()).pathname !== "/ipc/get_sale") return;
      const id = r.postDataJSON()?.id;
      r.__quiet = id && (this.sends.get(id)?.going ?? 0) === 0;
    });
    page.on("response", async (r) => {
      if (new URL(r.url()).pathname !== "/ipc/get_sale" || r.status() === 200) return;
      const id = r.request().postDataJSON()?.id;
      const body = await r.json().catch(() => null);
      const send = this.sends.get(id);
      if (send && body?.code === "not_found" && r.request().__quiet && send.going === 0) send.noSuchSale = true;
    });
    if (process.env.VANTOLO_WALK_TRACE) {
      page.on("request", (r) => {
        const path = new URL(r.url()).pathname;
        if (path === "/ipc/sale_seen" || path === "/ipc/get_sale") this.log.push(`      (${tab.name} ${path.slice(5)} ${JSON.stringify(r.postDataJSON()).slice(0, 60)})`);
      });
      page.on("response", async (r) => {
        if (new URL(r.url()).pathname !== "/ipc/unseen_sales") return;
        const body = await r.json().catch(() => null);
        this.log.push(`      (${tab.name} unseen: ${JSON.stringify(body?.sales?.map((s) => `${s.receipt_no} ${s.id.slice(0, 8)}`) ?? body)})`);
      });
    }
    await page.route("**/ipc/complete_sale", (route) => this.finish(tab, route));
  }

  async finish(tab, route) {
    const sale = route.request().postDataJSON().sale;
    const lines = sale.lines.map((l) => `${this.names.get(l.item_id)} × ${l.qty}`).sort();
    const before = this.sends.get(sale.id);
    if (before) {
      // Once the till has said it has no such sale, after every call of it had ended, the cart
      // comes back to be finished under its id, and what was rung meanwhile joins it.
      const unsaved = before.going === 0 && before.noSuchSale;
      if (!unsaved && JSON.stringify(before.tries.at(-1)) !== JSON.stringify(lines)) {
        this.fail(`sale ${sale.id} sent again with other lines while the till may hold it: ${before.tries.at(-1)} then ${lines}`);
      }
      if (tab.fresh && !unsaved) this.fail(`tab ${tab.name} took a payment for a cart whose sale (${sale.id}, ${lines}) the till may hold`);
    }
    const send = before ?? { tries: [], going: 0, noSuchSale: false };
    send.tries.push(lines);
    send.noSuchSale = false;
    send.going += 1;
    this.sends.set(sale.id, send);
    tab.fresh = false;
    tab.unsent = 0;
    tab.awaiting.set(sale.id, sale.lines.map((l) => ({ item: l.item_id, qty: l.qty })));
    const fault = tab.fault;
    tab.fault = "answered";
    this.log.push(`  ${tab.name} Finish ${sale.id.slice(0, 8)} [${lines}]: ${fault}`);
    const ended = () => (send.going -= 1);
    try {
      if (fault === "answered") {
        await route.fulfill({ response: await route.fetch() }).catch(() => undefined);
      } else if (fault === "lost after saving") {
        await route.fetch();
        await route.abort();
      } else if (fault === "lost before the till") {
        await route.abort();
      } else if (fault.startsWith("held")) {
        let release;
        const let_go = new Promise((r) => (release = r));
        let done;
        const over = new Promise((r) => (done = r));
        this.held = { tab, release, over };
        try {
          if (fault === "held on its way back") {
            const response = await route.fetch();
            await let_go;
            await route.fulfill({ response }).catch(() => undefined);
          } else {
            await let_go;
            const response = await route.fetch();
            await route.fulfill({ response }).catch(() => undefined);
          }
        } finally {
          done();
        }
      } else {
        if (fault === "killed after saving") await route.fetch();
        await this.till.crash();
        this.down = true;
        await route.abort();
      }
    } catch (e) {
      // The till went away under it (a crash of another step): no answer.
      await route.abort().catch(() => undefined);
      if (!this.down) this.fail(`the Finish's call failed in the test: ${e.message}`);
    } finally {
      ended();
    }
  }

  async letGo() {
    const held = this.held;
    this.held = null;
    held.release();
    await held.over;
  }

  // The tab shows its person again: whoever acts at a picker signs in there.
  async present(tab) {
    const { page } = tab;
    if (tab.asking > 0) await new Promise((r) => tab.quietWaiters.push(r));
    // The status answered is on screen once the page has painted after it.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (await onPicker(page).isVisible()) await signInHere(page, CASHIER);
    // Sell runs in one tab at a time: acting in a tab that gave it up first brings it here.
    if (await page.getByRole("button", { name: "Sell here" }).isVisible()) await showSell(page);
  }

  async closeSheets(tab) {
    const { page } = tab;
    for (let i = 0; i < 4; i++) {
      const done = doneSheet(page);
      if (await done.isVisible()) {
        await this.sawReceipts(tab);
        await done.getByRole("button", { name: "Next sale" }).click();
        await done.waitFor({ state: "hidden" });
        continue;
      }
      const sheet = page.getByRole("dialog");
      if ((await sheet.count()) === 0) return;
      await page.keyboard.press("Escape");
      await sheet.first().waitFor({ state: "hidden" });
    }
  }

  // Started again after a kill: every tab opens the new address; the first signs in.
  async comeBack() {
    await this.till.restart();
    this.down = false;
    await signInAfresh(this.tabs[0].page, this.till, CASHIER);
    for (const tab of this.tabs.slice(1)) {
      await tab.page.goto(this.till.url);
      await this.present(tab);
    }
    for (const tab of this.tabs) await takeSell(tab.page);
  }

  // The receipts on the tab's screen now, as sheets or in Sell's words: each sale of them she
  // finished has been told, in whichever tab she finished it (she is the one at every tab). A
  // sale the till gave up had its cart finished under another id: a receipt shown holding all
  // its lines tells it as well.
  async sawReceipts(tab) {
    const text = await tab.page.evaluate(() => document.body.innerText).catch(() => "");
    if (!/[A-Z]-\d{6}/.test(text)) return;
    let shown = null;
    const receiptsShown = async () => {
      if (shown) return shown;
      shown = [];
      for (const row of await this.till.call("sales_today").catch(() => [])) {
        if (!text.includes(row.receipt_no)) continue;
        const sale = await this.till.call("get_sale", { id: row.id }).catch(() => null);
        if (sale) shown.push(sale);
      }
      return shown;
    };
    for (const t of this.tabs) {
      for (const [id, lines] of [...t.awaiting]) {
        const sale = await this.till.call("get_sale", { id }).catch(() => null);
        if (sale && text.includes(sale.receipt_no)) t.awaiting.delete(id);
        if (sale) continue;
        const holds = (s) => lines.every(({ item, qty }) => s.lines.some((l) => l.item_id === item && l.qty >= qty));
        if ((await receiptsShown()).some(holds)) t.awaiting.delete(id);
      }
    }
  }

  // What a cashier does when her tab shows nothing of a sale she finished: she rings it again.
  async ringAgainWhatShowsNothing(tab, tries = 0) {
    if (tab.awaiting.size === 0) return;
    const { page } = tab;
    await settled(page).catch(() => undefined);
    await this.sawReceipts(tab);
    const seen = await page.evaluate(() => {
      const cartEl = document.querySelector('section[aria-label="Cart"]');
      return {
        text: document.body.innerText,
        id: cartEl?.getAttribute("data-sale-id") ?? null,
        state: cartEl?.getAttribute("data-sale-state") ?? null,
        lines: document.querySelectorAll('section[aria-label="Cart"] li.cart-line').length,
        sheets: document.querySelectorAll('[role="dialog"]').length,
      };
    });
    if (seen.sheets > 0 || /being saved|asking|isn't answering|ring it up again|not saved|another tab/i.test(seen.text)) return;
    // The page went to the sign-in meanwhile (a lock in another tab reached it late): she signs
    // in there, then reads Sell.
    if (seen.id === null) {
      if (tries < 3) {
        await this.present(tab);
        await this.ringAgainWhatShowsNothing(tab, tries + 1);
      }
      return;
    }
    for (const [id, lines] of [...tab.awaiting]) {
      if (seen.id === id && seen.lines > 0) continue;
      tab.awaiting.delete(id);
      this.log.push(`  ${tab.name} shows nothing of ${id.slice(0, 8)}: she rings it again (${JSON.stringify({ ...seen, id: seen.id?.slice(0, 8), text: seen.text.replace(/\s+/g, " ").slice(0, 300) })})`);
      this.ringsAgain += 1;
      const box = page.getByLabel("Find an item");
      for (const { item, qty } of lines) {
        const code = ITEMS.find((i) => i.name === this.names.get(item)).barcode;
        for (let n = 0; n < qty; n++) {
          await box.fill(code);
          await box.press("Enter");
          await valueIs(box, "");
          await settled(page);
          tab.unsent += 1;
        }
      }
    }
  }

  async check() {
    if (this.down) return;
    let held;
    try {
      held = await tillHolds(this.till);
    } catch {
      // Nobody signed in at this moment (a lock): the next step reads them.
      return;
    }
    const sold = new Map(ITEMS.map((i) => [i.name, 0]));
    for (const s of held) {
      const send = this.sends.get(s.id);
      if (!send) this.fail(`the till holds ${s.receipt}, which the page never sent`);
      else if (!send.tries.some((t) => JSON.stringify(t) === JSON.stringify(s.lines))) this.fail(`${s.receipt} holds ${s.lines}, sent as ${send.tries.join(" or ")}`);
      for (const l of s.lines) {
        const [name, qty] = l.split(" × ");
        sold.set(name, sold.get(name) + Number(qty));
      }
    }
    for (const [name, n] of sold) if (n > this.rung.get(name)) this.fail(`${n} × ${name} sold, ${this.rung.get(name)} rung: ${JSON.stringify(held)}`);
    const receipts = new Set(held.map((s) => s.receipt));
    const ids = new Set(held.map((s) => s.id));
    for (const tab of this.tabs) {
      const { page } = tab;
      for (const label of await page.locator('[role="dialog"]').evaluateAll((ds) => ds.map((d) => d.getAttribute("aria-label") ?? ""))) {
        const m = label.match(/^Sale (.+) done$/);
        if (m && !receipts.has(m[1])) this.fail(`tab ${tab.name} shows receipt ${m[1]}, which the till does not hold`);
      }
      if ((await cartState(page)) === "not_saved") {
        const id = await cartSaleId(page);
        if (ids.has(id)) this.fail(`tab ${tab.name} says the sale ${id} was not saved; the till holds it`);
        if ((this.sends.get(id)?.going ?? 0) > 0) this.fail(`tab ${tab.name} says the sale ${id} was not saved while it is on its way`);
      }
    }
    return sold;
  }

  // The actions open to the cashier now, each with its weight, from one reading of the screen.
  async choices(tab) {
    const seen = await tab.page.evaluate(() => {
      const sheets = [...document.querySelectorAll('[role="dialog"]')].map((d) => d.getAttribute("aria-label") ?? "");
      const pay = document.querySelector('[role="dialog"][aria-label="Payment"]');
      const finish = pay ? [...pay.querySelectorAll("button")].find((b) => b.textContent.trim() === "Finish sale") : null;
      const state = document.querySelector('section[aria-label="Cart"]')?.getAttribute("data-sale-state") ?? null;
      return { sheets: sheets.length, finish: !!finish && !finish.disabled, lines: document.querySelectorAll('section[aria-label="Cart"] li.cart-line').length, state };
    });
    tab.memoryOnly = memoryOnly(tab, seen);
    const mine = this.held?.tab === tab;
    const out = [];
    if (seen.sheets === 0) {
      out.push([5, "scan"]);
      if (seen.lines > 0) out.push([4, "pay"]);
      out.push([1, "lock"]);
      out.push([1, "sales and back"]);
      // A reload forgets what only the page's memory holds: only when that is nothing.
      if (!tab.memoryOnly) out.push([1, "reload"]);
    } else {
      out.push([3, "close the sheet"]);
      if (seen.finish) out.push([1, "finish again"]);
    }
    if (this.held) out.push([3, "let the held call go"]);
    if (this.tabs.length === 1) out.push([1, "open a second tab"]);
    else if (tab !== this.tabs[0] && !tab.memoryOnly && !mine && seen.sheets === 0) out.push([1, "close this tab"]);
    return out;
  }

  async step(rand) {
    const tab = this.tabs[rand.below(this.tabs.length)];
    this.at = tab;
    const { page } = tab;
    await this.present(tab);
    if (await cart(page).isVisible()) await this.ringAgainWhatShowsNothing(tab);
    const action = rand.pick(await this.choices(tab));
    this.steps = (this.steps ?? 0) + 1;
    this.log.push(`${this.steps}: ${tab.name} ${action}`);
    if (action === "scan") {
      const item = ITEMS[rand.below(ITEMS.length)];
      await takeSell(page);
      const box = page.getByLabel("Find an item");
      // The screen takes the code at its Enter (and empties the box there and then), unless the
      // page found its sign-in ended (a lock in another tab) and went to the sign-in first; it
      // may go there right after, too.
      let took = await box
        .fill(item.barcode, { timeout: PAGE_ANSWERS })
        .then(() => box.press("Enter", { timeout: PAGE_ANSWERS }))
        .then(
          () => true,
          async (e) => {
            if (await onPicker(page).isVisible()) return false;
            throw e;
          },
        );
      // Sell may name a receipt by itself as it is taken (the till's unseen sales): a sheet that
      // opened before the Enter took the key, and the code stayed in the box.
      if (took) {
        took = await page.waitForFunction(TAKEN_OR_NOT, null, { timeout: PAGE_ANSWERS, polling: 100 }).then(
          async (h) => (await h.jsonValue()) === "taken",
          async (e) => {
            const seen = await page.evaluate(() => ({
              box: document.querySelector('input[aria-label="Find an item"]')?.value,
              focus: document.activeElement?.outerHTML.slice(0, 120),
              text: document.body.innerText.replace(/\s+/g, " ").slice(0, 600),
            }));
            this.log.push(`  the code was not taken: ${JSON.stringify(seen)}`);
            throw e;
          },
        );
      }
      await Promise.race([settled(page), onPicker(page).waitFor()]);
      if (took) {
        this.rung.set(item.name, this.rung.get(item.name) + 1);
        tab.unsent += 1;
      }
      this.log.push(`  ${item.name}${took ? "" : ": not taken, a sheet or the sign-in came first"}`);
    } else if (action === "pay") {
      const others = this.tabs.filter((t) => t !== tab);
      let emptyElsewhere = true;
      for (const t of others) {
        const seen = await t.page.evaluate(() => ({
          lines: document.querySelectorAll('section[aria-label="Cart"] li.cart-line').length,
          state: document.querySelector('section[aria-label="Cart"]')?.getAttribute("data-sale-state") ?? null,
        }));
        if (memoryOnly(t, seen)) emptyElsewhere = false;
      }
      // A kill takes every tab's open cart with it: only when the other tabs hold none, and no
      // call is held.
      const faults = FAULTS.filter(([, f]) => (!f.startsWith("held") || !this.held) && (!f.startsWith("killed") || (emptyElsewhere && !this.held)));
      tab.fault = rand.pick(faults);
      tab.fresh = true;
      this.log.push(`  meets: ${tab.fault}`);
      if (!(await clickUnlessCovered(page, cart(page).getByRole("button", { name: "Pay" })))) {
        tab.fresh = false;
        tab.fault = "answered";
        this.log.push("  a sheet came first");
        return;
      }
      // The page opens the payment, names a receipt, or says why not.
      const shown = await Promise.race([
        paymentSheet(page).waitFor({ timeout: PAGE_ANSWERS }).then(() => "payment"),
        doneSheet(page).waitFor({ timeout: PAGE_ANSWERS }).then(() => "receipt"),
        page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/get_sale", { timeout: PAGE_ANSWERS }).then(() => "asked"),
        onPicker(page).waitFor({ timeout: PAGE_ANSWERS }).then(() => "the sign-in"),
      ]).catch(() => "nothing");
      this.log.push(`  shown: ${shown}`);
      // A fault meant for a Finish that is not sent meets no later one (a sent one takes it).
      if (await paymentSheet(page).isVisible()) await this.pressFinish(tab, "Exact");
      else tab.fault = "answered";
    } else if (action === "finish again") {
      tab.fault = rand.pick(FAULTS.filter(([, f]) => !f.startsWith("killed") && (!f.startsWith("held") || !this.held)));
      this.log.push(`  meets: ${tab.fault}`);
      await this.pressFinish(tab, "Finish sale");
    } else if (action === "close the sheet") {
      await this.closeSheets(tab);
    } else if (action === "let the held call go") {
      await this.letGo();
    } else if (action === "lock") {
      if (!(await clickUnlessCovered(page, page.getByRole("button", { name: "Lock" })))) return;
      await onPicker(page).waitFor();
      await signInHere(page, CASHIER);
      await takeSell(page);
    } else if (action === "sales and back") {
      if (!(await clickUnlessCovered(page, nav(page, "Sales")))) return;
      await page.getByRole("heading", { name: "Today's sales" }).waitFor();
      await takeSell(page);
    } else if (action === "reload") {
      await page.reload();
      await this.present(tab);
      await takeSell(page);
    } else if (action === "open a second tab") {
      const other = await page.context().newPage();
      await other.goto(this.tabs[0].page.url());
      await this.addTab(other, "B");
      await this.present(this.tabs.at(-1));
      await takeSell(other);
    } else if (action === "close this tab") {
      this.tabs = this.tabs.filter((t) => t !== tab);
      await page.close();
    }
    if (this.down) await this.comeBack();
  }

  async pressFinish(tab, button) {
    const { page } = tab;
    const sheet = paymentSheet(page);
    const killing = tab.fault.startsWith("killed");
    if (!(await clickUnlessCovered(page, sheet.getByRole("button", { name: button }), { sheet }))) {
      tab.fresh = false;
      tab.fault = "answered";
      return;
    }
    // Until the page shows what the call met: its receipt, its refusal, or the call still going.
    await Promise.race([
      doneSheet(page).waitFor(),
      sheet.locator(".error, [role=alert]").first().waitFor(),
      sheet.getByRole("button", { name: "Saving…" }).waitFor(),
      onPicker(page).waitFor(),
    ]).catch(() => undefined);
    if (killing) await sheet.getByText(/Vantolo isn't answering/).waitFor();
  }

  // The walk's end: every held call lands, each tab's sheets close and Sell says what became of
  // each sale; every open cart is paid until none is left.
  async settle() {
    if (this.held) await this.letGo();
    for (let round = 0; round < 12; round++) {
      let open = 0;
      for (const tab of this.tabs) {
        const { page } = tab;
        await this.present(tab);
        await this.closeSheets(tab);
        await takeSell(page);
        const state = await cartState(page);
        if ((await cartLines(page).count()) === 0 && state !== "sending" && state !== "unknown") continue;
        open += 1;
        if (state === "sending" || state === "unknown") {
          // Sell asks the till again by itself; the walk waits for its word to change.
          await page.waitForFunction((was) => document.querySelector('section[aria-label="Cart"]')?.getAttribute("data-sale-state") !== was, state, { timeout: FEW_SECONDS }).catch(() => undefined);
          continue;
        }
        tab.fault = "answered";
        tab.fresh = true;
        // A receipt the page names by itself meanwhile is closed at the next round.
        if (!(await clickUnlessCovered(page, cart(page).getByRole("button", { name: "Pay" })))) {
          tab.fresh = false;
          continue;
        }
        await Promise.race([paymentSheet(page).waitFor(), doneSheet(page).waitFor()]).catch(() => undefined);
        if (await paymentSheet(page).isVisible()) {
          // A sheet still busy with an earlier Finish is closed at the next round instead.
          const paid = await paymentSheet(page).getByRole("button", { name: "Exact" }).click({ timeout: 10_000 }).then(() => true, () => false);
          if (paid) await doneSheet(page).or(paymentSheet(page).locator(".error, [role=alert]")).first().waitFor().catch(() => undefined);
          else this.log.push(`  settle: tab ${tab.name}'s payment sheet took no payment`);
        }
      }
      if (open === 0) return;
    }
    this.fail("carts still open after twelve rounds of paying them");
  }
}

// VANTOLO_WALK=0 leaves the walk out of a run (scripts/test walks the first three seeds, 40
// steps each). The default here is three seeds that once ended on faults of Sell moving between
// tabs while a Finish was held.
const WALK_OFF = process.env.VANTOLO_WALK === "0";
describe("a random walk at Sell", { timeout: 900_000, skip: WALK_OFF && "left out of this run (VANTOLO_WALK=0)" }, () => {
  after(closeBrowser);

  for (const SEED of SEEDS) {
    it(`sells every item rung exactly once, whatever its Finish meets (seed ${SEED}, ${STEPS} steps)`, async () => {
      console.log(`sale walk: VANTOLO_WALK_SEED=${SEED} VANTOLO_WALK_STEPS=${STEPS}`);
      await withTill(shopWith(ITEMS, { cashier: true }), async ({ page, till }) => {
        const names = new Map((await till.call("list_items")).map((i) => [i.id, i.name]));
        const walk = new Walk(till, page, names);
        await walk.addTab(page, "A");
        await takeSell(page);
        const rand = generator(SEED);
        const report = () => `seed ${SEED}; the walk:\n${walk.log.join("\n")}\n\nfound:\n${walk.faults.join("\n")}`;
        try {
          for (let i = 0; i < STEPS && walk.faults.length === 0; i++) {
            await walk.step(rand);
            // What the tab she is at shows after her step, she has read.
            if (walk.at) await walk.sawReceipts(walk.at);
            if (process.env.VANTOLO_WALK_TRACE) for (const t of walk.tabs) walk.log.push(`    [${t.name}] ` + JSON.stringify(await t.page.evaluate(() => { const c = document.querySelector('section[aria-label="Cart"]'); return { id: c?.getAttribute("data-sale-id")?.slice(0, 8), st: c?.getAttribute("data-sale-state"), lines: [...document.querySelectorAll('section[aria-label="Cart"] li.cart-line')].map((l) => l.innerText.split("\n")[0]).join("|"), text: document.body.innerText.replace(/\s+/g, " ").slice(0, 400), ls: Object.keys(localStorage).filter(k=>k.startsWith("vantolo.finishing")).map(k=>localStorage.getItem(k)).join("").slice(0,600) }; }).catch(() => null)));
            await walk.check();
          }
          if (walk.faults.length === 0) {
            await walk.settle();
            const sold = await walk.check();
            for (const [name, n] of sold ?? []) if (n !== walk.rung.get(name)) walk.fail(`at the end ${n} × ${name} sold, ${walk.rung.get(name)} rung`);
          }
        } catch (e) {
          e.message = `${e.message}\n\n${report()}`;
          throw e;
        } finally {
          for (const tab of walk.tabs.slice(1)) await tab.page.close().catch(() => undefined);
        }
        const met = {};
        for (const line of walk.log) {
          const m = line.match(/^\s+\S+ Finish \S+ \[.*\]: (.+)$/) ?? line.match(/^\d+: \S+ (.+)$/);
          if (m) met[m[1]] = (met[m[1]] ?? 0) + 1;
        }
        console.log(`sale walk: ${walk.steps} steps, ${(await tillHolds(till).catch(() => [])).length} sales, rung again ${walk.ringsAgain}; met ${JSON.stringify(met)}`);
        assert.deepEqual(walk.faults, [], report());
      });
    });
  }
});
