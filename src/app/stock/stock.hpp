// The stock ledger and what is read from it: movement and count-flag writers, batches first
// expiry first, histories and cost entries with reviewed costs, item views with their stock
// figures, and the stock commands (receiving and cost review, counts and take-outs, expiry and
// write-off, the overview and the reorder list).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/audit.hpp"
#include "app/stock/item_rows.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

enum class MovementType : uint8_t { Receive = 0, Sale = 1, Void = 2, Adjust = 3 };
std::string_view movement_type_text(MovementType t);
// Exactly one of the four texts; anything else is none (the ledger reads none as adjust).
std::optional<MovementType> parse_movement_type(std::string_view text);

// What a writer hands to insert_stock_movement.
struct StockMovement {
  std::string_view shop_id;
  std::string_view item_id;
  std::string_view batch_id;
  MovementType type = MovementType::Adjust;
  int64_t qty = 0;
  int64_t unit_cost = 0;
  std::optional<std::string_view> reason;
  std::optional<std::string_view> note;
  std::optional<std::string_view> cost_source;
  std::optional<std::string_view> ref_id;
  std::string_view user_id;
};

// One movement reduced for valuation; unit_cost is the reviewed cost where there is a review.
struct CostLot {
  int64_t qty = 0;
  int64_t unit_cost = 0;
  MovementType kind = MovementType::Adjust;
  bool operator==(const CostLot&) const = default;
};

struct BatchCostLot {
  std::string id;
  std::optional<std::string> expiry_date;
  int64_t qty = 0;
  int64_t unit_cost = 0;
};

// One movement of an item as its history shows it.
struct LedgerEntry {
  std::string id;
  std::string created_at;
  MovementType type = MovementType::Adjust;
  int64_t qty = 0;
  int64_t unit_cost = 0;
  std::optional<std::string> reason;
  std::optional<std::string> note;
  std::optional<std::string> user_name;
  std::optional<std::string> cost_source;
  bool reviewed = false;
};

struct CountFlagTimes {
  std::optional<std::string> last_flag_at;
  std::optional<std::string> last_count_at;
};

// ---- Writers (inside the caller's write transaction) ----

core::Result<std::string> insert_stock_movement(WriteCtx& ctx, const StockMovement& m);
// The same under an id the caller chose (a void's movements take ids derived from the sale).
core::Result<std::string> insert_stock_movement(WriteCtx& ctx, std::string id,
                                                const StockMovement& m);
core::Status insert_count_flag(WriteCtx& ctx, std::string_view shop_id, std::string_view item_id,
                               std::string_view reason, std::optional<std::string_view> ref_id);
// The item's suggested cost; an unchanged cost touches no row (so nothing is queued for sync).
core::Status update_item_cost(WriteCtx& ctx, std::string_view item_id, int64_t cost);
// Only a numbered batch takes a reviewed cost; the unnumbered stock batch keeps its own.
core::Status update_batch_cost(WriteCtx& ctx, std::string_view batch_id, int64_t cost);

// ---- Batches (the caller holds the lock) ----

// The oldest live unnumbered batch of the item; NotFound "item's stock batch".
core::Result<std::string> item_stock_batch(db::Conn& conn, std::string_view item_id);
// First expiry first: dated before undated, earlier date first, then earlier receipt.
core::Result<std::vector<BatchStock>> lots_for_item(db::Conn& conn, std::string_view item_id);
core::Result<std::map<std::string, std::vector<BatchStock>>>
batch_balances(db::Conn& conn, std::string_view shop_id);
// NotFound "batch"; the shop is the caller's to compare.
core::Result<BatchStock> load_batch(db::Conn& conn, std::string_view batch_id);

// ---- Histories and cost entries ----

core::Result<std::vector<LedgerEntry>> item_movement_history(db::Conn& conn,
                                                             std::string_view item_id);
