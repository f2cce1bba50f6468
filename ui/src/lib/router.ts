// Routes live in the address's fragment ("#/name/param"), so reloads and the browser's back
// button work; owner-only routes are turned away from cashiers without rewriting the fragment.
import { useEffect, useState } from "preact/hooks";

import type { Role } from "./generated/contract";

export type { Role };

export const ROUTES = [
  "home", "sell", "sales", "sale", "customers", "customer", "close", "reports", "items", "item",
  "stock", "import", "settings", "staff", "activity", "my-pin", "hardware", "suppliers", "supplier",
] as const;
export type RouteName = (typeof ROUTES)[number];

export const OWNER_ONLY: ReadonlySet<RouteName> = new Set<RouteName>([
  "reports", "import", "settings", "staff", "activity", "hardware", "suppliers", "supplier",
]);

export const WITH_PARAM: ReadonlySet<RouteName> = new Set<RouteName>(["sale", "customer", "item", "supplier"]);

export interface Route {
  name: RouteName;
  param: string | null;
}

function decode(piece: string): string | null {
  try {
    return decodeURIComponent(piece);
  } catch {
    return null;
  }
}

export function parseRoute(fragment: string): Route {
  let rest = fragment.startsWith("#") ? fragment.slice(1) : fragment;
  if (rest.startsWith("/")) rest = rest.slice(1);
  const [name, param] = rest.split("/");
  if (!(ROUTES as readonly string[]).includes(name)) return { name: "home", param: null };
  return { name: name as RouteName, param: param ? decode(param) : null };
}

export function routeFragment(name: RouteName, param?: string | null): string {
  return param != null && param !== "" ? `/${name}/${encodeURIComponent(param)}` : `/${name}`;
}

export function resolveRoute(name: RouteName, role: Role): RouteName {
  let shown: RouteName = OWNER_ONLY.has(name) && role !== "owner" ? "home" : name;
  if (shown === "home" && role === "cashier") shown = "sell";
  return shown;
}

export type Go = (name: RouteName, param?: string | null) => void;

export function go(name: RouteName, param?: string | null): void {
  const target = routeFragment(name, param);
  if (window.location.hash === `#${target}`) return;
  window.location.hash = target;
}

export function useRoute(): Route & { go: Go } {
  const [route, setRoute] = useState<Route>(() => parseRoute(window.location.hash));
  useEffect(() => {
    const onChange = () => setRoute(parseRoute(window.location.hash));
    window.addEventListener("hashchange", onChange);
    // The address may have changed between the first render and this subscription.
    onChange();
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  return { ...route, go };
}

export interface NavItem {
  route: RouteName;
  label: string;
  rail: "owner" | "everyone";
  tabs: "owner" | "cashier" | "everyone" | "none";
  alsoLitBy: RouteName[];
}

export const NAV_ITEMS: NavItem[] = [
  { route: "home", label: "Home", rail: "owner", tabs: "owner", alsoLitBy: [] },
  { route: "sell", label: "Sell", rail: "everyone", tabs: "everyone", alsoLitBy: [] },
  { route: "sales", label: "Sales", rail: "everyone", tabs: "cashier", alsoLitBy: ["sale"] },
  { route: "customers", label: "Customers", rail: "everyone", tabs: "cashier", alsoLitBy: ["customer"] },
  { route: "items", label: "Items", rail: "everyone", tabs: "owner", alsoLitBy: ["item", "import"] },
  { route: "stock", label: "Stock", rail: "everyone", tabs: "everyone", alsoLitBy: [] },
  { route: "close", label: "Close day", rail: "everyone", tabs: "cashier", alsoLitBy: [] },
  { route: "suppliers", label: "Suppliers", rail: "owner", tabs: "none", alsoLitBy: ["supplier"] },
  { route: "reports", label: "Reports", rail: "owner", tabs: "none", alsoLitBy: [] },
  { route: "staff", label: "Staff", rail: "owner", tabs: "none", alsoLitBy: [] },
  { route: "settings", label: "Settings", rail: "owner", tabs: "owner", alsoLitBy: ["activity", "hardware"] },
  { route: "my-pin", label: "My PIN", rail: "everyone", tabs: "none", alsoLitBy: [] },
];

export function railItems(role: Role): NavItem[] {
  return NAV_ITEMS.filter((n) => n.rail === "everyone" || role === "owner");
}

export function tabItems(role: Role): NavItem[] {
  return NAV_ITEMS.filter((n) => n.tabs === "everyone" || n.tabs === role);
}

export function isLit(item: NavItem, shown: RouteName): boolean {
  return item.route === shown || item.alsoLitBy.includes(shown);
}
