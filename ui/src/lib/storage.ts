// Browser storage: every key starts "vantolo."; a read that fails gives the default and a write
// that fails is dropped, so a full or disabled storage never stops the till.

export const PHONE_SESSION_KEY = "vantolo.phone-session";
export const RELOADED_FOR_KEY = "vantolo.reloaded-for";
export const SET_ASIDE_KEY = "vantolo.set-aside";
export const THEME_KEY = "vantolo.theme";
export const PALETTE_KEY = "vantolo.palette";
export const PRINTER_KEY = "vantolo.printer";
export const LABELS_KEY = "vantolo.labels";
export const MOMO_KEY = "vantolo.momo-provider";
// The one sale in flight an earlier version kept; each is now kept under its own sale id.
export const FINISHING_KEY = "vantolo.finishing";
export const FINISHING_PREFIX = "vantolo.finishing.";
// In the tab's own storage: the sales this tab sent and has not yet said what became of.
export const SENT_HERE_KEY = "vantolo.sent-here";

export function sessionStore(): Storage | null {
  try {
    return typeof sessionStorage !== "undefined" ? sessionStorage : null;
  } catch {
    return null;
  }
}

export function localStore(): Storage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

export function safeGet(storage: Storage | null, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function safeSet(storage: Storage | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // dropped on purpose
  }
}

// Every key the storage holds (none when it cannot be read).
export function safeKeys(storage: Storage | null): string[] {
  const keys: string[] = [];
  try {
    if (!storage) return keys;
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null) keys.push(key);
    }
  } catch {
    // read as none
  }
  return keys;
}

export function safeRemove(storage: Storage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // dropped on purpose
  }
}

export function readJson(storage: Storage | null, key: string): unknown {
  const text = safeGet(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export interface PrinterSettings {
  mode: "none" | "com" | "windows";
  port: string;
  baud: number;
  paper: 58 | 80;
  auto: boolean;
}

export const DEFAULT_PRINTER: PrinterSettings = { mode: "none", port: "", baud: 9600, paper: 58, auto: false };

export function printerSettings(storage: Storage | null = localStore()): PrinterSettings {
  const stored = readJson(storage, PRINTER_KEY);
  return isPlainObject(stored) ? { ...DEFAULT_PRINTER, ...(stored as Partial<PrinterSettings>) } : { ...DEFAULT_PRINTER };
}

export function savePrinterSettings(s: PrinterSettings, storage: Storage | null = localStore()): void {
  safeSet(storage, PRINTER_KEY, JSON.stringify(s));
}

export interface LabelSettings {
  paper: string;
  price: boolean;
  shop: boolean;
}

export const DEFAULT_LABELS: LabelSettings = { paper: "a4-24", price: true, shop: true };

export function labelSettings(storage: Storage | null = localStore()): LabelSettings {
  const stored = readJson(storage, LABELS_KEY);
  return isPlainObject(stored) ? { ...DEFAULT_LABELS, ...(stored as Partial<LabelSettings>) } : { ...DEFAULT_LABELS };
}

export function saveLabelSettings(s: LabelSettings, storage: Storage | null = localStore()): void {
  safeSet(storage, LABELS_KEY, JSON.stringify(s));
}

export type MobileMoneyNetwork = "orange" | "africell" | "qcell" | "other";

export const MOBILE_MONEY_NETWORKS: { id: MobileMoneyNetwork; name: string }[] = [
  { id: "orange", name: "Orange Money" },
  { id: "africell", name: "Afrimoney" },
  { id: "qcell", name: "Qmoney" },
  { id: "other", name: "Other" },
];

export function mobileMoneyNetwork(storage: Storage | null = localStore()): MobileMoneyNetwork {
  const v = safeGet(storage, MOMO_KEY);
  return MOBILE_MONEY_NETWORKS.some((n) => n.id === v) ? (v as MobileMoneyNetwork) : "orange";
}

export function saveMobileMoneyNetwork(n: MobileMoneyNetwork, storage: Storage | null = localStore()): void {
  safeSet(storage, MOMO_KEY, n);
}
