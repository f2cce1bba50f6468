// The scanner and printer check in a browser: the scanner box, a test slip printed through the
// real program onto a pseudo-terminal, the stored printer choice, and the system print dialog.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { CASHIER, OWNER, SHOP, answerOf, closeBrowser, focusOn, setUpShop, signInAs, valueIs, withTill } from "./harness.mjs";

const CUT = Buffer.from([0x1b, 0x64, 0x03, 0x1d, 0x56, 0x42, 0x03]);

// A pseudo-terminal that stands for a printer: everything written to it is collected.
function fakePrinter() {
  return new Promise((resolveStart, rejectStart) => {
    const child = spawn("socat", ["-u", "-d", "-d", "pty,raw,echo=0", "STDOUT"], { stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    let received = Buffer.alloc(0);
    const waiters = [];
    child.stdout.on("data", (chunk) => {
      received = Buffer.concat([received, chunk]);
      for (const w of waiters.splice(0)) w();
    });
    const onLog = (chunk) => {
      log += chunk.toString();
      const m = log.match(/PTY is (\/dev\/pts\/\d+)/);
      if (m) {
        child.stderr.off("data", onLog);
        child.off("exit", onExit);
        resolveStart({
          path: m[1],
          // Waits until `n` whole jobs (each ends with the feed and the cut) have come.
          async job(n = 1) {
            const jobs = () => received.toString("latin1").split(CUT.toString("latin1")).length - 1;
            while (jobs() < n) await new Promise((r) => waiters.push(r));
            return received;
          },
          stop: () => new Promise((done) => (child.exitCode !== null ? done() : (child.once("exit", done), child.kill("SIGTERM")))),
        });
      }
    };
    const onExit = (code) => rejectStart(new Error(`socat ended with ${code}: ${log}`));
    child.stderr.on("data", onLog);
    child.once("exit", onExit);
  });
}

// This machine has no serial hardware, so the port list the page gets names the pseudo-terminal;
// everything else (the test print above all) goes to the real program.
async function listPorts(page, ports) {
  await page.route("**/ipc/list_serial_ports", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(ports) }),
  );
}

async function openHardware(page) {
  await page.getByRole("heading", { name: /, Isata$/ }).waitFor();
  await page.evaluate(() => (window.location.hash = "#/settings"));
  await page.getByRole("button", { name: "Test scanner and printer" }).click();
  await page.getByRole("heading", { name: "Test scanner and printer" }).waitFor();
}

const storedChoice = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("vantolo.printer") ?? "null"));

