// Counts as the screens write them: grouped in threes by "," as money's whole leones are, so
// 50,001 items read the way Le 50,001.00 does.
export function countText(n: number): string {
  const digits = String(Math.abs(Math.trunc(n))).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return n < 0 ? `-${digits}` : digits;
}

// A count with its word: "1 sale", "0 sales", "1,250 sales".
export function countOf(n: number, one: string, many: string): string {
  return `${countText(n)} ${n === 1 ? one : many}`;
}
