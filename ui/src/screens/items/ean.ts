// Which codes a label can carry, and the bars of EAN-13 and EAN-8 drawn by hand: the modules of
// the GS1 tables, then one rectangle per run of dark modules.

export function checkDigit(digits: string): number {
  let sum = 0;
  for (let i = 0; i < digits.length; i++) {
    const d = digits.charCodeAt(digits.length - 1 - i) - 48;
    sum += i % 2 === 0 ? d * 3 : d;
  }
  return (10 - (sum % 10)) % 10;
}

function checks(code: string): boolean {
  return checkDigit(code.slice(0, -1)) === Number(code.slice(-1));
}

export interface Printable {
  format: "ean13" | "ean8";
  // What the bars encode; a UPC-A code is drawn as the EAN-13 with a leading 0.
  digits: string;
  // What is written under the bars: the code as the item has it.
  text: string;
}

export function printableBarcode(code: string | null | undefined): Printable | null {
  if (!code || !/^[0-9]+$/.test(code)) return null;
  if (code.length === 13 && checks(code)) return { format: "ean13", digits: code, text: code };
  if (code.length === 12 && checks(code)) return { format: "ean13", digits: `0${code}`, text: code };
  if (code.length === 8 && checks(code)) return { format: "ean8", digits: code, text: code };
  return null;
}

const L = ["0001101", "0011001", "0010011", "0111101", "0100011", "0110001", "0101111", "0111011", "0110111", "0001011"];
const G = ["0100111", "0110011", "0011011", "0100001", "0011101", "0111001", "0000101", "0010001", "0001001", "0010111"];
const R = ["1110010", "1100110", "1101100", "1000010", "1011100", "1001110", "1010000", "1000100", "1001000", "1110100"];
// Which of the left digits take the G code, by the first digit of an EAN-13.
const PARITY = ["LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG", "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"];

const digit = (s: string, i: number) => s.charCodeAt(i) - 48;

// The dark (1) and light (0) modules from the start guard to the end guard.
export function barModules(p: Printable): string {
  const d = p.digits;
  let out = "101";
  if (p.format === "ean13") {
    const parity = PARITY[digit(d, 0)];
    for (let i = 1; i <= 6; i++) out += (parity[i - 1] === "G" ? G : L)[digit(d, i)];
    out += "01010";
    for (let i = 7; i <= 12; i++) out += R[digit(d, i)];
  } else {
    for (let i = 0; i < 4; i++) out += L[digit(d, i)];
    out += "01010";
    for (let i = 4; i < 8; i++) out += R[digit(d, i)];
  }
  return out + "101";
}

export const QUIET_ZONE = 9;

export interface Bar {
  x: number;
  width: number;
}

// One bar per run of dark modules, in units of modules, with the quiet zone on the left.
export function barRuns(modules: string): Bar[] {
  const bars: Bar[] = [];
  let i = 0;
  while (i < modules.length) {
    if (modules[i] === "1") {
      const start = i;
      while (i < modules.length && modules[i] === "1") i++;
      bars.push({ x: start + QUIET_ZONE, width: i - start });
    } else i++;
  }
  return bars;
}
