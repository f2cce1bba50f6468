// The stock ledger and its cost lots: the writers of movements and flags, batches and their
// balances, histories, the moving average and the sum, and the rebuild of the kept figures.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/settings.hpp"
#include "app/stock/detail/stock_rows.hpp"
#include "app/stock/stock.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;
using namespace stock_detail;

std::string_view movement_type_text(MovementType t) { return core::enum_text(t); }

// Scans the enum's name table for an exact match. Text that matches no name gives nullopt, so the
// caller decides what an unknown type means.
std::optional<MovementType> parse_movement_type(std::string_view text) {
  for (const auto& [name, value] : core::JsonEnum<MovementType>::variants)
    if (name == text) return value;
  return std::nullopt;
}

std::string_view adjust_reason_text(AdjustReason r) { return core::enum_text(r); }

// ---- Writers ----

Result<std::string> insert_stock_movement(WriteCtx& ctx, const StockMovement& m) {
  // The id is built from the write's own time, ctx.at_ms. A version 7 UUID starts with its
  // millisecond time, so ids made this way sort roughly in the order of the writes.
  return insert_stock_movement(ctx, platform::new_uuid_v7(ctx.at_ms), m);
}

// Takes an id the caller has already chosen and hands the same id back, so that other rows can
// refer to the movement. receive_stock uses the result as ref_id on supplier entries and as the
// audit subject.
Result<std::string> insert_stock_movement(WriteCtx& ctx, std::string id, const StockMovement& m) {
  // Columns and arguments are paired by position alone, so a column added to the text needs its
  // argument at the same place in the call.
  VANTOLO_TRY(insert_synced<"stock_movements",
                            "id, shop_id, item_id, batch_id, type, qty, unit_cost, reason, note, "
                            "cost_source, ref_id, user_id, device_id">(
      ctx, id, m.shop_id, m.item_id, m.batch_id, movement_type_text(m.type), m.qty, m.unit_cost,
      m.reason, m.note, m.cost_source, m.ref_id, m.user_id, ctx.device_id));
  return id;
}

Status insert_count_flag(WriteCtx& ctx, std::string_view shop_id, std::string_view item_id,
                         std::string_view reason, std::optional<std::string_view> ref_id) {
  return insert_synced<"count_flags", "id, shop_id, item_id, reason, ref_id">(
      ctx, platform::new_uuid_v7(ctx.at_ms), shop_id, item_id, reason, ref_id);
}

Status update_item_cost(WriteCtx& ctx, std::string_view item_id, int64_t cost) {
  // A row that already holds this cost does not match the condition, so setting the same cost
  // again changes nothing.
  return update_synced<"items", "cost_price = ?2", "id = ?1 AND cost_price <> ?2">(ctx, item_id,
                                                                                   cost);
}

// Only a numbered batch takes a cost here. review_receipt passes whatever batch its receipt went
// to and relies on this condition to leave the item's unnumbered stock batch alone.
Status update_batch_cost(WriteCtx& ctx, std::string_view batch_id, int64_t cost) {
  return update_synced<"batches", "cost_price = ?2", "id = ?1 AND batch_no IS NOT NULL">(
      ctx, batch_id, cost);
}

// ---- Batches ----

Result<std::string> item_stock_batch(db::Conn& conn, std::string_view item_id) {
  // The stock batch is the live row without a batch number. Should an item have several, the
  // oldest is chosen, so repeated calls agree on one.
  auto id = VANTOLO_TRY(
      db::query_one<std::string>(conn,
                                 "SELECT id FROM batches WHERE item_id = ?1 AND batch_no IS "
                                 "NULL AND deleted_at IS NULL ORDER BY created_at LIMIT 1",
                                 item_id));
  // A missing stock batch is an error; none is created here.
  if (!id) return fail(AppError::not_found("item's stock batch"));
  return std::move(*id);
}

Result<std::vector<BatchStock>> lots_for_item(db::Conn& conn, std::string_view item_id) {
  // "expiry_date IS NULL" is 0 for dated lots and 1 for undated ones, so the lots run from the
  // earliest expiry to the latest, with undated lots last and ties in order of receipt.
  return db::query_all<BatchStock>(
      conn,
      batch_query(" WHERE b.item_id = ?1 AND b.deleted_at IS NULL\n"
                  "ORDER BY b.expiry_date IS NULL, b.expiry_date, b.received_at"),
      item_id);
}

