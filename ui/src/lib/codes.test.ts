// Telling barcodes from names and reading the main computer's join links.
import { describe, expect, it } from "vitest";
import { cleanCode, looksLikeBarcode, parseJoinLink } from "./codes";
import { backupTimeText, daysSince } from "./dates";

describe("codes", () => {
  it("tells a barcode from a name", () => {
    expect(looksLikeBarcode("ABC123")).toBe(false);
    expect(looksLikeBarcode("5901234123457")).toBe(true);
    expect(looksLikeBarcode("CODE-1234")).toBe(true);
    expect(looksLikeBarcode("rice 1234")).toBe(false);
    expect(looksLikeBarcode("12345")).toBe(false);
    expect(cleanCode(" 590 123\t4\n")).toBe("5901234");
  });

  it("reads join links from the main computer only", () => {
    expect(parseJoinLink(" http://192.168.1.5:8787/join?code=ABC123 ")).toEqual({ address: "192.168.1.5:8787", code: "ABC123" });
    expect(parseJoinLink("http://192.168.1.5:8787/join")).toEqual({ address: "192.168.1.5:8787", code: "" });
    expect(parseJoinLink("http://10.0.0.2/?join=XYZ")).toEqual({ address: "10.0.0.2", code: "XYZ" });
    expect(parseJoinLink("https://10.0.0.2/join?code=1")).toBeNull();
    expect(parseJoinLink("http://10.0.0.2/")).toBeNull();
    expect(parseJoinLink("not a link")).toBeNull();
  });
});

describe("backup dates", () => {
  it("counts whole days and shows British dates", () => {
    const now = Date.parse("2026-03-11T12:00:00Z");
    expect(daysSince("2026-03-05T12:00:01.000Z", now)).toBe(5);
    expect(daysSince("2026-03-04T12:00:00.000Z", now)).toBe(7);
    expect(backupTimeText("2026-03-04T15:30:00.000Z")).toMatch(/^4 Mar 2026,? \d\d:\d\d$/);
  });
});
