// Reading, checking and changing the shop's settings.
#include "app/settings.hpp"

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/session.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

nlohmann::json shop_settings_to_json(const ShopSettings& s) { return core::sorted(core::write_json(s)); }

Result<ShopSettings> load_shop_settings(db::Conn& conn, std::string_view shop_id) {
  auto st = conn.prepare(
      "SELECT name, address, phone, receipt_footer, pharmacy_mode, idle_lock_minutes, "
      "cashier_discount_cap_pct, cashier_can_receive, expiry_alert_days, cashier_can_wholesale "
      "FROM shops WHERE id = ?1 AND deleted_at IS NULL");
  if (!st) return fail(st.error());
  st->bind_all(shop_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("shop"));
  ShopSettings s;
  s.name = st->get_text(0);
  s.address = st->get_text(1);
  s.phone = st->get_text(2);
  s.receipt_footer = st->get_text(3);
  s.pharmacy_mode = st->get_int(4) != 0;
  s.idle_lock_minutes = static_cast<uint32_t>(st->get_int(5));
  s.cashier_discount_cap_pct = static_cast<uint8_t>(st->get_int(6));
  s.cashier_can_receive = st->get_int(7) != 0;
  s.expiry_alert_days = static_cast<uint32_t>(st->get_int(8));
  s.cashier_can_wholesale = st->get_int(9) != 0;
  return s;
}

Result<ShopSettings> get_settings(App& app) {
  int64_t now = app.clock().now_unix();
  auto session = authorize(app, Action::ManageSettings, now);
  if (!session) return fail(session.error());
  auto g = app.shared().lock();
  return load_shop_settings(g.conn(), session->shop_id);
}

Result<ShopSettings> update_settings(App& app, const ShopSettings& settings) {
  int64_t now = app.clock().now_unix();
  auto session = authorize(app, Action::ManageSettings, now);
  if (!session) return fail(session.error());
  auto next = check_shop_settings(settings);
  if (!next) return fail(next.error());

  auto g = app.shared().lock();
  auto w = begin_write(app.shared(), g.conn());
  if (!w) return fail(w.error());
  auto old = load_shop_settings(g.conn(), session->shop_id);
  if (!old) return fail(old.error());
  nlohmann::json changes = changed_fields(shop_settings_to_json(*old), shop_settings_to_json(*next));
  if (!changes.empty()) {
    auto st = g.conn().prepare(
        "UPDATE shops SET name = ?2, address = ?3, phone = ?4, receipt_footer = ?5, "
        "pharmacy_mode = ?6, idle_lock_minutes = ?7, cashier_discount_cap_pct = ?8, "
        "cashier_can_receive = ?9, expiry_alert_days = ?10, updated_at = ?11, updated_by = ?12, "
        "cashier_can_wholesale = ?13 WHERE id = ?1");
    if (!st) return fail(st.error());
    const ShopSettings& n = *next;
    auto r = st->bind_all(session->shop_id, n.name, n.address, n.phone, n.receipt_footer,
                          n.pharmacy_mode, static_cast<int64_t>(n.idle_lock_minutes),
                          static_cast<int64_t>(n.cashier_discount_cap_pct), n.cashier_can_receive,
                          static_cast<int64_t>(n.expiry_alert_days), w->ctx.at, w->ctx.device_id,
                          n.cashier_can_wholesale)
                  .run();
    if (!r) return fail(r.error());
    if (auto a = write_audit(w->ctx, session->shop_id, session->user_id, "settings.update", "shop",
                             session->shop_id, std::move(changes));
        !a)
      return fail(a.error());
  }
  if (auto c = w->commit(); !c) return fail(c.error());
  return *next;
}

}  // namespace vantolo::app
