// The phone transport's session, its one retry, its offline sentence and the reload rule; the
// signed-out event for every failing call.
import { afterEach, describe, expect, it, vi } from "vitest";
import { brokenStorage, memoryStorage } from "./testing";
import { ANSWER_DROPPED, AnswerDropped, answerDropped, errorText } from "./errors";
import { actIn, callCommand, phoneTransport, reloadForVersion, shellTransport, SIGNED_OUT_EVENT, uploadFile, useTransportForTests, type Transport } from "./transport";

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

  it("takes a new session as the PIN is sent, unless the one it holds is signed in to", async () => {
    const session = (token: string): Answer => ({ status: 200, body: JSON.stringify({ token }) });
    const NOBODY: Answer = { status: 200, body: '{"set_up":true,"session":null}' };
    const SOMEONE: Answer = { status: 200, body: '{"set_up":true,"session":{"name":"Ama"}}' };
    const SIGNED_IN: Answer = { status: 200, body: '{"name":"Ama"}' };
    const WRONG: Answer = { status: 400, body: '{"code":"wrong_pin","message":"wrong PIN","tries_left":4}' };
    const OUT: Answer = { status: 400, body: '{"code":"signed_out","message":"sign in again"}' };
    const GONE: Answer = { status: 401, body: '{"code":"no_session","message":"start again"}' };
    const OK: Answer = { status: 200, body: "null" };
    // Each case: the session kept in the tab, the main computer's answers by path (the last one
    // repeats), the page's calls in turn, and what the main computer is sent: "session", or a
    // call and the session it names.
    const cases: { what: string; kept?: string; answers: Record<string, Answer[]>; calls: string[]; sent: string[] }[] = [
      {
        what: "a new page: its status on the session it took, its sign-in on a new one",
        answers: { "/app/call/app_status": [NOBODY], "/app/call/sign_in": [SIGNED_IN] },
        calls: ["app_status", "sign_in"],
        sent: ["session", "app_status t1", "session", "sign_in t2"],
      },
      {
        what: "a page whose kept session is no one's",
        kept: "t0",
        answers: { "/app/call/app_status": [NOBODY], "/app/call/sign_in": [SIGNED_IN] },
        calls: ["app_status", "sign_in"],
        sent: ["app_status t0", "session", "sign_in t1"],
      },
      {
        what: "a wrong PIN, then the right one: each on a session of its own",
        kept: "t0",
        answers: { "/app/call/sign_in": [WRONG, SIGNED_IN] },
        calls: ["sign_in", "sign_in"],
        sent: ["session", "sign_in t1", "session", "sign_in t2"],
      },
      {
        what: "signed in: signing in again keeps its session",
        answers: { "/app/call/sign_in": [SIGNED_IN] },
        calls: ["sign_in", "sign_in"],
        sent: ["session", "sign_in t1", "sign_in t1"],
      },
      {
        what: "a page opened again, its session signed in to",
        kept: "t0",
        answers: { "/app/call/app_status": [SOMEONE], "/app/call/sign_in": [SIGNED_IN] },
        calls: ["app_status", "sign_in"],
        sent: ["app_status t0", "sign_in t0"],
      },
      {
        what: "signed out, then a sign-in",
        answers: { "/app/call/sign_in": [SIGNED_IN], "/app/call/sign_out": [OK] },
        calls: ["sign_in", "sign_out", "sign_in"],
        sent: ["session", "sign_in t1", "sign_out t1", "session", "sign_in t2"],
      },
      {
        what: "a call refused as signed out (the idle lock), then a sign-in",
        kept: "t0",
        answers: { "/app/call/app_status": [SOMEONE], "/app/call/touch": [OUT], "/app/call/sign_in": [SIGNED_IN] },
        calls: ["app_status", "touch", "sign_in"],
        sent: ["app_status t0", "touch t0", "session", "sign_in t1"],
      },
      {
        what: "the status says no one is signed in any more, then a sign-in",
        kept: "t0",
        answers: { "/app/call/app_status": [SOMEONE, NOBODY], "/app/call/sign_in": [SIGNED_IN] },
        calls: ["app_status", "app_status", "sign_in"],
        sent: ["app_status t0", "app_status t0", "session", "sign_in t1"],
      },
      {
        what: "the new session gone before its PIN was checked: one more session, the sign-in once more",
        answers: { "/app/call/sign_in": [GONE, SIGNED_IN] },
        calls: ["sign_in"],
        sent: ["session", "sign_in t1", "session", "sign_in t2"],
      },
      {
        what: "its sign-in's answer lost: the next PIN takes a new session",
        kept: "t0",
        answers: { "/app/call/sign_in": [] },
        calls: ["sign_in", "sign_in"],
        sent: ["session", "sign_in t1", "session", "sign_in t2"],
      },
    ];
    for (const c of cases) {
      let made = 0;
      const sessions = Array.from({ length: 5 }, () => session(`t${++made}`));
      const { fetchFn, calls } = fakeMainComputer({ ...c.answers, "/app/session": sessions });
      const { t, storage } = phone(fetchFn, memoryStorage(c.kept ? { "vantolo.phone-session": c.kept } : {}));
      for (const name of c.calls) await t.call(name, {}).catch(() => undefined);
      const sent = calls.map(({ url, init }) =>
        url === "/app/session" ? "session" : `${url.slice("/app/call/".length)} ${(init!.headers as Record<string, string>)["x-vantolo-session"]}`,
      );
      expect(sent, c.what).toEqual(c.sent);
      const last = c.sent[c.sent.length - 1].split(" ")[1];
      expect(storage.getItem("vantolo.phone-session"), c.what).toBe(last);
    }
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
    // Ama's calls were dropped the moment the page stopped showing her: settled, never shown.
    expect([before.value, ...ama.map((o) => o.value), status.value, kofi.value]).toEqual(["answered", "refused", "refused", "refused", "answered", "answered"]);
  });
});

