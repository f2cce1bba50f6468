// Times and method words as the sales and customer screens show them (British forms, this
// device's local time).

export const METHOD_LABELS: Record<string, string> = { cash: "Cash", mobile_money: "Mobile money", credit: "Credit" };

export function clockTime(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
}

// 13 Dec, 14:05
export function dayTime(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  return `${d.toLocaleDateString("en-GB", { day: "numeric", month: "short" })}, ${clockTime(at)}`;
}

// The estimate of what a return gives back: the chosen value less the same share of the
// sale's discount, rounded to the nearest cent with halves up. Worked in whole numbers so a
// large sale's share cannot drift by a cent through floating point.
export function returnEstimate(chosen: number, discount: number, subtotal: number): number {
  if (subtotal <= 0) return 0;
  const x = BigInt(chosen);
  const share = (2n * BigInt(discount) * x + BigInt(subtotal)) / (2n * BigInt(subtotal));
  return Number(x - share);
}

// Reasons are limited in characters, not in the UTF-16 units a field's maxLength counts, so an
// emoji takes one place of the limit as it does on the native side.
export function capChars(text: string, most: number): string {
  const chars = Array.from(text);
  return chars.length > most ? chars.slice(0, most).join("") : text;
}
