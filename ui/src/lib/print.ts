// The one way every screen prints a sale's receipt: on this till's serial printer, through the
// system's print dialog, or not at all, as the owner chose on this device.
import "./print.css";
import { api } from "./api";
import { answerDropped, CommandError } from "./errors";
import { localStore, printerSettings, savePrinterSettings, type PrinterSettings } from "./storage";

export type { PrinterSettings };
export { printerSettings, savePrinterSettings };

export const NO_PRINTER = "No receipt printer is set up on this device. The owner sets one in Settings.";

// While the root carries data-print, the print style sheet shows only the page's `.print-slip`
// at the paper's width. The attribute goes when the dialog returns, however it ends.
export function printThroughDialog(paper: 58 | 80): void {
  const root = document.documentElement;
  root.setAttribute("data-print", String(paper));
  try {
    window.print();
  } finally {
    root.removeAttribute("data-print");
  }
}

// Resolves with the mode that printed; rejects with a CommandError whose message is shown
// as it stands (the serial printer's texts name the port).
export async function printSale(id: string, storage: Storage | null = localStore()): Promise<"com" | "windows"> {
  const s = printerSettings(storage);
  if (s.mode === "com") {
    await api.printReceipt(id, s.port, s.baud, s.paper);
    return "com";
  }
  if (s.mode === "windows") {
    printThroughDialog(s.paper);
    return "windows";
  }
  throw new CommandError(NO_PRINTER, "invalid");
}

// Right after a sale: prints only when the owner asked for it on this device, without holding
// up the next sale. A failure is handed to `failed` as its message.
export function printAfterSale(id: string, failed: (message: string) => void, storage: Storage | null = localStore()): void {
  const s = printerSettings(storage);
  if (!s.auto || s.mode === "none") return;
  printSale(id, storage).catch((e: unknown) => {
    // A receipt asked for in a sign-in the page no longer shows is not the next person's news.
    if (!answerDropped(e)) failed(e instanceof Error ? e.message : String(e));
  });
}
