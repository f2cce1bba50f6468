// A phone's own browser for the main computer's secure page: Debian's Chromium with a home whose
// NSS database trusts the shop's certificate, as a phone's owner installs it once.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BROWSER_ARGS, CHROMIUM, STEP_LIMIT, chromium, tempDir } from "./harness.mjs";

export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

// A home folder for a phone's browser, with an NSS database that trusts `certificate` (DER
// bytes) as an authority for web sites, or an empty one when `certificate` is null.
export function phoneHome(certificate) {
  const home = tempDir("phone-home");
  const db = join(home, ".pki", "nssdb");
  mkdirSync(db, { recursive: true });
  execFileSync("certutil", ["-d", `sql:${db}`, "-N", "--empty-password"]);
  if (certificate) {
    const file = join(home, "shop-certificate.crt");
    writeFileSync(file, certificate);
    execFileSync("certutil", ["-d", `sql:${db}`, "-A", "-t", "C,,", "-n", "shop", "-i", file]);
  }
  return home;
}

// Debian's Chromium with that home: its NSS database is the only place it learns the shop's
// authority from.
export async function phoneBrowser(home) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: BROWSER_ARGS, headless: true, env: { ...process.env, HOME: home } });
  const context = await browser.newContext(PHONE);
  context.setDefaultTimeout(STEP_LIMIT);
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  return { page, requests, close: () => browser.close() };
}

export async function tap(page, digits) {
  for (const d of digits) await page.getByRole("button", { name: d, exact: true }).tap();
}
