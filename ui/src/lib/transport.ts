// How a command travels: through the shell's bridge on a till, over HTTP to the main computer
// in a phone's browser. Every failure leaves here as a CommandError.
import { answerText, parseAnswer, type Bridge } from "./bridge";
import { CommandError, toCommandError } from "./errors";
import { APP_VERSION, inPhoneBrowser } from "./modes";
import { PHONE_SESSION_KEY, RELOADED_FOR_KEY, safeGet, safeSet, sessionStore } from "./storage";
import { saleOpen } from "./cart";

export const SIGNED_OUT_EVENT = "vantolo:signed-out";

const OFFLINE_MESSAGE =
  "Can't reach the main computer. Check this phone is on the shop's Wi-Fi and Vantolo is open there.";
const NO_BODY_MESSAGE = "The main computer couldn't do that; try again.";

type Args = Record<string, unknown>;

export interface Transport {
  call(name: string, args: Args): Promise<unknown>;
  upload(name: string, bytes: Uint8Array, fileName: string): Promise<unknown>;
}

// Reload once per version the main computer reports, never while a sale is being rung up, so a
// phone runs the page that the updated main computer now serves. Answers whether it reloaded.
export function reloadForVersion(
  header: string | null,
  isSaleOpen: boolean,
  storage: Storage | null,
  reload: () => void,
): boolean {
  if (!header || header === APP_VERSION || isSaleOpen) return false;
  if (safeGet(storage, RELOADED_FOR_KEY) === header) return false;
  safeSet(storage, RELOADED_FOR_KEY, header);
  reload();
  return true;
}

export function shellTransport(bridge: () => Bridge | undefined): Transport {
  const get = (): Bridge => {
    const b = bridge();
    if (!b) throw new CommandError("Something went wrong", "internal");
    return b;
  };
  return {
    call: (name, args) => get().invoke(name, args, {}),
    upload: (name, bytes, fileName) =>
      get().invoke(name, bytes, { "x-file-name": encodeURIComponent(fileName) }),
  };
}

export interface PhoneDeps {
  fetch: typeof fetch;
  storage: Storage | null;
  reload: () => void;
  saleOpen: () => boolean;
  base?: string;
}

export interface PhoneTransport extends Transport {
  sessionToken(force: boolean): Promise<string>;
}

export function phoneTransport(deps: PhoneDeps): PhoneTransport {
  const base = deps.base ?? "";
  let token: string | null = null;

  async function sessionToken(force: boolean): Promise<string> {
    if (!force) {
      if (token === null) token = safeGet(deps.storage, PHONE_SESSION_KEY);
      if (token) return token;
    }
    const res = await deps.fetch(`${base}/app/session`, { method: "POST" });
    const body = (await res.json()) as { token?: unknown };
    if (typeof body?.token !== "string") throw new Error("no token in the answer");
    token = body.token;
    safeSet(deps.storage, PHONE_SESSION_KEY, token);
    return token;
  }

  async function send(name: string, args: Args, force: boolean): Promise<Response> {
    const t = await sessionToken(force);
    return deps.fetch(`${base}/app/call/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-vantolo-session": t },
      body: JSON.stringify(args ?? {}),
    });
  }

  async function call(name: string, args: Args): Promise<unknown> {
    let res: Response;
    try {
      res = await send(name, args, false);
      if (res.status === 401) res = await send(name, args, true);
    } catch {
      throw new CommandError(OFFLINE_MESSAGE, "offline");
    }
    reloadForVersion(res.headers.get("x-app-version"), deps.saleOpen(), deps.storage, deps.reload);
    let body: unknown = undefined;
    try {
      const { text, told } = await answerText(res);
      body = text.length > 0 ? await parseAnswer(text, told) : undefined;
    } catch {
      body = undefined;
    }
    if (!res.ok) {
      if (body === undefined) throw new CommandError(NO_BODY_MESSAGE, "internal");
      throw body;
    }
    return body;
  }

  return {
    call,
    // The phone route refuses imports; the name still goes along so the refusal makes sense.
    upload: (name, _bytes, fileName) => call(name, { file: fileName }),
    sessionToken,
  };
}

let chosen: Transport | null = null;

function pickTransport(): Transport {
  if (chosen) return chosen;
  chosen = inPhoneBrowser()
    ? phoneTransport({
        fetch: (input, init) => fetch(input, init),
        storage: sessionStore(),
        reload: () => window.location.reload(),
        saleOpen,
      })
    : shellTransport(() => window.__VANTOLO_IPC__);
  return chosen;
}

// Tests replace the transport; the page never does.
export function useTransportForTests(t: Transport | null): void {
  chosen = t;
}

function signalled(failure: unknown): CommandError {
  const err = toCommandError(failure);
  if (err.code === "signed_out" && typeof window !== "undefined") {
    window.dispatchEvent(new Event(SIGNED_OUT_EVENT));
  }
  return err;
}

export async function callCommand<T = unknown>(name: string, args: Args = {}): Promise<T> {
  try {
    return (await pickTransport().call(name, args ?? {})) as T;
  } catch (failure) {
    throw signalled(failure);
  }
}

export async function uploadFile<T = unknown>(name: string, file: File): Promise<T> {
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    return (await pickTransport().upload(name, bytes, file.name)) as T;
  } catch (failure) {
    throw signalled(failure);
  }
}
