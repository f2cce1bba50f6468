// Applying synced rows: the statements come from the registry's column lists, one text per
// table and set of columns, so the connection's statement cache keeps one prepared statement
// for each; pages of pulled rows, each with its cursor in one transaction; the count flags of
// items sold below zero on two tills.
#include "sync/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "app/stock/stock.hpp"
#include "app/sync_state.hpp"
#include "core/dates.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "sync/outbox.hpp"

namespace vantolo::sync {

using core::AppError;
using core::DataObject;
using core::fail;
using core::MergeDecision;
using core::MergeKind;
using core::Result;
using core::Status;
using core::SyncTable;

namespace {

// The engine's extended code of a unique index's refusal.
constexpr int CONSTRAINT_UNIQUE = 2067;

size_t table_index(const SyncTable& table) { return core::sync_table_position(table.name); }

// Version and Read take no column mask; Insert and Update are built for the columns one incoming
// row carries.
enum class Sql : uint8_t { Version, Read, Insert, Update };

// Bit i of `mask` stands for table.columns[i], so a table may have at most 32 columns. Parameters
// are numbered over the kept columns alone, in table order: a mask of binary 1011 keeps columns 0,
// 1 and 3 and gives them ?1, ?2 and ?3. apply_pulled_row collects its values in that same order,
// and the two must stay in step.
std::string build_sql(const SyncTable& table, Sql kind, uint32_t mask) {
  std::string cols;
  auto each_kept = [&](auto&& fn) {
    int position = 0;
    for (size_t i = 0; i < table.columns.size(); ++i)
      if (mask & (1u << i)) fn(table.columns[i], ++position);
  };
  switch (kind) {
  // Five columns come back whatever the merge kind, since apply_pulled_row reads them by position:
  // updated_at, updated_by, status, has_explanation, undoes_sale. `extra` fills the third and
  // fourth, so each of its variants must yield exactly two expressions.
  case Sql::Version: {
    std::string_view extra = table.merge_kind == MergeKind::SaleStatus ? "status, 0"
                             : table.merge_kind == MergeKind::DayClose
                                 ? "NULL, explanation IS NOT NULL"
                                 : "NULL, 0";
    // The same test as the JSON rule's: a payment reversing another of a sale, a movement
    // putting a sale's line back.
    std::string_view undoes = table.has_column("reverses_id") && table.has_column("sale_id")
                                  ? "reverses_id IS NOT NULL AND sale_id IS NOT NULL"
                              : table.has_column("type") && table.has_column("reason")
                                  ? "type = 'void' AND reason IS NULL"
                                  : "0";
    return fmt::format("SELECT COALESCE(updated_at, ''), COALESCE(updated_by, ''), {}, {} FROM {} "
                       "WHERE id = ?1",
                       extra, undoes, table.name);
  }
  case Sql::Read:
    return fmt::format("SELECT {} FROM {} WHERE id = ?1", fmt::join(table.columns, ", "),
                       table.name);
  case Sql::Insert: {
    std::string places;
    each_kept([&](std::string_view c, int n) {
      if (n > 1) cols += ", ", places += ", ";
      cols += c;
      places += "?" + std::to_string(n);
    });
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table.name, cols, places);
  }
  case Sql::Update: {
    // The id is bound like the other kept columns but goes into the WHERE clause, so its number
    // must be remembered. With id, name and price kept, the text is SET name = ?2, price = ?3
    // WHERE id = ?1.
    int id_at = 0;
    each_kept([&](std::string_view c, int n) {
      if (c == "id") {
        id_at = n;
        return;
      }
      if (!cols.empty()) cols += ", ";
      cols += fmt::format("{} = ?{}", c, n);
    });
    // An empty text means there is nothing to set, or no id to find the row by; apply_pulled_row
    // then runs no statement.
    if (cols.empty() || id_at == 0) return {};
    return fmt::format("UPDATE {} SET {} WHERE id = ?{}", table.name, cols, id_at);
  }
  }
  return {};
}

// One text per (table, kind, columns), built once.
const std::string& sql_for(const SyncTable& table, Sql kind, uint32_t mask = 0) {
  // The lock covers the lookup and the building, not the caller's use of the text. The returned
  // reference stays good after the lock is released because a std::map does not move its entries
  // on insertion and nothing here erases one.
  static std::mutex mu;
  static std::map<std::tuple<size_t, Sql, uint32_t>, std::string> built;
  std::lock_guard lk(mu);
  auto key = std::tuple{table_index(table), kind, mask};
  auto it = built.find(key);
  if (it == built.end()) it = built.emplace(key, build_sql(table, kind, mask)).first;
  return it->second;
}

db::Value sql_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
  case T::null:
    return db::Null{};
  case T::boolean:
    return int64_t{v.get<bool>() ? 1 : 0};
  case T::number_integer:
    return v.get<int64_t>();
  case T::number_unsigned: {
    auto u = v.get<uint64_t>();
    // SQLite integers are signed 64-bit. 9223372036854775807 still fits and stays an integer; one
    // more is stored as a double, which keeps the size but not every digit.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
    return static_cast<double>(u);
  }
  case T::number_float:
    return v.get<double>();
  case T::string:
    return v.get<std::string>();
  default:
    // Arrays and objects have no SQL type of their own and are stored as their JSON text.
    return core::dump(v);
  }
}

