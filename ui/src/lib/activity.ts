// The sentence the activity screen shows for one audit entry.
import type { ActivityEntry } from "./types";
import { countOf } from "./counts";

const FIELD_LABELS: Record<string, string> = {
  name: "name",
  address: "address",
  phone: "phone",
  receipt_footer: "receipt message",
  pharmacy_mode: "pharmacy mode",
  idle_lock_minutes: "auto-lock minutes",
  cashier_discount_cap_pct: "cashier discount limit %",
  cashier_can_receive: "cashiers may receive stock",
  cashier_can_wholesale: "cashiers may sell wholesale",
  wholesale_price: "wholesale price",
  expiry_alert_days: "expiry warning days",
  role: "role",
  active: "can sign in",
};

function valueText(v: unknown): string {
  if (v === true) return "on";
  if (v === false) return "off";
  if (v === null || v === undefined || v === "") return "(blank)";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

// A changed-fields detail maps each member to [old, new].
function changes(d: Record<string, unknown>): string {
  return Object.entries(d)
    .map(([field, pair]) => {
      const [before, after] = Array.isArray(pair) ? pair : [undefined, pair];
      return `${FIELD_LABELS[field] ?? field}: ${valueText(before)} → ${valueText(after)}`;
    })
    .join("; ");
}

export function describeActivity(entry: ActivityEntry): string {
  const d: Record<string, unknown> =
    typeof entry.detail === "object" && entry.detail !== null ? (entry.detail as Record<string, unknown>) : {};
  const s = (v: unknown) => (v === undefined || v === null ? "" : String(v));
  switch (entry.action) {
    case "shop.setup":
      return "Set up the shop";
    case "sign_in":
      return "Signed in";
    case "pin.wrong":
      return "Wrong PIN entered";
    case "pin.locked_out":
      return "Locked out after 5 wrong PINs";
    case "user.add":
      return `Added ${s(d.name)} as ${s(d.role)}`;
    case "user.pin_reset":
      return `Gave ${s(d.name)} a new PIN`;
    case "user.pin_change":
      return "Changed their own PIN";
    case "user.update":
      return `Changed a person: ${changes(d)}`;
    case "settings.update":
      return `Changed settings: ${changes(d)}`;
    case "item.prices": {
      const n = Array.isArray(d.items) ? d.items.length : 0;
      return `Changed the prices of ${countOf(n, "item", "items")}`;
    }
    case "sale.wholesale_approved":
      return `Allowed wholesale prices on receipt ${s(d.receipt_no)} (cashier ${s(d.cashier)})`;
    case "item.photo":
      return `Set the picture of ${s(d.name)}`;
    case "item.photo_remove":
      return `Removed the picture of ${s(d.name)}`;
    default:
      return entry.action;
  }
}
