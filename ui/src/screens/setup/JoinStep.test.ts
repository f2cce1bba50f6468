// @vitest-environment happy-dom
// The set-up wizard's join step against a fake till: what discovery fills in, what a join sends,
// and what the step keeps when the person goes back and returns.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransportForTests } from "../../lib/transport";
import { SetupWizard } from "./SetupWizard";
import { NO_CODE } from "./JoinStep";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
const sent: { name: string; args: Record<string, unknown> }[] = [];
let answers: Record<string, Answer> = {};

useTransportForTests({
  call: async (name, args) => {
    sent.push({ name, args });
    if (!(name in answers)) throw `Command ${name} not found`;
    const a = answers[name];
    return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
  },
  upload: async () => null,
});

const KINGS = { shop_id: "shop-1", shop_name: "Kings Pharmacy", address: "192.168.1.5:8787" };
const CORNER = { shop_id: "shop-2", shop_name: "Corner Shop", address: "192.168.1.7:8787" };

let root: HTMLElement;
let done: ReturnType<typeof vi.fn>;
beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  sent.length = 0;
  done = vi.fn();
});
afterEach(() => {
  render(null, root);
  root.remove();
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}
const text = () => (root.textContent ?? "").replace(/\s+/g, " ");
function button(label: string): HTMLButtonElement {
  const found = Array.from(root.querySelectorAll("button")).find((b) => (b.textContent ?? "").trim() === label);
  if (!found) throw new Error(`no button "${label}" in: ${text()}`);
  return found;
}
async function click(label: string) {
  await act(() => button(label).click());
  await settle();
}
function field(label: string): HTMLInputElement {
  const l = Array.from(root.querySelectorAll("label")).find((x) => x.querySelector(".field-label")?.textContent === label);
  if (!l) throw new Error(`no field ${label}`);
  return l.querySelector("input")!;
}
async function type(label: string, value: string) {
  const el = field(label);
  el.value = value;
  await act(() => void el.dispatchEvent(new Event("input", { bubbles: true })));
}

async function openJoin() {
  await act(() => render(h(SetupWizard, { onDone: done }), root));
  await click("This shop already uses Vantolo? Join it from this device");
}

describe("the join step", () => {
  const cases: [string, Answer, string, string | null][] = [
    ["one main computer fills the address", [KINGS], "192.168.1.5:8787", null],
    ["two fill nothing", [KINGS, CORNER], "", null],
    ["one shop answering twice is one choice", [KINGS, { ...KINGS, address: "10.0.0.2:8787" }], "192.168.1.5:8787", null],
    ["none says so", [], "", "No main computer answered on this Wi-Fi. Check it is on with Vantolo open, or type its address below."],
    ["a failed look counts as none", () => Promise.reject({ code: "internal", message: "x" }), "", "No main computer answered on this Wi-Fi."],
  ];
  for (const [name, found, address, line] of cases) {
    it(name, async () => {
      answers = { find_main_computers: found };
      await openJoin();
      expect(field("Main computer's address").value).toBe(address);
      if (line) expect(text()).toContain(line);
      else expect(text()).not.toContain("No main computer answered");
      expect(root.querySelector('[aria-label="Setup progress"]')).toBeNull();
    });
  }

  it("puts a chosen main computer's address in the field", async () => {
    answers = { find_main_computers: [KINGS, CORNER] };
    await openJoin();
    const rows = Array.from(root.querySelectorAll('[aria-label="Main computers found"] button')).map((b) => b.textContent);
    expect(rows).toEqual(["Kings PharmacyMain computer at 192.168.1.5:8787", "Corner ShopMain computer at 192.168.1.7:8787"]);
    await act(() => (root.querySelectorAll('[aria-label="Main computers found"] button')[1] as HTMLButtonElement).click());
    expect(field("Main computer's address").value).toBe("192.168.1.7:8787");
  });

  it("joins with the three fields as typed, shows a refusal and stays, then tells the wizard", async () => {
    let release: (() => void) | null = null;
    answers = {
      find_main_computers: [],
      join_shop: (args: Record<string, unknown>) =>
        args.code === "bad"
          ? Promise.reject({ code: "invalid", message: "that code is not valid, has been used, or is more than 10 minutes old" })
          : new Promise((r) => (release = () => r({ pushed: 0, pulled: 12, conflicts: 0, rejected: 0, busy: false }))),
    };
    await openJoin();
    expect(field("Name this device").maxLength).toBe(40);
    await type("Main computer's address", " 192.168.1.5 ");
    await type("Code from the owner", "bad");
    await type("Name this device", "Till 2");
    await act(() => void (root.querySelector("form") as HTMLFormElement).requestSubmit());
    await settle();
    expect(root.querySelector('[role="alert"]')?.textContent).toBe("That code is not valid, has been used, or is more than 10 minutes old");
    expect(done).not.toHaveBeenCalled();
    await type("Code from the owner", "k7qm 4xpa");
    await act(() => void (root.querySelector("form") as HTMLFormElement).requestSubmit());
    await settle();
    expect(root.querySelector('[role="alert"]')).toBeNull();
    const submit = root.querySelector('button[type="submit"]') as HTMLButtonElement;
    expect([submit.textContent, submit.disabled]).toEqual(["Joining… (getting the shop's records)", true]);
    release!();
    await settle();
    expect(done).toHaveBeenCalledTimes(1);
    expect(sent.filter((s) => s.name === "join_shop").map((s) => s.args)).toEqual([
      { url: " 192.168.1.5 ", code: "bad", deviceName: "Till 2" },
      { url: " 192.168.1.5 ", code: "k7qm 4xpa", deviceName: "Till 2" },
    ]);
  });

  it.each([
    ["an empty code", ""],
    ["a code of spaces", "   "],
    ["a code of a dash alone", " - "],
  ])("asks for the code, without sending, on %s", async (_, code) => {
    answers = { find_main_computers: [KINGS] };
    await openJoin();
    await type("Code from the owner", code);
    await type("Name this device", "Till 2");
    await act(() => void (root.querySelector("form") as HTMLFormElement).requestSubmit());
    await settle();
    expect(root.querySelector('[role="alert"]')?.textContent).toBe(NO_CODE);
    expect(sent.map((s) => s.name)).not.toContain("join_shop");
    const submit = root.querySelector('button[type="submit"]') as HTMLButtonElement;
    expect([submit.textContent, submit.disabled]).toEqual(["Join the shop", false]);
    expect(done).not.toHaveBeenCalled();
  });

  it("keeps what was typed across Back and looks again on return, and on Look again", async () => {
    answers = { find_main_computers: [] };
    await openJoin();
    await type("Main computer's address", "10.1.1.1");
    await type("Code from the owner", "ABCD");
    await click("Back");
    expect(text()).toContain("Set up your shop");
    await click("This shop already uses Vantolo? Join it from this device");
    expect([field("Main computer's address").value, field("Code from the owner").value]).toEqual(["10.1.1.1", "ABCD"]);
    await click("Look again");
    expect(sent.filter((s) => s.name === "find_main_computers")).toHaveLength(3);
  });
});
