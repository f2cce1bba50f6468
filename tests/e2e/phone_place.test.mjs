// A phone whose session another phone's sign-in took, at a full table of thirty people signed in:
// its next call tells it so, its sign-in screen says in words that another phone took its place,
// and once its person signs in again the cart she was ringing up is still there.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, closeBrowser, endMainComputerTurn, hubPorts, openPage, PHONE_SCREEN, setUpShop, startTill, signInOnPhone, takeMainComputerTurn } from "./harness.mjs";
import { SODA, cart, openSell, saveItem, scan } from "./selling.mjs";

const PLACE_TAKEN = /Another phone took this phone's place/;

describe("a phone pushed out of a full table", { timeout: 600_000 }, () => {
  // It makes a main computer: one such file at a time.
  before(takeMainComputerTurn);
  after(closeBrowser);
  after(endMainComputerTurn);

  it("is told why at its next call, and keeps its cart", async () => {
    const till = await startTill();
    let phone = null;
    try {
      await setUpShop(till, { cashier: true });
      await saveItem(till, { name: SODA.name, barcode: SODA.barcode, sell_price: SODA.sellPrice });
      // An hour's idle lock: no phone of the test locks however slow the machine.
      const settings = await till.call("get_settings");
      await till.call("update_settings", { settings: { ...settings, idle_lock_minutes: 60 } });
      assert.equal((await till.call("become_main_computer")).running, true);
      const { tillPort, httpsPort } = await hubPorts(till);

      phone = await openPage(till, PHONE_SCREEN);
      const page = phone.page;
      await page.goto(`https://localhost:${httpsPort}/`);
      const signIn = () => signInOnPhone(page, CASHIER);
      await signIn();
      const box = await openSell(page);
      await scan(page, box, SODA.barcode);
      await cart(page).getByText(SODA.name).waitFor();

      // Twenty-nine more people sign in on phones of their own (through the till port's plain
      // page, the same table): thirty, the table's room. Each calls once more after them all, so
      // the cashier's phone is the one idle the longest; then a 31st person signs in.
      const base = `http://127.0.0.1:${tillPort}`;
      const post = async (path, token, body = {}) => {
        const res = await fetch(`${base}${path}`, {
          method: "POST",
          headers: { "content-type": "application/json", ...(token ? { "x-vantolo-session": token } : {}) },
          body: JSON.stringify(body),
        });
        return { status: res.status, body: await res.json().catch(() => null) };
      };
      const people = [];
      for (let i = 0; i < 30; i++) {
        const pin = String(3000 + i);
        const id = await till.call("add_person", { person: { name: `Staff ${i}`, role: "cashier", pin } });
        people.push({ id: typeof id === "string" ? id : id.id, pin });
      }
      const sessions = [];
      const signInElsewhere = async (person) => {
        const made = await post("/app/session");
        assert.equal(made.status, 200);
        const signed = await post("/app/call/sign_in", made.body.token, { userId: person.id, pin: person.pin });
        assert.equal(signed.status, 200, JSON.stringify(signed.body));
        return made.body.token;
      };
      for (const person of people.slice(0, 29)) sessions.push(await signInElsewhere(person));
      for (const token of sessions) assert.equal((await post("/app/call/app_status", token)).status, 200);
      await signInElsewhere(people[29]);

      // The phone's next call (Sales, which lists the day's sales) is refused: its sign-in
      // screen says why.
      await page.evaluate(() => (window.location.hash = "#/sales"));
      await page.getByText(PLACE_TAKEN).waitFor();
      await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();

      // Signed in again, the cart is as she left it.
      await signIn();
      await page.getByText(PLACE_TAKEN).waitFor({ state: "hidden" });
      await openSell(page);
      await cart(page).getByText(SODA.name).waitFor();
    } finally {
      if (phone) await phone.close();
      await till.stop();
    }
  });
});
