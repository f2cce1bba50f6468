// Filling label pages: used stickers first, whole sheets counted, a roll as one page.
import { describe, expect, it } from "vitest";
import { labelPages, paperOf, sheetsNeeded } from "./labels";

describe("label pages", () => {
  it("starts after the used stickers and counts whole sheets", () => {
    const small = paperOf("a4-65");
    const pages = labelPages(small, [{ item: "a", copies: 60 }], 10);
    expect(sheetsNeeded(small, 60, 10)).toBe(2);
    expect(pages).toHaveLength(2);
    expect(pages[0]).toHaveLength(65);
    // Third row, first column of five across.
    expect(pages[0].indexOf("a")).toBe(10);
    expect(pages[0].slice(0, 10).every((p) => p === null)).toBe(true);
    expect(pages[1]).toHaveLength(5);
    expect(sheetsNeeded(paperOf("a4-24"), 24, 0)).toBe(1);
    expect(sheetsNeeded(paperOf("a4-24"), 24, 1)).toBe(2);
  });

  it("puts a roll's labels on one page in line order, with no used places", () => {
    const roll = paperOf("roll-58");
    expect(sheetsNeeded(roll, 5, 3)).toBeNull();
    expect(labelPages(roll, [{ item: "a", copies: 2 }, { item: "b", copies: 1 }], 3)).toEqual([["a", "a", "b"]]);
    expect(paperOf("nonsense").key).toBe("a4-24");
  });
});
