// The reorder list's words: a line's order in packs and base units, and the text to share.
import { quantityText } from "../../lib/stockText";
import type { ReorderLine } from "../../lib/stockTypes";

export function linePack(line: ReorderLine): number {
  return line.pack_unit && line.pack_size && line.pack_size > 1 ? line.pack_size : 1;
}

export function orderWords(line: ReorderLine, amount: number): string {
  const pack = linePack(line);
  const base = quantityText(amount, line.base_unit);
  return pack > 1 ? `${quantityText(amount / pack, line.pack_unit!)} (${base})` : base;
}

export function shareText(shopName: string | null, date: string, lines: ReorderLine[], amounts: number[]): string {
  const out = [`Order from ${shopName && shopName.trim() !== "" ? shopName : "the shop"}`, date, ""];
  lines.forEach((l, i) => {
    if (amounts[i] > 0) out.push(`• ${l.name}: ${orderWords(l, amounts[i])}`);
  });
  return out.join("\n");
}
