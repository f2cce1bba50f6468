// The phone transport's session, its one retry, its offline sentence and the reload rule; the
// signed-out event for every failing call.
import { afterEach, describe, expect, it, vi } from "vitest";
import { brokenStorage, memoryStorage } from "./testing";
import { actIn, callCommand, phoneTransport, reloadForVersion, shellTransport, SIGNED_OUT_EVENT, uploadFile, useTransportForTests } from "./transport";

describe("reloadForVersion", () => {
  it("reloads once per reported version, never for this version or while a sale is open", () => {
    const storage = memoryStorage();
    const reload = vi.fn();
    expect(reloadForVersion(null, false, storage, reload)).toBe(false);
    expect(reloadForVersion("", false, storage, reload)).toBe(false);
    expect(reloadForVersion("1.1.0", false, storage, reload)).toBe(false);
    expect(reloadForVersion("1.2.0", true, storage, reload)).toBe(false);
    expect(storage.getItem("vantolo.reloaded-for")).toBeNull();
    expect(reloadForVersion("1.2.0", false, storage, reload)).toBe(true);
    expect(storage.getItem("vantolo.reloaded-for")).toBe("1.2.0");
    expect(reloadForVersion("1.2.0", false, storage, reload)).toBe(false);
    expect(reloadForVersion("1.3.0", false, storage, reload)).toBe(true);
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it("still reloads when storage fails", () => {
    const reload = vi.fn();
    expect(reloadForVersion("2.0.0", false, brokenStorage(), reload)).toBe(true);
    expect(reload).toHaveBeenCalledOnce();
  });
});

type Answer = { status: number; body?: string; headers?: Record<string, string> };

function fakeMainComputer(answers: Record<string, Answer[]>) {
  const calls: { url: string; init?: RequestInit }[] = [];
  const fetchFn = (async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    const queue = answers[url];
    if (!queue || queue.length === 0) throw new TypeError("Failed to fetch");
    const a = queue.length > 1 ? queue.shift()! : queue[0];
    return new Response(a.body ?? null, { status: a.status, headers: a.headers });
  }) as unknown as typeof fetch;
  return { fetchFn, calls };
}

function phone(fetchFn: typeof fetch, storage = memoryStorage(), saleOpen = () => false) {
  const reload = vi.fn();
  return { t: phoneTransport({ fetch: fetchFn, storage, reload, saleOpen }), reload, storage };
}

describe("phoneTransport", () => {
  it("makes a session once, keeps it in the tab and sends it with every call", async () => {
    const { fetchFn, calls } = fakeMainComputer({
      "/app/session": [{ status: 200, body: '{"token":"tok1"}' }],
      "/app/call/app_status": [{ status: 200, body: '{"set_up":true}' }],
    });
    const { t, storage } = phone(fetchFn);
    expect(await t.call("app_status", {})).toEqual({ set_up: true });
    expect(await t.call("app_status", {})).toEqual({ set_up: true });
    expect(calls.filter((c) => c.url === "/app/session")).toHaveLength(1);
    expect(storage.getItem("vantolo.phone-session")).toBe("tok1");
    const headers = calls[1].init!.headers as Record<string, string>;
    expect(headers["x-vantolo-session"]).toBe("tok1");
    expect(headers["content-type"]).toBe("application/json");
    expect(calls[1].init!.body).toBe("{}");
  });

  it("uses a token already in the tab's storage", async () => {
    const { fetchFn, calls } = fakeMainComputer({ "/app/call/touch": [{ status: 200, body: "null" }] });
    const { t } = phone(fetchFn, memoryStorage({ "vantolo.phone-session": "kept" }));
    expect(await t.call("touch", {})).toBeNull();
    expect(calls.map((c) => c.url)).toEqual(["/app/call/touch"]);
  });

  it("retries a 401 exactly once with a new session; a second 401 is no_session", async () => {
    const { fetchFn, calls } = fakeMainComputer({
      "/app/session": [{ status: 200, body: '{"token":"new"}' }],
      "/app/call/list_staff": [{ status: 401, body: '{"code":"no_session","message":"start again"}' }],
    });
    const { t, storage } = phone(fetchFn, memoryStorage({ "vantolo.phone-session": "old" }));
    await expect(t.call("list_staff", {})).rejects.toEqual({ code: "no_session", message: "start again" });
    expect(calls.map((c) => c.url)).toEqual(["/app/call/list_staff", "/app/session", "/app/call/list_staff"]);
    expect(storage.getItem("vantolo.phone-session")).toBe("new");
  });

  it("answers offline when the main computer cannot be reached, the token request included", async () => {
    const { fetchFn } = fakeMainComputer({});
    const { t } = phone(fetchFn);
    await expect(t.call("app_status", {})).rejects.toMatchObject({
      code: "offline",
      message:
        "Can't reach the main computer. Check this phone is on the shop's Wi-Fi and Vantolo is open there.",
    });
  });

  it("maps a failure without a JSON body to the main computer's fixed sentence", async () => {
    const { fetchFn } = fakeMainComputer({ "/app/call/sync_now": [{ status: 502, body: "<html>" }] });
    const { t } = phone(fetchFn, memoryStorage({ "vantolo.phone-session": "s" }));
    await expect(t.call("sync_now", {})).rejects.toMatchObject({
      code: "internal",
      message: "The main computer couldn't do that; try again.",
    });
  });

  it("reloads for a new version but still finishes the command", async () => {
    const { fetchFn } = fakeMainComputer({
      "/app/call/touch": [{ status: 200, body: "null", headers: { "x-app-version": "1.2.0" } }],
    });
    const { t, reload } = phone(fetchFn, memoryStorage({ "vantolo.phone-session": "s" }));
    expect(await t.call("touch", {})).toBeNull();
    expect(await t.call("touch", {})).toBeNull();
    expect(reload).toHaveBeenCalledOnce();
  });
});

describe("callCommand and uploadFile", () => {
  afterEach(() => {
    useTransportForTests(null);
    actIn(null);
    vi.unstubAllGlobals();
  });

  it("fire the signed-out event once per signed_out failure, uploads too", async () => {
    const target = new EventTarget();
    vi.stubGlobal("window", target);
    let fired = 0;
    target.addEventListener(SIGNED_OUT_EVENT, () => fired++);
    const signedOut = { code: "signed_out", message: "sign in first" };
    useTransportForTests({ call: async () => Promise.reject(signedOut), upload: async () => Promise.reject(signedOut) });
    await expect(callCommand("list_staff")).rejects.toMatchObject({ code: "signed_out" });
    expect(fired).toBe(1);
    const file = new File(["a"], "x.csv");
    await expect(uploadFile("import_preview", file)).rejects.toMatchObject({ code: "signed_out" });
    expect(fired).toBe(2);
    useTransportForTests({ call: async () => Promise.reject("Command x not found"), upload: async () => null });
    await expect(callCommand("x")).rejects.toMatchObject({ code: "internal", message: "Command x not found" });
    expect(fired).toBe(2);
  });

  it("send a file's raw bytes through the bridge with its name URI-encoded", async () => {
    const seen: { name: string; body: unknown; headers?: Record<string, string> }[] = [];
    const bridge = {
      invoke: async (name: string, body?: unknown, headers?: Record<string, string>) => {
        seen.push({ name, body, headers });
        return { ok: true };
      },
    };
    useTransportForTests(shellTransport(() => bridge));
    expect(await uploadFile("import_preview", new File([new Uint8Array([7, 8])], "my stock é.csv"))).toEqual({ ok: true });
    expect(Array.from(seen[0].body as Uint8Array)).toEqual([7, 8]);
    expect(seen[0].headers).toEqual({ "x-file-name": "my%20stock%20%C3%A9.csv" });
    expect(await callCommand("app_status")).toEqual({ ok: true });
    expect(seen[1]).toEqual({ name: "app_status", body: {}, headers: {} });
  });

  it("name the sign-in the page acts in, and never show an earlier sign-in's answer", async () => {
    const seen: [string, Record<string, string> | undefined][] = [];
    const answers: ((v: unknown) => void)[] = [];
    const refusals: ((v: unknown) => void)[] = [];
    const bridge = {
      invoke: (name: string, _body?: unknown, headers?: Record<string, string>) => {
        seen.push([name, headers]);
        return new Promise((resolve, reject) => {
          answers.push(resolve);
          refusals.push(reject);
        });
      },
    };
    vi.stubGlobal("window", new EventTarget());
    useTransportForTests(shellTransport(() => bridge));
    const outcome = (p: Promise<unknown>) => {
      const seenBy = { value: "pending" as string };
      p.then(
        () => (seenBy.value = "answered"),
        () => (seenBy.value = "refused"),
      );
      return seenBy;
    };
    // Nobody signed in: no sign-in is named, as tests and tools send.
    const before = outcome(callCommand("list_staff"));
    actIn("s1");
    const ama = [outcome(callCommand("report", { request: {} })), outcome(callCommand("find_backups", { folder: "/x" })), outcome(uploadFile("import_preview", new File(["a"], "a.csv")))];
    const status = outcome(callCommand("app_status"));
    // The page locks, then Kofi signs in: what Ama's calls answer is never shown to him.
    actIn("s2");
    const kofi = outcome(callCommand("sales_today"));
    await new Promise((r) => setTimeout(r, 0));
    const named = Object.fromEntries(seen.map(([n, h]) => [n, h?.["x-vantolo-sign-in"] ?? null]));
    expect(named).toEqual({ list_staff: null, report: "s1", find_backups: "s1", import_preview: "s1", app_status: null, sales_today: "s2" });
    const at = (name: string) => seen.findIndex(([n]) => n === name);
    answers[at("list_staff")]({});
    answers[at("report")]({});
    refusals[at("find_backups")]({ code: "signed_out", message: "no" });
    answers[at("import_preview")]({});
    answers[at("app_status")]({});
    answers[at("sales_today")]([]);
    await new Promise((r) => setTimeout(r, 0));
    expect([before.value, ...ama.map((o) => o.value), status.value, kofi.value]).toEqual(["answered", "pending", "pending", "pending", "answered", "answered"]);
  });
});
