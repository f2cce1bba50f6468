// The unseen-sales record. Rows are few (a row leaves as soon as a page shows its receipt), so
// every read and write here goes by the sale's key or the person's index.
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

// A row whose day is closed, here or on another till whose close came by sync, is given up even
// before this till's own close removes it.
constexpr std::string_view OPEN_DAY =
    "NOT EXISTS (SELECT 1 FROM day_closes c WHERE c.shop_id = s.shop_id AND "
    "c.business_date >= u.business_date AND c.deleted_at IS NULL)";

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::SaleOwner> {
  using T = vantolo::app::SaleOwner;
  static constexpr auto columns() {
    return std::tuple{column("user_id", &T::user_id), column("device_id", &T::device_id)};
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
                     "DELETE FROM unseen_sales WHERE business_date <= ?2 AND sale_id IN "
                     "(SELECT id FROM sales WHERE shop_id = ?1)",
                     shop_id, business_date);
}

Result<UnseenSales> unseen_sales(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  const std::string& device = app.shared().device_id();
  std::vector<std::string> ids;
  int64_t all = 0;
  {
    auto g = app.shared().lock();
    const std::string from =
        fmt::format("FROM unseen_sales u JOIN sales s ON s.id = u.sale_id WHERE u.user_id = ?1 "
                    "AND s.shop_id = ?2 AND s.device_id = ?3 AND s.deleted_at IS NULL AND {}",
                    OPEN_DAY);
    ids = VANTOLO_TRY(db::query_all<std::string>(
        g.conn(), "SELECT u.sale_id " + from + " ORDER BY u.seq DESC LIMIT ?4", session.user_id,
        session.shop_id, device, UNSEEN_SALES_SHOWN));
    if (static_cast<int64_t>(ids.size()) == UNSEEN_SALES_SHOWN) {
      auto n = VANTOLO_TRY(db::query_one<int64_t>(g.conn(), "SELECT count(*) " + from,
                                                  session.user_id, session.shop_id, device));
      all = n.value_or(0);
    }
  }
  UnseenSales out;
  out.sales.reserve(ids.size());
  for (const auto& id : ids) {
    auto view = load_sale_view(app, session, id, {});
    // A sale taken away between the two reads (a restore) is not named.
    if (!view && view.error().kind() == AppError::Kind::NotFound) continue;
    out.sales.push_back(VANTOLO_TRY(std::move(view)));
  }
  out.more = std::max<int64_t>(0, all - static_cast<int64_t>(ids.size()));
  return out;
}

Status sale_seen(App& app, const std::string& id) {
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
    return db::execute(ctx.conn, "DELETE FROM unseen_sales WHERE sale_id = ?1 AND user_id = ?2", id,
                       session.user_id);
  });
}

}  // namespace vantolo::app
