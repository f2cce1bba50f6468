// The reorder list's share text: order words in packs, lines left out at 0, the unnamed shop.
import { describe, expect, it } from "vitest";
import { shareText } from "./reorder";
import type { ReorderLine } from "../../lib/stockTypes";

const line = (name: string, pack: number | null, unit: string | null): ReorderLine => ({
  item_id: name, name, base_unit: "tablet", pack_unit: unit, pack_size: pack, on_hand: 0, reorder_level: 0,
  sold_30_days: 0, suggested: 0, cost_price: null,
});

describe("reorder share text", () => {
  it("orders in packs with the base units beside them and leaves out lines set to 0", () => {
    const lines = [line("Amoxil", 12, "box"), line("Loose", null, null), line("Skipped", null, null)];
    expect(shareText("Kings", "13 December 2026", lines, [24, 3, 0])).toBe(
      "Order from Kings\n13 December 2026\n\n• Amoxil: 2 boxes (24 tablets)\n• Loose: 3 tablets",
    );
  });

  it("names the shop 'the shop' when it has no name", () => {
    expect(shareText(" ", "1 May 2027", [], []).split("\n")[0]).toBe("Order from the shop");
  });
});
