// The owner's page for loading the item list from a file: the template, the file, the preview of
// what an import would do, and the import itself. Nothing here outlives the page.
import { useRef, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Card, Chip, ErrorText } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { countOf, countText } from "../../lib/counts";
import type { ScreenProps } from "../../lib/screen";
import {
  PROBLEMS_OPEN_UP_TO, TEMPLATE_NAME, itemLines, missingCostText, skippedLines, templateText,
  type ImportPreview,
} from "./importText";
import "./import.css";

function downloadTemplate() {
  const url = URL.createObjectURL(new Blob([templateText()], { type: "text/csv" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = TEMPLATE_NAME;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // Revoked on the next turn, once the click has handed the file over.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function Figure({ label, badge, tone, value }: { label: string; badge: string; tone: "mint" | "plain" | "coral"; value: number }) {
  return (
    <div class="import-figure" role="group" aria-label={label}>
      <div>
        {label} <Chip tone={tone}>{badge}</Chip>
      </div>
      <strong class="import-figure-value">{countText(value)}</strong>
    </div>
  );
}

function PreviewCard({ preview, busy, onImport }: { preview: ImportPreview; busy: boolean; onImport: () => void }) {
  const { lines, more } = itemLines(preview.to_add);
  const n = preview.to_add.length;
  return (
    <Card title="3. Check, then import" arrive>
      <div class="import-figures">
        <Figure label="Will be added" badge="NEW" tone="mint" value={n} />
        <Figure label="Skipped" badge="ALREADY IN" tone="plain" value={preview.skipped.length} />
        <Figure label="Problems" badge="FIX" tone="coral" value={preview.errors.length} />
      </div>
      {preview.new_categories.length > 0 && <p>New categories: {preview.new_categories.join(", ")}</p>}
      {preview.missing_cost > 0 && <p class="import-warning">{missingCostText(preview.missing_cost)}</p>}
      {preview.errors.length > 0 && (
        <details open={preview.errors.length <= PROBLEMS_OPEN_UP_TO}>
          <summary>Rows to fix in the file ({countText(preview.errors.length)})</summary>
          <table class="import-table">
            <thead>
              <tr>
                <th>Row</th>
                <th>Name</th>
                <th>Problem</th>
              </tr>
            </thead>
            <tbody>
              {preview.errors.map((e) => (
                <tr key={e.line}>
                  <td>{e.line}</td>
                  <td>{e.name === "" ? "—" : e.name}</td>
                  <td>{e.message}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </details>
      )}
      {n > 0 && (
        <details>
          <summary>Items to add ({n})</summary>
          <table class="import-table">
            <thead>
              <tr>
                <th>Row</th>
                <th>Name</th>
                <th>Price</th>
                <th>Cost</th>
                <th>Stock</th>
              </tr>
            </thead>
            <tbody>
              {lines.map((l) => (
                <tr key={l.line}>
                  <td>{l.line}</td>
                  <td>{l.name}</td>
                  <td>{l.price}</td>
                  <td>{l.cost}</td>
                  <td>{l.stock}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {more > 0 && <p class="muted">…and {countText(more)} more.</p>}
        </details>
      )}
      {preview.skipped.length > 0 && (
        <details>
          <summary>Skipped ({countText(preview.skipped.length)})</summary>
          <ul class="import-skipped">
            {skippedLines(preview.skipped).map((text, i) => (
              <li key={preview.skipped[i].line}>{text}</li>
            ))}
          </ul>
        </details>
      )}
      <div class="import-go">
        <Button variant="primary" disabled={busy || n === 0} onClick={onImport}>
          {busy ? "Importing…" : `Import ${countOf(n, "item", "items")}`}
        </Button>
        {preview.errors.length > 0 && <p class="muted small">Rows with problems are left out. Fix them and import the file again.</p>}
      </div>
    </Card>
  );
}

export function ImportScreen({ go }: ScreenProps) {
  const picker = useRef<HTMLInputElement>(null);
  const chooser = useRef<HTMLButtonElement>(null);
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [added, setAdded] = useState<number | null>(null);
  // Each file read is a preview put in anew, whose title takes the focus.
  const [reads, setReads] = useState(0);

  const choose = async (input: HTMLInputElement) => {
    const chosen = input.files?.[0];
    if (!chosen) return;
    setFile(chosen);
    setPreview(null);
    setAdded(null);
    setError("");
    setBusy(true);
    try {
      setPreview(await api.importPreview(chosen));
      setReads((n) => n + 1);
    } catch (e) {
      setError(errorText(e));
      // The button was disabled while reading, which dropped the focus; the next try starts there.
      setTimeout(() => chooser.current?.focus(), 0);
    } finally {
      setBusy(false);
      // Choosing the same file again must read it again.
      input.value = "";
    }
  };

  const runImport = async () => {
    if (!file) return;
    setBusy(true);
    setError("");
    try {
      setAdded(Number(await api.importCommit(file)));
      setPreview(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="screen narrow stack">
      <div>
        <Button variant="ghost" onClick={() => go("items")}>
          <Icon name="back" /> Items
        </Button>
      </div>
      <header>
        <h1 tabIndex={-1} autoFocus>
          Import items from Excel
        </h1>
        <p>The first row names the columns. Only Name and Selling price are needed.</p>
      </header>
      <Card title="1. Your list">
        <p>
          Columns understood: Name, Category, Barcode, Unit, Cost price, Selling price, Reorder level, Opening stock (and for
          pharmacies Generic name, Strength, Form, Prescription only). Items already in the shop are skipped, never changed, so
          you can fix bad rows and import the same file again.
        </p>
        <Button onClick={downloadTemplate}>
          <Icon name="disk" /> Download a template
        </Button>
      </Card>
      <Card title="2. Choose the file">
        <input
          ref={picker}
          type="file"
          accept=".xlsx,.xls,.ods,.csv"
          hidden
          aria-label="File to import"
          onChange={(e) => void choose(e.currentTarget)}
        />
        <button ref={chooser} type="button" class="btn btn-primary" disabled={busy} onClick={() => picker.current?.click()}>
          <Icon name="plus" /> {file ? "Choose another file" : "Choose a file"}
        </button>
        {file && <p class="import-file">{file.name}</p>}
        {busy && !preview && <p class="muted">Reading…</p>}
        <ErrorText text={error} />
      </Card>
      {added !== null && (
        <Card key="added" title={countOf(added, "item added", "items added")} arrive>
          <p>Their opening stock is in each item's stock record.</p>
          <Button variant="primary" onClick={() => go("items")}>
            See the items
          </Button>
        </Card>
      )}
      {preview && <PreviewCard key={reads} preview={preview} busy={busy} onImport={() => void runImport()} />}
    </div>
  );
}
