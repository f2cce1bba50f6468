// The activity screen's sentences for audit entries.
import { describe, expect, it } from "vitest";
import { describeActivity } from "./activity";

const entry = (action: string, detail: unknown = null) => ({ at: "", who: null, action, entity: "", detail });

describe("describeActivity", () => {
  const cases: [string, unknown, string][] = [
    ["shop.setup", { name: "X" }, "Set up the shop"],
    ["sign_in", null, "Signed in"],
    ["pin.wrong", null, "Wrong PIN entered"],
    ["pin.locked_out", null, "Locked out after 5 wrong PINs"],
    ["user.add", { name: "Ama", role: "cashier" }, "Added Ama as cashier"],
    ["user.pin_reset", { name: "Ama" }, "Gave Ama a new PIN"],
    ["user.pin_change", null, "Changed their own PIN"],
    ["user.update", { active: [true, false] }, "Changed a person: can sign in: on → off"],
    ["user.update", { role: ["cashier", "owner"] }, "Changed a person: role: cashier → owner"],
    [
      "settings.update",
      { idle_lock_minutes: [5, 10], pharmacy_mode: [false, true] },
      "Changed settings: auto-lock minutes: 5 → 10; pharmacy mode: off → on",
    ],
    ["settings.update", { receipt_footer: ["", "Come again"] }, "Changed settings: receipt message: (blank) → Come again"],
    ["settings.update", { colour: [null, "red"] }, "Changed settings: colour: (blank) → red"],
    ["item.prices", { items: [{}] }, "Changed the prices of 1 item"],
    ["item.prices", { items: [{}, {}] }, "Changed the prices of 2 items"],
    ["item.prices", {}, "Changed the prices of 0 items"],
    ["item.prices", null, "Changed the prices of 0 items"],
    [
      "sale.wholesale_approved",
      { receipt_no: "A-000012", cashier: "Ama" },
      "Allowed wholesale prices on receipt A-000012 (cashier Ama)",
    ],
    ["item.photo", { name: "Rice" }, "Set the picture of Rice"],
    ["item.photo_remove", { name: "Rice" }, "Removed the picture of Rice"],
    ["stock.receive", { x: 1 }, "stock.receive"],
  ];
  it.each(cases)("%s %j", (action, detail, text) => expect(describeActivity(entry(action, detail))).toBe(text));
});
