// How a command travels: through the shell's bridge on a till, over HTTP to the main computer
// in a phone's browser. Every failure leaves here as a CommandError.
//
// What the page promises about its calls and what it keeps, on a till's window, a browser on the
// till (`vantolo --serve`) and a phone alike:
// - Every call settles exactly once, and nothing the page keeps waits on a call beyond that: its
//   answer, its refusal (the till answers every call it takes: commands/dispatcher.hpp), or one
//   of the two failures below, after which nothing of it reaches the page.
// - Dropped (AnswerDropped): the page shows another sign-in than the one the call was sent in (a
//   lock, the idle lock, a call refused as signed out, another person's sign-in seen in the
//   status). The call fails at that moment, whether its answer has come, comes later or never
//   comes. It may or may not have been carried out. Nothing of it is shown to whoever the page
//   shows now (its text is empty, and the screens of a sign-in go with it), and it never signals
//   a sign-out. A call that changes something treats it as unanswered: what it was for is
//   settled for the person who sent it, never given up (a sale: see "Kept sales"). The calls
//   that tell the page who is signed in (the status, the sign-in) and the restart name no
//   sign-in and are never dropped.
// - Offline: no answer came (the program has gone, or runs under a new launch token; the phone
//   lost the main computer). A phone hears its answer's head within PHONE_ANSWER_MS and each next
//   part of its body within PHONE_QUIET_MS or fails offline, whatever its fetch does. The call
//   may or may not have been carried out, as when dropped.
// - A phone asks for one session at a time, which the calls that need one meanwhile share; a
//   lost or refused session request is forgotten, and the next call asks afresh. A call refused
//   for its session (401) is sent once more with a new one (or the one another call just got);
//   a second refusal is answered as it came.
// - A phone's sign-in takes a new session as its PIN is sent (one session request, then the
//   sign-in on it), so the seconds its person spends typing are no time in which others' new
//   sessions can push the page's out. Only a session the main computer last said someone is
//   signed in to (its sign-in or status answered so, and no sign-out since) is signed in to
//   again in its place. The calls before a sign-in (the status, the people) go on the session
//   the page holds, as any call does.
// - The item list (itemList.ts) is kept in memory for the page, whoever signs in, until it is
//   reloaded; each read asks only for what changed since the list's mark, and the till answers
//   the whole list for a mark it cannot answer from (another person's terms, an earlier database,
//   a restore). Reads run one after another, each after the one before has settled, however it
//   ended: a read dropped, refused or offline leaves the kept list as it was (nothing, when a
//   whole read failed half-way), and the next read is sent and answers. Sell keeps in memory the
//   last list it showed, for the role it was read for, and the open cart, for its person until
//   another person's cart takes its place; a reload forgets both.
// - Kept sales (cart.ts): every sale sent with Finish is kept in this browser, per address, from
//   the moment it is sent until the till's answer reaches its person on screen: stored, or
//   refused for a reason they are shown before anything was saved. It stays when no answer came,
//   when the answer was dropped, when the till refused it because its sign-in had ended, and on
//   any refusal of a try whose sale id went unanswered before. It is settled only for the person
//   who rang it up, at their next visit to Sell in any tab at that address; anyone else is told
//   only that it waits for that person; it is forgotten 12 hours after it was sent. Each tab
//   keeps the sales it sent and, when another tab settled one, says what became of it.
// - What the page knows of each sale it sent is one state per sale id, held in
//   screens/sell/saleState.ts with its rule at its top: a Finish's call reports to it when it is
//   sent, when its promise settles (answered, refused, offline or dropped) and, through
//   `callCommand`'s `ended`, when the call itself has ended, since a dropped call may still reach
//   the till; a kept record's mark tells other tabs and a reload that a send is on its way.
// - Every word Sell says of a sale that was sent comes from what the till answers for that sale's
//   id (`get_sale`, a read) at the moment it is said: "saved as receipt …" with its time and
//   total when the till has it; "not saved" only when the till answers that it has no such sale
//   (the cart comes back to be finished, with the word that the customer may already have
//   paid; no word asks for a payment again); nothing while the till cannot tell (no answer, a
//   refusal, a dropped answer), and the sale stays kept for the next visit. A refusal of the
//   Finish itself never says the sale was not saved. The cart still on the page is asked about
//   too, at the visit, at every action on it (Pay, Enter, a scan, a quantity, a discount, Clear,
//   a set-aside) and every few seconds while the till cannot tell, so a cart whose sale the till
//   may hold is never taken for payment or changed as an open one; "no such sale" is never taken
//   while a send of it is on its way here or, by its mark, from another tab or an earlier load. "Just before Vantolo stopped" is said only of a sale the till names
//   as cut off by an unclean stop.
// - A restart: a till's window, or a page that asked for it (a restore), loads afresh from the new
//   run, keeping nothing in memory. Any other page's calls fail offline until it is opened again
//   from the address the new run prints (a new launch token), which loads it afresh; a phone
//   keeps its page, takes a new session at its first refused call and reads the list's changes
//   since its mark (the whole list after a restore).
// - Another address (a new port is a new origin): a page there shares nothing of the old one's
//   storage or memory; it starts with no list, no cart and no session of its own. What it cannot
//   see the till says (`sales_cut_off`): the sales it saved in the last two minutes before an
//   unclean stop are listed to their person on Sell, newest first, each with its receipt, time
//   and total as the till answered them, joined with the page's own kept record by sale id, and
//   kept by the till until a page says it has shown them (a lost answer loses no word; a lost
//   acknowledgement may cost a second word). The run's news, that the last port was taken and
//   whether the last run stopped uncleanly, is said to each person once, at the new address,
//   until a page says it told them: after an unclean stop with the list of what the till saved
//   for them before it (the till's word with their day's sales, newest first) and the word that
//   a sale they were finishing that is not listed was not saved; when the till cannot give the
//   list, the news waits for a visit that can.
// Their tests: transport.test.ts (calls, the phone), itemList.test.ts (the kept list),
// bridge.test.ts and restart.test.ts (a restart), cart.test.ts and sellModel.test.ts (kept
// sales; the words from the till's answer for a sale id; a refusal never "not saved"; the
// till's list newest first; its acknowledgements), the browser tests dropped.test.mjs (a read
// dropped across a lock and another person's sign-in, then a scan), people.test.mjs (sales
// refused or cut off, a retry refused after a lost answer, Escape and Lock after a lost answer,
// Pay asking again when Sell could not tell, several tabs, another address with and without a
// sale saved before the stop, the list newest first with time and total), sell.test.mjs (a sale
// across a crash) and phone_sale.test.mjs (a phone's retry across a main computer restart).
import { answerText, parseAnswer, type Bridge } from "./bridge";
import { AnswerDropped, CommandError, toCommandError } from "./errors";
import type { ErrorReason } from "./generated/contract";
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
  // How long a phone waits for the head of an answer, and then for each next part of its body.
  limits?: { answerMs: number; quietMs: number };
}