describe("the scanner and printer check in a browser", { timeout: 300_000 }, () => {
  after(closeBrowser);

  it("prints the test slip on the chosen serial port and stores the choice", async () => {
    const printer = await fakePrinter();
    try {
      await withTill(setUpShop, async ({ page, till }) => {
        const prefix = (await till.call("app_status")).device.receipt_prefix;
        await listPorts(page, ["/dev/ttyUSB-none", printer.path]);
        await openHardware(page);

        // The scanner box has the focus; a code put in at once reads as typed at 0 ms.
        const box = page.getByLabel("Scan here");
        await focusOn(box);
        await box.fill("6001234567890");
        await box.press("Enter");
        const result = page.getByLabel("Scan result");
        await result.getByText("6001234567890").waitFor();
        await result.getByText("TYPED").waitFor();
        await result.getByText("0 ms per character").waitFor();
        assert.equal(await box.inputValue(), "");
        await box.press("Enter");
        await result.getByText("(empty)").waitFor();

        // Nothing stored yet: the defaults, and the first listed port is chosen.
        const serial = page.getByRole("group", { name: "Printer on a serial port" });
        await page.getByText("No printer chosen: receipts can still go by WhatsApp.").waitFor();
        await valueIs(serial.getByLabel("Port"), "/dev/ttyUSB-none");
        assert.equal(await serial.getByLabel("Speed (baud)").inputValue(), "9600");

        // A port that is no tty device is refused by the program, in its words with a capital.
        const refused = answerOf(page, "print_test_serial");
        await serial.getByRole("button", { name: "Print test slip" }).click();
        assert.equal((await refused).status(), 400);
        await page.getByRole("alert").getByText(/^Could not open \/dev\/ttyUSB-none: /).waitFor();

        await page.getByRole("radio", { name: "80 mm" }).click();
        await serial.getByLabel("Port").selectOption(printer.path);
        await serial.getByLabel("Speed (baud)").selectOption("19200");
        const printed = answerOf(page, "print_test_serial");
        await serial.getByRole("button", { name: "Print test slip" }).click();
        assert.equal((await printed).status(), 200);
        await page.getByText(`Sent to ${printer.path}. Check the slip: the long row should end with the price, and the paper should cut.`).waitFor();
        assert.equal(await page.getByRole("alert").count(), 0, "the earlier failure is cleared");

        // The slip is the 80 mm one: 48 columns, the long row cut so the price ends the line.
        const slip = (await printer.job()).toString("latin1");
        assert.ok(slip.startsWith("\x1b@"), "starts with the printer's reset");
        for (const part of [
          SHOP.shop_name, "PRINTER TEST", "A very long item name that will not  Le 1,250.00\n",
          `${"0123456789".repeat(5).slice(0, 48)}\n`, `Till ${prefix}: if you can read this, it works\n`,
        ]) assert.ok(slip.includes(part), `the slip holds ${JSON.stringify(part)}`);
        assert.ok(slip.endsWith(CUT.toString("latin1")), "ends with the feed and the cut");

        // Storing it, then the switch stores only `auto` over the stored choice.
        await serial.getByRole("button", { name: "Use for receipts" }).click();
        await page.getByText("Saved: receipts on this device use this printer.").waitFor();
        await page.getByText(`Printing on ${printer.path} (80 mm).`).waitFor();
        const com = { mode: "com", port: printer.path, baud: 19200, paper: 80, auto: false };
        assert.deepEqual(await storedChoice(page), com);
        await page.getByRole("radio", { name: "58 mm" }).click();
        await page.getByRole("switch", { name: /Print every receipt straight away/ }).click();
        await page.getByRole("switch", { name: /Print every receipt straight away/ }).getByText("ON").waitFor();
        assert.deepEqual(await storedChoice(page), { ...com, auto: true });

        // A reload starts the form from the stored choice.
        await page.reload();
        await page.getByText(`Printing on ${printer.path} (80 mm).`).waitFor();
        assert.equal(await page.getByRole("radio", { name: "80 mm" }).getAttribute("aria-checked"), "true");
        await valueIs(serial.getByLabel("Port"), printer.path);
        assert.equal(await serial.getByLabel("Speed (baud)").inputValue(), "19200");

        await page.getByRole("button", { name: "Stop printing receipts here" }).click();
        await page.getByText("Receipts won't print on this device.").waitFor();
        await page.getByText("No printer chosen: receipts can still go by WhatsApp.").waitFor();
        assert.equal((await storedChoice(page)).mode, "none");
        assert.equal((await storedChoice(page)).auto, true);
        assert.equal(await page.getByRole("button", { name: "Stop printing receipts here" }).count(), 0);
      });
    } finally {
      await printer.stop();
    }
  });

  it("with no ports offers only the print dialog, which shows nothing but the slip", async () => {
    await withTill(setUpShop, async ({ page }) => {
      await page.evaluate(() => {
        // The system dialog stands still until it is closed; here it records what it would print.
        window.printed = [];
        window.print = () => {
          const root = document.documentElement;
          window.printed.push({ paper: root.getAttribute("data-print"), slip: document.querySelector(".print-slip")?.textContent });
        };
      });
      await listPorts(page, []);
      await openHardware(page);
      const serial = page.getByRole("group", { name: "Printer on a serial port" });
      await page.getByText("No serial ports found. Pair the printer in the system's Bluetooth settings, then refresh.").waitFor();
      assert.ok(await serial.getByLabel("Port").isDisabled());
      assert.ok(await serial.getByRole("button", { name: "Print test slip" }).isDisabled());
      assert.ok(await serial.getByRole("button", { name: "Use for receipts" }).isDisabled());

      await page.getByRole("radio", { name: "80 mm" }).click();
      const dialog = page.getByRole("group", { name: "Printer with a system driver" });
      await dialog.getByRole("button", { name: "Print through the dialog" }).click();
      const printed = await page.evaluate(() => window.printed);
      assert.equal(printed.length, 1);
      assert.equal(printed[0].paper, "80");
      assert.match(printed[0].slip, /^Kamara Corner ShopPRINTER TEST.*Till A: if you can read this, it works$/);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-print")), false);
      assert.equal(await storedChoice(page), null, "trying the dialog stores nothing");

      await dialog.getByRole("button", { name: "Use for receipts" }).click();
      await page.getByText("Printing through the system print dialog (80 mm).").waitFor();
      assert.deepEqual(await storedChoice(page), { mode: "windows", port: "", baud: 9600, paper: 80, auto: false });

      // On paper only the slip shows, 72 mm wide for 80 mm paper.
      await page.evaluate(() => document.documentElement.setAttribute("data-print", "80"));
      await page.emulateMedia({ media: "print" });
      const look = await page.evaluate(() => {
        const slip = document.querySelector(".print-slip");
        const mm = slip.getBoundingClientRect().width / (96 / 25.4);
        const heading = document.querySelector("h1");
        return { mm: Math.round(mm), slip: getComputedStyle(slip).visibility, heading: getComputedStyle(heading).visibility };
      });
      assert.deepEqual(look, { mm: 72, slip: "visible", heading: "hidden" });
    });
  });

  it("is not a cashier's", async () => {
    const asCashier = async (till) => {
      await setUpShop(till, { cashier: true });
      await signInAs(till, CASHIER);
    };
    await withTill(asCashier, async ({ page }) => {
      await page.evaluate(() => (window.location.hash = "#/hardware"));
      await page.getByRole("heading", { name: "Sell", exact: true }).waitFor();
      assert.equal(await page.getByRole("heading", { name: "Test scanner and printer" }).count(), 0);
    });

  });

  it("prints each finished sale on the serial printer, on the Print button, and says when it fails", async () => {
    const printer = await fakePrinter();
    const withSoda = async (till) => {
      await setUpShop(till);
      await till.seedItem({ name: "Coca-Cola 50cl", sellPrice: 3750, barcode: "5449000000996" });
      await signInAs(till, OWNER);
    };
    try {
      await withTill(withSoda, async ({ page }) => {
        const choose = (choice) => page.evaluate((c) => localStorage.setItem("vantolo.printer", JSON.stringify(c)), choice);
        const sellOne = async () => {
          await page.evaluate(() => (window.location.hash = "#/sell"));
          const box = page.getByLabel("Find an item");
          await focusOn(box);
          await box.fill("5449000000996");
          await box.press("Enter");
          await page.getByRole("region", { name: "Cart" }).getByRole("listitem", { name: "Coca-Cola 50cl" }).waitFor();
          await box.press("Enter");
          await page.getByRole("dialog", { name: "Payment" }).getByRole("button", { name: "Exact" }).click();
          const done = page.getByRole("dialog", { name: /^Sale .+ done$/ });
          await done.waitFor();
          return done;
        };

        await choose({ mode: "com", port: printer.path, baud: 9600, paper: 58, auto: true });
        let done = await sellOne();
        const first = (await printer.job(1)).toString("latin1");
        for (const part of ["\x1b@", SHOP.shop_name, "Coca-Cola 50cl\n", "Served by Isata", "TOTAL"]) {
          assert.ok(first.includes(part), `the receipt holds ${JSON.stringify(part)}`);
        }
        assert.equal(await page.getByText(/^Printing failed/).count(), 0);
        await done.getByRole("button", { name: "Print" }).click();
        await done.getByText("Sent to the printer.").waitFor();
        const both = (await printer.job(2)).toString("latin1");
        assert.equal(both, first + first, "the reprint is the same receipt");
        await done.getByRole("button", { name: "Next sale" }).click();

        // The printer is gone: the sale is still done, and the sell screen says why nothing printed.
        await choose({ mode: "com", port: "/dev/ttyUSB-none", baud: 9600, paper: 58, auto: true });
        done = await sellOne();
        await page.getByText(/^Printing failed: could not open \/dev\/ttyUSB-none: /).waitFor();
        await done.getByRole("button", { name: "Print" }).click();
        await done.getByText(/^could not open \/dev\/ttyUSB-none: /).waitFor();

        // Through the system dialog only the receipt is marked for paper, at the stored width.
        await choose({ mode: "windows", port: "", baud: 9600, paper: 80, auto: false });
        await page.evaluate(() => {
          window.printed = [];
          window.print = () =>
            window.printed.push({ paper: document.documentElement.getAttribute("data-print"), slip: document.querySelector(".print-slip")?.textContent });
        });
        await done.getByRole("button", { name: "Print" }).click();
        const receiptNo = (await done.getAttribute("aria-label")).replace(/^Sale | done$/g, "");
        const printed = await page.evaluate(() => window.printed);
        assert.equal(printed.length, 1);
        assert.equal(printed[0].paper, "80");
        assert.ok(printed[0].slip.includes(`Receipt ${receiptNo}`));
        assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-print")), false);
      });
    } finally {
      await printer.stop();
    }
  });
});
