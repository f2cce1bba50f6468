// A sale's receipt as the screens show it: on screen, as a PNG picture to send or keep, and as the
// hidden slip for the system's print dialog; with the Print, WhatsApp and Save actions.
import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { Button, ErrorText } from "../../components/ui";
import { formatMoney } from "../../lib/money";
import { printSale } from "../../lib/print";

export interface Receipt {
  shop_name: string;
  address: string;
  phone: string;
  footer: string;
  receipt_no: string;
  when: string;
  cashier: string;
  lines: { name: string; qty: number; unit_price: number; total: number }[];
  subtotal: number;
  discount: number;
  total: number;
  payments: { method: string; amount: number }[];
  tendered: number | null;
  change: number | null;
  voided: boolean;
  customer: string | null;
  balance_owed: number | null;
}

type Kind = "shop" | "head" | "plain" | "soft" | "void" | "strong" | "total" | "rule" | "centre";
export interface Entry {
  kind: Kind;
  text: string;
  right?: string;
}

// The receipt in reading order; the screen, the picture and the print slip all follow it.
export function receiptEntries(r: Receipt): Entry[] {
  const out: Entry[] = [{ kind: "shop", text: r.shop_name }];
  if (r.address) out.push({ kind: "head", text: r.address });
  if (r.phone) out.push({ kind: "head", text: r.phone });
  if (r.voided) out.push({ kind: "void", text: "*** VOID ***" });
  out.push({ kind: "rule", text: "" });
  out.push({ kind: "strong", text: `Receipt ${r.receipt_no}` });
  out.push({ kind: "soft", text: r.when });
  out.push({ kind: "soft", text: `Served by ${r.cashier}` });
  out.push({ kind: "rule", text: "" });
  for (const l of r.lines) {
    out.push({ kind: "strong", text: l.name });
    out.push({ kind: "soft", text: `${l.qty} × ${formatMoney(l.unit_price)}`, right: formatMoney(l.total) });
  }
  out.push({ kind: "rule", text: "" });
  if (r.discount > 0) {
    out.push({ kind: "plain", text: "Subtotal", right: formatMoney(r.subtotal) });
    out.push({ kind: "plain", text: "Discount", right: `-${formatMoney(r.discount)}` });
  }
  out.push({ kind: "total", text: "TOTAL", right: formatMoney(r.total) });
  for (const p of r.payments) out.push({ kind: "plain", text: p.method, right: formatMoney(p.amount) });
  if (r.tendered != null) out.push({ kind: "plain", text: "Paid", right: formatMoney(r.tendered) });
  if (r.change != null) out.push({ kind: "plain", text: "Change", right: formatMoney(r.change) });
  if (r.customer != null) {
    out.push({ kind: "rule", text: "" });
    out.push({ kind: "plain", text: "Customer", right: r.customer });
    if (r.balance_owed != null) out.push({ kind: "strong", text: "Balance owed", right: formatMoney(r.balance_owed) });
  }
  if (r.footer) {
    out.push({ kind: "rule", text: "" });
    out.push({ kind: "centre", text: r.footer });
  }
  return out;
}

export function ReceiptView({ receipt, slip = false }: { receipt: Receipt; slip?: boolean }) {
  return (
    <div class={slip ? "print-slip receipt-slip" : `receipt${receipt.voided ? " receipt-voided" : ""}`} aria-hidden={slip ? "true" : undefined} aria-label={slip ? undefined : `Receipt ${receipt.receipt_no}`}>
      {receiptEntries(receipt).map((e, i) =>
        e.kind === "rule" ? (
          <hr key={i} />
        ) : (
          <p key={i} class={`slip-row receipt-${e.kind} ${e.kind === "shop" ? "slip-shop" : ""} ${e.kind === "total" ? "slip-total" : ""} ${CENTRED.has(e.kind) ? "slip-centre" : ""}`}>
            <span>{e.text}</span>
            {e.right !== undefined && <span>{e.right}</span>}
          </p>
        ),
      )}
    </div>
  );
}

