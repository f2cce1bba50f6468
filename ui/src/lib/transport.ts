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

// `signIn` names the till's sign-in the page acts in (none before anyone signs in): the till
// refuses a call of a sign-in that is no longer its own as signed out. Phones have sessions of
// their own and send none.
export interface Transport {
  call(name: string, args: Args, signIn?: string | null): Promise<unknown>;
  upload(name: string, bytes: Uint8Array, fileName: string, signIn?: string | null): Promise<unknown>;
}

export const SIGN_IN_HEADER = "x-vantolo-sign-in";

const signInHeader = (signIn: string | null | undefined): Record<string, string> => (signIn ? { [SIGN_IN_HEADER]: signIn } : {});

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
    call: (name, args, signIn) => get().invoke(name, args, signInHeader(signIn)),
    upload: (name, bytes, fileName, signIn) =>
      get().invoke(name, bytes, { "x-file-name": encodeURIComponent(fileName), ...signInHeader(signIn) }),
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

// The sign-in the page shows, as its sign-in and the status answered it; null while it shows
// nobody. The calls that tell a page who is signed in need none, nor the restart after a restore.
let actingIn: string | null = null;
const ANY_SIGN_IN = new Set(["app_status", "sign_in", "restart_app"]);

export function actIn(sessionId: string | null): void {
  actingIn = sessionId;
}

// What a call says it acts in, and whether its answer is still the page's to show: an answer to
// a call sent in an earlier sign-in (before a lock, or another person's sign-in) is never shown
// to the person the page shows now.
export function sentIn(name: string): string | null {
  return ANY_SIGN_IN.has(name) ? null : actingIn;
}
export function stillShown(sentAs: string | null): boolean {
  return sentAs === null || sentAs === actingIn;
}
const dropped = (): Promise<never> => new Promise<never>(() => {});

function signalled(failure: unknown): CommandError {
  const err = toCommandError(failure);
  if (err.code === "signed_out" && typeof window !== "undefined") {
    window.dispatchEvent(new Event(SIGNED_OUT_EVENT));
  }
  return err;
}

export async function callCommand<T = unknown>(name: string, args: Args = {}): Promise<T> {
  const sentAs = sentIn(name);
  let answer: unknown;
  try {
    answer = await pickTransport().call(name, args ?? {}, sentAs);
  } catch (failure) {
    if (!stillShown(sentAs)) return dropped();
    throw signalled(failure);
  }
  if (!stillShown(sentAs)) return dropped();
  return answer as T;
}

export async function uploadFile<T = unknown>(name: string, file: File): Promise<T> {
  const sentAs = sentIn(name);
  let answer: unknown;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    answer = await pickTransport().upload(name, bytes, file.name, sentAs);
  } catch (failure) {
    if (!stillShown(sentAs)) return dropped();
    throw signalled(failure);
  }
  if (!stillShown(sentAs)) return dropped();
  return answer as T;
}
