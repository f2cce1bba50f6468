// @vitest-environment happy-dom
// The phone panel against a fake till: the address a phone opens, the QR code asked for it, the
// certificate paragraphs only where there is a secure phone link, and the three ways to close.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransportForTests } from "../../lib/transport";
import { PhonePanel, certificateAddress, phoneAddress } from "./PhonePanel";

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>';
const sent: { name: string; args: Record<string, unknown> }[] = [];
let qr: unknown = SVG;

useTransportForTests({
  call: async (name, args) => {
    sent.push({ name, args });
    if (name !== "join_qr") throw `Command ${name} not found`;
    if (qr === null) throw { code: "invalid", message: "that address can't be drawn" };
    return qr;
  },
  upload: async () => null,
});

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  sent.length = 0;
  qr = SVG;
});
afterEach(() => {
  render(null, root);
  root.remove();
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

async function openSheet(phoneLink: string | null): Promise<HTMLElement> {
  await act(() => render(h(PhonePanel, { address: "192.168.1.5:8787", phoneLink }), root));
  const button = [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Use Vantolo on a phone");
  expect(button).toBeTruthy();
  expect(root.querySelector('[role="dialog"]')).toBeNull();
  await act(() => button!.click());
  await settle();
  const sheet = root.querySelector<HTMLElement>('[role="dialog"]');
  expect(sheet?.getAttribute("aria-label")).toBe("Use Vantolo on a phone");
  return sheet!;
}

const texts = (sheet: HTMLElement) => [...sheet.querySelectorAll("p")].map((p) => p.textContent!.replace(/\s+/g, " ").trim());

const ADVICE =
  "Connect the phone to the shop's Wi-Fi and scan this with its camera. Vantolo opens in the phone's browser: sign in with your PIN. Nothing to install.";
const FIRST_TIME =
  "The first time, the phone warns that the connection isn't private: the page is secured by this shop's own certificate, not a public one. Tap Advanced, then Proceed. This is what lets the phone's camera scan barcodes live.";
const INSTALL =
  "To stop the warning for good, install the shop's certificate on the phone: open http://192.168.1.5:8787/shop-certificate.crt, then on Android go to Settings → Security → Install a certificate → CA certificate. On an iPhone, allow the profile, then turn it on in Settings → General → About → Certificate Trust Settings.";
const WORKS =
  "The phone works while it is on the Wi-Fi and this computer has Vantolo open. Its sales use this computer's receipt numbers.";

describe("the phone panel", () => {
  it.each([
    { phoneLink: "https://192.168.1.5:8443", link: "https://192.168.1.5:8443", certificates: [FIRST_TIME, INSTALL] },
    { phoneLink: null, link: "http://192.168.1.5:8787", certificates: [] },
  ])("shows $link with its certificate paragraphs only for a phone link", async ({ phoneLink, link, certificates }) => {
    const sheet = await openSheet(phoneLink);
    expect(sent).toEqual([{ name: "join_qr", args: { address: link, code: "" } }]);
    expect(texts(sheet)).toEqual([ADVICE, `Or type ${link} in the phone's browser.`, ...certificates, WORKS]);
    // The picture sits between the advice and the address to type.
    const picture = sheet.querySelector("img.join-qr")!;
    expect(picture.getAttribute("alt")).toBe("QR code to open Vantolo on a phone");
    // The program's picture, shown as an image, never put into the page as markup.
    expect(decodeURIComponent(picture.getAttribute("src")!)).toMatch(/^data:image\/svg\+xml;charset=utf-8,<svg.*<rect/s);
    expect(sheet.querySelector("svg")).toBeNull();
    const [advice, typed] = [...sheet.querySelectorAll("p")];
    expect(advice.compareDocumentPosition(picture) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(picture.compareDocumentPosition(typed) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(typed.querySelector("strong")?.textContent).toBe(link);
  });

  it.each([
    ["a refusal", null],
    ["markup that is not a picture", '<img src="x" onerror="window.__hit = 1">'],
    ["a value that is not text", 42],
    ["an XML document that is not a picture", '<?xml version="1.0" encoding="UTF-8"?>\n<html><body/></html>'],
    ["an element whose name only starts like a picture", "<svgx><rect/></svgx>"],
  ])("draws no picture for %s", async (_, answer) => {
    qr = answer;
    const sheet = await openSheet(null);
    expect(sheet.querySelector('[role="img"]')).toBeNull();
    expect(sheet.querySelector("img")).toBeNull();
    expect(texts(sheet)).toContain("Or type http://192.168.1.5:8787 in the phone's browser.");
  });

  it.each([
    ["a bare SVG element", SVG],
    ["an SVG document with its XML declaration", `<?xml version="1.0" encoding="UTF-8"?>\n${SVG}`],
  ])("draws %s as the picture", async (_, answer) => {
    qr = answer;
    const sheet = await openSheet(null);
    const picture = sheet.querySelector("img.join-qr");
    expect(picture).not.toBeNull();
    expect(decodeURIComponent(picture!.getAttribute("src")!)).toBe(`data:image/svg+xml;charset=utf-8,${answer}`);
  });

  it.each(["Done", "Escape", "a tap outside"])("closes by %s", async (how) => {
    const sheet = await openSheet(null);
    if (how === "Done") {
      const done = [...sheet.querySelectorAll("button")].find((b) => b.textContent === "Done")!;
      await act(() => done.click());
    } else if (how === "Escape") {
      await act(() => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      });
    } else {
      const backdrop = sheet.parentElement!;
      await act(() => {
        backdrop.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      });
    }
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    // A tap inside the sheet does not close it.
    if (how === "Done") {
      const again = await openSheet(null);
      await act(() => {
        again.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      });
      expect(root.querySelector('[role="dialog"]')).not.toBeNull();
    }
  });

  it("names the phone's address and the certificate's", () => {
    expect(phoneAddress("10.0.0.2:8787", null)).toBe("http://10.0.0.2:8787");
    expect(phoneAddress("10.0.0.2:8787", "https://10.0.0.2:8443")).toBe("https://10.0.0.2:8443");
    expect(certificateAddress("10.0.0.2:8787")).toBe("http://10.0.0.2:8787/shop-certificate.crt");
  });
});
