// The label bars: which codes print, and that the drawn bars read back as the same code.
import { BarcodeFormat, BinaryBitmap, DecodeHintType, HybridBinarizer, MultiFormatReader, RGBLuminanceSource } from "@zxing/library";
import { describe, expect, it } from "vitest";
import { barModules, barRuns, checkDigit, printableBarcode, QUIET_ZONE } from "./ean";

// Paints the bars as a scanner would see them on paper, 3 pixels a module, and decodes them.
function readBack(code: string): { text: string; format: BarcodeFormat } {
  const p = printableBarcode(code)!;
  const modules = barModules(p);
  const scale = 3;
  const width = (modules.length + 2 * QUIET_ZONE) * scale;
  const height = 60;
  const pixels = new Uint8ClampedArray(width * height).fill(255);
  for (const bar of barRuns(modules)) {
    for (let y = 0; y < height; y++) pixels.fill(0, y * width + bar.x * scale, y * width + (bar.x + bar.width) * scale);
  }
  const reader = new MultiFormatReader();
  reader.setHints(new Map([[DecodeHintType.TRY_HARDER, true]]));
  const result = reader.decode(new BinaryBitmap(new HybridBinarizer(new RGBLuminanceSource(pixels, width, height))));
  return { text: result.getText(), format: result.getBarcodeFormat() };
}

describe("label barcodes", () => {
  it("prints only codes whose check digit is right, keeping a UPC-A code's own digits", () => {
    const cases: [string, string | null, string | null][] = [
      ["2000000000015", "ean13", "2000000000015"],
      ["4006381333931", "ean13", "4006381333931"],
      ["4006381333932", null, null],
      ["036000291452", "ean13", "0036000291452"],
      ["036000291453", null, null],
      ["96385074", "ean8", "96385074"],
      ["96385075", null, null],
      ["ABC12345", null, null],
      ["123456789", null, null],
      ["", null, null],
    ];
    for (const [code, format, digits] of cases) {
      const p = printableBarcode(code);
      expect(p?.format ?? null, code).toBe(format);
      expect(p?.digits ?? null, code).toBe(digits);
      if (p) expect(p.text).toBe(code);
    }
    expect(checkDigit("200000000001")).toBe(5);
    expect(checkDigit("200100000001")).toBe(2);
  });

  it("draws bars a scanner reads back as the same code", () => {
    expect(barModules(printableBarcode("2000000000015")!)).toHaveLength(95);
    expect(barModules(printableBarcode("96385074")!)).toHaveLength(67);
    for (const code of ["2000000000015", "2001000000012", "4006381333931", "5901234123457", "9780201379624"]) {
      expect(readBack(code)).toEqual({ text: code, format: BarcodeFormat.EAN_13 });
    }
    expect(readBack("96385074")).toEqual({ text: "96385074", format: BarcodeFormat.EAN_8 });
    // A UPC-A code drawn as its EAN-13 reads as the same product.
    expect(["036000291452", "0036000291452"]).toContain(readBack("036000291452").text);
  });

  it("makes one bar per run of dark modules, inside the quiet zone", () => {
    expect(barRuns("1011100")).toEqual([
      { x: QUIET_ZONE, width: 1 },
      { x: QUIET_ZONE + 2, width: 3 },
    ]);
  });
});