Result<std::map<std::string, std::vector<BatchStock>>> batch_balances(db::Conn& conn,
                                                                      std::string_view shop_id) {
  auto rows = VANTOLO_TRY(db::query_all<BatchStock>(
      conn,
      batch_query(" WHERE b.shop_id = ?1 AND b.deleted_at IS NULL\n"
                  "ORDER BY b.item_id, b.expiry_date IS NULL, b.expiry_date, b.received_at"),
      shop_id));
  // One query serves the whole shop. Appending keeps its expiry order inside each item's list, and
  // an item without live batches has no key at all.
  std::map<std::string, std::vector<BatchStock>> out;
  for (auto& b : rows) out[b.item_id].push_back(std::move(b));
  return out;
}

// Looks the batch up by id without regard to the shop, so the caller must check whose it is:
// write_off_batch compares shop_id, and adjust_target compares item_id with an item already
// checked.
Result<BatchStock> load_batch(db::Conn& conn, std::string_view batch_id) {
  auto b = VANTOLO_TRY(db::query_one<BatchStock>(
      conn, batch_query(" WHERE b.id = ?1 AND b.deleted_at IS NULL"), batch_id));
  if (!b) return fail(AppError::not_found("batch"));
  return std::move(*b);
}

// ---- Histories and cost entries ----

Result<std::vector<LedgerEntry>> item_movement_history(db::Conn& conn, std::string_view item_id) {
  return db::query_all<LedgerEntry>(conn, HISTORY_QUERY, item_id);
}

Result<std::vector<CostLot>> item_cost_lots(db::Conn& conn, std::string_view item_id) {
  return db::query_all<CostLot>(conn, COST_LOTS_QUERY, item_id);
}

Result<std::map<std::string, std::vector<CostLot>>>
replay_stock_movements(db::Conn& conn, std::string_view shop_id) {
  auto rows = VANTOLO_TRY(db::query_all<ItemCostRow>(conn, REPLAY_QUERY, shop_id));
  std::map<std::string, std::vector<CostLot>> out;
  // Appending keeps the query's row order within each item, which is the order ledger_average_cost
  // will later read the entries in.
  for (auto& r : rows) out[r.item_id].push_back(CostLot{r.qty, r.unit_cost, r.kind});
  return out;
}

Result<std::vector<ExpiringBatch>>
stock_detail::expiring_batches(db::Conn& conn, std::string_view shop_id, std::string_view today,
                               int64_t alert_days, bool with_average) {
  std::vector<ExpiringBatch> out;
  auto today_day = core::day_number(today);
  if (!today_day) return out;  // no batch's days can be counted from it
  // A date written as YYYY-MM-DD sorts as its day, so the index's range holds every such batch
  // up to the last alert day; a date written any other way that still reads as one is kept for
  // the check below. Past year 9999 the range has no end.
  std::string last_day =
      alert_days > 3'000'000 ? std::string() : core::format_date_text(*today_day + alert_days);
  // This text sorts after every real YYYY-MM-DD date, so it leaves the query's range open at the
  // top.
  if (alert_days > 3'000'000 || last_day.size() != 10) last_day = "9999-99-99";
  auto rows =
      VANTOLO_TRY(db::query_all<BatchStock>(conn, EXPIRING_BATCHES_QUERY, shop_id, last_day));

  struct ItemFacts {
    bool live = false;
    std::string name, base_unit;
    std::optional<int64_t> average;
  };
  // Remembers the outcome of each item lookup, including a failed one (live stays false), so
  // several batches of one item cost a single item query.
  std::unordered_map<std::string, ItemFacts> items;
  for (BatchStock& b : rows) {
    if (b.qty <= 0) continue;
    // The days are counted afresh because the query compares dates only as text. There is no lower
    // limit: a batch that expired yesterday has -1 and is kept.
    auto days = core::days_between(*b.expiry_date, today);
    if (!days || *days > alert_days) continue;
    auto [at, first] = items.try_emplace(b.item_id);
    ItemFacts& item = at->second;
    if (first) {
      auto found = VANTOLO_TRY(db::query_one<Item>(
          conn, item_query(" WHERE id = ?1 AND shop_id = ?2 AND deleted_at IS NULL"), b.item_id,
          shop_id));
      if (found) item = ItemFacts{true, std::move(found->name), std::move(found->base_unit), {}};
    }
    if (!item.live) continue;  // a removed item's batches are left out
    int64_t average = 0;
    // The average is worked out only when it was asked for and the batch has no cost of its own,
    // and then once per item. Otherwise the entry carries 0, which is no cost, so a caller that
    // passes with_average as false must not value batches with it.
    if (with_average && !b.cost_price) {
      if (!item.average) {
        auto lots = VANTOLO_TRY(
            db::query_all<CostLot>(conn, SHOP_ITEM_COST_LOTS_QUERY, b.item_id, shop_id));
        item.average = VANTOLO_TRY(ledger_average_cost(lots));
      }
      average = *item.average;
    }
    // The batch is moved into the first field, so the later fields must come from item and the
    // local values, never from b.
    out.push_back(ExpiringBatch{std::move(b), item.name, item.base_unit, *days, average});
  }
  return out;
}

