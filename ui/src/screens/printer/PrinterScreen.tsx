// The owner's check of this till's scanner and receipt printer, and the choice of how this device
// prints receipts (kept in this device's browser storage, never in the shop's records).
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Button, Card, Chip, ErrorText, Field, Notice, Segmented, Toggle } from "../../components/ui";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { printerSettings, printThroughDialog, savePrinterSettings, type PrinterSettings } from "../../lib/print";
import { useSession } from "../../lib/session";
import type { ScreenProps } from "../../lib/screen";
import "./printer.css";
import { choosePort, looksScanned, msPerCharacter } from "../../lib/scanTiming";

const SPEEDS = [9600, 19200, 38400, 115200];

interface ScanResult {
  code: string;
  ms: number;
}

function ScannerCard() {
  const box = useRef<HTMLInputElement>(null);
  const changes = useRef<number[]>([]);
  const [result, setResult] = useState<ScanResult | null>(null);

  useEffect(() => box.current?.focus(), []);

  const submit = (e: Event) => {
    e.preventDefault();
    const input = box.current!;
    setResult({ code: input.value, ms: msPerCharacter(changes.current) });
    input.value = "";
    changes.current = [];
  };

  return (
    <Card>
      <h2 class="card-title">
        <Icon name="usb" /> USB barcode scanner
      </h2>
      <p class="muted">Click the box, then scan any product. A scanner fills it in under a second and presses Enter.</p>
      <form onSubmit={submit}>
        <Field label="Scan here">
          <input ref={box} autocomplete="off" onInput={() => changes.current.push(performance.now())} />
        </Field>
      </form>
      {result && (
        <div class="scan-result" aria-label="Scan result">
          <strong>{result.code === "" ? "(empty)" : result.code}</strong>
          <Chip tone={looksScanned(result.ms) ? "mint" : "amber"}>{looksScanned(result.ms) ? "SCANNER" : "TYPED"}</Chip>
          <span class="muted">{`${result.ms} ms per character`}</span>
        </div>
      )}
    </Card>
  );
}

// The slip the system's dialog prints when the owner tries it: the same rows as the serial test.
function TestSlip({ shop, prefix }: { shop: string; prefix: string }) {
  return (
    <div class="print-slip" aria-hidden="true">
      <p class="slip-shop">{shop}</p>
      <p class="slip-centre">PRINTER TEST</p>
      <p class="slip-centre">{new Date().toLocaleString("en-GB")}</p>
      <hr />
      <p class="slip-row">
        <span>Paracetamol 500mg x2</span>
        <span>Le 10.00</span>
      </p>
      <p class="slip-row">
        <span>A very long item name that will not fit on the line</span>
        <span>Le 1,250.00</span>
      </p>
      <hr />
      <p class="slip-row slip-total">
        <span>TOTAL</span>
        <span>Le 1,260.00</span>
      </p>
      <p class="slip-centre">{`Till ${prefix}: if you can read this, it works`}</p>
    </div>
  );
}

function storedLine(s: PrinterSettings): string {
  if (s.mode === "com") return `Printing on ${s.port} (${s.paper} mm).`;
  if (s.mode === "windows") return `Printing through the system print dialog (${s.paper} mm).`;
  return "No printer chosen: receipts can still go by WhatsApp.";
}

