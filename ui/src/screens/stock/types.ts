// The stock records as the stock screens read them.
import type { ItemViewLike } from "./texts";

export interface ItemView extends ItemViewLike {
  id: string;
  on_hand: number;
  sellable: number;
  reorder_level: number;
  avg_cost: number | null;
  cost_price: number | null;
  stock_value: number | null;
}

// One batch of an item, as the item page hands it to the take-out and count sheets.
export interface BatchRef {
  id: string;
  batch_no: string | null;
  expiry_date: string | null;
  on_hand: number;
}

export interface PendingReview {
  movement_id: string;
  item_id: string;
  item_name: string;
  base_unit: string;
  qty: number;
  unit_cost: number;
  at: string;
  who: string | null;
}

export interface StockOverview {
  low: ItemView[];
  to_count: ItemView[];
  reviews: PendingReview[];
  total_value: number | null;
  item_count: number;
}

export interface ExpiryBatch {
  batch_id: string;
  item_id: string;
  item_name: string;
  base_unit: string;
  batch_no: string | null;
  expiry_date: string;
  days_left: number;
  state: "expired" | "expiring" | "ok";
  on_hand: number;
  value: number | null;
}

export interface ExpiryReport {
  alert_days: number;
  batches: ExpiryBatch[];
  expired_count: number;
  expiring_count: number;
  expired_value: number | null;
  expiring_value: number | null;
}

export interface ReorderLine {
  item_id: string;
  name: string;
  base_unit: string;
  pack_unit: string | null;
  pack_size: number | null;
  on_hand: number;
  reorder_level: number;
  sold_30_days: number;
  suggested: number;
  cost_price: number | null;
}

export interface SupplierChoice {
  id: string;
  name: string;
  active: boolean;
}
