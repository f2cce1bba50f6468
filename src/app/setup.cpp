// First-run set-up, the start-up status, sign-in, sign-out and touch.
#include "app/setup.hpp"

#include <fmt/format.h>

#include "app/audit.hpp"
#include "app/people/pins.hpp"
#include "app/people/staff.hpp"
#include "core/codes.hpp"
#include "core/input_rules.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

Result<AppStatus> app_status(App& app) {
  int64_t now = app.clock().now_unix();
  auto shop = device_shop_id(app.shared());
  if (!shop) return fail(shop.error());
  AppStatus out;
  if (!*shop) return out;

  ShopSettings settings;
  {
    auto g = app.shared().lock();
    auto s = load_shop_settings(g.conn(), **shop);
    if (!s) return fail(s.error());
    settings = std::move(*s);
  }
  auto device = this_device(app.shared());
  if (!device) return fail(device.error());
  {
    auto g = app.shared().lock();
    auto people = list_active_users(g.conn(), **shop);
    if (!people) return fail(people.error());
    out.people = std::move(*people);
  }
  out.set_up = true;
  out.shop_name = settings.name;
  out.pharmacy_mode = settings.pharmacy_mode;
  out.cashier_can_receive = settings.cashier_can_receive;
  out.cashier_can_wholesale = settings.cashier_can_wholesale;
  out.device = std::move(*device);
  out.session = session_info_if_signed_in(app, now);
  return out;
}

Result<std::string> write_shop_setup(AppShared& shared, const ShopSettings& s,
                                     std::string_view owner_name, std::string_view pin_hash) {
  return shared.write([&](WriteCtx& ctx) -> Result<std::string> {
    std::string prefix = core::first_free_letters({});
    std::string shop_id = platform::new_uuid_v7(ctx.at_ms);
    if (auto r = db::execute(
            ctx.conn,
            "INSERT INTO shops (id, name, address, phone, currency, receipt_footer, pharmacy_mode, "
            "idle_lock_minutes, cashier_discount_cap_pct, cashier_can_receive, expiry_alert_days, "
            "created_at, updated_at, updated_by) "
            "VALUES (?1, ?2, ?3, ?4, 'SLE', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12)",
            shop_id, s.name, s.address, s.phone, s.receipt_footer, s.pharmacy_mode,
            static_cast<int64_t>(s.idle_lock_minutes),
            static_cast<int64_t>(s.cashier_discount_cap_pct), s.cashier_can_receive,
            static_cast<int64_t>(s.expiry_alert_days), ctx.at, ctx.device_id);
        !r)
      return fail(r.error());
    std::string device_name = fmt::format("Till {}", prefix);
    if (auto r = db::execute(ctx.conn,
                             "INSERT INTO devices (id, shop_id, name, receipt_prefix, paired_at, "
                             "created_at, updated_at, updated_by) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5, ?1)",
                             ctx.device_id, shop_id, device_name, prefix, ctx.at);
        !r)
      return fail(r.error());
    if (auto r =
            db::execute(ctx.conn, "UPDATE device_local SET shop_id = ?1 WHERE id = 1", shop_id);
        !r)
      return fail(r.error());
    auto owner_id = insert_user(ctx, shop_id, owner_name, Role::Owner, pin_hash);
    if (!owner_id) return fail(owner_id.error());
    if (auto a = write_audit(ctx, shop_id, *owner_id, "shop.setup", "shop", shop_id,
                             shop_settings_to_json(s));
        !a)
      return fail(a.error());
    return owner_id;
  });
}

Result<SessionInfo> setup_shop(App& app, const SetupInput& input) {
  auto shop = device_shop_id(app.shared());
  if (!shop) return fail(shop.error());
  if (*shop) return fail(core::invalid_input("this device is already set up"));

  ShopSettings wanted;
  wanted.name = input.shop_name;
  wanted.address = input.address;
  wanted.phone = input.phone;
  wanted.receipt_footer = "Thank you for your custom";
  wanted.pharmacy_mode = input.pharmacy_mode;
  wanted.idle_lock_minutes = 5;
  wanted.cashier_discount_cap_pct = 0;
  wanted.cashier_can_receive = false;
  wanted.expiry_alert_days = 90;
  wanted.cashier_can_wholesale = false;
  auto settings = check_shop_settings(std::move(wanted));
  if (!settings) return fail(settings.error());
  auto owner_name = core::check_short_name(input.owner_name);
  if (!owner_name) return fail(owner_name.error());
  auto hash = hash_pin(input.owner_pin);
  if (!hash) return fail(hash.error());

  auto owner_id = write_shop_setup(app.shared(), *settings, *owner_name, *hash);
  if (!owner_id) return fail(owner_id.error());
  auto owner = load_user(app.shared(), *owner_id);
  if (!owner) return fail(owner.error());
  return start_session(app, *owner, app.clock().now_unix());
}

Result<SessionInfo> sign_in(App& app, std::string_view user_id, std::string_view pin) {
  int64_t now = app.clock().now_unix();
  auto user = load_user(app.shared(), user_id);
  if (!user) return fail(user.error());
  if (!user->active) return fail(AppError::not_found("person"));
  auto shop = device_shop_id(app.shared());
  if (!shop) return fail(shop.error());
  if (!*shop) return fail(core::invalid_input("this device has not been set up yet"));
  if (**shop != user->shop_id) return fail(AppError::not_found("person"));

  if (auto s = check_pin(app.shared(), *user, pin, now); !s) return fail(s.error());

  auto audited = app.shared().write([&](WriteCtx& ctx) {
    return write_audit(ctx, user->shop_id, user->id, "sign_in", "user", user->id,
                       nlohmann::json::object());
  });
  if (!audited) return fail(audited.error());
  return start_session(app, *user, now);
}

void sign_out(App& app) {
  SessionSlot& slot = app.session_slot();
  std::lock_guard<std::mutex> lk(slot.mu);
  slot.value.reset();
}

Status touch(App& app) {
  auto s = current_session(app, app.clock().now_unix());
  if (!s) return fail(s.error());
  return {};
}

}  // namespace vantolo::app