// A batch without its own cost takes the average. With an average of 250, a batch priced at 300
// stays at 300 and an unpriced one becomes 250. Order is kept, and empty batches are not dropped.
std::vector<BatchCostLot> batch_cost_lots(std::span<const BatchStock> batches, int64_t average) {
  std::vector<BatchCostLot> out;
  out.reserve(batches.size());
  for (const auto& b : batches)
    out.push_back(BatchCostLot{b.id, b.expiry_date, b.qty, b.cost_price.value_or(average)});
  return out;
}

Result<std::map<std::string, CountFlagTimes>> count_flags_by_item(db::Conn& conn,
                                                                  std::string_view shop_id) {
  std::map<std::string, CountFlagTimes> out;
  auto flags =
      VANTOLO_TRY(db::query_all<IdText>(conn,
                                        "SELECT item_id, max(created_at) FROM count_flags WHERE "
                                        "shop_id = ?1 AND deleted_at IS NULL GROUP BY item_id",
                                        shop_id));
  // Indexing creates the entry if it is new, here and for the counts below, so an item known from
  // only one of the two queries still appears, with the other time left empty.
  for (auto& f : flags) out[f.id].last_flag_at = std::move(f.text);
  // The last count is the newest movement adjust_stock recorded for a count. It records one even
  // when the difference is 0, so a count that agrees with the records also moves this time
  // forward.
  auto counts = VANTOLO_TRY(db::query_all<IdText>(
      conn,
      "SELECT item_id, max(created_at) FROM stock_movements\n"
      "WHERE shop_id = ?1 AND type = 'adjust' AND reason = 'count_correction' AND deleted_at IS "
      "NULL GROUP BY item_id",
      shop_id));
  for (auto& c : counts) out[c.id].last_count_at = std::move(c.text);
  return out;
}

// Each max walks one item's index entries from the newest down and stops at the first that
// counts: the shop's equality is kept out of index choice (a unary plus), or the planner may
// take the shop's date index and walk the whole ledger for one item.
Result<std::optional<CountFlagTimes>> count_flag_times(db::Conn& conn, std::string_view shop_id,
                                                       std::string_view item_id) {
  auto times = VANTOLO_TRY(db::query_one<CountFlagTimes>(
      conn,
      "SELECT (SELECT max(created_at) FROM count_flags WHERE item_id = ?2 AND +shop_id = ?1\n"
      "  AND deleted_at IS NULL) AS last_flag_at,\n"
      " (SELECT max(created_at) FROM stock_movements WHERE item_id = ?2 AND +shop_id = ?1\n"
      "  AND type = 'adjust' AND reason = 'count_correction' AND deleted_at IS NULL)"
      " AS last_count_at",
      shop_id, item_id));
  // The SELECT has no FROM, so it gives a row even when both times are null. That case becomes
  // nullopt, just as count_flags_by_item has no key for such an item.
  if (!times || (!times->last_flag_at && !times->last_count_at)) return std::nullopt;
  return std::move(*times);
}

