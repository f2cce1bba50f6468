// What the stock files share among themselves and show no one else: the rows they read, the
// ledger's queries with a receipt's reviewed cost, the checked arithmetic of stock values, and
// the item list's pass for the overview and the reorder list.
#pragma once

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/people/session.hpp"
#include "app/stock/item_rows.hpp"
#include "app/stock/stock.hpp"
#include "core/money.hpp"
#include "db/query.hpp"

namespace vantolo::app::stock_detail {

using core::fail;
using core::Result;

// A cost row of the shop's replay: the item it belongs to, then the cost entry.
struct ItemCostRow {
  std::string item_id;
  MovementType kind = MovementType::Adjust;
  int64_t qty = 0;
  int64_t unit_cost = 0;
};

struct IdText {
  std::string id;
  std::string text;
};

// A movement as the item list's one pass reads it: the cost entry, and the time of a count.
struct LedgerPassRow {
  std::string item_id;
  MovementType kind = MovementType::Adjust;
  int64_t qty = 0;
  int64_t unit_cost = 0;
  std::optional<std::string> count_at;
};

struct ItemSold {
  std::string item_id;
  int64_t sold = 0;
};

struct KeptStockRow {
  std::string item_id;
  std::optional<int64_t> on_hand;
  std::optional<int64_t> avg_cost;
  std::optional<std::string> last_count_at;
};

struct ReceiptRow {
  std::string shop_id;
  std::string item_id;
  std::string batch_id;
};

// Wherever the ledger is valued, a receipt's live review replaces its booked cost.
#define REVIEWED_COST                                                                              \
  "COALESCE((SELECT r.unit_cost FROM cost_reviews r WHERE r.movement_id = m.id AND "               \
  "r.deleted_at IS NULL), m.unit_cost)"
inline constexpr std::string_view kReviewedCost = REVIEWED_COST;

}  // namespace vantolo::app::stock_detail

