// Each api method sends its command with the argument object the dispatcher reads.
import { afterEach, describe, expect, it } from "vitest";
import { api } from "./api";
import type { ItemInput, SupplierInput } from "./generated/contract";
import { useTransportForTests } from "./transport";

const sent: { name: string; args: unknown }[] = [];
useTransportForTests({
  call: async (name, args) => {
    sent.push({ name, args });
    return null;
  },
  upload: async (name) => {
    sent.push({ name, args: "file" });
    return null;
  },
});

afterEach(() => {
  sent.length = 0;
});

describe("api", () => {
  it("has one method for each of the 99 commands", () => {
    expect(Object.keys(api)).toHaveLength(99);
  });

  it("fills in the defaults", async () => {
    await api.activity();
    await api.saveItem("i", { name: "Rice" } as ItemInput);
    await api.repay("c", 500, "cash");
    await api.saveSupplier(null, { name: "S" } as SupplierInput);
    expect(sent).toEqual([
      { name: "recent_activity", args: { limit: 50 } },
      { name: "save_item", args: { req: { id: "i", item: { name: "Rice" }, opening_stock: 0 } } },
      { name: "record_repayment", args: { repayment: { customer_id: "c", amount: 500, method: "cash", mobile_money: null } } },
      { name: "save_supplier", args: { id: null, supplier: { name: "S" }, active: true } },
    ]);
  });

  it("names top-level keys in camelCase and sends an empty object when there are none", async () => {
    await api.status();
    await api.signIn("u1", "1234");
    await api.changeMyPin("1111", "2222");
    await api.printTestSerial("/dev/ttyS0", 9600, 58);
    await api.installUpdate(false);
    await api.report("2026-01-01", "2026-01-31");
    expect(sent).toEqual([
      { name: "app_status", args: {} },
      { name: "sign_in", args: { userId: "u1", pin: "1234" } },
      { name: "change_my_pin", args: { currentPin: "1111", newPin: "2222" } },
      { name: "print_test_serial", args: { port: "/dev/ttyS0", baud: 9600, paperMm: 58 } },
      { name: "install_update", args: { saleOpen: false } },
      { name: "report", args: { request: { from: "2026-01-01", to: "2026-01-31" } } },
    ]);
  });
});

// The native command table, as `vantolo --list-commands` describes it. The program is the one the
// build made (VANTOLO_BIN overrides), so this runs after the build, as scripts/test does.
declare const process: { env: Record<string, string | undefined>; cwd(): string };
type NativeRow = { name: string; kind: string; phones: boolean; args: { key: string; type: string }[] };

async function nativeTable(): Promise<NativeRow[]> {
  // Node's module is named through a variable: the interface's types know no Node.
  const childProcess = "node:child_process";
  const { execFileSync } = await import(/* @vite-ignore */ childProcess);
  const bin = process.env.VANTOLO_BIN ?? `${process.cwd()}/../build/vantolo`;
  const described = JSON.parse(execFileSync(bin, ["--list-commands"], { encoding: "utf8" })) as { commands: NativeRow[] };
  return described.commands;
}

// Commands the interface lists that the native side does not have yet. A command leaves this
// list when its row is built, and from then on its keys must match the api's exactly.
const STILL_TO_BUILD: string[] = [];

// Every api method called once through the fake transport: the command name and the top-level
// keys it sends. A File stands for every parameter, so the two uploads get a file too; only the
// keys matter here.
async function apiTable(): Promise<Map<string, string[]>> {
  const out = new Map<string, string[]>();
  for (const [method, fn] of Object.entries(api)) {
    sent.length = 0;
    const params = Array.from({ length: fn.length }, () => new File([], "f.csv"));
    await (fn as (...a: unknown[]) => Promise<unknown>)(...params);
    expect(sent, method).toHaveLength(1);
    const { name, args } = sent[0];
    out.set(name, args === "file" ? [] : Object.keys(args as object).sort());
  }
  return out;
}

describe("api and the native command table", () => {
  it("name the same commands with the same argument keys", async () => {
    const native = await nativeTable();
    const fromApi = await apiTable();
    const built = native.map((r) => r.name);
    expect(new Set(built).size).toBe(built.length);
    // Every native command is in the api, and none of them is still listed as to build.
    for (const name of built) {
      expect(fromApi.has(name), `${name} has no api method`).toBe(true);
      expect(STILL_TO_BUILD, `${name} is built: take it off the list`).not.toContain(name);
    }
    // Every api command is built or listed as still to build, and the list holds nothing else.
    for (const name of fromApi.keys()) {
      expect(built.includes(name) || STILL_TO_BUILD.includes(name), `${name} is neither built nor listed`).toBe(true);
    }
    for (const name of STILL_TO_BUILD) expect(fromApi.has(name), `${name} is not an api command`).toBe(true);
    // The keys of every built command, both ways.
    for (const row of native) {
      expect(fromApi.get(row.name), row.name).toEqual(row.args.map((a) => a.key).sort());
    }
    // It starts the program: on a machine busy with builds that takes longer than the default.
  }, 60_000);

  it("leave no built command without a screen that sends it", async () => {
    const native = new Set((await nativeTable()).map((r) => r.name));
    const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.ts", "!./api.ts"], { query: "?raw", import: "default", eager: true });
    const code = Object.values(sources).join("\n");
    const unsent = Object.entries(api)
      .filter(([method]) => !new RegExp(`\\bapi\\.${method}\\b`).test(code))
      .map(([, fn]) => {
        sent.length = 0;
        void (fn as (...a: unknown[]) => Promise<unknown>)(...Array.from({ length: fn.length }, () => new File([], "f.csv")));
        return sent[0].name;
      })
      .filter((name) => native.has(name));
    expect(unsent).toEqual([]);
  }, 60_000);
});