// What became of a promise so far, read without waiting for it.
function watch<T>(p: Promise<T>) {
  const seen: { state: "pending" | "answered" | "failed"; value?: T; failure?: unknown } = { state: "pending" };
  p.then(
    (value) => Object.assign(seen, { state: "answered", value }),
    (failure: unknown) => Object.assign(seen, { state: "failed", failure }),
  );
  return seen;
}
const turn = () => new Promise((r) => setTimeout(r, 0));

// A transport whose every call waits until the test says how it ends.
function heldTransport() {
  const calls: { name: string; signIn: string | null | undefined; answer: (v: unknown) => void; refuse: (e: unknown) => void }[] = [];
  const held = (name: string, signIn: string | null | undefined) =>
    new Promise<unknown>((answer, refuse) => calls.push({ name, signIn, answer, refuse }));
  const t: Transport = { call: (name, _args, signIn) => held(name, signIn), upload: (name, _b, _f, signIn) => held(name, signIn) };
  return { t, calls };
}

describe("every call settles, whatever becomes of its answer", () => {
  afterEach(() => {
    useTransportForTests(null);
    actIn(null);
    vi.unstubAllGlobals();
  });

  // How the till's answer ends, if it ever comes, after the page stopped showing the sign-in.
  const endings: [string, ((c: { answer: (v: unknown) => void; refuse: (e: unknown) => void }) => void) | null][] = [
    ["answered", (c) => c.answer({ ok: true })],
    ["refused as signed out", (c) => c.refuse({ code: "signed_out", message: "sign in first" })],
    ["refused", (c) => c.refuse({ code: "invalid", message: "no" })],
    ["offline", (c) => c.refuse(new Error("gone"))],
    ["never answered", null],
  ];
  const changes: [string, string | null][] = [
    ["the page locks", null],
    ["another person signs in", "s2"],
  ];

  it("drops a call of an earlier sign-in at once, without a word and without the signed-out event", async () => {
    const target = new EventTarget();
    vi.stubGlobal("window", target);
    let signedOut = 0;
    target.addEventListener(SIGNED_OUT_EVENT, () => signedOut++);
    for (const [change, next] of changes) {
      for (const [ending, end] of endings) {
        const { t, calls } = heldTransport();
        useTransportForTests(t);
        actIn("s1");
        const call = watch(callCommand("list_items"));
        const upload = watch(uploadFile("import_preview", new File(["a"], "a.csv")));
        await turn();
        expect(calls.map((c) => c.signIn)).toEqual(["s1", "s1"]);
        actIn(next);
        await turn();
        for (const seen of [call, upload]) {
          const what = `${change}, then ${ending}`;
          expect(seen.state, what).toBe("failed");
          expect(answerDropped(seen.failure), what).toBe(true);
          expect((seen.failure as AnswerDropped).code, what).toBe(ANSWER_DROPPED);
          expect(errorText(seen.failure), what).toBe("");
        }
        for (const c of calls) end?.(c);
        await turn();
        expect(call.state).toBe("failed");
      }
    }
    expect(signedOut).toBe(0);
  });

  it("drops an answer that comes after the sign-in changed and the page came back to nobody", async () => {
    vi.stubGlobal("window", new EventTarget());
    const { t, calls } = heldTransport();
    useTransportForTests(t);
    actIn("s1");
    const read = watch(callCommand("list_items"));
    await turn();
    actIn(null);
    actIn("s1b");
    calls[0].answer([]);
    await turn();
    expect(read.state).toBe("failed");
    expect(answerDropped(read.failure)).toBe(true);
  });

  it("answers and refuses the calls of the sign-in shown as ever, the signed-out event included", async () => {
    const target = new EventTarget();
    vi.stubGlobal("window", target);
    let signedOut = 0;
    target.addEventListener(SIGNED_OUT_EVENT, () => signedOut++);
    const { t, calls } = heldTransport();
    useTransportForTests(t);
    actIn("s1");
    const answered = watch(callCommand("list_items"));
    const refused = watch(callCommand("sales_today"));
    // The status is no sign-in's call: the page's change of sign-in never drops it.
    const status = watch(callCommand("app_status"));
    await turn();
    actIn("s1");
    calls[0].answer(["x"]);
    calls[1].refuse({ code: "signed_out", message: "sign in first" });
    await turn();
    actIn("s2");
    calls[2].answer({ set_up: true });
    await turn();
    expect(answered).toMatchObject({ state: "answered", value: ["x"] });
    expect(refused.state).toBe("failed");
    expect(answerDropped(refused.failure)).toBe(false);
    expect(signedOut).toBe(1);
    expect(status).toMatchObject({ state: "answered", value: { set_up: true } });
  });
});

