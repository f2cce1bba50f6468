// Light or dark screen and one of four palettes, kept per device and shown as attributes on the
// root element, where the style sheet picks them up.
import { PALETTE_KEY, THEME_KEY, localStore, safeGet, safeSet } from "./storage";

export type ScreenMode = "light" | "dark";
export type PaletteId = "classic" | "emerald" | "ocean" | "sunset";

export interface Palette {
  id: PaletteId;
  name: string;
  blurb: string;
  swatch: [string, string, string];
}

export const PALETTES: Palette[] = [
  { id: "classic", name: "Classic mint", blurb: "Fresh green on dark green", swatch: ["#0d1411", "#4be3a1", "#2fc98a"] },
  { id: "emerald", name: "Emerald and gold", blurb: "Deep green with gold money", swatch: ["#051d15", "#f5c95c", "#e0a62e"] },
  { id: "ocean", name: "Ocean blue", blurb: "Navy with bright cyan", swatch: ["#071226", "#2fd5f0", "#3b82f6"] },
  { id: "sunset", name: "Sunset coral", blurb: "Violet with orange and pink", swatch: ["#140c28", "#ff8a4c", "#ff4f8b"] },
];

export const THEME_EVENT = "vantolo-theme";

export function readScreen(storage: Storage | null): ScreenMode {
  return safeGet(storage, THEME_KEY) === "light" ? "light" : "dark";
}

export function readPalette(storage: Storage | null): PaletteId {
  const v = safeGet(storage, PALETTE_KEY);
  return PALETTES.some((p) => p.id === v) ? (v as PaletteId) : "classic";
}

export function currentScreen(): ScreenMode {
  return readScreen(localStore());
}

export function currentPalette(): PaletteId {
  return readPalette(localStore());
}

export function applyTheme(screen: ScreenMode, palette: PaletteId, root: HTMLElement = document.documentElement): void {
  if (screen === "light") root.setAttribute("data-theme", "light");
  else root.removeAttribute("data-theme");
  if (palette === "classic") root.removeAttribute("data-palette");
  else root.setAttribute("data-palette", palette);
}

function changed(): void {
  window.dispatchEvent(new Event(THEME_EVENT));
}

export function setScreen(screen: ScreenMode): void {
  safeSet(localStore(), THEME_KEY, screen);
  applyTheme(screen, currentPalette());
  changed();
}

export function setPalette(palette: PaletteId): void {
  safeSet(localStore(), PALETTE_KEY, palette);
  applyTheme(currentScreen(), palette);
  changed();
}
