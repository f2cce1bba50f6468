// The catalogue's records as the native side answers them: an item with its stock figures, an
// item's page with its batches and stock record, and a category. They are the contract's own
// types, under the names the screens know them by.
export type {
  ItemView,
  ItemDetail,
  ItemInput,
  PriceChange,
  BatchDetail as BatchLine,
  LedgerEntry as LedgerLine,
  CategoryCount as Category,
} from "./generated/contract";
