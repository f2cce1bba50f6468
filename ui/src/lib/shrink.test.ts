// The picture's size: the middle square, never enlarged, and the first quality that fits.
import { describe, expect, it } from "vitest";
import { firstSmallEnough, PICTURE_CHARS, squareCut, TOO_DETAILED } from "./shrink";

describe("shrinking a picture", () => {
  it("cuts the middle square and shrinks it to at most 320 pixels", () => {
    expect(squareCut(4000, 3000)).toEqual({ sx: 500, sy: 0, side: 3000, edge: 320 });
    expect(squareCut(3000, 4000)).toEqual({ sx: 0, sy: 500, side: 3000, edge: 320 });
    expect(squareCut(200, 100)).toEqual({ sx: 50, sy: 0, side: 100, edge: 100 });
    expect(squareCut(320, 320)).toEqual({ sx: 0, sy: 0, side: 320, edge: 320 });
  });

  it("takes the best quality that stays within the limit, and gives up below the last", () => {
    const sizes: Record<number, number> = { 0.82: PICTURE_CHARS + 1, 0.7: PICTURE_CHARS, 0.55: 10, 0.4: 5 };
    const tried: number[] = [];
    const url = firstSmallEnough((q) => {
      tried.push(q);
      return "x".repeat(sizes[q]);
    });
    expect(url).toHaveLength(PICTURE_CHARS);
    expect(tried).toEqual([0.82, 0.7]);
    expect(() => firstSmallEnough(() => "x".repeat(PICTURE_CHARS + 1))).toThrow(TOO_DETAILED);
  });
});
