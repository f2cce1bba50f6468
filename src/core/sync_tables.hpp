// The synced-table registry (which tables a shop's devices share, which columns travel, how two
// versions of a row are decided) and the merge rule that the till and the sync service both apply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantolo::core {

enum class MergeKind : uint8_t { LastWriteWins = 0, InsertOnly = 1, SaleStatus = 2, DayClose = 3 };
enum class MergeDecision : uint8_t { Insert = 0, TakeIncoming = 1, KeepStored = 2 };

struct SyncTable {
  std::string_view name;
  std::span<const std::string_view> columns;
  MergeKind merge_kind;

  // Exact byte comparison, like the lookup of the table itself.
  bool has_column(std::string_view column) const;
};

// A synced row's columns: keys held in ascending byte order (std::string's ordering compares
// unsigned bytes), a repeated key keeping its last value, any JSON value.
using DataObject = nlohmann::json::object_t;

// clang-format off
namespace detail {
using C = std::string_view;
inline constexpr std::array<C, 16> SHOPS_COLUMNS{
    "id", "name", "address", "phone", "currency", "receipt_footer", "pharmacy_mode",
    "idle_lock_minutes", "cashier_discount_cap_pct", "cashier_can_receive", "expiry_alert_days",
    "created_at", "updated_at", "deleted_at", "updated_by", "cashier_can_wholesale"};
inline constexpr std::array<C, 10> USERS_COLUMNS{
    "id", "shop_id", "name", "role", "pin_hash", "active", "created_at", "updated_at",
    "deleted_at", "updated_by"};
inline constexpr std::array<C, 10> DEVICES_COLUMNS{
    "id", "shop_id", "name", "receipt_prefix", "paired_at", "last_sync_at", "created_at",
    "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 7> CATEGORIES_COLUMNS{
    "id", "shop_id", "name", "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 22> ITEMS_COLUMNS{
    "id", "shop_id", "category_id", "name", "generic_name", "strength", "form", "barcode",
    "base_unit", "pack_unit", "pack_size", "cost_price", "sell_price", "reorder_level", "rx_only",
    "active", "created_at", "updated_at", "deleted_at", "updated_by", "pack_price",
    "wholesale_price"};
inline constexpr std::array<C, 7> ITEM_PHOTOS_COLUMNS{
    "id", "shop_id", "photo", "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 11> BATCHES_COLUMNS{
    "id", "shop_id", "item_id", "batch_no", "expiry_date", "cost_price", "received_at",
    "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 9> CUSTOMERS_COLUMNS{
    "id", "shop_id", "name", "phone", "credit_limit", "created_at", "updated_at", "deleted_at",
    "updated_by"};
inline constexpr std::array<C, 10> SUPPLIERS_COLUMNS{
    "id", "shop_id", "name", "phone", "note", "active", "created_at", "updated_at", "deleted_at",
    "updated_by"};
inline constexpr std::array<C, 22> SALES_COLUMNS{
    "id", "shop_id", "receipt_no", "customer_id", "user_id", "device_id", "business_date",
    "subtotal", "discount", "total", "discount_approved_by", "status", "voided_at", "voided_by",
    "void_approved_by", "void_reason", "created_at", "updated_at", "deleted_at", "updated_by",
    "wholesale", "wholesale_approved_by"};
inline constexpr std::array<C, 15> SALE_ITEMS_COLUMNS{
    "id", "shop_id", "sale_id", "item_id", "batch_id", "name", "qty", "unit_price", "unit_cost",
    "line_total", "created_at", "updated_at", "deleted_at", "updated_by", "per"};
inline constexpr std::array<C, 17> STOCK_MOVEMENTS_COLUMNS{
    "id", "shop_id", "item_id", "batch_id", "type", "qty", "unit_cost", "reason", "note",
    "cost_source", "ref_id", "user_id", "device_id", "created_at", "updated_at", "deleted_at",
    "updated_by"};
inline constexpr std::array<C, 9> COST_REVIEWS_COLUMNS{
    "id", "shop_id", "movement_id", "unit_cost", "user_id", "created_at", "updated_at",
    "deleted_at", "updated_by"};
inline constexpr std::array<C, 9> COUNT_FLAGS_COLUMNS{
    "id", "shop_id", "item_id", "reason", "ref_id", "created_at", "updated_at", "deleted_at",
    "updated_by"};
inline constexpr std::array<C, 17> PAYMENTS_COLUMNS{
    "id", "shop_id", "sale_id", "customer_id", "method", "amount", "tendered", "reverses_id",
    "user_id", "device_id", "business_date", "created_at", "updated_at", "deleted_at",
    "updated_by", "provider", "reference"};
inline constexpr std::array<C, 11> PRESCRIPTIONS_COLUMNS{
    "id", "shop_id", "sale_id", "patient", "prescriber", "reference", "user_id", "created_at",
    "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 14> SALE_RETURNS_COLUMNS{
    "id", "shop_id", "sale_id", "business_date", "amount", "method", "reason", "approved_by",
    "user_id", "device_id", "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 14> SALE_RETURN_ITEMS_COLUMNS{
    "id", "shop_id", "return_id", "sale_item_id", "item_id", "qty", "unit_price", "unit_cost",
    "line_total", "restocked", "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 14> EXPENSES_COLUMNS{
    "id", "shop_id", "business_date", "category", "note", "method", "amount", "reverses_id",
    "user_id", "device_id", "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 16> SUPPLIER_ENTRIES_COLUMNS{
    "id", "shop_id", "supplier_id", "business_date", "kind", "amount", "method", "note", "ref_id",
    "reverses_id", "user_id", "device_id", "created_at", "updated_at", "deleted_at", "updated_by"};
inline constexpr std::array<C, 30> DAY_CLOSES_COLUMNS{
    "id", "shop_id", "business_date", "opening_float", "cash_sales", "cash_repayments",
    "cash_refunds", "cash_expected", "cash_counted", "difference", "cash_left", "sales_count",
    "voids_count", "sales_total", "mobile_money", "credit", "mobile_money_repayments", "discounts",
    "note", "closed_by", "closed_at", "device_id", "explanation", "explained_by", "explained_at",
    "created_at", "updated_at", "deleted_at", "updated_by", "cash_paid_out"};
inline constexpr std::array<C, 12> AUDIT_LOG_COLUMNS{
    "id", "shop_id", "user_id", "device_id", "action", "entity", "entity_id", "detail",
    "created_at", "updated_at", "deleted_at", "updated_by"};
} // namespace detail
// clang-format on

