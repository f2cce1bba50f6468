// Stored screen mode and palette, read leniently and shown as root attributes.
import { describe, expect, it } from "vitest";
import { applyTheme, readPalette, readScreen } from "./theme";
import { printerSettings, labelSettings, mobileMoneyNetwork } from "./storage";
import { brokenStorage, memoryStorage } from "./testing";

function fakeRoot() {
  const attrs = new Map<string, string>();
  return {
    attrs,
    setAttribute: (k: string, v: string) => void attrs.set(k, v),
    removeAttribute: (k: string) => void attrs.delete(k),
  } as unknown as HTMLElement & { attrs: Map<string, string> };
}

describe("theme", () => {
  it("reads anything but light as dark and unknown palettes as classic", () => {
    expect(readScreen(memoryStorage({ "vantolo.theme": "light" }))).toBe("light");
    expect(readScreen(memoryStorage({ "vantolo.theme": "Light" }))).toBe("dark");
    expect(readScreen(brokenStorage())).toBe("dark");
    expect(readPalette(memoryStorage({ "vantolo.palette": "ocean" }))).toBe("ocean");
    expect(readPalette(memoryStorage({ "vantolo.palette": "pink" }))).toBe("classic");
  });

  it("marks the root only for light screens and non-classic palettes", () => {
    const root = fakeRoot();
    applyTheme("light", "sunset", root);
    expect(Object.fromEntries(root.attrs)).toEqual({ "data-theme": "light", "data-palette": "sunset" });
    applyTheme("dark", "classic", root);
    expect(root.attrs.size).toBe(0);
  });
});

describe("local settings", () => {
  it("merge stored objects over their defaults", () => {
    expect(printerSettings(memoryStorage({ "vantolo.printer": '{"auto":true}' }))).toEqual({
      mode: "none", port: "", baud: 9600, paper: 58, auto: true,
    });
    expect(printerSettings(memoryStorage({ "vantolo.printer": "[1]" })).mode).toBe("none");
    expect(labelSettings(memoryStorage({ "vantolo.labels": '{"price":false}' }))).toEqual({
      paper: "a4-24", price: false, shop: true,
    });
    expect(mobileMoneyNetwork(memoryStorage({ "vantolo.momo-provider": "qcell" }))).toBe("qcell");
    expect(mobileMoneyNetwork(memoryStorage({ "vantolo.momo-provider": "mtn" }))).toBe("orange");
  });
});
