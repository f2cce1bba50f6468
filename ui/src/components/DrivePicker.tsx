// Choosing where backups go or come from: a drive button or a folder typed by hand.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "./icons";
import { ErrorText, Field } from "./ui";
import { useAction } from "../lib/action";
import { api } from "../lib/api";
import type { BackupDrive } from "../lib/types";

// A mount point names the drive; a trailing separator adds nothing but noise.
export function driveText(d: BackupDrive): string {
  const name = d.label !== "" ? d.label : d.removable ? "Flash drive" : "Disk";
  const where = d.path.length > 1 ? d.path.replace(/[\\/]$/, "") : d.path;
  return `${name} (${where})`;
}

// `onEnter` is the step's action, for a step whose only field is the folder; `focus` puts the
// keyboard in the folder box when the chooser appears, ahead of what comes under it.
export function DrivePicker({ value, onChange, onEnter, focus }: { value: string; onChange: (v: string) => void; onEnter?: () => void; focus?: boolean }) {
  const [drives, setDrives] = useState<BackupDrive[] | null>(null);
  const looking = useAction();
  const valueRef = useRef(value);
  valueRef.current = value;

  const load = () =>
    looking.run(async () => {
      const list = await api.backupDrives();
      setDrives(list);
      if (valueRef.current === "" && list.length > 0) onChange(list[0].path);
    });
  useEffect(() => void load(), []);

  return (
    <div class="drive-picker stack">
      {drives && drives.length === 0 && <p class="muted">No flash drive found. Put one in, then look again.</p>}
      {drives && drives.length > 0 && (
        <div class="drives" role="radiogroup" aria-label="Drive">
          {drives.map((d) => (
            <button key={d.path} type="button" role="radio" aria-checked={d.path === value} class={`drive ${d.path === value ? "chosen" : ""}`} onClick={() => onChange(d.path)}>
              <Icon name={d.removable ? "usb" : "disk"} /> {driveText(d)}
            </button>
          ))}
        </div>
      )}
      <button type="button" class="link-btn" disabled={looking.busy} onClick={() => void load()}>
        <Icon name="refresh" /> Look again
      </button>
      <Field label="Or a folder" hint="e.g. /media/shop/USB or /home/shop/Backups">
        <input
          autoFocus={focus}
          value={value}
          autoComplete="off"
          spellcheck={false}
          onInput={(e) => onChange(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && onEnter) {
              e.preventDefault();
              onEnter();
            }
          }}
        />
      </Field>
      <ErrorText text={looking.error} />
    </div>
  );
}
