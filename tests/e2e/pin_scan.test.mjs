// A barcode scanner at a till that has locked itself: the scanner types a whole code, digits a
// few milliseconds apart and an Enter, into the PIN pad that holds the keyboard. A scan is no
// PIN: nothing is sent, nothing counts against the person, and the pad says what happened.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, closeBrowser, emptyPad, scannerTypes, setUpShop, typePin, withTill } from "./harness.mjs";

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
      // each stamped as the scanner sent it. However late a busy machine hands the page a key,
      // its stamp says when it was typed.
      const codes = ["5449000000996", "96385074", "40063813339310"];
      for (const [n, code] of codes.entries()) {
        await scannerTypes(page, code);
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