// A command on the main computer answers within seconds at the biggest shop; a phone that hears
// nothing for this long has lost the main computer (off the Wi-Fi, its connection dead without a
// word), and says so rather than waiting for ever.
export const PHONE_ANSWER_MS = 120_000;
// The body of a long answer (the item list) comes in parts: this long without a part, it is cut.
export const PHONE_QUIET_MS = 60_000;

export interface PhoneTransport extends Transport {
  sessionToken(force: boolean): Promise<string>;
}

// `fetch` whose answer settles: it fails when its head does not come within `answerMs`, or its
// body stops for `quietMs`, whether or not the fetch itself ever gives up.
function boundedFetch(fetchFn: typeof fetch, limits: { answerMs: number; quietMs: number }) {
  return async (url: string, init: RequestInit): Promise<Response> => {
    const stop = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    // `step`, or a failure once the time runs out before it settles.
    const inTime = <T,>(step: Promise<T>) =>
      new Promise<T>((resolve, reject) => {
        const cut = () => reject(new Error("no answer in time"));
        if (stop.signal.aborted) return cut();
        stop.signal.addEventListener("abort", cut, { once: true });
        step.then(resolve, reject).finally(() => stop.signal.removeEventListener("abort", cut));
      });
    const wait = (ms: number) => {
      clearTimeout(timer);
      timer = setTimeout(() => stop.abort(), ms);
    };
    wait(limits.answerMs);
    let res: Response;
    try {
      res = await inTime(fetchFn(url, { ...init, signal: stop.signal }));
    } catch (e) {
      clearTimeout(timer);
      throw e;
    }
    if (!res.body) {
      clearTimeout(timer);
      return res;
    }
    wait(limits.quietMs);
    const reader = res.body.getReader();
    const body = new ReadableStream<Uint8Array>({
      async pull(out) {
        try {
          const part = await inTime(reader.read());
          if (part.done) {
            clearTimeout(timer);
            out.close();
          } else {
            wait(limits.quietMs);
            out.enqueue(part.value);
          }
        } catch (e) {
          clearTimeout(timer);
          reader.cancel().catch(() => undefined);
          out.error(e);
        }
      },
      cancel(reason) {
        clearTimeout(timer);
        return reader.cancel(reason);
      },
    });
    return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
  };
}

