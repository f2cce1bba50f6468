// Signing in and out, wrong PINs and the lock-out, and what a cashier may reach, each on a till
// of its own brought to its starting state through the program's commands.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CASHIER, OWNER, answerOf, closeBrowser, emptyPad, nav, setUpShop, typePin, withTill } from "./harness.mjs";

const signedOutWithCashier = (till) => setUpShop(till, { cashier: true, signedOut: true });

async function chooseAndType(page, who, pin) {
  await page.getByRole("button", { name: new RegExp(who) }).click();
  await page.getByRole("heading", { name: `Hello, ${who}` }).waitFor();
  await emptyPad(page);
  await typePin(page, pin);
}

describe("sign-in in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("locks, refuses a wrong PIN with the tries left, and signs in with typed digits", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
      await page.getByRole("button", { name: "Lock" }).click();
      await page.getByRole("heading", { name: "Hello, Isata" }).waitFor();
      await emptyPad(page);
      await typePin(page, "0000");
      await page.getByText("Wrong PIN. 4 tries left.").waitFor();
      await emptyPad(page);
      const signIn = answerOf(page, "sign_in");
      await typePin(page, OWNER.pin);
      assert.equal((await signIn).status(), 200);
      await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
    });
  });

  it("keeps a cashier away from the owner's screens", async () => {
    await withTill(signedOutWithCashier, async ({ page }) => {
      await chooseAndType(page, CASHIER.name, CASHIER.pin);
      await nav(page, "My PIN").waitFor();
      for (const owner of ["Staff", "Settings", "Reports", "Home"]) {
        assert.equal(await nav(page, owner).count(), 0, `${owner} is hidden`);
      }
      for (const [route, heading] of [["staff", "Staff"], ["settings", "Settings"]]) {
        await page.goto(new URL(`#/${route}`, page.url()).href);
        // The frame stays on the cashier's screen: My PIN is still lit, the owner's screen absent.
        await nav(page, "My PIN").waitFor();
        assert.equal(await page.getByRole("heading", { name: heading, exact: true }).count(), 0);
      }
      await nav(page, "My PIN").click();
      await page.getByRole("heading", { name: "My PIN" }).waitFor();
    });
  });

  it("locks a person out after five wrong PINs and counts down", async () => {
    await withTill(signedOutWithCashier, async ({ page }) => {
      await chooseAndType(page, CASHIER.name, "9999");
      for (let left = 4; left >= 1; left--) {
        await page.getByText(`Wrong PIN. ${left} ${left === 1 ? "try" : "tries"} left.`).waitFor();
        if (left > 1) {
          await emptyPad(page);
          await typePin(page, "9999");
        }
      }
      await emptyPad(page);
      await typePin(page, "9999");
      const locked = page.getByText(/^Too many wrong PINs\. Try again in [45]:\d\d, or ask the owner to reset your PIN\.$/);
      await locked.waitFor();
      const first = await locked.textContent();
      // The countdown moves on: the page's text changes by itself.
      await page.waitForFunction((t) => !document.body.innerText.includes(t), first);
      assert.equal(await page.getByRole("button", { name: "1", exact: true }).isDisabled(), true);
    });
  });
});
