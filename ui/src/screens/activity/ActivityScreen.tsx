// The owner's read-only list of sign-ins and changes.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { ErrorText } from "../../components/ui";
import { describeActivity } from "../../lib/activity";
import { api } from "../../lib/api";
import { activityTimeText } from "../../lib/dates";
import { errorText } from "../../lib/errors";
import type { ActivityEntry } from "../../lib/types";
import type { ScreenProps } from "../../shell/SignedInFrame";

export function ActivityScreen({ go }: ScreenProps) {
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [error, setError] = useState("");
  useEffect(() => {
    api.activity(200).then(setEntries, (e) => setError(errorText(e)));
  }, []);
  return (
    <div class="screen">
      <button type="button" class="btn btn-ghost back" onClick={() => go("settings")}>
        <Icon name="back" /> Settings
      </button>
      <h1>Activity</h1>
      <p class="muted">Every sign-in and change, with who did it. Nothing here can be edited or deleted.</p>
      <ErrorText text={error} />
      <ul class="list activity">
        {entries.map((e) => (
          <li class="list-row">
            <span class="when">{activityTimeText(e.at)}</span>
            <span class="who">{e.who ?? "—"}</span>
            <span class={`what grow ${e.action.startsWith("pin.") ? "warn" : "muted"}`}>{describeActivity(e)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
