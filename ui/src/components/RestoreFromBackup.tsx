// A new computer taking over from a lost or broken one: find, open and restore a backup.
import { useState } from "preact/hooks";
import { Button, ErrorText, Field } from "./ui";
import { useAction } from "../lib/action";
import { api } from "../lib/api";
import { backupTimeText } from "../lib/dates";
import { restartAndReload } from "../lib/restart";
import type { BackupSummary, FoundBackup } from "../lib/types";
import { DrivePicker } from "./DrivePicker";

const shortName = (name: string) => name.replace(/\.vantolobackup$/, "");

export function RestoreFromBackup() {
  const [folder, setFolder] = useState("");
  const [found, setFound] = useState<FoundBackup[] | null>(null);
  const [chosen, setChosen] = useState<FoundBackup | null>(null);
  const [password, setPassword] = useState("");
  const [summary, setSummary] = useState<BackupSummary | null>(null);
  const [restored, setRestored] = useState(false);
  const action = useAction();
  const { busy, run } = action;
  // Each answer of a search is put in anew, so what it found takes the focus each time.
  const [searches, setSearches] = useState(0);
  const find = () => {
    if (busy || folder.trim() === "") return;
    void run(async () => {
      setFound(await api.findBackups(folder));
      setSearches((n) => n + 1);
    });
  };

  if (restored && summary) {
    return (
      <div class="stack">
        <h1 key="restored" tabIndex={-1} autoFocus>
          Restored
        </h1>
        <p>{`Vantolo is starting again with ${summary.shop_name}'s records. Sign in with the PINs you used before.`}</p>
      </div>
    );
  }

  const chooseAnother = () => {
    setChosen(null);
    setSummary(null);
    setPassword("");
    action.clear();
  };

  return (
    <div class="stack">
      <h1 key="restore" tabIndex={-1} autoFocus>
        Restore from a backup
      </h1>
      <p class="muted">For a new computer taking over from one that was lost or broken. Put in the flash drive with the backup.</p>
      {!chosen && (
        <>
          <DrivePicker value={folder} onChange={setFolder} onEnter={find} />
          <Button variant="primary" disabled={busy || folder.trim() === ""} onClick={find}>
            Find backups there
          </Button>
          {found && found.length === 0 && (
            <p key={searches} class="muted" tabIndex={-1} autoFocus>
              No Vantolo backup there. Backups are in the "Vantolo backups" folder of the drive.
            </p>
          )}
          {found && found.length > 0 && (
            <ul key={searches} class="list">
              {found.map((f, i) => (
                <li key={f.path}>
                  <button type="button" class="list-row wide" autoFocus={i === 0} onClick={() => setChosen(f)}>
                    <strong>{shortName(f.file_name)}</strong>
                    {` · ${backupTimeText(f.modified * 1000)}`}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {chosen && !summary && (
        <form
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            void run(async () => setSummary(await api.checkBackup(chosen.path, password)));
          }}
        >
          <strong>{shortName(chosen.file_name)}</strong>
          <Field label="Backup password">
            <input type="password" autoFocus autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          <div class="row">
            <Button variant="primary" type="submit" disabled={busy || password === ""}>
              {busy ? "Opening…" : "Open the backup"}
            </Button>
            <Button onClick={chooseAnother}>Choose another</Button>
          </div>
        </form>
      )}
      {chosen && summary && (
        <div class="stack">
          <dl class="facts">
            <dt>Shop</dt>
            <dd>{summary.shop_name}</dd>
            <dt>Items</dt>
            <dd>{String(summary.items)}</dd>
            <dt>Sales</dt>
            <dd>{String(summary.sales)}</dd>
            <dt>Last sale</dt>
            <dd>{summary.last_sale ? backupTimeText(summary.last_sale) : "—"}</dd>
          </dl>
          <p>This computer takes over from the old one: same receipt numbers, same staff and PINs. Don't use the old computer again if it turns up; set it up fresh.</p>
          {/* The opened backup's next step takes the focus from the form that went; busy, not
              disabled, while it works, as a disabled button takes no focus and drops it. */}
          <Button
            variant="primary"
            autoFocus
            aria-disabled={busy}
            onClick={() =>
              !busy &&
              run(async () => {
                await api.restoreBackup(chosen.path, password);
                setRestored(true);
                setTimeout(() => void restartAndReload(), 1500);
              })
            }
          >
            {busy ? "Restoring…" : `Restore ${summary.shop_name}`}
          </Button>
          <Button onClick={chooseAnother}>Choose another</Button>
        </div>
      )}
      <ErrorText text={action.error} />
    </div>
  );
}