// A type text that is none of the four is read as adjust.
template <> struct vantolo::db::ColumnReader<vantolo::app::MovementType> {
  static core::Result<vantolo::app::MovementType> read(const Stmt& st, int col) {
    auto text = VANTOLO_TRY(col_text(st, col));
    return vantolo::app::parse_movement_type(text).value_or(vantolo::app::MovementType::Adjust);
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::LedgerEntry> {
  using T = vantolo::app::LedgerEntry;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("m.id", &T::id),
        column("m.created_at", &T::created_at),
        column("m.type", &T::type),
        column("m.qty", &T::qty),
        column(vantolo::app::stock_detail::kReviewedCost, &T::unit_cost),
        column("m.reason", &T::reason),
        column("m.note", &T::note),
        column("u.name", &T::user_name),
        column("m.cost_source", &T::cost_source),
        column("EXISTS (SELECT 1 FROM cost_reviews r WHERE r.movement_id = m.id)", &T::reviewed)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::stock_detail::ItemCostRow> {
  using T = vantolo::app::stock_detail::ItemCostRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("m.item_id", &T::item_id), column("m.type", &T::kind),
                      column("m.qty", &T::qty),
                      column(vantolo::app::stock_detail::kReviewedCost, &T::unit_cost)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::CostLot> {
  using T = vantolo::app::CostLot;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("m.qty", &T::qty),
                      column(vantolo::app::stock_detail::kReviewedCost, &T::unit_cost),
                      column("m.type", &T::kind)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::stock_detail::LedgerPassRow> {
  using T = vantolo::app::stock_detail::LedgerPassRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("m.item_id", &T::item_id), column("m.type", &T::kind), column("m.qty", &T::qty),
        column(vantolo::app::stock_detail::kReviewedCost, &T::unit_cost),
        column(
            "CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END",
            &T::count_at)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::stock_detail::IdText> {
  using T = vantolo::app::stock_detail::IdText;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("text", &T::text)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::CountFlagTimes> {
  using T = vantolo::app::CountFlagTimes;
  static constexpr auto columns() {
    return std::tuple{column("last_flag_at", &T::last_flag_at),
                      column("last_count_at", &T::last_count_at)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::stock_detail::KeptStockRow> {
  using T = vantolo::app::stock_detail::KeptStockRow;
  static constexpr auto columns() {
    return std::tuple{column("item_id", &T::item_id), column("on_hand", &T::on_hand),
                      column("avg_cost", &T::avg_cost), column("last_count_at", &T::last_count_at)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::stock_detail::ItemSold> {
  using T = vantolo::app::stock_detail::ItemSold;
  static constexpr auto columns() {
    return std::tuple{column("item_id", &T::item_id), column("sold", &T::sold)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::stock_detail::ReceiptRow> {
  using T = vantolo::app::stock_detail::ReceiptRow;
  static constexpr auto columns() {
    return std::tuple{column("shop_id", &T::shop_id), column("item_id", &T::item_id),
                      column("batch_id", &T::batch_id)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::PendingReview> {
  using T = vantolo::app::PendingReview;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("m.id", &T::movement_id), column("m.item_id", &T::item_id),
                      column("i.name", &T::item_name), column("i.base_unit", &T::base_unit),
                      column("m.qty", &T::qty),        column("m.unit_cost", &T::unit_cost),
                      column("m.created_at", &T::at),  column("u.name", &T::who)};
  }
};

namespace vantolo::app::stock_detail {

namespace ledger_sql {
inline constexpr std::string_view kHistoryColumns = db::select_list<LedgerEntry>;
inline constexpr std::string_view kFromHistory =
    "\nFROM stock_movements m LEFT JOIN users u ON u.id = m.user_id\n"
    "WHERE m.item_id = ?1 AND m.deleted_at IS NULL ORDER BY m.created_at, m.id";
inline constexpr std::string_view kCostLotColumns = db::select_list<CostLot>;
inline constexpr std::string_view kFromItemMovements =
    " FROM stock_movements m\n"
    "WHERE m.item_id = ?1 AND m.deleted_at IS NULL ORDER BY m.created_at, m.id";
inline constexpr std::string_view kFromShopItemMovements =
    " FROM stock_movements m\n"
    "WHERE m.item_id = ?1 AND +m.shop_id = ?2 AND m.deleted_at IS NULL ORDER BY m.created_at, m.id";
inline constexpr std::string_view kReplayColumns = db::select_list<ItemCostRow>;
inline constexpr std::string_view kFromShopMovements =
    " FROM stock_movements m\n"
    "WHERE m.shop_id = ?1 AND m.deleted_at IS NULL ORDER BY m.item_id, m.created_at, m.id";
inline constexpr std::string_view kLedgerPassColumns = db::select_list<LedgerPassRow>;
inline constexpr std::string_view kReviewColumns = db::select_list<PendingReview>;
inline constexpr std::string_view kFromPendingReviews =
    "\nFROM stock_movements m\n"
    "JOIN items i ON i.id = m.item_id\n"
    "LEFT JOIN users u ON u.id = m.user_id\n"
    "WHERE m.shop_id = ?1 AND m.cost_source = 'last_cost' AND m.deleted_at IS NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM cost_reviews r WHERE r.movement_id = m.id)\n"
    "ORDER BY m.created_at";
}  // namespace ledger_sql

inline constexpr std::string_view HISTORY_QUERY =
    detail::Join<detail::kSelect, ledger_sql::kHistoryColumns, ledger_sql::kFromHistory>::value;

// Only what the cost and the balance need: no names, notes or review marks, so a sale reads
// as little of each movement as it can.
inline constexpr std::string_view COST_LOTS_QUERY =
    detail::Join<detail::kSelect, ledger_sql::kCostLotColumns,
                 ledger_sql::kFromItemMovements>::value;

inline constexpr std::string_view REPLAY_QUERY =
    detail::Join<detail::kSelect, ledger_sql::kReplayColumns,
                 ledger_sql::kFromShopMovements>::value;

// The shop's whole ledger in one pass, each item's movements together and in time order.
inline constexpr std::string_view LEDGER_PASS_QUERY =
    detail::Join<detail::kSelect, ledger_sql::kLedgerPassColumns,
                 ledger_sql::kFromShopMovements>::value;

// The shop's receipts booked at the last cost that no one has reviewed yet, oldest first.
inline constexpr std::string_view PENDING_REVIEWS_QUERY =
    detail::Join<detail::kSelect, ledger_sql::kReviewColumns,
                 ledger_sql::kFromPendingReviews>::value;

// One item's cost entries in time order, kept to the shop's rows: its slice of the shop's replay.
inline constexpr std::string_view SHOP_ITEM_COST_LOTS_QUERY =
    detail::Join<detail::kSelect, ledger_sql::kCostLotColumns,
                 ledger_sql::kFromShopItemMovements>::value;

inline constexpr int64_t MAX_RECEIVE_QTY = 10'000'000;

// A batch the expiry report lists: in stock, its expiry within the alert days (or passed), its
// item live; with the item's name and unit, the days left, and the item's moving average cost
// where it was asked for and the batch has no cost price of its own (0 otherwise).
struct ExpiringBatch {
  BatchStock batch;
  std::string item_name;
  std::string base_unit;
  int64_t days = 0;
  int64_t average = 0;
};

// The shop's expiring batches, in the order of its batch balances (by item, then expiry and
// receipt), read from the batches' expiry index, each item and its ledger read once and only
// for these.
Result<std::vector<ExpiringBatch>> expiring_batches(db::Conn& conn, std::string_view shop_id,
                                                    std::string_view today, int64_t alert_days,
                                                    bool with_average);

inline std::string batch_query(std::string_view tail) {
  return fmt::format("{}{}", BATCH_QUERY, tail);
}

inline std::string item_query(std::string_view tail) {
  return fmt::format("{}{}", ITEM_QUERY, tail);
}

// The shop's dated live batches up to a last day (?2), from the batches' expiry index, each
// summed from the ledger's batch index alone. A date written as YYYY-MM-DD sorts as its day; one
// written any other way is read too, for the caller to check as a day.
inline const std::string EXPIRING_BATCHES_QUERY =
    batch_query(" WHERE b.shop_id = ?1 AND b.expiry_date IS NOT NULL AND b.deleted_at IS NULL\n"
                "AND (b.expiry_date <= ?2 OR b.expiry_date NOT GLOB "
                "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')\n"
                "ORDER BY b.item_id, b.expiry_date, b.received_at");

// A product or quotient of the 128-bit arithmetic as money, or "that amount is too large".
inline Result<int64_t> fit_amount(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
    return fail(core::amount_too_large());
  return static_cast<int64_t>(v);
}

// quantity x cost units / 100: a value in hundredths, rounded half away from zero.
inline Result<int64_t> value_at_cost(int64_t qty, int64_t unit_cost) {
  return fit_amount(core::div_round(static_cast<__int128>(qty) * unit_cost, 100));
}

inline Result<int64_t> add_qty(int64_t a, int64_t b) {
  if (auto r = core::checked_add(a, b)) return *r;
  return fail(core::quantity_too_large());
}

// True when the item named `name_a` (id `id_a`) comes before the other in the item list's order:
// by name as the engine's NOCASE orders it, then by id.
bool in_list_order(std::string_view name_a, std::string_view id_a, std::string_view name_b,
                   std::string_view id_b);

// The statements the kept item list runs to catch up on changes (outside pharmacy mode), with ?1
// the shop and ?2, ?3 its item and category stamps: the ids of the items changed since, then
// those items' rows with every part of their views.
std::vector<std::string> item_list_catch_up_statements();

// The stock page's figures, read afresh under a lock the caller holds: the live items' count
// and value, and the views of those low or to be counted, each in the list's order. Each item's
// figures are its view's, made by the same function, without the texts of the many not shown.
struct StockFigures {
  uint64_t item_count = 0;
  int64_t total_value = 0;
  std::vector<ItemView> low;
  std::vector<ItemView> to_count;
};
Result<StockFigures> stock_figures_locked(db::Conn& conn, const Session& session,
                                          std::string_view today);

// The item list under a lock the caller holds, from the kept running figures.
Result<std::vector<ItemView>> item_views_locked(db::Conn& conn, const Session& session,
                                                std::string_view today);

}  // namespace vantolo::app::stock_detail
