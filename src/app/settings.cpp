// Reading, checking and changing the shop's settings.
#include "app/settings.hpp"

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/people/session.hpp"
#include "app/rows.hpp"
#include "app/synced_write.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

}  // namespace vantolo::app

// Carries a shop's ten settings between its shops row and the two settings commands. One column
// list drives the reading, while the update spells out its columns by hand, so a new setting has
// to be added in both places. Each command authorizes the session first and touches the database
// after. A change is checked, compared with the stored row and audited inside a single write.
template <> struct vantolo::db::RowColumns<vantolo::core::ShopSettings> {
  using T = vantolo::core::ShopSettings;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("name", &T::name),
                      column("address", &T::address),
                      column("phone", &T::phone),
                      column("receipt_footer", &T::receipt_footer),
                      column("pharmacy_mode", &T::pharmacy_mode),
                      column("idle_lock_minutes", &T::idle_lock_minutes),
                      column("cashier_discount_cap_pct", &T::cashier_discount_cap_pct),
                      column("cashier_can_receive", &T::cashier_can_receive),
                      column("expiry_alert_days", &T::expiry_alert_days),
                      column("cashier_can_wholesale", &T::cashier_can_wholesale)};
  }
};

namespace vantolo::app {

namespace {
constexpr std::string_view kSettingsColumns = db::select_list<ShopSettings>;
// A shop marked deleted matches no row here, so its settings read as not found.
constexpr std::string_view kFromShop = " FROM shops WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view SETTINGS_QUERY =
    detail::Join<detail::kSelect, kSettingsColumns, kFromShop>::value;
}  // namespace

nlohmann::json shop_settings_to_json(const ShopSettings& s) {
  return core::sorted(core::write_json(s));
}

// Works on the connection it is given, so the caller must already hold the database lock or be
// inside a write.
Result<ShopSettings> load_shop_settings(db::Conn& conn, std::string_view shop_id) {
  return db::query_found<ShopSettings>(conn, AppError::not_found("shop"), SETTINGS_QUERY, shop_id);
}

Result<ShopSettings> get_settings(App& app) {
  int64_t now = app.clock().now_unix();
  // Authorizing comes before the database lock, because a session slot's lock is ordered ahead of
  // it.
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSettings, now));
  auto g = app.shared().lock();
  return load_shop_settings(g.conn(), session.shop_id);
}

Result<ShopSettings> update_settings(App& app, const ShopSettings& settings) {
  int64_t now = app.clock().now_unix();
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSettings, now));
  auto next = check_shop_settings(settings);
  if (!next) return fail(next.error());

  return app.shared().write([&](WriteCtx& ctx) -> Result<ShopSettings> {
    // The old row is read inside the write, so the comparison and the update see the same state.
    auto old = VANTOLO_TRY(load_shop_settings(ctx.conn, session.shop_id));
    nlohmann::json changes =
        changed_fields(shop_settings_to_json(old), shop_settings_to_json(*next));
    // Saving an unchanged form ends here, with no row update and no audit entry.
    if (changes.empty()) return *next;
    const ShopSettings& n = *next;
    // Values bind by position: the shop id is ?1 and the settings follow as ?2 to ?11, so the
    // arguments must keep the order of the SET list. All ten are written even when one differs:
    // moving the idle lock from 5 to 10 minutes rewrites the row, but the audit entry holds just
    // that field.
    VANTOLO_TRY(update_synced<"shops",
                              "name = ?2, address = ?3, phone = ?4, receipt_footer = ?5, "
                              "pharmacy_mode = ?6, idle_lock_minutes = ?7, "
                              "cashier_discount_cap_pct = ?8, cashier_can_receive = ?9, "
                              "expiry_alert_days = ?10, cashier_can_wholesale = ?11",
                              "id = ?1">(
        ctx, session.shop_id, n.name, n.address, n.phone, n.receipt_footer, n.pharmacy_mode,
        static_cast<int64_t>(n.idle_lock_minutes), static_cast<int64_t>(n.cashier_discount_cap_pct),
        n.cashier_can_receive, static_cast<int64_t>(n.expiry_alert_days), n.cashier_can_wholesale));
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "settings.update", "shop",
                            session.shop_id, std::move(changes)));
    return *next;
  });
}

}  // namespace vantolo::app
