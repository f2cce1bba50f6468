// What every browser test stands on: its own `vantolo --serve` on its own temporary data folder,
// brought to the state the test needs through the program's own commands, and a fresh browser
// context on it. Waits are on the page or the program, never on the clock.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = resolve(here, "../..");
// The driver is a dev dependency of the interface; one install serves both.
const require = createRequire(join(root, "ui", "package.json"));
export const { chromium } = require("playwright-core");

const BIN = resolve(root, process.env.VANTOLO_BIN ?? "build/vantolo");
// Beside the program the build makes: puts an item into a stopped till's database.
const SEED_ITEM = resolve(dirname(BIN), "tests", "seed_item");
// And this: records one schema step behind the program, put in a stopped till's data folder.
export const OLDER_RECORDS = resolve(dirname(BIN), "tests", "older_records");
const IDENTIFIER = "com.vantolo.pos";
// Beside it too: the same program built with the test update key (tests/fixtures/updates).
export const TESTKEY_BIN = resolve(dirname(BIN), "tests", "vantolo_testkey");
// The till the tests start: the release program that takes the maker's address from
// VANTOLO_POST_OFFICE (the release program itself never reads it).
const TILL_BIN = process.env.VANTOLO_TEST_BIN
  ? resolve(root, process.env.VANTOLO_TEST_BIN)
  : resolve(dirname(BIN), "tests", "vantolo_test");
export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
export const BROWSER_ARGS = [
  "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--no-first-run", "--headless",
];

// Limits, not waits: on a loaded machine a step may be slow, and a test only fails when the
// page never reaches the state it waits for.
export const STEP_LIMIT = 60_000;

// How much of a program's own output, and of a page's last requests, a failed test shows.
const OUTPUT_KEPT = 16 * 1024;
const EVENTS_KEPT = 60;

export const OWNER = { name: "Isata", pin: "2468" };
export const CASHIER = { name: "Musa", pin: "1357" };
export const SHOP = { shop_name: "Kamara Corner Shop", address: "4 Kissy Road", phone: "", pharmacy_mode: false };

export function tempDir(kind) {
  return mkdtempSync(join(tmpdir(), `vantolo-e2e-${kind}-`));
}

// `whileStarting`, when given, runs once the program is spawned, beside its start, with
// `untilSaid(text)`: resolves once the program has written `text` (on its output or its errors).
// The start is done when both are.
function startProgram(dirs, bin = TILL_BIN, env = {}, whileStarting = null) {
  assert.ok(existsSync(bin), `no program at ${bin}`);
  const child = spawn(bin, ["--serve"], {
    // The maker's service is never reached from a test: its built-in address is a closed port on
    // loopback unless the test gives its own.
    env: { VANTOLO_POST_OFFICE: "http://127.0.0.1:9", ...process.env, ...env, XDG_DATA_HOME: dirs.data, XDG_STATE_HOME: dirs.state, DISPLAY: "", WAYLAND_DISPLAY: "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let seen = "";
  let said = "";  // all of it, for untilSaid
  const waiting = [];
  const untilSaid = (text) => new Promise((done) => {
    if (said.includes(text)) done();
    else waiting.push({ text, done });
  });
  const started = new Promise((resolveStart, rejectStart) => {
    let begun = false;
    // Everything the program writes stays readable (its last part), so a failed test can show it.
    const onData = (chunk) => {
      seen = (seen + chunk.toString()).slice(-OUTPUT_KEPT);
      if (whileStarting) {
        said += chunk.toString();
        for (const w of waiting.splice(0)) if (said.includes(w.text)) w.done(); else waiting.push(w);
      }
      if (begun) return;
      const m = seen.match(/http:\/\/127\.0\.0\.1:\d+\/\?t=([0-9a-f]{64})/);
      if (m) {
        begun = true;
        child.off("exit", onExit);
        resolveStart({ child, url: m[0], token: m[1], origin: new URL(m[0]).origin, output: () => seen });
      }
    };
    const onExit = (code) => rejectStart(new Error(`vantolo ended with ${code} before serving:\n${seen}`));
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", onExit);
  });
  if (!whileStarting) return started;
  return Promise.all([started, whileStarting({ untilSaid })]).catch(async (e) => {
    // Nothing of a start that failed its test runs on.
    await stopProgram(child);
    throw e;
  }).then(([program]) => program);
}

function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once("exit", () => done());
    child.kill("SIGTERM");
  });
}