function PrinterCard() {
  const { status } = useSession();
  const [stored, setStored] = useState<PrinterSettings>(() => printerSettings());
  const [paper, setPaper] = useState<58 | 80>(stored.paper);
  const [port, setPort] = useState(stored.port);
  const [baud, setBaud] = useState(stored.baud);
  const [ports, setPorts] = useState<string[] | null>(null);
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState("");
  const [confirm, setConfirm] = useState("");
  // Only the newest listing counts, so a slow first answer cannot undo a refresh.
  const listing = useRef(0);

  const refreshPorts = async () => {
    const run = ++listing.current;
    try {
      const found = await api.serialPorts();
      if (run !== listing.current) return;
      setPorts(found);
      setPort((current) => choosePort(current, found));
    } catch (e) {
      if (run === listing.current) setError(errorText(e));
    }
  };

  useEffect(() => void refreshPorts(), []);

  const store = (mode: PrinterSettings["mode"]) => {
    const next: PrinterSettings = { mode, port, baud, paper, auto: stored.auto };
    savePrinterSettings(next);
    setStored(next);
    setConfirm(mode === "none" ? "Receipts won't print on this device." : "Saved: receipts on this device use this printer.");
  };

  const setAuto = (auto: boolean) => {
    const next = { ...printerSettings(), auto };
    savePrinterSettings(next);
    setStored(next);
  };

  const testPrint = async () => {
    setError("");
    setConfirm("");
    setTesting(true);
    const sentTo = port;
    try {
      await api.printTestSerial(sentTo, baud, paper);
      setConfirm(`Sent to ${sentTo}. Check the slip: the long row should end with the price, and the paper should cut.`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setTesting(false);
    }
  };

  const noPort = port === "";
  return (
    <Card>
      <h2 class="card-title">
        <Icon name="sales" /> Receipt printer
      </h2>
      <Field group label="Paper width">
        <Segmented label="Paper width" value={paper} onChange={setPaper} choices={[[58, "58 mm"], [80, "80 mm"]] as const} />
      </Field>

      <div role="group" aria-labelledby="printer-serial" class="stack">
        <h3 id="printer-serial">Printer on a serial port</h3>
        <p class="muted">For Bluetooth printers paired with this computer, and USB printers that show as a serial port. Fastest, and it can cut the paper.</p>
        {ports !== null && ports.length === 0 && (
          <p class="warn">No serial ports found. Pair the printer in the system's Bluetooth settings, then refresh.</p>
        )}
        <div class="printer-fields">
          <Field label="Port">
            <select value={port} disabled={!ports || ports.length === 0} onChange={(e) => setPort(e.currentTarget.value)}>
              {(ports ?? []).map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Speed (baud)">
            <select value={String(baud)} onChange={(e) => setBaud(Number(e.currentTarget.value))}>
              {SPEEDS.map((s) => (
                <option key={s} value={String(s)}>
                  {s}
                </option>
              ))}
            </select>
          </Field>
        </div>
        <div class="row">
          {/* Busy, not disabled, while printing: a disabled button would drop the focus to the page. */}
          <Button variant="primary" disabled={noPort} aria-disabled={testing} onClick={() => void (testing ? undefined : testPrint())}>
            {testing ? "Printing…" : "Print test slip"}
          </Button>
          <Button disabled={testing || noPort} onClick={() => store("com")}>
            Use for receipts
          </Button>
          <Button variant="ghost" disabled={testing} onClick={() => void refreshPorts()}>
            <Icon name="refresh" /> Refresh ports
          </Button>
        </div>
      </div>

      <div role="group" aria-labelledby="printer-dialog" class="stack">
        <h3 id="printer-dialog">Printer with a system driver</h3>
        <p class="muted">Uses the normal system print dialog. Pick the receipt printer there.</p>
        <div class="row">
          <Button onClick={() => printThroughDialog(paper)}>Print through the dialog</Button>
          <Button onClick={() => store("windows")}>Use for receipts</Button>
        </div>
      </div>

      <h3>Receipts on this device</h3>
      <p>{storedLine(stored)}</p>
      <Toggle label="Print every receipt straight away" hint="Otherwise the cashier taps Print after each sale." checked={stored.auto} onChange={setAuto} />
      {stored.mode !== "none" && (
        <Button variant="ghost" onClick={() => store("none")}>
          Stop printing receipts here
        </Button>
      )}
      <ErrorText text={error} />
      {confirm && <Notice text={confirm} />}
      <TestSlip shop={status.shop_name ?? ""} prefix={status.device?.receipt_prefix ?? ""} />
    </Card>
  );
}

export function PrinterScreen({ go }: ScreenProps) {
  return (
    <div class="screen narrow stack printer-screen">
      <div>
        <Button variant="ghost" onClick={() => go("settings")}>
          <Icon name="back" /> Settings
        </Button>
      </div>
      <h1>Test scanner and printer</h1>
      <p class="muted">Try each one here before the first sale.</p>
      <ScannerCard />
      <PrinterCard />
      <Card>
        <h2 class="card-title">
          <Icon name="camera" /> Phone camera scanning
        </h2>
        <p class="muted">On Android phones the camera scans barcodes, and receipts print to a Bluetooth printer. Both arrive with the Android build of this step.</p>
      </Card>
    </div>
  );
}
