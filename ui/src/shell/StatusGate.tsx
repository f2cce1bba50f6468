// Starts the page: asks for the status and shows set-up, sign-in or the signed-in frame.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api } from "../lib/api";
import { CommandError, errorText } from "../lib/errors";
import { actIn, SIGNED_OUT_EVENT } from "../lib/transport";
import type { AppStatus } from "../lib/types";
import { SetupWizard } from "../screens/setup/SetupWizard";
import { SignInScreen } from "../screens/signin/SignInScreen";
import { SignedInFrame } from "./SignedInFrame";

export function useAppStatus() {
  const [status, setStatus] = useState<AppStatus | null>(null);
  const [startError, setStartError] = useState<{ text: string; unanswered: boolean } | null>(null);
  const refresh = useCallback(async () => {
    try {
      const s = await api.status();
      // Before the screens of whoever it shows send anything.
      actIn(s.session?.session_id ?? null);
      setStatus(s);
      setStartError(null);
    } catch (e) {
      // No answer at all is not a failed start: the program has gone, or runs under a new address.
      setStartError({ text: errorText(e), unanswered: e instanceof CommandError && e.code === "offline" });
    }
  }, []);
  useEffect(() => {
    void refresh();
    // A call refused as signed out: the page acts as nobody at once, then shows whoever the till
    // has signed in now (someone may have signed in elsewhere), or its sign-in.
    const onSignedOut = () => {
      actIn(null);
      setStatus((s) => (s ? { ...s, session: null } : s));
      void refresh();
    };
    window.addEventListener(SIGNED_OUT_EVENT, onSignedOut);
    return () => window.removeEventListener(SIGNED_OUT_EVENT, onSignedOut);
  }, [refresh]);
  return { status, setStatus, startError, refresh };
}

export function StatusGate() {
  const { status, setStatus, startError, refresh } = useAppStatus();

  const lock = useCallback(() => {
    api.signOut().catch(() => {});
    actIn(null);
    setStatus((s) => (s ? { ...s, session: null } : s));
    if (window.location.hash) history.replaceState(null, "", window.location.pathname + window.location.search);
  }, [setStatus]);

  if (startError !== null && !status) {
    return (
      <main class="start-error">
        {startError.unanswered ? (
          <h1>{startError.text}</h1>
        ) : (
          <>
            <h1>Vantolo could not start</h1>
            <p>{startError.text}</p>
          </>
        )}
      </main>
    );
  }
  if (!status) return <main class="starting" aria-busy="true" />;
  if (!status.set_up) return <SetupWizard onDone={refresh} />;
  if (!status.session) return <SignInScreen status={status} onSignedIn={refresh} />;
  // Keyed by the sign-in: what one person's screens hold or still wait for goes with them, and
  // never shows to whoever signs in next.
  return <SignedInFrame key={status.session.session_id} status={status} session={status.session} refresh={refresh} lock={lock} />;
}
