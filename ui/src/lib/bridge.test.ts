// The loopback bridge: the token it takes from the address and the requests it makes.
import { afterEach, describe, expect, it, vi } from "vitest";
import { LONG_ANSWER, LONG_ANSWER_EVENT, NOT_ANSWERING, STARTED_AGAIN, httpBridge, launchTokenFrom, parseAnswer } from "./bridge";
import { CommandError } from "./errors";

const TOKEN = "ab".repeat(32);

function fakeFetch(status: number, type: string, body: string) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(body, { status, headers: { "content-type": type } });
  }) as unknown as typeof fetch;
  return { fn, calls };
}

describe("launchTokenFrom", () => {
  it("takes only a 64-digit lower-case hex token", () => {
    expect(launchTokenFrom(`?t=${TOKEN}`)).toBe(TOKEN);
    expect(launchTokenFrom(`?x=1&t=${TOKEN}`)).toBe(TOKEN);
    expect(launchTokenFrom("?t=abc")).toBeNull();
    expect(launchTokenFrom(`?t=${TOKEN.toUpperCase()}`)).toBeNull();
    expect(launchTokenFrom("")).toBeNull();
  });
});

describe("httpBridge", () => {
  it("posts the argument object as JSON with the launch token", async () => {
    const { fn, calls } = fakeFetch(200, "application/json", '{"setup":false}');
    const value = await httpBridge("", TOKEN, fn).invoke("app_status", {}, {});
    expect(value).toEqual({ setup: false });
    expect(calls[0].url).toBe("/ipc/app_status");
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers["x-vantolo-launch"]).toBe(TOKEN);
    expect(headers["content-type"]).toBe("application/json");
    expect(calls[0].init.body).toBe("{}");
  });

  it("sends raw bytes with the caller's headers", async () => {
    const { fn, calls } = fakeFetch(200, "application/json", "null");
    const bytes = new Uint8Array([1, 2, 3]);
    await httpBridge("", TOKEN, fn).invoke("import_preview", bytes, { "x-file-name": "a%20b.csv" });
    const headers = calls[0].init.headers as Record<string, string>;
    expect(calls[0].init.body).toBe(bytes);
    expect(headers["x-file-name"]).toBe("a%20b.csv");
    expect(headers["content-type"]).toBe("application/octet-stream");
  });

  it("rejects with the error value: an object or a plain text", async () => {
    const err = fakeFetch(400, "application/json", '{"code":"wrong_pin","message":"wrong PIN","tries_left":0}');
    await expect(httpBridge("", TOKEN, err.fn).invoke("sign_in")).rejects.toEqual({
      code: "wrong_pin",
      message: "wrong PIN",
      tries_left: 0,
    });
    const refusal = fakeFetch(400, "application/json", '"Command Touch not found"');
    await expect(httpBridge("", TOKEN, refusal.fn).invoke("Touch")).rejects.toBe("Command Touch not found");
  });

  it("says in words that the program is gone or was started again, as the offline code", async () => {
    const gone = (async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;
    const cutOff = (async () => ({ ok: true, status: 200, headers: new Headers({ "content-type": "application/json" }), text: () => Promise.reject(new TypeError("network error")) })) as unknown as typeof fetch;
    const cases: [string, typeof fetch, string][] = [
      ["a new launch token", fakeFetch(403, "text/plain; charset=utf-8", "forbidden").fn, STARTED_AGAIN],
      ["no program", gone, NOT_ANSWERING],
      ["an answer cut off", cutOff, NOT_ANSWERING],
    ];
    for (const [what, fn, message] of cases) {
      const failure = await httpBridge("", TOKEN, fn).invoke("complete_sale").then(() => null, (e: unknown) => e);
      expect(failure, what).toBeInstanceOf(CommandError);
      expect([(failure as CommandError).code, (failure as CommandError).message], what).toEqual(["offline", message]);
    }
  });
});

describe("parseAnswer", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("tells the page a long answer is coming and lets a frame paint before reading it; a short one is read at once", async () => {
    const order: string[] = [];
    const page = new EventTarget();
    page.addEventListener(LONG_ANSWER_EVENT, () => order.push("told"));
    vi.stubGlobal("window", page);
    vi.stubGlobal("requestAnimationFrame", (f: () => void) => setTimeout(() => (order.push("painted"), f()), 0));
    const read = JSON.parse;
    vi.spyOn(JSON, "parse").mockImplementation((text: string) => (order.push("read"), read(text)));

    expect(await parseAnswer('{"a":1}')).toEqual({ a: 1 });
    expect(order).toEqual(["read"]);
    order.length = 0;
    const long = JSON.stringify({ pad: "x".repeat(LONG_ANSWER) });
    expect(((await parseAnswer(long)) as { pad: string }).pad.length).toBe(LONG_ANSWER);
    expect(order).toEqual(["told", "painted", "read"]);
  });
});
