// The stock records as the stock screens read them: the contract's own types.
import type { BatchDetail, SupplierRow } from "./generated/contract";

export type { ExpiryBatch, ExpiryReport, ItemView, PendingReview, ReorderLine, StockOverview } from "./generated/contract";

// One batch of an item, as the item page hands it to the take-out and count sheets.
export type BatchRef = Pick<BatchDetail, "id" | "batch_no" | "expiry_date" | "on_hand">;

// A supplier as the receive sheet offers it.
export type SupplierChoice = Pick<SupplierRow, "id" | "name" | "active">;
