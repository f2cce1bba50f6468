// The receipt print helper: which way a sale prints, from this device's stored choice.
import { afterEach, describe, expect, it } from "vitest";
import { choosePort, looksScanned, msPerCharacter } from "./scanTiming";
import { CommandError } from "./errors";
import { NO_PRINTER, printAfterSale, printSale, printerSettings } from "./print";
import { brokenStorage, memoryStorage } from "./testing";
import { actIn, useTransportForTests } from "./transport";

const sent: { name: string; args: unknown }[] = [];
let answer: () => Promise<unknown> = async () => null;
useTransportForTests({
  call: async (name, args) => {
    sent.push({ name, args });
    return answer();
  },
  upload: async () => null,
});

afterEach(() => {
  sent.length = 0;
  answer = async () => null;
});

const stored = (value: unknown) => memoryStorage({ "vantolo.printer": JSON.stringify(value) });

describe("the stored printer choice", () => {
  it("lays what is stored over the defaults, and falls back to them when it cannot be read", () => {
    const defaults = { mode: "none", port: "", baud: 9600, paper: 58, auto: false };
    const cases: [Storage, object][] = [
      [memoryStorage(), defaults],
      [memoryStorage({ "vantolo.printer": "{not json" }), defaults],
      [memoryStorage({ "vantolo.printer": "[1,2]" }), defaults],
      [brokenStorage(), defaults],
      [stored({ mode: "com", port: "/dev/ttyUSB0", baud: 19200, paper: 80 }), { mode: "com", port: "/dev/ttyUSB0", baud: 19200, paper: 80, auto: false }],
    ];
    for (const [storage, want] of cases) expect(printerSettings(storage)).toEqual(want);
  });
});

describe("printing a sale", () => {
  it("sends a serial job with the stored port, speed and paper", async () => {
    const storage = stored({ mode: "com", port: "/dev/ttyUSB0", baud: 38400, paper: 80 });
    await expect(printSale("sale-1", storage)).resolves.toBe("com");
    expect(sent).toEqual([{ name: "print_receipt", args: { id: "sale-1", port: "/dev/ttyUSB0", baud: 38400, paperMm: 80 } }]);
  });

  it("refuses with the set-up sentence when no printer is chosen, and sends nothing", async () => {
    const failure = await printSale("sale-1", memoryStorage()).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe(NO_PRINTER);
    expect(sent).toEqual([]);
  });

  it("passes the printer's own words on when the job fails", async () => {
    answer = async () => {
      throw { code: "invalid", message: "could not open /dev/ttyUSB0: No such file or directory" };
    };
    const failures: string[] = [];
    printAfterSale("sale-2", (m) => failures.push(m), stored({ mode: "com", port: "/dev/ttyUSB0", auto: true }));
    await expect.poll(() => failures).toEqual(["could not open /dev/ttyUSB0: No such file or directory"]);
  });

  it("says nothing of a print whose answer the page no longer shows", async () => {
    answer = () => new Promise(() => {});
    const failures: string[] = [];
    actIn("s1");
    printAfterSale("sale-4", (m) => failures.push(m), stored({ mode: "com", port: "/dev/ttyUSB0", auto: true }));
    await expect.poll(() => sent.length).toBe(1);
    actIn("s2");
    await new Promise((r) => setTimeout(r, 0));
    actIn(null);
    expect(failures).toEqual([]);
  });

  it("prints after a sale only when asked to and a printer is chosen", async () => {
    const cases: [object, number][] = [
      [{ mode: "com", port: "/dev/ttyS0", auto: false }, 0],
      [{ mode: "none", auto: true }, 0],
      [{ mode: "com", port: "/dev/ttyS0", auto: true }, 1],
    ];
    for (const [choice, calls] of cases) {
      sent.length = 0;
      const failures: string[] = [];
      printAfterSale("sale-3", (m) => failures.push(m), stored(choice));
      await Promise.resolve();
      expect(sent, JSON.stringify(choice)).toHaveLength(calls);
      expect(failures).toEqual([]);
    }
  });
});

describe("scanner timing and the port list", () => {
  it("tells a scanner from typing by the time between characters", () => {
    expect(msPerCharacter([])).toBe(0);
    expect(msPerCharacter([100])).toBe(0);
    expect(msPerCharacter([100, 110, 121, 130])).toBe(10);
    expect(looksScanned(0)).toBe(false);
    expect(looksScanned(10)).toBe(true);
    expect(looksScanned(40)).toBe(false);
  });

  it("keeps the chosen port while it is listed, else takes the first", () => {
    expect(choosePort("/dev/ttyUSB1", ["/dev/ttyUSB0", "/dev/ttyUSB1"])).toBe("/dev/ttyUSB1");
    expect(choosePort("/dev/ttyUSB5", ["/dev/ttyUSB0", "/dev/ttyUSB1"])).toBe("/dev/ttyUSB0");
    expect(choosePort("/dev/ttyUSB5", [])).toBe("");
  });
});