std::string value_text(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : core::dump(v);
}

// A unique index refused the row: say which table and which value clash, so the owner knows
// what to rename.
AppError unique_clash(db::Conn& conn, const SyncTable& table, const DataObject& data,
                      const AppError& engine) {
  // SQLite's message takes two forms. "UNIQUE constraint failed: items.shop_id, items.name" lists
  // the columns, and the loop below cuts it into shop_id and name. An index on an expression is
  // given as "index 'its_name'" instead, and its columns are looked up. If neither yields a usable
  // column, the general sentence at the end carries the engine's own words.
  std::vector<std::string> columns;
  std::string_view msg = engine.db_failure().message;
  auto colon = msg.find(": ");
  std::string_view rest = colon == std::string_view::npos ? "" : msg.substr(colon + 2);
  if (rest.starts_with("index '")) {
    std::string index(rest.substr(7, rest.find('\'', 7) - 7));
    auto names = db::query_all<std::string>(conn, "SELECT name FROM pragma_index_info(?1)", index);
    if (names) columns = *names;
  } else {
    while (!rest.empty()) {
      auto comma = rest.find(", ");
      std::string_view one = rest.substr(0, comma);
      if (auto dot = one.find('.'); dot != std::string_view::npos) one.remove_prefix(dot + 1);
      columns.emplace_back(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 2);
    }
  }
  for (const auto& c : columns) {
    // shop_id is passed over because it is no value the owner can rename. The first other column
    // is the one reported, so a clash on shop_id and name speaks of the name.
    if (c == "shop_id") continue;
    auto it = data.find(c);
    std::string value = it == data.end() ? std::string() : value_text(it->second);
    return AppError::invalid(fmt::format(
        "two tills each made a row of {} with the {} \"{}\" while they were apart: rename it on "
        "one of them, then sync again",
        table.name, c, value));
  }
  return AppError::invalid(fmt::format(
      "a row of {} from another till clashes with one on this till: {}", table.name, msg));
}

Status run_bound(db::Conn& conn, const SyncTable& table, const DataObject& data,
                 const std::string& sql, const std::vector<db::Value>& values) {
  auto st = VANTOLO_TRY(conn.prepare(sql));
  // SQLite numbers parameters from 1, so values[0] goes to ?1. Only a unique index's refusal is
  // reworded; other errors go back as the engine gave them.
  for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
  auto ran = st.run();
  if (!ran && ran.error().kind() == AppError::Kind::Db &&
      ran.error().db_failure().code == CONSTRAINT_UNIQUE)
    return fail(unique_clash(conn, table, data, ran.error()));
  return ran;
}

}  // namespace