export function phoneTransport(deps: PhoneDeps): PhoneTransport {
  const base = deps.base ?? "";
  const bounded = boundedFetch(deps.fetch, deps.limits ?? { answerMs: PHONE_ANSWER_MS, quietMs: PHONE_QUIET_MS });
  let token: string | null = null;
  // The one session request under way: calls that need a session meanwhile share it, and it is
  // forgotten once it settles, so a lost one is never handed to the next call.
  let asking: Promise<string> | null = null;
  // The session the main computer last said someone is signed in to; null when none is known.
  let signedIn: string | null = null;

  function newSession(): Promise<string> {
    asking ??= (async () => {
      try {
        const res = await bounded(`${base}/app/session`, { method: "POST" });
        const body = (await res.json()) as { token?: unknown };
        if (typeof body?.token !== "string") throw new Error("no token in the answer");
        token = body.token;
        safeSet(deps.storage, PHONE_SESSION_KEY, token);
        return token;
      } finally {
        asking = null;
      }
    })();
    return asking;
  }

  // The session to send: the kept one, or a new one. `refused` is a token the main computer
  // refused: a new session is asked for unless another call has already put one in its place.
  async function sessionToken(force: boolean, refused: string | null = null): Promise<string> {
    if (token === null) token = safeGet(deps.storage, PHONE_SESSION_KEY);
    if (asking) return asking;
    if (token && (!force || (refused !== null && token !== refused))) return token;
    return newSession();
  }

  async function send(name: string, args: Args, t: string): Promise<Response> {
    return bounded(`${base}/app/call/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-vantolo-session": t },
      body: JSON.stringify(args ?? {}),
    });
  }

  // The session a call goes on: the kept one, but for a sign-in while the kept one is not known
  // to be signed in to, which takes a new one (or the one being asked for right now).
  async function sessionFor(name: string): Promise<string> {
    if (name !== "sign_in") return sessionToken(false);
    if (token === null) token = safeGet(deps.storage, PHONE_SESSION_KEY);
    if (token !== null && token === signedIn) return token;
    return asking ?? newSession();
  }

  // What an answer on session `sent` says of who is signed in to it.
  function noteSignIn(name: string, sent: string, res: Response, body: unknown) {
    const code = (body as { code?: unknown } | undefined)?.code;
    if (res.ok && name === "sign_in") {
      signedIn = sent;
    } else if (res.ok && name === "app_status") {
      const someone = (body as { session?: unknown } | undefined)?.session;
      if (someone) signedIn = sent;
      else if (signedIn === sent) signedIn = null;
    } else if (signedIn === sent && ((res.ok && name === "sign_out") || code === "signed_out")) {
      signedIn = null;
    }
  }

  async function call(name: string, args: Args): Promise<unknown> {
    let res: Response;
    let text: string;
    let told: boolean;
    let sent: string;
    try {
      sent = await sessionFor(name);
      res = await send(name, args, sent);
      // One new session and one retry: a second refusal is answered as it came.
      if (res.status === 401) {
        sent = await sessionToken(true, sent);
        res = await send(name, args, sent);
      }
      reloadForVersion(res.headers.get("x-app-version"), deps.saleOpen(), deps.storage, deps.reload);
      ({ text, told } = await answerText(res));
    } catch {
      // The call may or may not have been carried out: no answer, or only part of one, came.
      throw new CommandError(OFFLINE_MESSAGE, "offline");
    }
    let body: unknown = undefined;
    try {
      body = text.length > 0 ? await parseAnswer(text, told) : undefined;
    } catch {
      body = undefined;
    }
    noteSignIn(name, sent, res, body);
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
    sessionToken: (force) => sessionToken(force, force ? token : null),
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

// The calls under way that name a sign-in, each with what drops it.
const underWay = new Set<{ sentAs: string; drop: () => void }>();

// The page now shows `sessionId`: every call under way of another sign-in is dropped at once,
// whatever becomes of its answer, so nothing waits on it.
export function actIn(sessionId: string | null): void {
  actingIn = sessionId;
  for (const call of [...underWay]) if (call.sentAs !== sessionId) call.drop();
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

// Why the page was last signed out, when the main computer said why (another phone's sign-in took
// this phone's place); the sign-in screen takes it once.
let signedOutWhy: ErrorReason | null = null;
export function takeSignedOutWhy(): ErrorReason | null {
  const why = signedOutWhy;
  signedOutWhy = null;
  return why;
}

function signalled(failure: unknown): CommandError {
  const err = toCommandError(failure);
  if (err.code === "signed_out" && typeof window !== "undefined") {
    // A second call refused at the same moment without a reason leaves the first one's word.
    if (err.reason) signedOutWhy = err.reason;
    window.dispatchEvent(new Event(SIGNED_OUT_EVENT));
  }
  return err;
}

// Sends at once and settles exactly once: the answer, the failure, or AnswerDropped as soon as
// the page shows another sign-in than the one the call was sent in (before or after its answer).
// A call cut because this page is being left (a reload, a tab closed) has not ended: the browser
// may already have handed it to the till, which can still save it. Its `ended` is never heard, so
// what it marked for the next load (a sale's send) stays until that mark's own trust runs out.
let pageLeaving = false;
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => (pageLeaving = true));
  window.addEventListener("pageshow", () => (pageLeaving = false));
}

// `ended` hears when the call itself has ended, answered or not, even after it was dropped: a
// sale's send lasts until then (screens/sell/saleState.ts), since a dropped call may still reach
// the till.
function settled<T>(sentAs: string | null, sending: () => Promise<unknown>, ended?: () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const entry = sentAs === null ? null : { sentAs, drop: () => reject(new AnswerDropped()) };
    if (entry) underWay.add(entry);
    let sent: Promise<unknown>;
    try {
      sent = sending();
    } catch (e) {
      sent = Promise.reject(e);
    }
    sent.then(
      (answer) => {
        ended?.();
        if (entry) underWay.delete(entry);
        if (stillShown(sentAs)) resolve(answer as T);
        else reject(new AnswerDropped());
      },
      (failure: unknown) => {
        if (!pageLeaving) ended?.();
        if (entry) underWay.delete(entry);
        if (stillShown(sentAs)) reject(signalled(failure));
        else reject(new AnswerDropped());
      },
    );
  });
}

export function callCommand<T = unknown>(name: string, args: Args = {}, ended?: () => void): Promise<T> {
  const sentAs = sentIn(name);
  return settled<T>(sentAs, () => pickTransport().call(name, args ?? {}, sentAs), ended);
}

export function uploadFile<T = unknown>(name: string, file: File): Promise<T> {
  const sentAs = sentIn(name);
  return settled<T>(sentAs, async () => {
    const bytes = new Uint8Array(await file.arrayBuffer());
    return pickTransport().upload(name, bytes, file.name, sentAs);
  });
}
