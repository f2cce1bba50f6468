// The Updates card: where this device stands with an update, read every 15 s while shown, and
// the install when no sale is open. In Settings it also says when no update waits; on the close
// page it shows nothing then. Release notes come from outside and are shown as text, their line
// breaks kept by the stylesheet.
import { useEffect, useState } from "preact/hooks";
import { Button, ErrorText } from "./ui";
import { api } from "../lib/api";
import { saleOpen } from "../lib/cart";
import { errorText } from "../lib/errors";
import { downloadingLine, failedLine, noUpdateLine, updateTitle, type UpdateStatusReply } from "../lib/updatesText";

const POLL_MS = 15_000;

export function UpdatesCard({ showNone }: { showNone: boolean }) {
  const [status, setStatus] = useState<UpdateStatusReply | null>(null);
  const [error, setError] = useState("");
  const [confirming, setConfirming] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    const load = async () => {
      try {
        const s = await api.updateStatus();
        if (!gone) setStatus(s);
      } catch {
        // A failed read hides the card until a later one succeeds.
        if (!gone) setStatus(null);
      }
    };
    void load();
    const timer = setInterval(() => void load(), POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);

  if (!status) return null;
  if (status.stage === "none") return showNone ? <p class="muted updates-none">{noUpdateLine(status)}</p> : null;

  const install = async () => {
    setInstalling(true);
    setError("");
    try {
      const version = await api.installUpdate(saleOpen());
      setInstalled(version);
    } catch (e) {
      setError(errorText(e));
      setConfirming(false);
    } finally {
      setInstalling(false);
    }
  };

  return (
    <section class="card updates-card">
      <h2 class="card-title">{updateTitle(status)}</h2>
      {status.stage === "downloading" && <p class="muted">{downloadingLine(status)}</p>}
      {status.stage === "failed" && <p class="warning">{failedLine(status)}</p>}
      {status.stage === "ready" && (
        <>
          {status.notes !== "" && <p class="notice-text update-notes">{status.notes}</p>}
          {status.changesDatabase && (
            <p>
              <strong>This update changes how Vantolo keeps its records.</strong> A copy is kept first, and other tills keep selling while they
              wait for theirs.
            </p>
          )}
          {installed !== null ? (
            <p>
              <strong>Installing Vantolo {installed}.</strong> Vantolo closes now and opens again on the new version in about a minute.
            </p>
          ) : status.cannot !== null ? (
            <p class="muted">Not on this device: {status.cannot}.</p>
          ) : confirming ? (
            <>
              <p>
                Vantolo closes and opens again in about a minute. A copy of the records is kept first. Other tills and phones carry on and reconnect
                by themselves.
              </p>
              <div class="row">
                <Button variant="primary" disabled={installing} onClick={() => void install()}>
                  Install now
                </Button>
                <Button variant="ghost" disabled={installing} onClick={() => setConfirming(false)}>
                  Not now
                </Button>
              </div>
            </>
          ) : (
            <Button variant="primary" onClick={() => setConfirming(true)}>
              Install update now
            </Button>
          )}
        </>
      )}
      <ErrorText text={error} />
    </section>
  );
}