// Runs `fn` in one write transaction with foreign keys unchecked, so a row can be written before
// the row it refers to. Turning the checks on again does not test rows already written.
Status in_unchecked_transaction(db::Conn& conn, const std::function<Status()>& fn) {
  if (conn.in_transaction())
    return fail(AppError::db(1, "foreign-key checks cannot be turned off inside a transaction"));
  VANTOLO_TRY(conn.exec("PRAGMA foreign_keys = OFF;"));
  struct ChecksBack {
    db::Conn& conn;
    bool done = false;
    Status end() {
      done = true;
      return conn.exec("PRAGMA foreign_keys = ON;");
    }
    ~ChecksBack() {
      if (!done) (void)conn.exec("PRAGMA foreign_keys = ON;");
    }
  } back{conn};
  Status out = [&]() -> Status {
    auto tx = VANTOLO_TRY(db::WriteTx::begin(conn));
    VANTOLO_TRY(fn());
    return tx.commit();
  }();
  // A failure to restore the checks is returned in place of `out`, even when the transaction
  // itself was committed.
  VANTOLO_TRY(back.end());
  return out;
}

// Writes the mark as "1" and hands back the object that must write it back to "0". pull_and_apply
// does both inside one transaction, so a committed page leaves the mark at "0".
Result<ApplyingMark> ApplyingMark::set(db::Conn& conn) {
  VANTOLO_TRY(app::set_sync_state(conn, key::APPLYING, "1"));
  return ApplyingMark(&conn);
}

Status ApplyingMark::finish() {
  // Emptying conn_ first keeps the destructor from writing the mark again, and makes a second
  // finish() do nothing and succeed.
  db::Conn* conn = std::exchange(conn_, nullptr);
  return conn ? app::set_sync_state(*conn, key::APPLYING, "0") : Status{};
}

ApplyingMark::~ApplyingMark() {
  // Reached with a connection only when finish() was not called, as when a row fails midway; an
  // error here has nowhere to go.
  if (conn_) (void)app::set_sync_state(*conn_, key::APPLYING, "0");
}

// Merges one row into its table and answers what was done. The stored version, if there is one,
// and the incoming one go to core::merge_decision, and only Insert or an update writes. A row
// without a text id cannot be matched and counts as KeepStored.
Result<MergeDecision> apply_pulled_row(db::Conn& conn, const SyncTable& table,
                                       const DataObject& data, std::string_view now) {
  auto id = core::json_text_field(data, "id");
  if (!id) return MergeDecision::KeepStored;
  core::RowVersion incoming = core::row_merge_fields(data);

  std::optional<core::RowVersion> stored;
  {
    auto st = VANTOLO_TRY(conn.prepare(sql_for(table, Sql::Version)));
    st.bind(1, *id);
    if (VANTOLO_TRY(st.step())) {
      core::RowVersion v;
      v.updated_at = VANTOLO_TRY(db::col_text(st, 0));
      v.updated_by = VANTOLO_TRY(db::col_text(st, 1));
      v.status = VANTOLO_TRY(db::col_opt_text(st, 2));
      v.has_explanation = VANTOLO_TRY(db::col_bool(st, 3));
      v.undoes_sale = VANTOLO_TRY(db::col_bool(st, 4));
      stored = std::move(v);
    }
  }
  MergeDecision decision = core::merge_decision(table.merge_kind, stored, incoming);
  if (decision == MergeDecision::KeepStored) return decision;

  // Only the fields the row carries are written. A missing one takes the table's default on insert
  // and is left alone on update, while an explicit null is written as NULL. Fields that are not
  // columns of the table are ignored. For columns id, name, price and a row with id and price, the
  // mask is 5 and the values go to ?1 and ?2.
  uint32_t mask = 0;
  std::vector<db::Value> values;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    auto it = data.find(std::string(table.columns[i]));
    if (it == data.end()) continue;
    mask |= 1u << i;
    values.push_back(sql_value(it->second));
  }

  if (decision == MergeDecision::Insert) {
    // Another live close of the same shop and day is marked deleted before the new one goes in, so
    // the pulled close becomes the day's only live one.
    if (table.merge_kind == MergeKind::DayClose) {
      if (auto date = core::json_text_field(data, "business_date")) {
        auto shop = core::json_text_field(data, "shop_id");
        VANTOLO_TRY(db::execute(conn,
                                "UPDATE day_closes SET deleted_at = ?3 WHERE shop_id = ?1 AND "
                                "business_date = ?2 AND deleted_at IS NULL AND id <> ?4",
                                shop, *date, now, *id));
      }
    }
    VANTOLO_TRY(run_bound(conn, table, data, sql_for(table, Sql::Insert, mask), values));
    return decision;
  }
  const std::string& update = sql_for(table, Sql::Update, mask);
  if (!update.empty()) VANTOLO_TRY(run_bound(conn, table, data, update, values));
  return decision;
}

