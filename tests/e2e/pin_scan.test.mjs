// A barcode scanner at a till that has locked itself: the scanner types a whole code, digits a
// few milliseconds apart and an Enter, into the PIN pad that holds the keyboard. A scan is no
// PIN: nothing is sent, nothing counts against the person, and the pad says what happened.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, closeBrowser, emptyPad, setUpShop, typePin, withTill } from "./harness.mjs";

const SAID = "That was a scan: sign in first, then scan again.";

describe("the PIN pad and a barcode scanner", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("takes three scans at the lock as no tries, then the person's PIN signs her in", async () => {
    await withTill((till) => setUpShop(till, { cashier: true }), async ({ page, requests }) => {
      await page.getByRole("button", { name: "Lock" }).click();
      await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
      await page.getByRole("button", { name: new RegExp(CASHIER.name) }).click();
      await emptyPad(page);
      const pad = page.locator(".pinpad");
      // An EAN-13, an EAN-8 and a longer code, each as a scanner types it: its keys in one burst,
      // sent to the browser at once (one key at a time from here, each waiting on its answer,
      // would space them by however busy this machine is, and a person types that slowly).
      const codes = ["5449000000996", "96385074", "40063813339310"];
      const cdp = await page.context().newCDPSession(page);
      const keyOf = (c) => (c === "\n" ? { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: "\r" } : { key: c, code: `Digit${c}`, windowsVirtualKeyCode: 48 + Number(c), text: c });
      const scanKeys = (code) =>
        Promise.all(
          [...`${code}\n`].flatMap((c) => {
            const k = keyOf(c);
            return [cdp.send("Input.dispatchKeyEvent", { type: "keyDown", ...k }), cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key: k.key, code: k.code, windowsVirtualKeyCode: k.windowsVirtualKeyCode })];
          }),
        );
      for (const [n, code] of codes.entries()) {
        await scanKeys(code);
        // Each scan is one, told apart from the next once its keys have stopped.
        await page.locator(`.pinpad[aria-busy="false"][data-scans="${n + 1}"]`).waitFor();
        await pad.getByText(SAID).waitFor();
        await emptyPad(page);
      }
      assert.equal(await page.getByText(/Wrong PIN|Too many wrong PINs/).count(), 0);
      assert.ok(!requests.some((r) => r.includes("/ipc/sign_in")), "no scan was sent as a PIN");
      // The person signs in with her PIN: no try was used up by the scans.
      await typePin(page, CASHIER.pin);
      await page.locator(".person-name", { hasText: CASHIER.name }).waitFor();
      const signIns = requests.filter((r) => r.includes("/ipc/sign_in"));
      assert.equal(signIns.length, 1, "one sign-in, the person's");
    });
  });
});
