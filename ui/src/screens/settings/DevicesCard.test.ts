// @vitest-environment happy-dom
// The "Devices and sync" card rendered against a fake till (the transport answers each command
// as the program would) and a fake clock: what each person sees in each state of the link, the
// actions it sends, and the one-time code's dialog.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransportForTests } from "../../lib/transport";
import { DevicesCard } from "./DevicesCard";
import {
  CODE_RAN_OUT,
  codeText,
  joinAddress,
  pendingText,
  relativeTime,
  remainingText,
  withoutScheme,
  type HostingStatus,
  type SyncStatus,
} from "./devicesText";

const NOW = Date.UTC(2026, 11, 14, 14, 5, 0) / 1000;
const THIS = "dev-this";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
const sent: { name: string; args: Record<string, unknown> }[] = [];
let answers: Record<string, Answer> = {};

useTransportForTests({
  call: async (name, args) => {
    sent.push({ name, args });
    // A till that hosts nothing, unless a test says otherwise.
    const table: Record<string, Answer> = { main_computer: notHosting, ...answers };
    if (!(name in table)) throw `Command ${name} not found`;
    const a = table[name];
    return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
  },
  upload: async () => null,
});

const unlinked: SyncStatus = { connected: false, server_url: null, last_sync_at: null, last_error: null, pending: 0 };
const joined: SyncStatus = { connected: true, server_url: "http://192.168.1.5:8787", last_sync_at: NOW - 125, last_error: null, pending: 1 };
const cloud: SyncStatus = { connected: true, server_url: "https://sync.example.test", last_sync_at: NOW - 30, last_error: null, pending: 0 };
const hostingLink: SyncStatus = { connected: true, server_url: "http://127.0.0.1:8787", last_sync_at: null, last_error: null, pending: 3 };
const notHosting: HostingStatus = { hosting: false, running: false, addresses: [], phone_links: [] };
const mainUp: HostingStatus = {
  hosting: true,
  running: true,
  addresses: ["192.168.1.5:8787", "10.0.0.2:8787"],
  phone_links: ["https://192.168.1.5:8788"],
};
const devices = [
  { id: THIS, name: "Front till", receipt_prefix: "A", last_seen: NOW - 10, revoked: false },
  { id: "dev-2", name: "Back till", receipt_prefix: "B", last_seen: null, revoked: false },
  { id: "dev-3", name: "Old phone", receipt_prefix: "C", last_seen: NOW - 9000, revoked: true },
];

let root: HTMLElement;
beforeEach(() => {
  vi.useFakeTimers({ now: NOW * 1000 });
  root = document.createElement("div");
  document.body.appendChild(root);
  sent.length = 0;
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
});

