// A scanner's burst told from typing by the stamps on its keys, whatever the page's own pace.
import { describe, expect, it } from "vitest";
import { makeBurstReader } from "./scanBurst";

// Keys as [key, stamp]; answers what each Enter gave.
function read(keys: [string, number][]): (string | null)[] {
  const reader = makeBurstReader();
  const out: (string | null)[] = [];
  for (const [key, at] of keys) {
    const got = reader.key(key, at, null);
    if (key === "Enter") out.push(got);
  }
  return out;
}
const typed = (text: string, start: number, gap: number): [string, number][] => [...text].map((c, i) => [c, start + i * gap]);

describe("a scanner's burst", () => {
  it.each([
    ["a code 4 ms a key, then Enter", [...typed("600000000012", 0, 4), ["Enter", 52]], ["600000000012"]],
    ["a person's amount and Enter", [...typed("500", 0, 150), ["Enter", 600]], [null]],
    ["a person's long number typed fast but not a scanner's pace", [...typed("60000000", 0, 60), ["Enter", 480]], [null]],
    ["a short fast number is no barcode", [...typed("50", 0, 4), ["Enter", 8]], [null]],
    ["a code whose Enter comes after a pause", [...typed("600000000012", 0, 4), ["Enter", 400]], [null]],
    ["a person's digit, a pause, then a scan: the scan alone", [["5", 0], ...typed("5449000000996", 500, 3), ["Enter", 540]], ["5449000000996"]],
    ["two scans one after the other", [...typed("96385074", 0, 4), ["Enter", 32], ...typed("5449000000996", 200, 4), ["Enter", 252]], ["96385074", "5449000000996"]],
    ["an arrow key between breaks the burst", [...typed("600000", 0, 4), ["ArrowLeft", 24], ...typed("000012", 28, 4), ["Enter", 52]], ["000012"]],
  ] as [string, [string, number][], (string | null)[]][])("%s", (_what, keys, want) => {
    expect(read(keys)).toEqual(want);
  });
});