Result<int64_t> ledger_average_cost(std::span<const CostLot> lots) {
  std::vector<core::CostEntry> entries;
  entries.reserve(lots.size());
  for (const auto& l : lots) {
    // Only receipts and voids are entered as moving the average. The other kinds, such as
    // adjustments, go in with the flag set, so they are still in the list for their quantities.
    bool moves = l.kind == MovementType::Receive || l.kind == MovementType::Void;
    entries.push_back(core::CostEntry{l.qty, l.unit_cost, !moves});
  }
  return core::average_cost(entries);
}

// Adds the signed quantities one by one through add_qty, and a failure at any step ends the sum
// with that error. An empty ledger totals 0.
Result<int64_t> ledger_total(std::span<const CostLot> lots) {
  int64_t total = 0;
  for (const auto& l : lots) {
    total = VANTOLO_TRY(add_qty(total, l.qty));
  }
  return total;
}

Result<ItemCostFigures> item_cost_figures(db::Conn& conn, std::string_view shop_id,
                                          std::string_view item_id) {
  auto kept = VANTOLO_TRY(db::query_one<KeptStockRow>(
      conn,
      "SELECT item_id, on_hand, avg_cost, last_count_at FROM item_stock "
      "WHERE shop_id = ?1 AND item_id = ?2",
      shop_id, item_id));
  // No row: the item has no live movement, and an empty ledger is worth nothing.
  if (!kept) return ItemCostFigures{};
  // The kept figures are used only when both are present. ledger_figures leaves a figure null when
  // its calculation failed, and repeating the calculation below returns that error to the caller
  // instead of a false number.
  if (kept->on_hand && kept->avg_cost) return ItemCostFigures{*kept->on_hand, *kept->avg_cost};
  auto lots = VANTOLO_TRY(item_cost_lots(conn, item_id));
  auto cost = VANTOLO_TRY(ledger_average_cost(lots));
  auto total = VANTOLO_TRY(ledger_total(lots));
  return ItemCostFigures{total, cost};
}

// A missing note and a blank one both come back as no note. The length is checked after trimming,
// so outer spaces don't count: 200 characters pass and 201 fail.
Result<std::optional<std::string>> check_note(const std::optional<std::string>& note) {
  if (!note) return std::optional<std::string>();
  std::string t = core::trim(*note);
  if (t.empty()) return std::optional<std::string>();
  if (core::char_count(t) > 200)
    return fail(core::invalid_input("the note is too long (200 characters at most)"));
  return std::optional<std::string>(std::move(t));
}

// Turns a failed calculation into an empty figure instead of an error. If the total fails, both
// figures are empty and the average isn't tried; if only the average fails, the total is kept.
LedgerFigures ledger_figures(std::span<const CostLot> lots) {
  LedgerFigures f;
  auto on_hand = ledger_total(lots);
  if (!on_hand) return LedgerFigures{std::nullopt, std::nullopt};
  f.on_hand = *on_hand;
  auto avg = ledger_average_cost(lots);
  if (!avg) return LedgerFigures{f.on_hand, std::nullopt};
  f.avg_cost = *avg;
  return f;
}

// Empties the table and refills it from the live movements; an item without any gets no row, which
// item_cost_figures reads as zero. The text opens no transaction, so a caller that needs both
// statements to stand or fall together must hold one. stock_on_hand and stock_average_cost are not
// built-in SQL functions, so the connection must have them registered. Ordering by created_at and
// then id gives movements of the same moment a fixed order.
Status rebuild_stock_figures(db::Conn& conn) {
  return conn.exec(
      "DELETE FROM item_stock;\n"
      "INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost, last_count_at)\n"
      "SELECT m.shop_id, m.item_id,\n"
      "stock_on_hand(m.type, m.qty, " REVIEWED_COST " ORDER BY m.created_at, m.id),\n"
      "stock_average_cost(m.type, m.qty, " REVIEWED_COST " ORDER BY m.created_at, m.id),\n"
      "max(CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END)\n"
      "FROM stock_movements m WHERE m.deleted_at IS NULL GROUP BY m.shop_id, m.item_id;");
}

}  // namespace vantolo::app
