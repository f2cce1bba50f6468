// The Settings card "Orrinde connection": how the link to Orrinde does, check in, reconnect,
// the maker's messages, help, the switch, the address and the tests. Messages come from outside
// and are shown as text only (their line breaks kept by the stylesheet), never as markup.
import { useEffect, useState } from "preact/hooks";
import { Button, Card, Chip, ErrorText, Field, Notice, Toggle, useNotice } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import type { AgentUpdate, LinkStatus } from "../../lib/generated/contract";
import { onAndroidShell } from "../../lib/modes";
import { UpdatesCard } from "../../components/UpdatesCard";

type Tone = "mint" | "amber" | "coral" | "plain";

export function stateBadge(state: string): [string, Tone] {
  switch (state) {
    case "connected":
      return ["CONNECTED", "mint"];
    case "offline":
      return ["NO INTERNET", "amber"];
    case "disconnected":
      return ["NEEDS RECONNECT", "coral"];
    case "off":
      return ["SWITCHED OFF", "plain"];
    default:
      return ["NOT YET CONNECTED", "plain"];
  }
}

export function ageText(at: string, now: number): string {
  const then = Date.parse(at);
  if (Number.isNaN(then)) return at;
  const secs = Math.floor((now - then) / 1000);
  if (secs < 60) return "just now";
  if (secs < 3600) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)} h ago`;
  return new Date(then).toLocaleString("en-GB", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

export function goesText(goes: unknown): string {
  switch (goes) {
    case "now":
      return "Sent to Orrinde Paxwell.";
    case "next":
      return "It goes with the next check-in, within 5 minutes.";
    case "online":
      return "It goes as soon as this computer is back on the internet.";
    case "off":
      return "It waits here until Connect to Orrinde is switched on.";
    default:
      return "Sent.";
  }
}

// The program's sentences begin in lower case; shown alone, the first letter is a capital.
function sentence(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function shortDate(at: string): string {
  const t = Date.parse(at);
  return Number.isNaN(t) ? "" : new Date(t).toLocaleDateString("en-GB", { day: "numeric", month: "short" });
}

// The update the agent works on, in a few words; none when there is none.
export function updateText(update: AgentUpdate): string | null {
  switch (update.stage) {
    case "downloading": {
      const share = update.total > 0 ? Math.floor((update.done * 100) / update.total) : 0;
      const what = update.rollback ? `Going back to ${update.version}` : `Downloading ${update.version}`;
      return update.waiting ? `${what}: ${update.waiting}` : `${what} (${share}%)`;
    }
    case "ready":
      return update.rollback ? `${update.version} ready to go back to` : `${update.version} ready to install`;
    case "failed":
      return `${update.version} failed: ${update.reason}`;
    default:
      return null;
  }
}

export function OrrindeCard() {
  const [status, setStatus] = useState<LinkStatus | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [help, setHelp] = useState("");
  const [address, setAddress] = useState<string | null>(null);
  // A flash line that goes 6 s after it was set; a newer one replaces it and starts again.
  const [flash, showFlash] = useNotice(6000);

  const load = async () => {
    try {
      const s = await api.orrindeStatus();
      setStatus(s);
      // Only the first reply fills the field: a later one keeps what the owner is typing.
      setAddress((typed) => (typed === null ? (s.customUrl ?? "") : typed));
    } catch (e) {
      setError(errorText(e));
    }
  };
  // Read again every 15 s, as the Updates card is: the agent's state and its update move on.
  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), 15_000);
    return () => clearInterval(timer);
  }, []);

  const act = async <T,>(call: () => Promise<T>, done?: (answer: T) => string | undefined) => {
    setBusy(true);
    setError("");
    try {
      const answer = await call();
      const text = done?.(answer);
      if (text) showFlash(text);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      await load();
    }
  };

  if (!status) {
    return error ? (
      <Card title="Orrinde connection">
        <ErrorText text={error} />
      </Card>
    ) : null;
  }

  const agent = status.agent;
  const talks = status.thisDeviceTalks;
  const badge = agent ? stateBadge(agent.state) : null;
  const update = agent ? updateText(agent.update) : null;
  return (
    <section class="card orrinde-card">
      <h2 class="card-title">
        Orrinde connection {badge && <Chip tone={badge[1]}>{badge[0]}</Chip>}
      </h2>

      {!talks && (
        <p class="muted">
          {status.onPhone ? (onAndroidShell() ? "Phones and Android tills never talk to Orrinde Hub. " : "Phones never talk to Orrinde Hub. ") : ""}
          The shop's main computer talks to Orrinde Hub.
        </p>
      )}

      {status.movedAway && (
        <p class="notice-box">
          This computer used to talk to Orrinde; <strong>another computer</strong> does now. Tell Orrinde Paxwell the main computer changed, so
          they can remove this one.
        </p>
      )}

      {talks && agent && (
        <dl class="facts">
          <dt>Last check-in</dt>
          <dd>{agent.last_checkin ? ageText(agent.last_checkin, Date.now()) : "not yet"}</dd>
          {agent.waiting > 0 && (
            <>
              <dt>Waiting to go</dt>
              <dd>{agent.waiting}</dd>
            </>
          )}
          {update !== null && (
            <>
              <dt>Update</dt>
              <dd class="orrinde-update">{update}</dd>
            </>
          )}
          {agent.last_error !== null && (
            <>
              <dt>Last problem</dt>
              <dd>
                <small>{sentence(agent.last_error)}</small>
              </dd>
            </>
          )}
        </dl>
      )}

      {talks && (
        <div class="row">
          <Button disabled={busy || !status.enabled} onClick={() => void act(() => api.orrindeCheckIn(), () => "Checking in now")}>
            Check in now
          </Button>
          {agent?.state === "disconnected" && (
            <Button disabled={busy} onClick={() => void act(() => api.orrindeReconnect(), () => "Reconnecting")}>
              Reconnect
            </Button>
          )}
        </div>
      )}

      {status.notices.length > 0 && (
        <div class="orrinde-notices">
          <h3>Messages from Orrinde Paxwell</h3>
          {status.notices.map((n) =>
            n.dismissed ? (
              <div key={n.id} class="orrinde-notice-row">
                <span class="notice-text">{n.text}</span> <small class="muted">{shortDate(n.receivedAt)}</small>
              </div>
            ) : (
              <div key={n.id} class="notice-box orrinde-notice-row">
                <span class="notice-text">{n.text}</span> <small class="muted">{shortDate(n.receivedAt)}</small>
                <Button variant="ghost" disabled={busy} onClick={() => void act(() => api.orrindeDismiss(n.id))}>
                  Got it
                </Button>
              </div>
            ),
          )}
        </div>
      )}

      {talks && (
        <Field label="Get help from Orrinde" hint="Say what went wrong. Orrinde Paxwell sees your words, Vantolo's version and its last errors.">
          <textarea rows={3} maxLength={4000} value={help} onInput={(e) => setHelp(e.currentTarget.value)} />
        </Field>
      )}
      {talks && (
        <Button
          variant="primary"
          disabled={busy || help.trim() === ""}
          onClick={() =>
            void act(
              () => api.orrindeHelp(help, "Settings"),
              (answer) => {
                setHelp("");
                return goesText(answer.goes);
              },
            )
          }
        >
          Send to Orrinde
        </Button>
      )}

      <details class="orrinde-shared">
        <summary>What is shared with Orrinde Paxwell</summary>
        <p>Only how Vantolo itself is doing, so Orrinde can help before something goes wrong:</p>
        <ul>
          <li>which version of Vantolo this is</li>
          <li>when the last backup was made, how big the records are, and the free space on this computer</li>
          <li>how many tills and phones were used today (a number, not who)</li>
          <li>errors and crashes on any till: what part of Vantolo went wrong, never what was being sold</li>
          <li>what you write when you ask for help</li>
        </ul>
        <p>
          <strong>Never</strong> your sales, items, prices, stock, customers, credit, staff or anything from them.
        </p>
      </details>

      {talks && (
        <Toggle
          label="Connect to Orrinde"
          hint="Off: this computer stops talking to Orrinde Hub. Vantolo works exactly the same."
          checked={status.enabled}
          onChange={(v) => void act(() => api.orrindeSetEnabled(v), () => (v ? "Connected to Orrinde" : "Switched off"))}
        />
      )}

      <details class="orrinde-advanced">
        <summary>Advanced</summary>
        {talks && (
          <>
            <Field label="Post office address" hint={`Empty: the built-in one (${status.defaultUrl}).`}>
              <input
                type="text"
                autocomplete="off"
                spellcheck={false}
                autoCapitalize="off"
                value={address ?? ""}
                onInput={(e) => setAddress(e.currentTarget.value)}
              />
            </Field>
            <Button disabled={busy} onClick={() => void act(() => api.orrindeSetUrl(address ?? ""), () => "Address saved")}>
              Save address
            </Button>
          </>
        )}
        <p class="muted">Send a test to see it arrive at Orrinde Hub. Vantolo carries on as normal.</p>
        <div class="row">
          <Button variant="ghost" disabled={busy} onClick={() => void act(() => api.orrindeTest("error"), () => "Test error sent")}>
            Send a test error
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => void act(() => api.orrindeTest("crash"), () => "Test crash sent")}>
            Send a test crash
          </Button>
        </div>
      </details>

      {!status.onPhone && !onAndroidShell() && (
        <div class="updates-section">
          <h3>Updates</h3>
          <UpdatesCard showNone />
          <p class="muted">
            {talks
              ? "Orrinde sends updates to this computer; the other tills get them from it over the shop's network. Android tills are updated on a visit."
              : "This till gets updates from the main computer once it has them."}
          </p>
        </div>
      )}

      <ErrorText text={error} />
      {flash && <Notice text={flash} />}
    </section>
  );
}
