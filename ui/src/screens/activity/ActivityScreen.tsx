// The owner's read-only list of sign-ins and changes.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { ErrorText } from "../../components/ui";
import { useAction } from "../../lib/action";
import { describeActivity } from "../../lib/activity";
import { api } from "../../lib/api";
import { activityTimeText } from "../../lib/dates";
import type { ActivityEntry } from "../../lib/types";
import type { ScreenProps } from "../../lib/screen";

// Entries carry no id; their time, author, action and subject together tell them apart, and a
// count settles the rare exact repeat without tying keys to positions.
export function entryKeys(entries: ActivityEntry[]): string[] {
  const seen = new Map<string, number>();
  return entries.map((e) => {
    const base = `${e.at}|${e.who ?? ""}|${e.action}|${e.entity}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n === 0 ? base : `${base}#${n}`;
  });
}

export function ActivityScreen({ go }: ScreenProps) {
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const load = useAction();
  const keys = entryKeys(entries);
  useEffect(() => {
    void load.run(async () => setEntries(await api.activity(200)));
  }, []);
  return (
    <div class="screen">
      <button type="button" class="btn btn-ghost back" onClick={() => go("settings")}>
        <Icon name="back" /> Settings
      </button>
      <h1>Activity</h1>
      <p class="muted">Every sign-in and change, with who did it. Nothing here can be edited or deleted.</p>
      <ErrorText text={load.error} onRetry={load.retry} />
      <ul class="list activity" aria-busy={load.busy}>
        {entries.map((e, i) => (
          <li key={keys[i]} class="list-row">
            <span class="when">{activityTimeText(e.at)}</span>
            <span class="who">{e.who ?? "—"}</span>
            <span class={`what grow ${e.action.startsWith("pin.") ? "warn" : "muted"}`}>{describeActivity(e)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
