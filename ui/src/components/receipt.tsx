// A sale's receipt as the screens show it: on screen, as a PNG picture to send or keep, and as the
// hidden slip for the system's print dialog; with the Print, WhatsApp and Save actions.
import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { Button, ErrorText } from "./ui";
import { printSale } from "../lib/print";
import "./receipt.css";
import { BOLD_FACE, CENTRED, DISPLAY_FACE, layoutReceipt, MARGIN, RIGHT, receiptEntries, SHOP_FACE, TEXT_FACE, WIDTH, type Receipt } from "../lib/receiptPicture";

export type { Receipt };
export { receiptEntries };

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
  const { height, placed } = layoutReceipt(receiptEntries(r), (font, text) => {
    ctx.font = font;
    return ctx.measureText(text).width;
  });
  canvas.width = WIDTH;
  canvas.height = height;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, WIDTH, canvas.height);
  ctx.textBaseline = "top";
  let y = MARGIN;
  for (const { entry, lines, look: l } of placed) {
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
