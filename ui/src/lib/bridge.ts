// The command bridge as the page sees it: the shell's object in the desktop window, or, in a
// browser on this computer (`vantolo --serve`), the same object over the loopback HTTP bridge.
import { CommandError } from "./errors";

export type BridgeHeaders = Record<string, string>;

export interface Bridge {
  // Resolves with the command's reply value; rejects with its error value (the error object,
  // or a plain text when the bridge itself refused the call).
  invoke(name: string, body?: unknown, headers?: BridgeHeaders): Promise<unknown>;
}

declare global {
  interface Window {
    __VANTOLO_IPC__?: Bridge;
  }
}

// Kept per tab so that a reload of an address without "?t=" still reaches the program.
export const LAUNCH_TOKEN_KEY = "vantolo.launch-token";

// The launch token the program printed with its address (64 hex digits), or null.
export function launchTokenFrom(search: string): string | null {
  const token = new URLSearchParams(search).get("t");
  return token !== null && /^[0-9a-f]{64}$/.test(token) ? token : null;
}

function isRawBody(body: unknown): body is ArrayBuffer | ArrayBufferView | Blob {
  return (
    body instanceof ArrayBuffer ||
    ArrayBuffer.isView(body) ||
    (typeof Blob !== "undefined" && body instanceof Blob)
  );
}

// An answer this long (the item list of a big shop) takes the page a while to take in and read:
// before it starts, the page is told, so a screen waiting for it can say so, and a frame is
// painted with what it says.
export const LONG_ANSWER = 256 * 1024;
export const LONG_ANSWER_EVENT = "vantolo:long-answer";

// Resolves once the browser has painted a frame (or soon, when the page is hidden and paints none).
export function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      setTimeout(resolve, 0);
    };
    requestAnimationFrame(go);
    setTimeout(go, 100);
  });
}

async function sayLongAnswer(): Promise<void> {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new Event(LONG_ANSWER_EVENT));
  await afterPaint();
}

// The text of a JSON answer: when its length, given before it is taken in, is that of a long
// answer, the page is told first. Answers whether it was.
export async function answerText(res: Response): Promise<{ text: string; told: boolean }> {
  const told = Number(res.headers.get("content-length") ?? 0) >= LONG_ANSWER;
  if (told) await sayLongAnswer();
  return { text: await res.text(), told };
}

// The value of a JSON answer's text; a long one is read after the page was told.
export async function parseAnswer(text: string, told = false): Promise<unknown> {
  if (!told && text.length >= LONG_ANSWER) await sayLongAnswer();
  return JSON.parse(text);
}

// JSON answers become values; anything else (a workbook) stays bytes.
async function readReply(res: Response): Promise<unknown> {
  const type = res.headers.get("content-type") ?? "";
  if (type.includes("application/json")) {
    const { text, told } = await answerText(res);
    try {
      return await parseAnswer(text, told);
    } catch {
      return text;
    }
  }
  if (type.startsWith("text/")) return res.text();
  return res.arrayBuffer();
}

// What a browser page says when no command of the program answers it: the program has gone, or
// it was started again with a new launch token, which the page's address does not carry. Both
// are "offline": the command may or may not have reached the program before it went.
export const NOT_ANSWERING = "Vantolo isn't answering. If it has stopped, start it again and open the address it prints.";
export const STARTED_AGAIN = "Vantolo was started again: open it from its window or the address it printed.";

// A bridge that posts each command to `${base}/ipc/<name>` with the launch token.
export function httpBridge(base: string, token: string, fetchFn: typeof fetch = fetch): Bridge {
  return {
    async invoke(name, body = {}, headers = {}) {
      const raw = isRawBody(body);
      let res: Response;
      let value: unknown;
      try {
        res = await fetchFn(`${base}/ipc/${encodeURIComponent(name)}`, {
          method: "POST",
          headers: {
            "content-type": raw ? "application/octet-stream" : "application/json",
            "x-vantolo-launch": token,
            ...headers,
          },
          body: raw ? (body as BodyInit) : JSON.stringify(body ?? {}),
        });
        // Only the program's own bridge refuses a launch token, and before any command runs.
        if (res.status === 403) throw new CommandError(STARTED_AGAIN, "offline");
        value = await readReply(res);
      } catch (e) {
        if (e instanceof CommandError) throw e;
        throw new CommandError(NOT_ANSWERING, "offline");
      }
      if (!res.ok) throw value;
      return value;
    },
  };
}

function readStoredToken(): string | null {
  try {
    return sessionStorage.getItem(LAUNCH_TOKEN_KEY);
  } catch {
    return null;
  }
}

function storeToken(token: string): void {
  try {
    sessionStorage.setItem(LAUNCH_TOKEN_KEY, token);
  } catch {
    // Storage may be off; the address still carries the token.
  }
}

// In the window the shell has already defined the bridge; in a browser opened on the address
// that `vantolo --serve` printed, the page defines the same object over HTTP. A page that has
// neither (a phone) is left without it.
export function installServeBridge(): void {
  if (window.__VANTOLO_IPC__) return;
  let token = launchTokenFrom(window.location.search);
  if (token) storeToken(token);
  else token = readStoredToken();
  if (!token) return;
  window.__VANTOLO_IPC__ = httpBridge("", token);
}
