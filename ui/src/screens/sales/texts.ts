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
// sale's discount, rounded to the nearest cent with halves up.
export function returnEstimate(chosen: number, discount: number, subtotal: number): number {
  if (subtotal <= 0) return 0;
  return chosen - Math.floor((discount * chosen) / subtotal + 0.5);
}