// One program on one fresh data folder. `call` sends a command as the page would. `env` adds to
// its environment (a fake maker's service on loopback, say).
export async function startTill({ bin = TILL_BIN, env = {} } = {}) {
  const dirs = { data: tempDir("data"), state: tempDir("state") };
  let program;
  try {
    program = await startProgram(dirs, bin, env);
  } catch (e) {
    for (const d of Object.values(dirs)) rmSync(d, { recursive: true, force: true });
    throw e;
  }
  const call = async (name, body = {}) => {
    const res = await fetch(`${program.origin}/ipc/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-vantolo-launch": program.token },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    const value = text === "" ? null : JSON.parse(text);
    if (!res.ok) throw new Error(`${name} answered ${res.status}: ${text}`);
    return value;
  };
  const till = {
    url: program.url,
    dirs,
    call,
    // The program's own log file (its lines, as the shop's support reads them).
    log: join(dirs.state, IDENTIFIER, "logs", "vantolo.log"),
    // The last part of what the running program wrote to its standard output and error.
    output: () => program.output(),
    // The running program's process id (for a bench that reads its CPU time).
    pid: () => program.child.pid,
    // Stops the program, puts the item into its database with the seeding tool and starts it
    // again on the same data folder (everyone is then signed out). Answers the item's id.
    async seedItem({ name, baseUnit = "piece", packUnit = null, packSize = 1, sellPrice = 0, reorderLevel = 0, barcode = null }) {
      await stopProgram(program.child);
      const id = execFileSync(SEED_ITEM, [
        join(dirs.data, IDENTIFIER), name, baseUnit, packUnit ?? "-", String(packSize), String(sellPrice), String(reorderLevel),
        ...(barcode ? [barcode] : []),
      ], { encoding: "utf8" }).trim();
      program = await startProgram(dirs, bin, env);
      till.url = program.url;
      return id;
    },
    // Stops the program, runs `meanwhile` on its stopped data folder (the folder of its files)
    // and starts it again (everyone is then signed out); `whileStarting` as startProgram takes it.
    async restart(meanwhile = () => {}, whileStarting = null) {
      await stopProgram(program.child);
      await meanwhile(join(dirs.data, IDENTIFIER));
      program = await startProgram(dirs, bin, env, whileStarting);
      till.url = program.url;
    },
    // Kills the program as a power cut would: nothing of it runs on. `restart` then starts it
    // again on the same data folder, where it serves its last port under a new launch token.
    async crash() {
      const child = program.child;
      if (child.exitCode !== null || child.signalCode !== null) return;
      await new Promise((done) => {
        child.once("exit", () => done());
        child.kill("SIGKILL");
      });
    },
    async stop() {
      await stopProgram(program.child);
      for (const d of Object.values(dirs)) rmSync(d, { recursive: true, force: true });
    },
  };
  return till;
}

// A main computer serves phones on the first free port from 8443, so two test files making main
// computers at once would take each other's port (and one restarting would come back on another):
// such files take turns, across the processes the runner starts, on a folder made only by the
// one whose turn it is. A turn whose process has ended (killed mid-run) is over.
const MAIN_COMPUTER_TURN = join(tmpdir(), "vantolo-e2e-main-computer.lock");

function turnHolderGone() {
  let pid = 0;
  try {
    pid = Number(readFileSync(join(MAIN_COMPUTER_TURN, "pid"), "utf8"));
  } catch {
    // Made a moment ago, its holder not yet written; or its holder ended in between.
    try {
      return Date.now() - statSync(MAIN_COMPUTER_TURN).mtimeMs > 10_000;
    } catch {
      return false;
    }
  }
  if (!pid) return false;
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === "ESRCH";
  }
}

export async function takeMainComputerTurn() {
  for (;;) {
    try {
      mkdirSync(MAIN_COMPUTER_TURN);
      writeFileSync(join(MAIN_COMPUTER_TURN, "pid"), String(process.pid));
      return;
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
    }
    if (turnHolderGone()) rmSync(MAIN_COMPUTER_TURN, { recursive: true, force: true });
    else await new Promise((r) => setTimeout(r, 200));
  }
}

export function endMainComputerTurn() {
  let pid = 0;
  try {
    pid = Number(readFileSync(join(MAIN_COMPUTER_TURN, "pid"), "utf8"));
  } catch {
    return;
  }
  if (pid === process.pid) rmSync(MAIN_COMPUTER_TURN, { recursive: true, force: true });
}

// The ports of the till's main computer as its log names them once its servers run: the till
// port and the secure phone port (null when it has none). The latest start counts.
export async function hubPorts(till) {
  const line = /other tills can connect on port (\d+); phones on https port (?:Some\((\d+)\)|None)/g;
  const deadline = Date.now() + STEP_LIMIT;
  for (;;) {
    const text = existsSync(till.log) ? readFileSync(till.log, "utf8") : "";
    const m = [...text.matchAll(line)].at(-1);
    if (m) return { tillPort: Number(m[1]), httpsPort: m[2] ? Number(m[2]) : null };
    if (Date.now() > deadline) throw new Error(`the main computer's servers never started:\n${text}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Signs a person of the shop in by name, as the page's sign-in does.
export async function signInAs(till, person) {
  const status = await till.call("app_status");
  const who = status.people.find((p) => p.name === person.name);
  assert.ok(who, `no ${person.name} in the shop`);
  await till.call("sign_in", { userId: who.id, pin: person.pin });
}

// Brings a fresh till to a set-up shop: the owner (signed in, as set-up leaves them) and, when
// asked, a cashier; `signedOut` ends the session so the page opens on sign-in.
export async function setUpShop(till, { cashier = false, signedOut = false } = {}) {
  await till.call("setup_shop", { input: { ...SHOP, owner_name: OWNER.name, owner_pin: OWNER.pin } });
  if (cashier) await till.call("add_person", { person: { name: CASHIER.name, role: "cashier", pin: CASHIER.pin } });
  if (signedOut) await till.call("sign_out");
}

// Imports the item file `text` named `name` into the till, as the owner's page sends it.
export async function importItems(till, name, text) {
  const url = new URL(till.url);
  const res = await fetch(`${url.origin}/ipc/import_commit`, {
    method: "POST",
    headers: { "content-type": "application/octet-stream", "x-vantolo-launch": url.searchParams.get("t"), "x-file-name": name },
    body: Buffer.from(text),
  });
  assert.equal(res.status, 200, await res.text());
}

let browserPromise = null;
function browser() {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, args: BROWSER_ARGS, headless: true });
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// A page of its own (own storage, own cookies) on the till, with every request it made listed.
// `options` are the browser context's own (a phone's user agent, say).
export async function openPage(till, options = {}) {
  const context = await (await browser()).newContext({ viewport: { width: 1280, height: 900 }, ...options });
  context.setDefaultTimeout(STEP_LIMIT);
  const page = await context.newPage();
  const requests = [];
  // What the page met, in order, for a failed test to show: requests, answers and errors.
  const events = [];
  const note = (line) => {
    events.push(`${new Date().toISOString().slice(11, 23)} ${line}`);
    if (events.length > EVENTS_KEPT) events.shift();
  };
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    requests.push(path);
    note(`sent ${path}`);
  });
  page.on("response", (r) => note(`${r.status()} ${new URL(r.url()).pathname}`));
  page.on("requestfailed", (r) => note(`failed ${new URL(r.url()).pathname}: ${r.failure()?.errorText ?? ""}`));
  page.on("pageerror", (e) => note(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && note(`console error: ${m.text()}`));
  await page.goto(till.url);
  return { page, requests, events, close: () => context.close() };
}

// What a test that failed on a till left behind: the page's last events and text, and the
// program's own output and log. The launch token is left out.
async function whatTheTillShowed(till, opened) {
  const tail = (text, n) => text.split("\n").slice(-n).join("\n");
  const parts = [];
  if (opened) {
    parts.push(`the page's last events:\n${opened.events.join("\n")}`);
    const text = await opened.page.evaluate(() => document.body?.innerText ?? "").catch((e) => `(unread: ${e.message})`);
    parts.push(`the page's text (${opened.page.url().replace(/t=[0-9a-f]{64}/, "t=…")}):\n${text.slice(0, 2000)}`);
  }
  parts.push(`the program's output:\n${tail(till.output(), 40)}`);
  parts.push(`the program's log:\n${existsSync(till.log) ? tail(readFileSync(till.log, "utf8"), 40) : "(none)"}`);
  return parts.join("\n\n").replace(/t=[0-9a-f]{64}/g, "t=…");
}

// Runs `body` on a fresh till brought to `state`, and tears both down whatever happens. `page`
// holds the browser context's own options (a phone's viewport, say).
export async function withTill(state, body, { bin = TILL_BIN, env = {}, page = {} } = {}) {
  const till = await startTill({ bin, env });
  let opened = null;
  try {
    if (state) await state(till);
    opened = await openPage(till, page);
    await body({ till, page: opened.page, requests: opened.requests });
  } catch (e) {
    const seen = await whatTheTillShowed(till, opened).catch((why) => `(not gathered: ${why})`);
    if (e instanceof Error) e.message += `\n\n${seen}`;
    throw e;
  } finally {
    await opened?.close();
    await till.stop();
  }
}

export function nav(page, label) {
  return page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: label, exact: true });
}