core::Result<std::vector<CostLot>> item_cost_lots(db::Conn& conn, std::string_view item_id);
core::Result<std::map<std::string, std::vector<CostLot>>>
replay_stock_movements(db::Conn& conn, std::string_view shop_id);
std::vector<BatchCostLot> batch_cost_lots(std::span<const BatchStock> batches, int64_t average);
core::Result<std::map<std::string, CountFlagTimes>> count_flags_by_item(db::Conn& conn,
                                                                        std::string_view shop_id);
// The one item's entry of count_flags_by_item (none where that map has none), read through the
// item's own indexes: a caller that needs a few items never reads the shop's whole ledger.
core::Result<std::optional<CountFlagTimes>>
count_flag_times(db::Conn& conn, std::string_view shop_id, std::string_view item_id);

// The moving average cost: receipts and voids of a positive quantity move it, and a receipt
// after the stock ran to zero or below sets it afresh. "that amount is too large" on overflow.
core::Result<int64_t> ledger_average_cost(std::span<const CostLot> lots);
// The sum of the quantities; "that quantity is too large" on overflow.
core::Result<int64_t> ledger_total(std::span<const CostLot> lots);

// What pricing a sale needs of an item: its on-hand quantity and moving average cost.
struct ItemCostFigures {
  int64_t on_hand = 0;
  int64_t avg_cost = 0;
};
// The item's figures as ledger_total and ledger_average_cost give them over its whole ledger,
// refusals included, read from the running figures kept beside the ledger; only an item whose
// figures left 64 bits has its ledger read, to name the refusal the ledger meets first.
core::Result<ItemCostFigures> item_cost_figures(db::Conn& conn, std::string_view shop_id,
                                                std::string_view item_id);

// A stock command's optional note: trimmed, blank is none, at most 200 characters.
core::Result<std::optional<std::string>> check_note(const std::optional<std::string>& note);

// ---- Items with their stock figures ----

enum class ExpiryState : uint8_t { Expired = 0, Expiring = 1, Ok = 2 };

struct ItemView {
  std::string id;
  std::string name;
  std::optional<std::string> category_id;
  std::optional<std::string> category;
  std::optional<std::string> generic_name;
  std::optional<std::string> strength;
  std::optional<std::string> form;
  std::optional<std::string> barcode;
  std::string base_unit;
  std::optional<std::string> pack_unit;
  std::optional<int64_t> pack_size;
  int64_t sell_price = 0;
  std::optional<int64_t> pack_price;
  std::optional<int64_t> wholesale_price;
  int64_t reorder_level = 0;
  bool rx_only = false;
  bool active = true;
  int64_t on_hand = 0;
  int64_t sellable = 0;
  int64_t expired_qty = 0;
  std::optional<std::string> next_expiry;
  std::optional<ExpiryState> expiry_state;
  bool low = false;
  bool needs_count = false;
  std::optional<int64_t> cost_price;
  std::optional<int64_t> avg_cost;
  std::optional<int64_t> stock_value;
  std::optional<std::string> photo;
};

// Given in pharmacy mode only.
struct ExpiryContext {
  std::span<const BatchStock> batches;
  std::string_view today;
  int64_t alert_days = 90;
};

// NotFound "item" for no live row; the shop is the caller's to compare.
core::Result<Item> load_item(db::Conn& conn, std::string_view item_id);
// The shop's live items (archived ones too) by name without regard to case.
core::Result<std::vector<Item>> load_items(db::Conn& conn, std::string_view shop_id);
// An item's ledger reduced to what its view needs: the on-hand sum and the moving average
// cost, each nullopt when it left 64 bits (the view then answers "that quantity is too large" or
// "that amount is too large", as summing the movements directly does).
struct LedgerFigures {
  std::optional<int64_t> on_hand = 0;
  std::optional<int64_t> avg_cost = 0;
  bool operator==(const LedgerFigures&) const = default;
};
LedgerFigures ledger_figures(std::span<const CostLot> lots);

// Pure: the item's figures from its cost entries, flags and, in pharmacy mode, its batches.
core::Result<ItemView> build_item_view(const Item& item, std::optional<std::string> category,
                                       std::span<const CostLot> lots,
                                       const std::optional<CountFlagTimes>& flags, bool show_costs,
                                       const std::optional<ExpiryContext>& expiry);
