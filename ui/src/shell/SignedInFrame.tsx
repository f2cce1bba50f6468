// The frame around every signed-in screen: side rail or top bar and tabs, and the routed screen.
import type { ComponentType } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { Badge, Brand } from "../components/ui";
import { isLit, railItems, resolveRoute, tabItems, useRoute, type RouteName } from "../lib/router";
import { currentScreen, setScreen, THEME_EVENT } from "../lib/theme";
import type { AppStatus, SessionInfo } from "../lib/types";
import { ActivityScreen } from "../screens/activity/ActivityScreen";
import { ItemScreen } from "../screens/items/ItemScreen";
import { ItemsScreen } from "../screens/items/ItemsScreen";
import { CloseScreen } from "../screens/close/CloseScreen";
import { ImportScreen } from "../screens/import/ImportScreen";
import { PrinterScreen } from "../screens/printer/PrinterScreen";
import { SupplierScreen } from "../screens/money/SupplierScreen";
import { SuppliersScreen } from "../screens/money/SuppliersScreen";
import { CustomerScreen, CustomersScreen } from "../screens/customers/CustomersScreen";
import { SaleScreen } from "../screens/sales/SaleScreen";
import { SalesScreen } from "../screens/sales/SalesScreen";
import { SellGate } from "../screens/sell/SellGate";
import { ReportsScreen } from "../screens/reports/ReportsScreen";
import { SettingsScreen } from "../screens/settings/SettingsScreen";
import { MyPinScreen } from "../screens/staff/MyPinScreen";
import { StaffScreen } from "../screens/staff/StaffScreen";
import { StockScreen } from "../screens/stock/StockScreen";
import { Home } from "./Home";
import { SessionContext } from "../lib/session";
import { useIdleLock } from "./idle";
import type { ScreenProps } from "../lib/screen";

// Screens of later parts of the till join this table as they are built.
const SCREENS: Partial<Record<RouteName, ComponentType<ScreenProps>>> = {
  home: Home,
  settings: SettingsScreen,
  staff: StaffScreen,
  activity: ActivityScreen,
  "my-pin": MyPinScreen,
  items: ItemsScreen,
  item: ItemScreen,
  stock: StockScreen,
  close: CloseScreen,
  suppliers: SuppliersScreen,
  supplier: SupplierScreen,
  import: ImportScreen,
  hardware: PrinterScreen,
  sell: SellGate,
  sales: SalesScreen,
  sale: SaleScreen,
  customers: CustomersScreen,
  customer: CustomerScreen,
  reports: ReportsScreen,
};

function ScreenModeButton() {
  const [mode, setMode] = useState(currentScreen());
  useEffect(() => {
    const onTheme = () => setMode(currentScreen());
    window.addEventListener(THEME_EVENT, onTheme);
    return () => window.removeEventListener(THEME_EVENT, onTheme);
  }, []);
  const dark = mode === "dark";
  return (
    <button type="button" class="icon-btn" aria-label={dark ? "Light screen" : "Dark screen"} title={dark ? "Light screen" : "Dark screen"} onClick={() => setScreen(dark ? "light" : "dark")}>
      <Icon name={dark ? "sun" : "moon"} />
    </button>
  );
}

interface FrameProps {
  status: AppStatus;
  session: SessionInfo;
  refresh: () => Promise<void>;
  lock: () => void;
}

export function SignedInFrame({ status, session, refresh, lock }: FrameProps) {
  const route = useRoute();
  useIdleLock(session.idle_lock_minutes, lock);
  const shown = resolveRoute(route.name, session.role);
  const Screen = SCREENS[shown];
  const needsParam = shown === "sale" || shown === "customer" || shown === "item" || shown === "supplier";
  const ctx = useMemo(() => ({ status, session, refresh, lock }), [status, session, refresh, lock]);
  const available = (r: RouteName) => r in SCREENS;
  const rail = railItems(session.role).filter((n) => available(n.route));
  const tabs = tabItems(session.role).filter((n) => available(n.route));
  const roleText = session.role === "owner" ? "Owner" : "Cashier";

  return (
    <SessionContext.Provider value={ctx}>
      <div class="frame">
        <aside class="rail">
          <Brand />
          <div class="rail-shop">{status.shop_name}</div>
          <nav class="rail-nav" aria-label="Main">
            {rail.map((n) => (
              <button key={n.route} type="button" class={`nav-item ${isLit(n, shown) ? "active" : ""}`} aria-current={isLit(n, shown) ? "page" : undefined} onClick={() => route.go(n.route)}>
                <Icon name={n.route} />
                <span>{n.label}</span>
              </button>
            ))}
          </nav>
          <div class="rail-foot">
            <div class="person">
              <Badge name={session.name} />
              <div>
                <div class="person-name">{session.name}</div>
                <div class="muted small">{roleText}</div>
              </div>
            </div>
            <div class="rail-actions">
              <button type="button" class="btn btn-ghost" onClick={lock}>
                <Icon name="lock" /> Lock
              </button>
              <ScreenModeButton />
            </div>
          </div>
        </aside>
        <header class="topbar">
          <span class="topbar-shop">{status.shop_name}</span>
          <button type="button" class="icon-btn" aria-label={`${session.name}: my PIN`} onClick={() => route.go("my-pin")}>
            <Badge name={session.name} />
          </button>
          <ScreenModeButton />
          <button type="button" class="icon-btn" aria-label="Lock" onClick={lock}>
            <Icon name="lock" />
          </button>
        </header>
        <main class="content">{Screen && (!needsParam || route.param) ? <Screen go={route.go} param={route.param} /> : null}</main>
        <nav class="tabbar" aria-label="Tabs">
          {tabs.map((n) => (
            <button key={n.route} type="button" class={`tab ${isLit(n, shown) ? "active" : ""}`} onClick={() => route.go(n.route)}>
              <Icon name={n.route} />
              <span>{n.label}</span>
            </button>
          ))}
        </nav>
      </div>
    </SessionContext.Provider>
  );
}