// Waits for the answer of one command the page sends; start it before the action that sends it.
export function answerOf(page, command) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === `/ipc/${command}`);
}

// Holds the answers of one command back until `release`; `asked` settles once the page has asked
// for it, `pending` counts the asks still held.
export async function hold(page, command) {
  let release;
  const held = new Promise((r) => (release = r));
  let asked;
  const askedFor = new Promise((r) => (asked = r));
  const state = { pending: 0 };
  await page.route(`**/ipc/${command}`, async (route) => {
    state.pending += 1;
    asked();
    await held;
    state.pending -= 1;
    await route.continue();
  });
  return { release, asked: askedFor, state, stop: () => page.unroute(`**/ipc/${command}`) };
}

// Holds the page's first `command` until `release`. With `answered`, the program answers it at
// once (for the person who asked) and only its answer is held; otherwise the request itself
// reaches the program only when released. `asked` settles with the request when the program has
// it (answered) or the browser holds it. With `outlivesPage`, a request held back is sent on
// release even when its page has gone meanwhile (reloaded, closed), as one slowed on the
// network still lands; `reached` settles with the program's answer to it.
export async function holdFirst(page, command, { answered, outlivesPage = false }) {
  let release;
  const held = new Promise((r) => (release = r));
  let asked;
  const askedFor = new Promise((r) => (asked = r));
  let reachedWith;
  const reached = new Promise((r) => (reachedWith = r));
  let first = true;
  await page.route(`**/ipc/${command}`, async (route) => {
    if (!first) return route.continue();
    first = false;
    if (answered) {
      const response = await route.fetch();
      reachedWith(response);
      asked(route.request());
      await held;
      await route.fulfill({ response });
    } else if (outlivesPage) {
      asked(route.request());
      await held;
      const response = await route.fetch();
      reachedWith(response);
      // The page that sent it may have gone: its answer then has nowhere to go.
      await route.fulfill({ response }).catch(() => undefined);
    } else {
      asked(route.request());
      await held;
      await route.continue();
    }
  });
  return { release, asked: askedFor, reached };
}