core::Result<ItemView> build_item_view(Item item, std::optional<std::string> category,
                                       const LedgerFigures& figures,
                                       const std::optional<CountFlagTimes>& flags, bool show_costs,
                                       const std::optional<ExpiryContext>& expiry);

// Makes every item's kept running figures (item_stock) again from the ledger alone. The
// triggers keep them with every movement; this serves a repair and the tests that prove them.
core::Status rebuild_stock_figures(db::Conn& conn);

// ---- Command records ----

struct Receive {
  std::string item_id;
  int64_t qty = 0;
  std::optional<int64_t> unit_cost;
  std::optional<int64_t> total_cost;
  std::optional<std::string> note;
  std::optional<std::string> batch_no;
  std::optional<std::string> expiry_date;
  std::optional<std::string> supplier_id;
  std::optional<std::string> paid;
};

enum class AdjustReason : uint8_t { Damaged = 0, Expired = 1, CountCorrection = 2, Theft = 3 };
std::string_view adjust_reason_text(AdjustReason r);

struct AdjustRemove {
  std::string item_id;
  int64_t qty = 0;
  AdjustReason reason = AdjustReason::Damaged;
  std::optional<std::string> note;
  std::optional<std::string> batch_id;
};
struct AdjustCount {
  std::string item_id;
  int64_t counted = 0;
  std::optional<std::string> note;
  std::optional<std::string> batch_id;
};
using Adjust = std::variant<AdjustRemove, AdjustCount>;

struct ExpiryBatch {
  std::string batch_id;
  std::string item_id;
  std::string item_name;
  std::string base_unit;
  std::optional<std::string> batch_no;
  std::string expiry_date;
  int64_t days_left = 0;
  ExpiryState state = ExpiryState::Expiring;
  int64_t on_hand = 0;
  std::optional<int64_t> value;
};

struct ExpiryReport {
  uint32_t alert_days = 90;
  std::vector<ExpiryBatch> batches;
  uint64_t expired_count = 0;
  uint64_t expiring_count = 0;
  std::optional<int64_t> expired_value;
  std::optional<int64_t> expiring_value;
};

struct PendingReview {
  std::string movement_id;
  std::string item_id;
  std::string item_name;
  std::string base_unit;
  int64_t qty = 0;
  int64_t unit_cost = 0;
  std::string at;
  std::optional<std::string> who;
};

struct StockOverview {
  std::vector<ItemView> low;
  std::vector<ItemView> to_count;
  std::vector<PendingReview> reviews;
  std::optional<int64_t> total_value;
  uint64_t item_count = 0;
};

struct ReorderLine {
  std::string item_id;
  std::string name;
  std::string base_unit;
  std::optional<std::string> pack_unit;
  std::optional<int64_t> pack_size;
  int64_t on_hand = 0;
  int64_t reorder_level = 0;
  int64_t sold_30_days = 0;
  int64_t suggested = 0;
  std::optional<int64_t> cost_price;
};

// ---- Commands ----

core::Result<std::vector<ItemView>> list_items(App& app);
// The item list as the window receives it: the JSON text of list_items' views, byte for byte.
// A phone is sent the same text with every object's keys in byte order, made from this one
// only when a phone asks.
struct ItemListText {
  // Shared with the kept list, which changes it in place only once no answer holds it.
  std::shared_ptr<const std::string> json;
  // The state of the kept list the text was taken from: two answers with the same version hold
  // the same text, so what is made from one (a phone's compressed copy) serves the other.
  uint64_t version = 0;
};
// Keeps each item's text between calls and reads again only the items changed since.
core::Result<ItemListText> list_items_text(App& app);
// Where a page's copy of the item list stands: the terms its views were written under (the
// generation of the records' stamps, the shop, whether costs show, and in pharmacy mode the alert
// days and the day), and the stamps of the changes it has taken in.
struct ItemListMark {
  std::string terms;
  int64_t items = 0;
  int64_t categories = 0;
};
// What changed in the session's item list since a page's mark: the views of the items changed
// (in no order) and the ids of those gone, with the mark the page stands at once it takes them
// in. `whole` asks the page for the whole list instead (no mark, other terms, too many changes,
// or an item the list cannot show as it stands); the page takes the mark before the list.
struct ItemListChanges {
  ItemListMark mark;
  bool whole = false;
  std::vector<ItemView> items;
  std::vector<std::string> gone;
};
core::Result<ItemListChanges> item_list_changes(App& app, const std::optional<ItemListMark>& since);

