// A small consistent icon set drawn as strokes in the current text colour.
import type { JSX } from "preact";

const PATHS: Record<string, string> = {
  home: "M3 11l9-8 9 8M5 10v10h14V10",
  sell: "M3 4h2l2.5 11h11L21 7H6.2M9 20h.01M18 20h.01",
  sales: "M6 3h12v18l-3-2-3 2-3-2-3 2zM9 8h6M9 12h6",
  customers: "M16 19c0-2.2-1.8-4-4-4s-4 1.8-4 4M12 12a3 3 0 100-6 3 3 0 000 6zM20 18c0-1.7-1-3-2.5-3.6M17 5.5a3 3 0 010 5.5",
  items: "M4 7l8-4 8 4v10l-8 4-8-4zM4 7l8 4 8-4M12 11v10",
  stock: "M4 20V10M10 20V4M16 20v-7M22 20H2",
  close: "M12 8v4l3 2M12 21a9 9 0 100-18 9 9 0 000 18z",
  suppliers: "M3 7h11v9H3zM14 10h4l3 3v3h-7M7 19a2 2 0 100-4 2 2 0 000 4zM17 19a2 2 0 100-4 2 2 0 000 4z",
  reports: "M5 3h10l4 4v14H5zM9 17v-4M12 17v-7M15 17v-2",
  staff: "M9 11a3 3 0 100-6 3 3 0 000 6zM3 20c0-3.3 2.7-6 6-6s6 2.7 6 6M17 11a2.5 2.5 0 100-5M21 20c0-2.5-1.5-4.6-3.6-5.5",
  settings: "M12 15a3 3 0 100-6 3 3 0 000 6zM19.4 15a1.7 1.7 0 00.3 1.8l.1.1a2 2 0 11-2.8 2.8l-.1-.1a1.7 1.7 0 00-2.9 1.2V21a2 2 0 11-4 0v-.1a1.7 1.7 0 00-2.9-1.2l-.1.1a2 2 0 11-2.8-2.8l.1-.1A1.7 1.7 0 003 15H3a2 2 0 110-4h.1a1.7 1.7 0 001.2-2.9l-.1-.1a2 2 0 112.8-2.8l.1.1A1.7 1.7 0 009 4.1V4a2 2 0 114 0v.1a1.7 1.7 0 002.9 1.2l.1-.1a2 2 0 112.8 2.8l-.1.1A1.7 1.7 0 0020.9 11H21a2 2 0 110 4z",
  "my-pin": "M6 10V8a6 6 0 1112 0v2M5 10h14v11H5zM12 14v3",
  lock: "M7 11V7a5 5 0 0110 0v4M5 11h14v10H5z",
  sun: "M12 17a5 5 0 100-10 5 5 0 000 10zM12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4",
  moon: "M21 12.8A9 9 0 1111.2 3 7 7 0 0021 12.8z",
  back: "M15 18l-6-6 6-6",
  arrow: "M9 18l6-6-6-6",
  plus: "M12 5v14M5 12h14",
  usb: "M10 2h4v6h-4zM8 8h8v9a4 4 0 01-8 0zM12 17v5",
  disk: "M3 12h18v7H3zM3 12l3-7h12l3 7M17 16h.01",
  refresh: "M21 12a9 9 0 11-3-6.7L21 8M21 3v5h-5",
  delete: "M21 5H9l-6 7 6 7h12zM17 9l-5 6M12 9l5 6",
  activity: "M3 12h4l3-8 4 16 3-8h4",
  check: "M5 12l5 5L20 7",
  search: "M11 19a8 8 0 100-16 8 8 0 000 16zM21 21l-4.3-4.3",
  camera: "M3 8h4l2-3h6l2 3h4v12H3zM12 17a4 4 0 100-8 4 4 0 000 8z",
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  wifi: "M2 9a15 15 0 0120 0M5 12.5a10 10 0 0114 0M8.5 16a5 5 0 017 0M12 19.5h.01",
  "wifi-off": "M2 2l20 20M8.5 16a5 5 0 017 0M5 12.5a10 10 0 015.2-2.8M16.7 10.4a10 10 0 012.3 2.1M2 9a15 15 0 014.4-2.9M11 5a15 15 0 0111 4M12 19.5h.01",
  cloud: "M7 18h10a4 4 0 00.6-8A6 6 0 006.1 9.2 4.5 4.5 0 007 18z",
  warning: "M12 3l10 18H2zM12 10v5M12 18h.01",
  smartphone: "M7 2h10v20H7zM11 18h2",
};

export type IconName = keyof typeof PATHS | string;

export function Icon({ name, size = 20 }: { name: IconName; size?: number }): JSX.Element {
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={PATHS[name] ?? ""} />
    </svg>
  );
}