// Reads a whole row as JSON; no row with this id is an empty answer, not an error. Columns are
// selected in table.columns order, so one index serves both the result and the name.
Result<std::optional<DataObject>> read_push_row(db::Conn& conn, const SyncTable& table,
                                                std::string_view id) {
  auto st = VANTOLO_TRY(conn.prepare(sql_for(table, Sql::Read)));
  st.bind(1, id);
  if (!VANTOLO_TRY(st.step())) return std::optional<DataObject>();
  DataObject data;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    int col = static_cast<int>(i);
    nlohmann::json v;
    switch (st.column_type(col)) {
    case db::Stmt::Type::Null:
      break;
    case db::Stmt::Type::Integer:
      v = VANTOLO_TRY(db::col_int(st, col));
      break;
    case db::Stmt::Type::Float: {
      double d = VANTOLO_TRY(db::col_double(st, col));
      // JSON has no infinity or NaN, so such a value stays null.
      if (std::isfinite(d)) v = d;
      break;
    }
    case db::Stmt::Type::Text:
      v = core::to_valid_utf8(VANTOLO_TRY(db::col_text(st, col)));
      break;
    case db::Stmt::Type::Blob:
      v = core::hex_encode(VANTOLO_TRY(db::col_blob(st, col)));
      break;
    }
    // Null columns are kept in the object, since apply_pulled_row tells a null, which clears a
    // column, from a missing field, which does not.
    data.emplace(std::string(table.columns[i]), std::move(v));
  }
  return std::optional<DataObject>(std::move(data));
}