// The same list made by one pass over every movement of the shop, as the kept figures must
// always answer; for checking them.
core::Result<std::vector<ItemView>> list_items_from_ledger(App& app);
// Each answers the item's on-hand quantity after the change.
core::Result<int64_t> receive_stock(App& app, const Receive& input);
core::Status review_receipt(App& app, const std::string& movement_id, int64_t unit_cost);
core::Result<int64_t> adjust_stock(App& app, const Adjust& input);
core::Result<ExpiryReport> expiry_report(App& app);
// Answers the quantity written off.
core::Result<int64_t> write_off_batch(App& app, const std::string& batch_id,
                                      const std::optional<std::string>& note);
core::Result<StockOverview> stock_overview(App& app);
core::Result<std::vector<ReorderLine>> reorder_list(App& app);

}  // namespace vantolo::app

// ---- JSON forms: members in the order the replies give them ----

template <> struct vantolo::core::JsonEnum<vantolo::app::MovementType> {
  static constexpr std::string_view name = "MovementType";
  using E = vantolo::app::MovementType;
  static constexpr std::array<std::pair<std::string_view, E>, 4> variants{
      {{"receive", E::Receive}, {"sale", E::Sale}, {"void", E::Void}, {"adjust", E::Adjust}}};
};

template <> struct vantolo::core::JsonEnum<vantolo::app::ExpiryState> {
  static constexpr std::string_view name = "ExpiryState";
  using E = vantolo::app::ExpiryState;
  static constexpr std::array<std::pair<std::string_view, E>, 3> variants{
      {{"expired", E::Expired}, {"expiring", E::Expiring}, {"ok", E::Ok}}};
};