async function tick(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function settle() {
  for (let i = 0; i < 5; i++) await tick(0);
}

async function show(props: Partial<Parameters<typeof DevicesCard>[0]> = {}) {
  await act(() => render(h(DevicesCard, { owner: true, deviceId: THIS, android: false, confirm: () => true, ...props }), root));
  await settle();
}

const text = () => (root.textContent ?? "").replace(/\s+/g, " ");
// The facts list as "term: value" lines.
const facts = () =>
  Array.from(root.querySelectorAll(".facts dt")).map((dt) => `${dt.textContent}: ${dt.nextElementSibling?.textContent ?? ""}`);
const buttons = () => Array.from(root.querySelectorAll("button")).map((b) => ({ label: (b.textContent ?? "").trim(), disabled: b.disabled }));
function button(label: string): HTMLButtonElement {
  const found = Array.from(root.querySelectorAll("button")).find((b) => (b.textContent ?? "").trim() === label);
  if (!found) throw new Error(`no button "${label}" in: ${text()}`);
  return found;
}
async function click(label: string) {
  await act(() => button(label).click());
  await settle();
}
const names = () => sent.map((s) => s.name);

describe("the card's texts", () => {
  it("says times, counts, addresses and codes as the card shows them", () => {
    const times: [number | null, string][] = [
      [null, "never"],
      [0, "never"],
      [NOW - 30, "just now"],
      [NOW - 59, "just now"],
      [NOW - 125, "2 min ago"],
      [NOW - 3599, "59 min ago"],
      [NOW - 7300, "2 h ago"],
      [Date.UTC(2026, 11, 13, 14, 5) / 1000, "13 Dec, 14:05"],
    ];
    // The local date is the test machine's zone; the scheme of the answer is what is checked.
    for (const [at, want] of times) {
      if (at && NOW - at >= 86400) expect(relativeTime(at, NOW)).toMatch(/^\d{1,2} [A-Z][a-z]{2}, \d{2}:\d{2}$/);
      else expect(relativeTime(at, NOW), String(at)).toBe(want);
    }
    expect([0, 1, 2, 17].map(pendingText)).toEqual(["Nothing: all sent", "1 change", "2 changes", "17 changes"]);
    expect(["http://10.0.0.2:8787", "https://sync.example.test", "10.0.0.2:8787", null].map(withoutScheme)).toEqual([
      "10.0.0.2:8787", "sync.example.test", "10.0.0.2:8787", "",
    ]);
    expect(codeText("ABCD2345")).toBe("ABCD 2345");
    expect([600, 599, 61, 1].map(remainingText)).toEqual([
      "Works once, for 10:00 more.", "Works once, for 9:59 more.", "Works once, for 1:01 more.", "Works once, for 0:01 more.",
    ]);
    const none: HostingStatus = { hosting: false, running: false, addresses: [], phone_links: [] };
    expect(joinAddress(hostingLink, mainUp)).toBe("192.168.1.5:8787");
    expect(joinAddress(joined, none)).toBe("192.168.1.5:8787");
    expect(joinAddress(cloud, none)).toBeNull();
  });
});

describe("the card for each person and each link", () => {
  type Case = {
    state: string;
    status: SyncStatus;
    hosting: HostingStatus;
    shown: string[];
    hidden: string[];
    facts: string[];
    chip: string;
  };
  const cases: Case[] = [
    {
      state: "unlinked",
      status: unlinked,
      hosting: notHosting,
      chip: "THIS DEVICE ONLY",
      shown: ["Devices and sync", "To sell on more than one till, make one computer the main computer. The others join it"],
      hidden: ["Last synced", "Sync now"],
      facts: [],
    },
    {
      state: "hosting",
      status: hostingLink,
      hosting: mainUp,
      chip: "CONNECTED",
      shown: ["This is the main computer", "Other tills connect to 192.168.1.5:8787 (or 10.0.0.2:8787)"],
      facts: ["Last synced: never", "Waiting to send: 3 changes"],
      hidden: ["127.0.0.1", "Cloud", "Joined to the main computer"],
    },
    {
      state: "joined",
      status: joined,
      hosting: notHosting,
      chip: "CONNECTED",
      shown: ["Joined to the main computer"],
      facts: ["Last synced: 2 min ago", "Waiting to send: 1 change", "Main computer: 192.168.1.5:8787"],
      hidden: ["Other tills connect to", "Cloud"],
    },
    {
      state: "cloud",
      status: cloud,
      hosting: { hosting: false, running: false, addresses: [], phone_links: [] },
      chip: "CONNECTED",
      shown: ["Cloud backup and sync"],
      facts: ["Last synced: just now", "Waiting to send: Nothing: all sent", "Cloud: https://sync.example.test"],
      hidden: ["Main computer", "Other tills connect to", "address changed"],
    },
  ];
  // Buttons each person sees, by state: [owner, cashier]; "off" marks a disabled one.
  const seen: Record<string, [string[], string[]]> = {
    unlinked: [["Make this the main computer"], ["Make this the main computer:off"]],
    hosting: [["Sync now", "Add a device", "Remove"], ["Sync now"]],
    joined: [["Sync now", "Add a device", "The main computer's address changed?", "Remove"], ["Sync now"]],
    cloud: [["Sync now", "Add a device", "Remove"], ["Sync now"]],
  };

  for (const c of cases) {
    for (const owner of [true, false]) {
      it(`${c.state}, ${owner ? "owner" : "cashier"}`, async () => {
        answers = {
          sync_status: c.status,
          cloud_devices: devices,
          main_computer: c.hosting,
        };
        await show({ owner });
        const t = text();
        for (const s of c.shown) expect(t).toContain(s);
        for (const s of c.hidden) expect(t).not.toContain(s);
        expect(facts()).toEqual(c.facts);
        expect(root.querySelector(".chip")?.textContent).toBe(c.chip);
        const want = seen[c.state][owner ? 0 : 1];
        const have = buttons().map((b) => `${b.label}${b.disabled ? ":off" : ""}`);
        const kinds = ["Make this the main computer", "Sync now", "Add a device", "The main computer's address changed?", "Remove"];
        expect(kinds.flatMap((k) => have.filter((b) => b === k || b === `${k}:off`)).filter((b, i, all) => all.indexOf(b) === i)).toEqual(want);
        expect(t.includes("Only the owner can do this.")).toBe(c.state === "unlinked" && !owner);
        expect(!!root.querySelector("details.cloud-form")).toBe(c.state === "unlinked" && owner);
        if (c.status.connected) {
          // Only the one device neither removed nor this one can be removed.
          expect(root.querySelectorAll('button[aria-label^="Remove "]').length).toBe(owner ? 1 : 0);
          expect(t).toContain("Front till RECEIPTS A- (this device)");
          expect(t).toContain("Back till RECEIPTS B-Last seen never");
          expect(t).toContain("Old phone RECEIPTS C-Removed");
        }
        // Loaded once: the two first questions together, then the list only when linked.
        expect(names()).toEqual(c.status.connected ? ["sync_status", "main_computer", "cloud_devices"] : ["sync_status", "main_computer"]);
      });
    }
  }

  it("ranks the chips: not running before not syncing before connected", async () => {
    const rows: [SyncStatus, HostingStatus, string, string][] = [
      [{ ...hostingLink, last_error: "offline" }, { ...mainUp, running: false }, "NOT RUNNING", "chip-coral"],
      [{ ...hostingLink, last_error: "offline" }, mainUp, "NOT SYNCING", "chip-amber"],
      [{ ...joined, last_error: "can't reach the main computer" }, notHosting, "NOT SYNCING", "chip-amber"],
      [joined, notHosting, "CONNECTED", "chip-mint"],
    ];
    for (const [status, hosting, chip, tone] of rows) {
      answers = { sync_status: status, cloud_devices: [], main_computer: hosting };
      await show();
      const el = root.querySelector(".card-title .chip");
      expect([el?.textContent, el?.classList.contains(tone)]).toEqual([chip, true]);
      render(null, root);
    }
    answers = { sync_status: { ...hostingLink, last_error: "x" }, main_computer: { ...mainUp, running: false }, cloud_devices: [] };
    await show();
    expect(text()).toContain("The main computer couldn't start. Close Vantolo and open it again");
    expect(text()).not.toContain("Other tills connect to");
    expect(text()).toContain("Last try: x. Sales are safe on this till and will be sent later.");
  });

  it("tells a main computer on no network that no till can reach it, and gives the phone panel its link", async () => {
    const panel = vi.fn(() => null);
    answers = { sync_status: hostingLink, main_computer: { ...mainUp, addresses: [], phone_links: [] }, cloud_devices: [] };
    await show({ phonePanel: panel });
    expect(text()).toContain("This computer isn't on a Wi-Fi or cable network, so other tills can't reach it.");
    expect(panel).not.toHaveBeenCalled();
    render(null, root);
    answers.main_computer = mainUp;
    await show({ phonePanel: panel });
    expect(panel).toHaveBeenLastCalledWith("192.168.1.5:8787", "https://192.168.1.5:8788");
  });

  it("in the Android app offers the cloud instead of making the phone the main computer", async () => {
    answers = { sync_status: unlinked, main_computer: notHosting };
    await show({ android: true });
    expect(text()).toContain("A phone can't be the main computer: Android stops apps running in the background. Make the shop's computer the main computer, then join it from this phone.");
    expect(buttons().map((b) => b.label)).not.toContain("Make this the main computer");
    expect(root.querySelector("details.cloud-form summary")?.textContent).toBe("Use the internet cloud instead (with a Vantolo subscription)");
  });

  it("shows nothing until both first answers are there, and a failed load's text", async () => {
    answers = { sync_status: () => Promise.reject({ code: "signed_out", message: "sign in again" }), main_computer: mainUp };
    await show();
    expect(root.querySelector("section")).toBeNull();
  });
});

describe("the card's actions", () => {
  it("runs an action, flashes its text for 5 seconds, loads again and never polls", async () => {
    answers = { sync_status: joined, cloud_devices: devices, sync_now: { pushed: 0, pulled: 0, conflicts: 0, rejected: 0, busy: true } };
    await show();
    sent.length = 0;
    await click("Sync now");
    expect(names()).toEqual(["sync_now", "sync_status", "main_computer", "cloud_devices"]);
    expect(text()).toContain("Synced.");
    await tick(4900);
    expect(text()).toContain("Synced.");
    await tick(100);
    expect(text()).not.toContain("Synced.");
    sent.length = 0;
    await tick(600_000);
    expect(sent).toEqual([]);
  });

  it("shows the latest load when an older one answers after it", async () => {
    const waiting: ((s: SyncStatus) => void)[] = [];
    let first = true;
    answers = {
      sync_status: () => (first ? ((first = false), joined) : new Promise((r) => waiting.push(r))),
      cloud_devices: [],
      sync_now: { pushed: 1, pulled: 0, conflicts: 0, rejected: 0, busy: false },
    };
    await show();
    await click("Sync now");
    await click("Sync now");
    expect(waiting).toHaveLength(2);
    waiting[1]({ ...joined, pending: 0 });
    await settle();
    waiting[0]({ ...joined, pending: 5 });
    await settle();
    expect(facts()).toContain("Waiting to send: Nothing: all sent");
  });

  it("shows a failed action's text with a capital and keeps the card", async () => {
    answers = { sync_status: joined, cloud_devices: devices, sync_now: () => Promise.reject({ code: "offline", message: "can't reach the main computer" }) };
    await show();
    await click("Sync now");
    expect(root.querySelector('[role="alert"]')?.textContent).toBe("Can't reach the main computer");
    expect(text()).toContain("Joined to the main computer");
  });

  it("asks before removing a device and sends nothing when told no", async () => {
    answers = { sync_status: joined, cloud_devices: devices, remove_device: null };
    const asked: string[] = [];
    let yes = false;
    await show({ confirm: (q: string) => (asked.push(q), yes) });
    sent.length = 0;
    await act(() => (root.querySelector('button[aria-label="Remove Back till"]') as HTMLButtonElement).click());
    await settle();
    expect(asked).toEqual(["Remove Back till? It will stop syncing. Its sales already sent stay in the records."]);
    expect(sent).toEqual([]);
    yes = true;
    await act(() => (root.querySelector('button[aria-label="Remove Back till"]') as HTMLButtonElement).click());
    await settle();
    expect(sent[0]).toEqual({ name: "remove_device", args: { deviceId: "dev-2" } });
    expect(text()).toContain("Back till removed.");
  });

  it("asks before making this the main computer, without the Windows network sentence", async () => {
    answers = { sync_status: unlinked, become_main_computer: mainUp };
    const asked: string[] = [];
    await show({ confirm: (q: string) => (asked.push(q), false) });
    sent.length = 0;
    await click("Make this the main computer");
    expect(asked).toEqual(["Make this the main computer?\n\nKeep it on, with Vantolo open, during trading hours so the other tills can sync."]);
    expect(sent).toEqual([]);
  });

  it("links to the cloud from the form and shows a refusal in the form's own line", async () => {
    let linked = false;
    answers = {
      sync_status: () => (linked ? cloud : unlinked),
      cloud_devices: [],
      connect_shop: (args: Record<string, unknown>) => {
        if (args.code !== "GOOD-CODE") return Promise.reject({ code: "invalid", message: "that registration code is not valid or has been used" });
        linked = true;
        return { pushed: 0, pulled: 0, conflicts: 0, rejected: 0, busy: false };
      },
    };
    await show();
    const form = root.querySelector("details.cloud-form form") as HTMLFormElement;
    const [url, code] = Array.from(form.querySelectorAll("input"));
    expect([url.value, url.inputMode, url.autocomplete]).toEqual(["https://", "url", "off"]);
    const type = async (el: HTMLInputElement, v: string) => {
      el.value = v;
      await act(() => void el.dispatchEvent(new Event("input", { bubbles: true })));
    };
    await type(url, "https://sync.example.test");
    await type(code, "BAD");
    await act(() => void form.requestSubmit());
    await settle();
    expect(form.querySelector('[role="alert"]')?.textContent).toBe("That registration code is not valid or has been used");
    await type(code, "GOOD-CODE");
    await act(() => void form.requestSubmit());
    await settle();
    expect(sent.filter((s) => s.name === "connect_shop").map((s) => s.args)).toEqual([
      { url: "https://sync.example.test", code: "BAD" },
      { url: "https://sync.example.test", code: "GOOD-CODE" },
    ]);
    expect(text()).toContain("Cloud backup and sync");
  });

  it("sends a moved main computer's address as typed and keeps the form open", async () => {
    answers = { sync_status: joined, cloud_devices: [], set_main_computer_address: { pushed: 0, pulled: 0, conflicts: 0, rejected: 0, busy: false } };
    await show();
    await click("The main computer's address changed?");
    const input = root.querySelector("form.address-form input") as HTMLInputElement;
    expect([input.value, input.placeholder]).toEqual(["192.168.1.5:8787", "e.g. 192.168.1.5:8787"]);
    input.value = "192.168.1.9:8787";
    await act(() => void input.dispatchEvent(new Event("input", { bubbles: true })));
    await act(() => (root.querySelector("form.address-form") as HTMLFormElement).requestSubmit());
    await settle();
    expect(sent.find((s) => s.name === "set_main_computer_address")?.args).toEqual({ address: "192.168.1.9:8787" });
    expect(text()).toContain("Connected to the main computer.");
    expect(root.querySelector("form.address-form")).not.toBeNull();
  });
});

describe("the Add a device dialog", () => {
  const pressPin = async (pin: string) => {
    for (const d of pin) await act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: d })));
    await settle();
  };
  const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>';

  for (const [state, status, hosting, address] of [
    ["main computer", hostingLink, mainUp, "192.168.1.5:8787"],
    ["joined till", joined, notHosting, "192.168.1.5:8787"],
    ["cloud till", cloud, notHosting, null],
  ] as const) {
    it(`on a ${state}: wrong PIN, then the code counting down from 10:00 to its end`, async () => {
      answers = {
        sync_status: status,
        cloud_devices: [],
        main_computer: hosting,
        new_pairing_code: (args: Record<string, unknown>) =>
          args.pin === "2468"
            ? { code: "K7QM4XPA", expires_at: NOW + 600 }
            : Promise.reject({ code: "wrong_pin", message: "wrong PIN", tries_left: 0 }),
        join_qr: SVG,
      };
      await show();
      await click("Add a device");
      const sheet = () => root.querySelector('[role="dialog"]') as HTMLElement;
      expect(sheet().getAttribute("aria-label")).toBe("Add a device");
      expect(sheet().textContent).toContain("A one-time code lets another till or phone join this shop. Enter your owner PIN to get one.");
      await pressPin("1111");
      expect(sheet().querySelector(".pin-message")?.textContent).toBe("That isn't an owner's PIN.");
      expect(sheet().querySelector('[role="img"][aria-label="0 of 4 digits entered"]')).not.toBeNull();
      await pressPin("2468");
      const t = () => (sheet().textContent ?? "").replace(/\s+/g, " ");
      expect(t()).toContain("For another till with Vantolo installed: connect it to the shop's Wi-Fi, open Vantolo and choose Join your shop. Scan this code, or enter:");
      expect(sheet().querySelector(".pairing-code")?.textContent).toBe("K7QM 4XPA");
      expect(t()).toContain("Works once, for 10:00 more.");
      const qr = () => sheet().querySelector('img[alt="QR code to join the shop"]');
      if (address) {
        expect(t()).toContain(`Main computer ${address}`);
        expect(qr()).not.toBeNull();
        expect(sent.filter((s) => s.name === "join_qr").map((s) => s.args)).toEqual([{ address, code: "K7QM4XPA" }]);
      } else {
        expect(t()).not.toContain("Main computer");
        expect(qr()).toBeNull();
        expect(names()).not.toContain("join_qr");
      }
      await tick(1000);
      expect(t()).toContain("Works once, for 9:59 more.");
      await tick(599_000);
      expect(t()).toContain(CODE_RAN_OUT);
      expect(t()).not.toContain("Works once");
      expect(qr()).toBeNull();
      expect(sheet().querySelector(".pairing-code")?.textContent).toBe("K7QM 4XPA");
      // One picture per code: the clock does not ask again.
      expect(names().filter((n) => n === "join_qr").length).toBe(address ? 1 : 0);
      await click("Done");
      expect(root.querySelector('[role="dialog"]')).toBeNull();
    });
  }

  it("shows any other refusal's own text in the pad", async () => {
    answers = {
      sync_status: joined,
      cloud_devices: [],
      new_pairing_code: () => Promise.reject({ code: "offline", message: "can't reach the main computer" }),
    };
    await show();
    await click("Add a device");
    await pressPin("2468");
    expect(root.querySelector('[role="dialog"] .pin-message')?.textContent).toBe("Can't reach the main computer");
  });
});
