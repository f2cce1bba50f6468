// The catalogue's records as the native side answers them: an item with its stock figures, an
// item's page with its batches and stock record, and a category.
export interface ItemView {
  id: string;
  name: string;
  category_id: string | null;
  category: string | null;
  generic_name: string | null;
  strength: string | null;
  form: string | null;
  barcode: string | null;
  base_unit: string;
  pack_unit: string | null;
  pack_size: number | null;
  sell_price: number;
  pack_price: number | null;
  wholesale_price: number | null;
  reorder_level: number;
  rx_only: boolean;
  active: boolean;
  on_hand: number;
  sellable: number;
  expired_qty: number;
  next_expiry: string | null;
  expiry_state: "expired" | "expiring" | "ok" | null;
  low: boolean;
  needs_count: boolean;
  // Owners only: a cashier gets these as null.
  cost_price: number | null;
  avg_cost: number | null;
  stock_value: number | null;
  // The picture's version, not the picture.
  photo: string | null;
}

export interface BatchLine {
  id: string;
  batch_no: string | null;
  expiry_date: string | null;
  days_left: number | null;
  state: "expired" | "expiring" | "ok";
  on_hand: number;
  received_at: string;
  unit_cost: number | null;
  value: number | null;
}

export interface LedgerLine {
  id: string;
  at: string;
  kind: "receive" | "sale" | "void" | "adjust";
  qty: number;
  balance: number;
  reason: string | null;
  note: string | null;
  who: string | null;
  unit_cost: number | null;
  awaiting_review: boolean;
}

export interface ItemDetail {
  item: ItemView;
  batches: BatchLine[];
  ledger: LedgerLine[];
}

export interface Category {
  id: string;
  name: string;
  item_count: number;
}

// What the item form sends: the fields of an item a person edits.
export interface ItemInput {
  name: string;
  category_id: string | null;
  generic_name: string | null;
  strength: string | null;
  form: string | null;
  barcode: string | null;
  base_unit: string;
  pack_unit: string | null;
  pack_size: number | null;
  cost_price: number;
  sell_price: number;
  reorder_level: number;
  rx_only: boolean;
  pack_price: number | null;
  wholesale_price: number | null;
}

export interface PriceChange {
  sell_price: number;
  pack_price: number | null;
  wholesale_price: number | null;
  item_id: string;
}