template <> struct vantolo::core::JsonEnum<vantolo::app::AdjustReason> {
  static constexpr std::string_view name = "AdjustReason";
  using E = vantolo::app::AdjustReason;
  static constexpr std::array<std::pair<std::string_view, E>, 4> variants{
      {{"damaged", E::Damaged},
       {"expired", E::Expired},
       {"count_correction", E::CountCorrection},
       {"theft", E::Theft}}};
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ItemView> {
  static constexpr std::string_view name = "ItemView";
  static auto fields() {
    using R = vantolo::app::ItemView;
    return std::tuple{field("id", &R::id),
                      field("name", &R::name),
                      field("category_id", &R::category_id),
                      field("category", &R::category),
                      field("generic_name", &R::generic_name),
                      field("strength", &R::strength),
                      field("form", &R::form),
                      field("barcode", &R::barcode),
                      field("base_unit", &R::base_unit),
                      field("pack_unit", &R::pack_unit),
                      field("pack_size", &R::pack_size),
                      field("sell_price", &R::sell_price),
                      field("pack_price", &R::pack_price),
                      field("wholesale_price", &R::wholesale_price),
                      field("reorder_level", &R::reorder_level),
                      field("rx_only", &R::rx_only),
                      field("active", &R::active),
                      field("on_hand", &R::on_hand),
                      field("sellable", &R::sellable),
                      field("expired_qty", &R::expired_qty),
                      field("next_expiry", &R::next_expiry),
                      field("expiry_state", &R::expiry_state),
                      field("low", &R::low),
                      field("needs_count", &R::needs_count),
                      field("cost_price", &R::cost_price),
                      field("avg_cost", &R::avg_cost),
                      field("stock_value", &R::stock_value),
                      field("photo", &R::photo)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::Receive> {
  static constexpr std::string_view name = "Receive";
  static auto fields() {
    using R = vantolo::app::Receive;
    return std::tuple{field("item_id", &R::item_id),
                      field("qty", &R::qty),
                      field("unit_cost", &R::unit_cost),
                      field("total_cost", &R::total_cost),
                      field("note", &R::note),
                      field("batch_no", &R::batch_no),
                      field("expiry_date", &R::expiry_date),
                      field("supplier_id", &R::supplier_id),
                      field("paid", &R::paid)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::AdjustRemove> {
  static constexpr std::string_view name = "Remove";
  static auto fields() {
    using R = vantolo::app::AdjustRemove;
    return std::tuple{field("item_id", &R::item_id), field("qty", &R::qty),
                      field("reason", &R::reason), field("note", &R::note),
                      field("batch_id", &R::batch_id)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::AdjustCount> {
  static constexpr std::string_view name = "Count";
  static auto fields() {
    using R = vantolo::app::AdjustCount;
    return std::tuple{field("item_id", &R::item_id), field("counted", &R::counted),
                      field("note", &R::note), field("batch_id", &R::batch_id)};
  }
};

template <> struct vantolo::core::JsonTagged<vantolo::app::Adjust> {
  static constexpr std::string_view name = "Adjust";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> variants{"remove", "count"};
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ExpiryBatch> {
  static constexpr std::string_view name = "ExpiryBatch";
  static auto fields() {
    using R = vantolo::app::ExpiryBatch;
    return std::tuple{field("batch_id", &R::batch_id),   field("item_id", &R::item_id),
                      field("item_name", &R::item_name), field("base_unit", &R::base_unit),
                      field("batch_no", &R::batch_no),   field("expiry_date", &R::expiry_date),
                      field("days_left", &R::days_left), field("state", &R::state),
                      field("on_hand", &R::on_hand),     field("value", &R::value)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ExpiryReport> {
  static constexpr std::string_view name = "ExpiryReport";
  static auto fields() {
    using R = vantolo::app::ExpiryReport;
    return std::tuple{
        field("alert_days", &R::alert_days),       field("batches", &R::batches),
        field("expired_count", &R::expired_count), field("expiring_count", &R::expiring_count),
        field("expired_value", &R::expired_value), field("expiring_value", &R::expiring_value)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::PendingReview> {
  static constexpr std::string_view name = "PendingReview";
  static auto fields() {
    using R = vantolo::app::PendingReview;
    return std::tuple{field("movement_id", &R::movement_id),
                      field("item_id", &R::item_id),
                      field("item_name", &R::item_name),
                      field("base_unit", &R::base_unit),
                      field("qty", &R::qty),
                      field("unit_cost", &R::unit_cost),
                      field("at", &R::at),
                      field("who", &R::who)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ItemListMark> {
  static constexpr std::string_view name = "ItemListMark";
  static auto fields() {
    using R = vantolo::app::ItemListMark;
    return std::tuple{field("terms", &R::terms), field("items", &R::items),
                      field("categories", &R::categories)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ItemListChanges> {
  static constexpr std::string_view name = "ItemListChanges";
  static auto fields() {
    using R = vantolo::app::ItemListChanges;
    return std::tuple{field("mark", &R::mark), field("whole", &R::whole), field("items", &R::items),
                      field("gone", &R::gone)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::StockOverview> {
  static constexpr std::string_view name = "StockOverview";
  static auto fields() {
    using R = vantolo::app::StockOverview;
    return std::tuple{field("low", &R::low), field("to_count", &R::to_count),
                      field("reviews", &R::reviews), field("total_value", &R::total_value),
                      field("item_count", &R::item_count)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ReorderLine> {
  static constexpr std::string_view name = "ReorderLine";
  static auto fields() {
    using R = vantolo::app::ReorderLine;
    return std::tuple{field("item_id", &R::item_id),
                      field("name", &R::name),
                      field("base_unit", &R::base_unit),
                      field("pack_unit", &R::pack_unit),
                      field("pack_size", &R::pack_size),
                      field("on_hand", &R::on_hand),
                      field("reorder_level", &R::reorder_level),
                      field("sold_30_days", &R::sold_30_days),
                      field("suggested", &R::suggested),
                      field("cost_price", &R::cost_price)};
  }
};