// Anything that is not a whole number in the int64 range reads as 0, which pulls from the
// beginning. "+42" gives 42 and "-7" gives -7, while "12a" and "99999999999999999999" give 0.
int64_t read_cursor(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string_view s = *stored;
  std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // std::from_chars accepts a leading minus but not a plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Takes the pages one by one until the other side has no more, and answers how many rows were
// written. Each page is committed on its own, so a failure on a later page leaves the earlier ones
// and their cursor in place.
Result<uint64_t> pull_and_apply(app::App& app) {
  app::AppShared& shared = app.shared();
  auto link = VANTOLO_TRY(load_sync_link(shared));
  if (!link) return fail(AppError::invalid(std::string(NOT_CONNECTED)));
  const std::string device_id = shared.device_id();

  uint64_t pulled = 0;
  std::set<std::string> items;
  bool removed = false;
  for (;;) {
    int64_t cursor = 0;
    {
      // This lock ends with the block, so it is not held during the network request below. It is
      // taken again to apply the page.
      auto g = shared.lock();
      cursor = read_cursor(VANTOLO_TRY(app::get_sync_state(g.conn(), key::CURSOR)));
    }
    auto page = VANTOLO_TRY(app.transport()->pull(link->server_url, link->token,
                                                  core::PullRequest{cursor, PULL_PAGE_ROWS, {}}));
    auto g = shared.lock();
    db::Conn& conn = g.conn();
    uint64_t page_pulled = 0;
    std::set<std::string> page_items;
    bool page_removed = false;
    VANTOLO_TRY(in_unchecked_transaction(conn, [&]() -> Status {
      const std::string now = core::now_iso(shared.clock().now_ms());
      auto mark = VANTOLO_TRY(ApplyingMark::set(conn));
      for (const auto& row : page.rows) {
        const SyncTable* table = core::sync_table(row.table);
        // A row of a table the registry does not know is passed over, and the cursor still moves
        // beyond it.
        if (!table) continue;
        auto decision = VANTOLO_TRY(apply_pulled_row(conn, *table, row.data, now));
        if (decision == MergeDecision::KeepStored) continue;
        ++page_pulled;
        if (table->name == "stock_movements")
          if (auto item = core::json_text_field(row.data, "item_id")) page_items.emplace(*item);
        // This till's own device row arriving with deleted_at set means the till was removed. It
        // counts only when the row won the merge.
        if (table->name == "devices" && core::json_text_field(row.data, "id") == device_id) {
          auto deleted = row.data.find("deleted_at");
          if (deleted != row.data.end() && !deleted->second.is_null()) page_removed = true;
        }
      }
      // Called outright rather than left to the destructor, so that a failure to clear the mark
      // fails the page.
      VANTOLO_TRY(mark.finish());
      // Saved in the same transaction as the rows: after a crash either both are there or neither
      // is, and the next turn of the loop reads its starting point from here.
      return app::set_sync_state(conn, key::CURSOR, std::to_string(page.next));
    }));
    pulled += page_pulled;
    items.merge(page_items);
    removed = removed || page_removed;
    if (!page.more) break;
  }

  // Told only after the last page is stored, so the pulled rows are kept even though the call ends
  // in an error.
  if (removed) return fail(AppError::disconnected(std::string(DEVICE_REMOVED)));
  VANTOLO_TRY(flag_items_sold_on_two_tills(shared, items));
  return pulled;
}

Status flag_items_sold_on_two_tills(app::AppShared& shared, const std::set<std::string>& items) {
  // Returns before shared.write, so a round that brought no stock movements does not take the
  // write lock.
  if (items.empty()) return {};
  auto shop = VANTOLO_TRY(app::device_shop_id(shared));
  if (!shop) return {};
  // Only the pulled items are read, each through its own indexes: the write lock is held here,
  // and a read of the shop's whole ledger would stop every till's sales for seconds a round.
  return shared.write([&](app::WriteCtx& ctx) -> Status {
    for (const auto& item : items) {
      // Two tests, either of which is enough. Lots of 2 and -3 give -1 on hand and flag the item;
      // batches of 4 and -1 flag it too, although together they hold 3.
      int64_t on_hand = 0;
      for (const auto& lot : VANTOLO_TRY(app::item_cost_lots(ctx.conn, item))) on_hand += lot.qty;
      bool batch_below = false;
      for (const auto& b : VANTOLO_TRY(app::lots_for_item(ctx.conn, item)))
        batch_below = batch_below || b.qty < 0;
      if (on_hand >= 0 && !batch_below) continue;
      auto t = VANTOLO_TRY(app::count_flag_times(ctx.conn, *shop, item));
      // A flag with no later count is still waiting, so no second one is added. Once a count is as
      // recent as the last flag or newer, stock below zero raises a new flag.
      if (t && t->last_flag_at && (!t->last_count_at || *t->last_count_at < *t->last_flag_at))
        continue;
      VANTOLO_TRY(app::insert_count_flag(ctx, *shop, item, "sold_on_two_tills", std::nullopt));
    }
    return Status{};
  });
}

}  // namespace vantolo::sync