// `promise`, or a failure naming `what` once a step's time has passed.
export function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: not within ${STEP_LIMIT} ms`)), STEP_LIMIT)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Typed digits go to the pad's key listener, which is live as soon as the pad is shown.
export async function typePin(page, pin) {
  for (const d of pin) await page.keyboard.press(d);
}

// A PIN tapped on a touch screen's pad, as a phone's cashier does.
export async function tapPin(page, pin) {
  for (const d of pin) await page.getByRole("button", { name: d, exact: true }).tap();
}

// A person signs in on a phone's screen, as a cashier taps it: her name, then her PIN, the sign-in
// answered and the greeting gone.
export async function signInOnPhone(page, person) {
  await page.getByRole("heading", { name: "Who's at the till?" }).waitFor();
  await page.getByRole("button", { name: new RegExp(person.name) }).tap();
  await page.getByRole("img", { name: "0 of 4 digits entered" }).waitFor();
  const signedIn = page.waitForResponse((r) => new URL(r.url()).pathname === "/app/call/sign_in");
  await tapPin(page, person.pin);
  assert.equal((await signedIn).status(), 200);
  await page.getByRole("heading", { name: `Hello, ${person.name}` }).waitFor({ state: "hidden" });
}

// A phone's screen on the main computer's phone port. The port's certificate is the shop's own;
// trusting it is what phone_https.test.mjs shows, and the other phone files take it for granted.
export const PHONE_SCREEN = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, ignoreHTTPSErrors: true };

// The pad must show no digits before a PIN is typed, so no digit of an earlier step is left.
export async function emptyPad(scope) {
  await scope.getByRole("img", { name: "0 of 4 digits entered" }).waitFor();
}

// Waits until a field shows `value` (a field's value is a property the page sets, not text).
export async function valueIs(locator, value) {
  const el = await locator.elementHandle();
  await locator.page().waitForFunction(([field, want]) => field.value === want, [el, value]);
}

// Waits until `locator`'s element has the keyboard focus.
export async function focusOn(locator) {
  const el = await locator.elementHandle();
  await locator.page().waitForFunction((target) => document.activeElement === target, el);
}

// A backup of a set-up shop, made on a till of its own through the program's own command into a
// fresh folder that the caller removes; its password is BACKUP_PASSWORD.
export const BACKUP_PASSWORD = "kissy-road-2026";
export async function backupOfAShop() {
  const folder = tempDir("backup");
  try {
    const old = await startTill();
    try {
      await setUpShop(old);
      await old.call("make_backup", { folder, password: BACKUP_PASSWORD });
    } finally {
      await old.stop();
    }
  } catch (e) {
    // Handed to the caller only once it holds the backup.
    rmSync(folder, { recursive: true, force: true });
    throw e;
  }
  return folder;
}

// How a choice row (a radio group) fills its box: how far the box reaches past its last option in
// pixels (an empty end shows as a positive gap), whether its options overflow the box, and
// whether the last option shares its line with another (none sits alone on a wrapped row).
export function choiceRow(group) {
  return group.evaluate((box) => {
    const options = Array.from(box.querySelectorAll('[role="radio"]'), (o) => o.getBoundingClientRect());
    const last = options[options.length - 1];
    const outer = box.getBoundingClientRect();
    return {
      gap: Math.round(outer.right - last.right),
      overflows: box.scrollWidth > box.clientWidth + 1,
      lastShares: options.filter((o) => Math.abs(o.top - last.top) < 1).length > 1,
    };
  });
}

// Moves the keyboard focus with Tab alone until it is on `locator`'s element, as a person without
// a mouse does; fails when forty presses never reach it.
export async function tabTo(locator) {
  const page = locator.page();
  for (let i = 0; i < 40; i++) {
    if (await locator.evaluate((el) => el === document.activeElement).catch(() => false)) return;
    await page.keyboard.press("Tab");
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? "nothing");
  throw new Error(`forty presses of Tab never reached the element; the focus is on ${at}`);
}

// The shop's sync service as its own program beside the tills: `vantolo-sync-service` on a
// temporary hub.db, listening on a free loopback port, taking the given registration codes.
// `address` is its plain-HTTP loopback address, as a till types a main computer's.
const SYNC_SERVICE = resolve(dirname(BIN), "vantolo-sync-service");

export async function startSyncService({ codes = [] } = {}) {
  assert.ok(existsSync(SYNC_SERVICE), `no sync service at ${SYNC_SERVICE}`);
  const dir = tempDir("hub");
  const args = ["--listen", "127.0.0.1:0", "--sqlite", join(dir, "hub.db")];
  for (const c of codes) args.push("--registration-code", c);
  const child = spawn(SYNC_SERVICE, args, { stdio: ["ignore", "pipe", "pipe"] });
  let port;
  try {
    port = await new Promise((resolveStart, rejectStart) => {
      let seen = "";
      const onData = (chunk) => {
        seen += chunk.toString();
        const m = seen.match(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
        if (m) {
          child.stdout.off("data", onData);
          child.stderr.off("data", onData);
          child.off("exit", onExit);
          resolveStart(Number(m[1]));
        }
      };
      const onExit = (code) => rejectStart(new Error(`vantolo-sync-service ended with ${code} before listening:\n${seen}`));
      child.stdout.on("data", onData);
      child.stderr.on("data", onData);
      child.once("exit", onExit);
    });
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  // Its later output is read and dropped, so a full pipe never stalls it.
  child.stdout.resume();
  child.stderr.resume();
  return {
    port,
    address: `127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}`,
    async stop() {
      await stopProgram(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A barcode scanner types `code` and Enter into whatever has the focus. Its keys go to the browser
// in one burst, each stamped with the time the scanner sent it, `gapMs` apart, as a keyboard
// stamps its keys: one key at a time from here, each waiting on its answer, would space them by
// however busy this machine is, and a person types that slowly.
export async function scannerTypes(page, code, { gapMs = 4, enter = true } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const keyOf = (c) => (c === "\n" ? { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: "\r" } : { key: c, code: `Digit${c}`, windowsVirtualKeyCode: 48 + Number(c), text: c });
  const keys = [...`${code}${enter ? "\n" : ""}`];
  const start = Date.now() / 1000;
  try {
    await Promise.all(
      keys.flatMap((c, i) => {
        const k = keyOf(c);
        const timestamp = start + (i * gapMs) / 1000;
        return [
          cdp.send("Input.dispatchKeyEvent", { type: "keyDown", timestamp, ...k }),
          cdp.send("Input.dispatchKeyEvent", { type: "keyUp", timestamp: timestamp + 0.001, key: k.key, code: k.code, windowsVirtualKeyCode: k.windowsVirtualKeyCode }),
        ];
      }),
    );
  } finally {
    await cdp.detach().catch(() => undefined);
  }
}