// In push order: a row's foreign keys point only at tables that stand before its own, so a
// device that receives rows in this order never meets a row whose parent it has not seen.
inline constexpr std::array<SyncTable, 22> SYNC_TABLES{{
    {"shops", detail::SHOPS_COLUMNS, MergeKind::LastWriteWins},
    {"users", detail::USERS_COLUMNS, MergeKind::LastWriteWins},
    {"devices", detail::DEVICES_COLUMNS, MergeKind::LastWriteWins},
    {"categories", detail::CATEGORIES_COLUMNS, MergeKind::LastWriteWins},
    {"items", detail::ITEMS_COLUMNS, MergeKind::LastWriteWins},
    {"item_photos", detail::ITEM_PHOTOS_COLUMNS, MergeKind::LastWriteWins},
    {"batches", detail::BATCHES_COLUMNS, MergeKind::LastWriteWins},
    {"customers", detail::CUSTOMERS_COLUMNS, MergeKind::LastWriteWins},
    {"suppliers", detail::SUPPLIERS_COLUMNS, MergeKind::LastWriteWins},
    {"sales", detail::SALES_COLUMNS, MergeKind::SaleStatus},
    {"sale_items", detail::SALE_ITEMS_COLUMNS, MergeKind::InsertOnly},
    {"stock_movements", detail::STOCK_MOVEMENTS_COLUMNS, MergeKind::InsertOnly},
    {"cost_reviews", detail::COST_REVIEWS_COLUMNS, MergeKind::InsertOnly},
    {"count_flags", detail::COUNT_FLAGS_COLUMNS, MergeKind::InsertOnly},
    {"payments", detail::PAYMENTS_COLUMNS, MergeKind::InsertOnly},
    {"prescriptions", detail::PRESCRIPTIONS_COLUMNS, MergeKind::InsertOnly},
    {"sale_returns", detail::SALE_RETURNS_COLUMNS, MergeKind::InsertOnly},
    {"sale_return_items", detail::SALE_RETURN_ITEMS_COLUMNS, MergeKind::InsertOnly},
    {"expenses", detail::EXPENSES_COLUMNS, MergeKind::InsertOnly},
    {"supplier_entries", detail::SUPPLIER_ENTRIES_COLUMNS, MergeKind::InsertOnly},
    {"day_closes", detail::DAY_CLOSES_COLUMNS, MergeKind::DayClose},
    {"audit_log", detail::AUDIT_LOG_COLUMNS, MergeKind::InsertOnly},
}};

// The entry whose name equals `name` byte for byte (no folding, no trimming), or none.
const SyncTable* sync_table(std::string_view name);

// The table's index in SYNC_TABLES; a name the registry does not hold gives SYNC_TABLES.size(),
// so ordering by position puts unknown tables after every known one.
size_t sync_table_position(std::string_view name);

// What the merge compares of one version of a row.
struct RowVersion {
  std::string updated_at;             // empty when the row has none
  std::string updated_by;             // empty when the row has none
  std::optional<std::string> status;  // only sales carry one
  bool has_explanation = false;       // only day closes carry one
  // A row that a void writes to undo a sale's payment or line: its id is derived from what it
  // undoes, so every till that voids the sale writes the same row, each with its own who and when.
  bool undoes_sale = false;
  bool operator==(const RowVersion&) const = default;
};

// The member `key` of a data object when it is a JSON string; nothing for any other value.
std::optional<std::string_view> json_text_field(const DataObject& data, std::string_view key);

// The RowVersion of a JSON row: the one rule the till and the service apply to a data object.
RowVersion row_merge_fields(const DataObject& data);

// Which version of a row stands. `stored` is none when the row is not stored yet.
MergeDecision merge_decision(MergeKind kind, const std::optional<RowVersion>& stored,
                             const RowVersion& incoming);

// True when the stored version stands against a different incoming one by the order of their
// writes (a later write of a last-writer-wins row, an earlier void of a sale and its undoing
// rows): the device that sent the incoming one is sent the stored one, or it keeps its own.
bool stored_wins_by_order(MergeKind kind, const RowVersion& stored, const RowVersion& incoming);

}  // namespace vantolo::core