describe("a phone's call settles, whatever becomes of its answer", () => {
  // Short while a case waits for a silent or cut answer, so the test is quick; long otherwise, so
  // a busy machine never cuts an answer that came.
  const SHORT = 40;
  const LONG = 60_000;
  type Step = { status: number; body?: string } | "lost" | "silent" | "cut";

  // A main computer that answers each path's calls in turn: "lost" fails the request, "silent"
  // never answers it, "cut" sends the head and part of the body, then nothing more.
  function mainComputer(script: Record<string, Step[]>) {
    const asked: string[] = [];
    const fetchFn = (async (url: string) => {
      asked.push(url);
      const step = script[url]?.shift() ?? "lost";
      if (step === "lost") throw new TypeError("Failed to fetch");
      if (step === "silent") return new Promise<never>(() => {});
      if (step === "cut") {
        const body = new ReadableStream<Uint8Array>({
          start(c) {
            c.enqueue(new TextEncoder().encode('{"par'));
          },
        });
        return new Response(body, { status: 200, headers: { "content-type": "application/json" } });
      }
      return new Response(step.body ?? null, { status: step.status });
    }) as unknown as typeof fetch;
    return { fetchFn, asked };
  }
  const phoneOf = (fetchFn: typeof fetch, storage = memoryStorage(), limits = { answerMs: LONG, quietMs: LONG }) =>
    phoneTransport({ fetch: fetchFn, storage, reload: () => {}, saleOpen: () => false, limits });
  const OFFLINE = { code: "offline" };
  const OK = { status: 200, body: '"done"' };
  const SESSION = { status: 200, body: '{"token":"t2"}' };
  const REFUSED = { status: 401, body: '{"code":"no_session","message":"start again"}' };

  it("fails offline for every lost or silent answer, then the next call is sent afresh and answers", async () => {
    const cases: { what: string; kept?: string; script: Record<string, Step[]>; first: unknown }[] = [
      { what: "the session call lost", script: { "/app/session": ["lost", SESSION], "/app/call/touch": [OK] }, first: OFFLINE },
      { what: "the session call never answered", script: { "/app/session": ["silent", SESSION], "/app/call/touch": [OK] }, first: OFFLINE },
      { what: "the session's answer cut short", script: { "/app/session": ["cut", SESSION], "/app/call/touch": [OK] }, first: OFFLINE },
      { what: "the call never answered", kept: "t1", script: { "/app/call/touch": ["silent", OK] }, first: OFFLINE },
      { what: "the call's answer cut short", kept: "t1", script: { "/app/call/touch": ["cut", OK] }, first: OFFLINE },
      { what: "a 401, then the session call lost", kept: "t1", script: { "/app/call/touch": [REFUSED, OK], "/app/session": ["lost", SESSION] }, first: OFFLINE },
      { what: "a 401, then the retry lost", kept: "t1", script: { "/app/call/touch": [REFUSED, "lost", OK], "/app/session": [SESSION] }, first: OFFLINE },
      { what: "a 401, then the retry silent", kept: "t1", script: { "/app/call/touch": [REFUSED, "silent", OK], "/app/session": [SESSION] }, first: OFFLINE },
      {
        what: "a 401 twice",
        kept: "t1",
        script: { "/app/call/touch": [REFUSED, REFUSED, OK], "/app/session": [SESSION] },
        first: { code: "no_session", message: "start again" },
      },
    ];
    for (const c of cases) {
      const { fetchFn, asked } = mainComputer(c.script);
      const silent = Object.values(c.script).some((steps) => steps.includes("silent") || steps.includes("cut"));
      const limits = { answerMs: silent ? SHORT : LONG, quietMs: silent ? SHORT : LONG };
      const t = phoneOf(fetchFn, memoryStorage(c.kept ? { "vantolo.phone-session": c.kept } : {}), limits);
      await expect(t.call("touch", {}), c.what).rejects.toMatchObject(c.first as object);
      limits.answerMs = limits.quietMs = LONG;
      const before = asked.length;
      expect(await t.call("touch", {}), c.what).toBe("done");
      expect(asked.length, `${c.what}: the next call is sent`).toBeGreaterThan(before);
    }
  });

  it("fails a sign-in offline when the session asked for as its PIN is sent is lost; the next PIN asks afresh", async () => {
    const SIGNED_IN = { status: 200, body: '{"name":"Ama"}' };
    for (const lost of ["lost", "silent", "cut"] as const) {
      const { fetchFn, asked } = mainComputer({ "/app/session": [lost, SESSION], "/app/call/sign_in": [SIGNED_IN] });
      const limits = { answerMs: lost === "lost" ? LONG : SHORT, quietMs: lost === "lost" ? LONG : SHORT };
      const t = phoneOf(fetchFn, memoryStorage({ "vantolo.phone-session": "t1" }), limits);
      await expect(t.call("sign_in", {}), lost).rejects.toMatchObject(OFFLINE);
      expect(asked, lost).toEqual(["/app/session"]);
      limits.answerMs = limits.quietMs = LONG;
      expect(await t.call("sign_in", {}), lost).toEqual({ name: "Ama" });
      expect(asked, lost).toEqual(["/app/session", "/app/session", "/app/call/sign_in"]);
    }
  });

  it("asks once for a new session for the calls refused together, and each call answers", async () => {
    const calls: Step[] = [REFUSED, REFUSED, REFUSED, OK, OK, OK];
    const { fetchFn, asked } = mainComputer({ "/app/call/touch": calls, "/app/session": [SESSION] });
    const t = phoneOf(fetchFn, memoryStorage({ "vantolo.phone-session": "t1" }));
    expect(await Promise.all([t.call("touch", {}), t.call("touch", {}), t.call("touch", {})])).toEqual(["done", "done", "done"]);
    expect(asked.filter((u) => u === "/app/session")).toHaveLength(1);
  });
});
