// Settling a sale id. The check and the record are one write transaction, and complete_sale
// checks the record inside its own write, so a settle and a late send of the same id are
// ordered by the database: whichever commits first decides, and the other sees it.
#include "app/sales/settling.hpp"

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/sales/selling.hpp"
#include "db/query.hpp"

namespace vantolo::app {
namespace {

struct SettleOwner {
  std::string user_id;
  std::string device_id;
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::SettleOwner> {
  using T = vantolo::app::SettleOwner;
  static constexpr auto columns() {
    return std::tuple{column("user_id", &T::user_id), column("device_id", &T::device_id)};
  }
};

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

namespace {

AppError another_persons() {
  return AppError::invalid("that sale was made by another person: only they can ask after it");
}

}  // namespace

Result<bool> sale_given_up(db::Conn& conn, std::string_view sale_id) {
  auto row = VANTOLO_TRY(
      db::query_one<int64_t>(conn, "SELECT 1 FROM given_up_sales WHERE sale_id = ?1", sale_id));
  return row.has_value();
}

AppError given_up_error() {
  return AppError::refused(
      AppError::Reason::SaleGivenUp,
      "this sale was not saved: its cart was given back to Sell to be finished there");
}

Result<SaleSettled> settle_sale(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  if (!is_sale_id(id)) return fail(core::invalid_input("the sale id is not valid"));
  auto saved = VANTOLO_TRY(app.shared().write([&](WriteCtx& ctx) -> Result<bool> {
    auto owner = VANTOLO_TRY(db::query_one<SettleOwner>(
        ctx.conn,
        "SELECT user_id, device_id FROM sales WHERE id = ?1 AND shop_id = ?2 AND deleted_at IS "
        "NULL",
        id, session.shop_id));
    if (owner) {
      if (owner->device_id != ctx.device_id)
        return fail(AppError::invalid("that sale was saved on another till: ask there"));
      if (owner->user_id != session.user_id) return fail(another_persons());
      return true;
    }
    // Another shop's sale, or one removed: not this person's to settle.
    auto taken = VANTOLO_TRY(sale_id_taken(ctx.conn, id));
    if (taken) return fail(AppError::not_found("sale"));
    auto by = VANTOLO_TRY(db::query_one<std::string>(
        ctx.conn, "SELECT user_id FROM given_up_sales WHERE sale_id = ?1", id));
    if (by) {
      if (*by != session.user_id) return fail(another_persons());
      return false;
    }
    VANTOLO_TRY(db::execute(
        ctx.conn, "INSERT INTO given_up_sales (sale_id, user_id, given_up_at) VALUES (?1, ?2, ?3)",
        id, session.user_id, ctx.at));
    return false;
  }));
  if (!saved) return SaleSettled(std::in_place_index<1>);
  auto view = VANTOLO_TRY(load_sale_view(app, session, id, {}));
  return SaleSettled(std::in_place_index<0>, SettledSaved{std::move(view)});
}

}  // namespace vantolo::app
