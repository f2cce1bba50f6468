// The records the native side answers with, as the screens of this layer read them.
import type { Role } from "./router";

export interface SessionInfo {
  user_id: string;
  name: string;
  role: Role;
  idle_lock_minutes: number;
}

export interface DeviceInfo {
  id: string;
  name: string;
  receipt_prefix: string;
  next_receipt_no: number;
}

export interface Person {
  id: string;
  name: string;
  role: Role;
}

export interface AppStatus {
  set_up: boolean;
  shop_name: string | null;
  pharmacy_mode: boolean;
  cashier_can_receive: boolean;
  cashier_can_wholesale: boolean;
  device: DeviceInfo | null;
  people: Person[];
  session: SessionInfo | null;
}

export interface SetupInput {
  shop_name: string;
  address: string;
  phone: string;
  pharmacy_mode: boolean;
  owner_name: string;
  owner_pin: string;
}

export interface ShopSettings {
  name: string;
  address: string;
  phone: string;
  receipt_footer: string;
  pharmacy_mode: boolean;
  idle_lock_minutes: number;
  cashier_discount_cap_pct: number;
  cashier_can_receive: boolean;
  expiry_alert_days: number;
  cashier_can_wholesale: boolean;
}

export interface StaffMember {
  id: string;
  name: string;
  role: Role;
  active: boolean;
}

export interface NewPerson {
  name: string;
  role: Role;
  pin: string;
}

export interface PersonUpdate {
  id: string;
  name: string;
  role: Role;
  active: boolean;
}

export interface ActivityEntry {
  at: string;
  who: string | null;
  action: string;
  entity: string;
  detail: unknown;
}

export interface LastBackup {
  at: string | null;
  path: string | null;
}

export interface BackupDrive {
  path: string;
  label: string;
  removable: boolean;
}

export interface FoundBackup {
  path: string;
  file_name: string;
  modified: number;
  size: number;
}

export interface BackupSummary {
  shop_name: string;
  sales: number;
  items: number;
  last_sale: string | null;
}

// Records of subsystems whose screens live elsewhere stay open here.
export type Json = Record<string, unknown>;
