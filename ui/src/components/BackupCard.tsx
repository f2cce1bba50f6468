// The Settings card that makes password-locked backups and warns when the last one is old.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "./icons";
import { Button, Card, ErrorText, Field } from "./ui";
import { useAction } from "../lib/action";
import { api } from "../lib/api";
import { backupTimeText, daysSince } from "../lib/dates";
import type { LastBackup } from "../lib/types";
import { DrivePicker } from "./DrivePicker";

export function backupWarning(last: LastBackup | null, now = Date.now()): boolean {
  return !last || !last.at || daysSince(last.at, now) >= 7;
}

export function BackupCard() {
  const [last, setLast] = useState<LastBackup | null>(null);
  const [open, setOpen] = useState(false);
  const [folder, setFolder] = useState("");
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const saving = useAction();
  const [saved, setSaved] = useState<string | null>(null);

  const loadLast = () => api.lastBackup().then(setLast, () => setLast({ at: null, path: null }));
  useEffect(() => void loadLast(), []);

  const warn = backupWarning(last);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (folder.trim() === "") return saving.refuse("Choose the flash drive.");
    if (password.length < 8) return saving.refuse("The password needs at least 8 characters.");
    if (password !== again) return saving.refuse("The two passwords are not the same.");
    const path = await saving.run(() => api.makeBackup(folder, password));
    if (path === undefined) return;
    setSaved(path);
    setOpen(false);
    setPassword("");
    setAgain("");
    void loadLast();
  };

  return (
    <Card title="Backup">
      <p class="muted">
        A copy of all your records on a flash drive, locked with a password. If this computer is stolen or breaks, a new one starts from it. Keep the drive away from the shop.
      </p>
      {last && (
        <p class={warn ? "warn" : "small"}>
          {last.at ? `Last backup ${backupTimeText(last.at)}${warn ? `: ${daysSince(last.at)} days ago` : ""}.` : "No backup made on this computer yet."}
        </p>
      )}
      {saved && (
        <p key={saved} class="small" tabIndex={-1} autoFocus>
          {`Saved: ${saved}`}
        </p>
      )}
      {!open && (
        <Button variant={warn ? "primary" : "secondary"} onClick={() => setOpen(true)}>
          <Icon name="usb" /> Back up now
        </Button>
      )}
      {open && (
        <form class="stack" onSubmit={submit}>
          <DrivePicker value={folder} onChange={setFolder} focus />
          <Field label="Backup password" hint="At least 8 characters. Write it down and keep it safe: without it, nobody can open the backup, not even you.">
            <input type="password" maxLength={100} autoComplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          <Field label="The password again">
            <input type="password" maxLength={100} autoComplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
          </Field>
          <ErrorText text={saving.error} />
          <div class="row">
            <Button variant="primary" type="submit" disabled={saving.busy}>
              {saving.busy ? "Saving the backup…" : "Save the backup"}
            </Button>
            <Button
              onClick={() => {
                saving.clear();
                setOpen(false);
              }}
            >
              Cancel
            </Button>
          </div>
        </form>
      )}
    </Card>
  );
}