const CENTRED = new Set<Kind>(["shop", "head", "void", "centre"]);
const WIDTH = 600;
const MARGIN = 36;
const RIGHT = WIDTH - MARGIN;

interface Look {
  font: string;
  colour: string;
  gap: number;
}

// The picture's four faces, as canvas font texts; both families are among the page's own fonts.
const TEXT_FACE = "26px 'Figtree Variable', Figtree, sans-serif";
const BOLD_FACE = "700 26px 'Figtree Variable', Figtree, sans-serif";
const SHOP_FACE = "800 38px 'Bricolage Grotesque Variable', 'Bricolage Grotesque', sans-serif";
const DISPLAY_FACE = "800 40px 'Bricolage Grotesque Variable', 'Bricolage Grotesque', sans-serif";

function look(kind: Kind): Look {
  switch (kind) {
    case "shop":
      return { font: SHOP_FACE, colour: "#111", gap: 48 };
    case "void":
      return { font: DISPLAY_FACE, colour: "#c0392b", gap: 52 };
    case "total":
      return { font: DISPLAY_FACE, colour: "#111", gap: 56 };
    case "strong":
      return { font: BOLD_FACE, colour: "#111", gap: 36 };
    case "soft":
    case "head":
    case "centre":
      return { font: TEXT_FACE, colour: "#555", gap: 36 };
    default:
      return { font: TEXT_FACE, colour: "#111", gap: 36 };
  }
}

function wrap(ctx: CanvasRenderingContext2D, text: string, width: number): string[] {
  const lines: string[] = [];
  let line = "";
  for (const word of text.split(/\s+/).filter(Boolean)) {
    const next = line ? `${line} ${word}` : word;
    if (line && ctx.measureText(next).width > width) {
      lines.push(line);
      line = word;
    } else line = next;
  }
  return lines.length || line ? [...lines, line] : [""];
}

// A white PNG 600 pixels wide: the picture a customer gets on WhatsApp.
export async function drawReceipt(r: Receipt): Promise<Blob> {
  try {
    await document.fonts?.ready;
    await Promise.all([TEXT_FACE, BOLD_FACE, SHOP_FACE, DISPLAY_FACE].map((f) => document.fonts?.load(f)));
  } catch {
    // fall back to the page's other faces
  }
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("could not draw the receipt");
  const entries = receiptEntries(r);
  // First pass measures, the second draws at the same advances.
  const layout: { entry: Entry; lines: string[]; look: Look }[] = [];
  let height = MARGIN * 2;
  for (const entry of entries) {
    if (entry.kind === "rule") {
      height += 28;
      layout.push({ entry, lines: [], look: look("plain") });
      continue;
    }
    const l = look(entry.kind);
    ctx.font = l.font;
    const rightWidth = entry.right !== undefined ? ctx.measureText(entry.right).width + 16 : 0;
    const lines = wrap(ctx, entry.text, WIDTH - MARGIN * 2 - rightWidth);
    height += lines.length * l.gap;
    layout.push({ entry, lines, look: l });
  }
  canvas.width = WIDTH;
  canvas.height = Math.ceil(height);
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, WIDTH, canvas.height);
  ctx.textBaseline = "top";
  let y = MARGIN;
  for (const { entry, lines, look: l } of layout) {
    if (entry.kind === "rule") {
      ctx.strokeStyle = "#999";
      ctx.setLineDash([6, 6]);
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(MARGIN, y + 12);
      ctx.lineTo(RIGHT, y + 12);
      ctx.stroke();
      y += 28;
      continue;
    }
    ctx.font = l.font;
    ctx.fillStyle = l.colour;
    const centred = CENTRED.has(entry.kind);
    lines.forEach((text, i) => {
      if (centred) {
        ctx.textAlign = "center";
        ctx.fillText(text, WIDTH / 2, y);
      } else {
        ctx.textAlign = "left";
        ctx.fillText(text, MARGIN, y);
      }
      if (i === 0 && entry.right !== undefined) {
        ctx.textAlign = "right";
        ctx.fillText(entry.right, RIGHT, y);
      }
      y += l.gap;
    });
  }
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("could not draw the receipt");
  return blob;
}

