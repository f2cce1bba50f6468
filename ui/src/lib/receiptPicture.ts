// The receipt as the picture lays it out: its entries in reading order, each entry's face, colour
// and line gap, and the words wrapped into the width left of a right-hand amount. Measuring is
// handed in, so the layout is the same whether a canvas or a test measures the texts.
import { formatMoney } from "./money";

// The receipt as the till writes it.
import type { Receipt } from "./generated/contract";
export type { Receipt };

export type Kind = "shop" | "head" | "plain" | "soft" | "void" | "strong" | "total" | "rule" | "centre";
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

export const CENTRED = new Set<Kind>(["shop", "head", "void", "centre"]);
export const WIDTH = 600;
export const MARGIN = 36;
export const RIGHT = WIDTH - MARGIN;

export interface Look {
  font: string;
  colour: string;
  gap: number;
}

// The picture's four faces, as canvas font texts; both families are among the page's own fonts.
export const TEXT_FACE = "26px 'Figtree Variable', Figtree, sans-serif";
export const BOLD_FACE = "700 26px 'Figtree Variable', Figtree, sans-serif";
export const SHOP_FACE = "800 38px 'Bricolage Grotesque Variable', 'Bricolage Grotesque', sans-serif";
export const DISPLAY_FACE = "800 40px 'Bricolage Grotesque Variable', 'Bricolage Grotesque', sans-serif";

export function look(kind: Kind): Look {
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

// Words are added while the line still fits; a word that would overflow starts the next line,
// and a word wider than the whole width stays whole on a line of its own. Only the space breaks
// a line: a no-break space keeps an amount and its unit together.
export function wrapWords(text: string, width: number, measure: (text: string) => number): string[] {
  const lines: string[] = [];
  let line = "";
  for (const word of text.split(" ").filter((w) => w !== "")) {
    const next = line ? `${line} ${word}` : word;
    if (line && measure(next) > width) {
      lines.push(line);
      line = word;
    } else line = next;
  }
  return lines.length || line ? [...lines, line] : [""];
}

export interface Placed {
  entry: Entry;
  lines: string[];
  look: Look;
}

// The height is both margins, 28 for each rule and each text's wrapped lines times its gap.
export function layoutReceipt(entries: Entry[], measure: (font: string, text: string) => number): { height: number; placed: Placed[] } {
  const placed: Placed[] = [];
  let height = MARGIN * 2;
  for (const entry of entries) {
    const l = look(entry.kind);
    if (entry.kind === "rule") {
      height += 28;
      placed.push({ entry, lines: [], look: l });
      continue;
    }
    const rightWidth = entry.right !== undefined ? measure(l.font, entry.right) + 16 : 0;
    const lines = wrapWords(entry.text, WIDTH - MARGIN * 2 - rightWidth, (t) => measure(l.font, t));
    height += lines.length * l.gap;
    placed.push({ entry, lines, look: l });
  }
  return { height: Math.ceil(height), placed };
}
