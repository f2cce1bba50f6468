// The unseen-sales record. Rows are few (a row leaves as soon as its person sees its receipt),
// so every read and write here goes by the sale's key or the person's index.
#include "app/sales/unseen.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

struct SaleOwner {
  std::string user_id;
  std::string device_id;
};

// A shown row whose day is closed, here or on another till whose close came by sync, is given up
// even before this till's own close removes it.
constexpr std::string_view STILL_NAMED =
    "(u.shown = 0 OR NOT EXISTS (SELECT 1 FROM day_closes c WHERE c.shop_id = s.shop_id AND "
    "c.business_date >= u.business_date AND c.deleted_at IS NULL))";

struct UnseenRow {
  std::string sale_id;
  int64_t shown = 0;
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::SaleOwner> {
  using T = vantolo::app::SaleOwner;
  static constexpr auto columns() {
    return std::tuple{column("user_id", &T::user_id), column("device_id", &T::device_id)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::UnseenRow> {
  using T = vantolo::app::UnseenRow;
  static constexpr auto columns() {
    return std::tuple{column("sale_id", &T::sale_id), column("shown", &T::shown)};
  }
};

namespace vantolo::app {

Status note_unseen_locked(WriteCtx& ctx, std::string_view sale_id, std::string_view user_id,
                          std::string_view business_date) {
  return db::execute(
      ctx.conn, "INSERT INTO unseen_sales (sale_id, user_id, business_date) VALUES (?1, ?2, ?3)",
      sale_id, user_id, business_date);
}

Status give_up_unseen_locked(WriteCtx& ctx, std::string_view shop_id,
                             std::string_view business_date) {
  return db::execute(ctx.conn,
                     "DELETE FROM unseen_sales WHERE shown = 1 AND business_date <= ?2 AND "
                     "sale_id IN (SELECT id FROM sales WHERE shop_id = ?1)",
                     shop_id, business_date);
}

namespace {

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

struct LiveRow {
  std::string sale_id;
  std::string user_id;
  std::string business_date;
  int64_t shown = 0;
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::LiveRow> {
  using T = vantolo::app::LiveRow;
  static constexpr auto columns() {
    return std::tuple{column("sale_id", &T::sale_id), column("user_id", &T::user_id),
                      column("business_date", &T::business_date), column("shown", &T::shown)};
  }
};

namespace vantolo::app {

Result<std::string> unseen_on_restore_sql(App& app, db::Db& backup) {
  auto table = VANTOLO_TRY(backup.query_int(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'unseen_sales'"));
  // A backup older than the record names no sale; what it holds was answered before then.
  if (table.value_or(0) == 0) return std::string();
  auto column = VANTOLO_TRY(backup.query_int(
      "SELECT count(*) FROM pragma_table_info('unseen_sales') WHERE name = 'shown'"));
  const bool keeps_shown = column.value_or(0) > 0;
  const auto theirs =
      VANTOLO_TRY(db::query_all<std::string>(backup, "SELECT sale_id FROM unseen_sales"));
  std::vector<std::string> gone;   // seen here since the backup
  std::vector<std::string> shown;  // shown here since
  std::string sql;
  {
    auto g = app.shared().lock();
    const auto live = VANTOLO_TRY(db::query_all<LiveRow>(
        g.conn(), "SELECT sale_id, user_id, business_date, shown FROM unseen_sales"));
    for (const auto& id : theirs) {
      auto held = VANTOLO_TRY(
          db::query_one<int64_t>(g.conn(), "SELECT count(*) FROM sales WHERE id = ?1", id));
      if (held.value_or(0) == 0) continue;
      auto row = std::ranges::find(live, id, &LiveRow::sale_id);
      if (row == live.end())
        gone.push_back(id);
      else if (row->shown != 0)
        (keeps_shown ? shown : gone).push_back(id);
    }
    // A row written here after the backup (an earlier version's list folded in) for a sale the
    // backup holds, never shown: still to be named.
    for (const auto& row : live) {
      if (row.shown != 0 || std::ranges::find(theirs, row.sale_id) != theirs.end()) continue;
      sql += fmt::format("INSERT OR IGNORE INTO backup.unseen_sales (sale_id, user_id, "
                         "business_date) SELECT {0}, {1}, {2} WHERE EXISTS (SELECT 1 FROM "
                         "backup.sales WHERE id = {0});",
                         sql_text(row.sale_id), sql_text(row.user_id), sql_text(row.business_date));
    }
  }
  const auto list = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + sql_text(id);
    return out;
  };
  if (!gone.empty())
    sql += fmt::format("DELETE FROM backup.unseen_sales WHERE sale_id IN ({});", list(gone));
  if (!shown.empty())
    sql +=
        fmt::format("UPDATE backup.unseen_sales SET shown = 1 WHERE sale_id IN ({});", list(shown));
  return sql;
}

Result<UnseenSales> unseen_sales(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  const std::string& device = app.shared().device_id();
  std::vector<UnseenRow> rows;
  int64_t all = 0;
  {
    auto g = app.shared().lock();
    const std::string from =
        fmt::format("FROM unseen_sales u JOIN sales s ON s.id = u.sale_id WHERE u.user_id = ?1 "
                    "AND s.shop_id = ?2 AND s.device_id = ?3 AND s.deleted_at IS NULL AND {}",
                    STILL_NAMED);
    // Those never shown first: a long list of shown receipts never hides one whose answer was
    // lost.
    rows = VANTOLO_TRY(db::query_all<UnseenRow>(
        g.conn(), "SELECT u.sale_id, u.shown " + from + " ORDER BY u.shown, u.seq DESC LIMIT ?4",
        session.user_id, session.shop_id, device, UNSEEN_SALES_SHOWN));
    if (static_cast<int64_t>(rows.size()) == UNSEEN_SALES_SHOWN) {
      auto n = VANTOLO_TRY(db::query_one<int64_t>(g.conn(), "SELECT count(*) " + from,
                                                  session.user_id, session.shop_id, device));
      all = n.value_or(0);
    }
  }
  UnseenSales out;
  out.sales.reserve(rows.size());
  for (const auto& row : rows) {
    auto view = load_sale_view(app, session, row.sale_id, {});
    // A sale taken away between the two reads (a restore) is not named.
    if (!view && view.error().kind() == AppError::Kind::NotFound) continue;
    out.sales.push_back(VANTOLO_TRY(std::move(view)));
    if (row.shown != 0) out.shown.push_back(row.sale_id);
  }
  out.more = std::max<int64_t>(0, all - static_cast<int64_t>(rows.size()));
  return out;
}

Status sale_seen(App& app, const std::string& id, std::optional<bool> shown) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto owner = VANTOLO_TRY(db::query_found<SaleOwner>(
        ctx.conn, AppError::not_found("sale"),
        "SELECT user_id, device_id FROM sales WHERE id = ?1 AND shop_id = ?2", id,
        session.shop_id));
    if (owner.device_id != ctx.device_id)
      return fail(AppError::invalid("that sale was saved on another till: its receipt is shown "
                                    "there"));
    if (owner.user_id != session.user_id)
      return fail(AppError::invalid("that sale was made by another person: its receipt is shown "
                                    "to them"));
    if (shown.value_or(false))
      return db::execute(ctx.conn,
                         "UPDATE unseen_sales SET shown = 1 WHERE sale_id = ?1 AND user_id = ?2",
                         id, session.user_id);
    return db::execute(ctx.conn, "DELETE FROM unseen_sales WHERE sale_id = ?1 AND user_id = ?2", id,
                       session.user_id);
  });
}

}  // namespace vantolo::app