function download(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
}

// The actions' own icons, drawn like the shared set (strokes in the text colour).
const ACTION_ICONS = {
  print: "M6 9V3h12v6M6 18H4v-7h16v7h-2M8 14h8v7H8z",
  share: "M18 8a3 3 0 100-6 3 3 0 000 6zM6 15a3 3 0 100-6 3 3 0 000 6zM18 22a3 3 0 100-6 3 3 0 000 6zM8.6 13.5l6.8 4M15.4 6.5l-6.8 4",
  picture: "M3 5h18v14H3zM3 16l5-5 4 4 3-3 6 6M15.5 9.5h.01",
};

function ActionIcon({ name }: { name: keyof typeof ACTION_ICONS }): JSX.Element {
  return (
    <svg class="icon" width={20} height={20} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={ACTION_ICONS[name]} />
    </svg>
  );
}

// Print, WhatsApp picture and Save picture for one sale. `say` shows their messages where the
// caller keeps its own; a failure stays on the actions' error line in the words of the command
// or the platform that refused (a printer's message names its port as the port said it).
export function ReceiptActions({ saleId, receipt, say }: { saleId: string; receipt: Receipt; say: (text: string) => void }) {
  const [running, setRunning] = useState<"print" | "share" | "save" | null>(null);
  const [failure, setFailure] = useState("");
  const picture = useRef<Promise<Blob> | null>(null);
  const fileName = `receipt-${receipt.receipt_no}.png`;

  useEffect(() => {
    const drawn = drawReceipt(receipt);
    drawn.catch(() => {});
    picture.current = drawn;
  }, [receipt]);

  const thePicture = async (): Promise<Blob> => {
    try {
      return await (picture.current ?? drawReceipt(receipt));
    } catch {
      picture.current = drawReceipt(receipt);
      return picture.current;
    }
  };

  const run = async (which: "print" | "share" | "save", act: () => Promise<string | null>) => {
    setRunning(which);
    setFailure("");
    try {
      const text = await act();
      if (text) say(text);
    } catch (e) {
      setFailure(e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(null);
    }
  };

  const print = () => run("print", async () => ((await printSale(saleId)) === "com" ? "Sent to the printer." : null));

  const share = () =>
    run("share", async () => {
      const blob = await thePicture();
      const file = new File([blob], fileName, { type: "image/png" });
      if (typeof navigator.canShare === "function" && navigator.canShare({ files: [file] })) {
        try {
          await navigator.share({ files: [file], title: `Receipt ${receipt.receipt_no}` });
          return "Shared.";
        } catch (e) {
          if (e instanceof DOMException && e.name === "AbortError") return null;
        }
      }
      try {
        await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
        return "Receipt picture copied. Open the customer's WhatsApp chat and paste it (Ctrl+V).";
      } catch {
        download(blob, fileName);
        return "Receipt picture saved in Downloads. Send it from WhatsApp.";
      }
    });

  const save = () =>
    run("save", async () => {
      download(await thePicture(), fileName);
      return "Receipt picture saved in Downloads.";
    });

  const busy = running !== null;
  return (
    <>
      <div class="row receipt-actions" role="group" aria-label="Receipt actions">
        <Button disabled={busy} onClick={() => void print()}>
          <ActionIcon name="print" /> {running === "print" ? "Printing…" : "Print"}
        </Button>
        <Button disabled={busy} onClick={() => void share()}>
          <ActionIcon name="share" /> WhatsApp picture
        </Button>
        <Button variant="ghost" disabled={busy} onClick={() => void save()}>
          <ActionIcon name="picture" /> Save picture
        </Button>
      </div>
      <ErrorText text={failure} />
      <ReceiptView receipt={receipt} slip />
    </>
  );
}
