// First-run set-up, the start-up status, sign-in, sign-out and touch.
#include "app/setup.hpp"

#include <fmt/format.h>

#include "app/audit.hpp"
#include "app/people/pins.hpp"
#include "app/people/staff.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/input_rules.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

// Takes a till from no shop to a signed-in person. The status reads what the first page needs,
// set-up writes the shop with its first till and owner, and both set-up and sign-in end by
// starting a session. PINs, names and settings are checked before the write that depends on them,
// so a refusal leaves nothing half done. Signing out and touching work on the session alone.
Result<AppStatus> app_status(App& app) {
  int64_t now = app.clock().now_unix();
  auto shop = VANTOLO_TRY(device_shop_id(app.shared()));
  AppStatus out;
  // A device with no shop gets the default answer: not set up, nobody listed, no session.
  if (!shop) return out;

  ShopSettings settings;
  {
    // The lock is held just for this read and released before this_device is called with the
    // shared state, then taken again for the people. The three reads are therefore not one
    // snapshot.
    auto g = app.shared().lock();
    auto s = VANTOLO_TRY(load_shop_settings(g.conn(), *shop));
    settings = std::move(s);
  }
  auto device = VANTOLO_TRY(this_device(app.shared()));
  {
    auto g = app.shared().lock();
    auto people = VANTOLO_TRY(list_active_users(g.conn(), *shop));
    out.people = std::move(people);
  }
  // Set after the reads have succeeded; a failed read returns its error, never a partly filled
  // status.
  out.set_up = true;
  out.shop_name = settings.name;
  out.pharmacy_mode = settings.pharmacy_mode;
  out.cashier_can_receive = settings.cashier_can_receive;
  out.cashier_can_wholesale = settings.cashier_can_wholesale;
  out.device = std::move(device);
  out.session = session_info_if_signed_in(app, now);
  return out;
}

// Expects settings, name and PIN hash already checked or made by the caller. The rows go in by
// dependence: the shop, the device that names it, then the owner, whose id the audit entry needs.
Result<std::string> write_shop_setup(AppShared& shared, const ShopSettings& s,
                                     std::string_view owner_name, std::string_view pin_hash) {
  return shared.write([&](WriteCtx& ctx) -> Result<std::string> {
    // No letters are in use in a new shop, hence the empty list. The prefix also names the till: a
    // prefix of A gives "Till A".
    std::string prefix = core::first_free_letters({});
    std::string shop_id = platform::new_uuid_v7(ctx.at_ms);
    // The currency is fixed here, as it is not among the editable settings.
    VANTOLO_TRY(
        insert_synced<"shops", "id, name, address, phone, currency, receipt_footer, pharmacy_mode, "
                               "idle_lock_minutes, cashier_discount_cap_pct, cashier_can_receive, "
                               "expiry_alert_days">(
            ctx, shop_id, s.name, s.address, s.phone, std::string_view("SLE"), s.receipt_footer,
            s.pharmacy_mode, static_cast<int64_t>(s.idle_lock_minutes),
            static_cast<int64_t>(s.cashier_discount_cap_pct), s.cashier_can_receive,
            static_cast<int64_t>(s.expiry_alert_days)));
    std::string device_name = fmt::format("Till {}", prefix);
    // The device keeps the id it already had; set-up gives it a shop, a name and a prefix.
    VANTOLO_TRY(insert_synced<"devices", "id, shop_id, name, receipt_prefix, paired_at">(
        ctx, ctx.device_id, shop_id, device_name, prefix, ctx.at));
    VANTOLO_TRY(
        db::execute(ctx.conn, "UPDATE device_local SET shop_id = ?1 WHERE id = 1", shop_id));
    auto owner_id = VANTOLO_TRY(insert_user(ctx, shop_id, owner_name, Role::Owner, pin_hash));
    VANTOLO_TRY(write_audit(ctx, shop_id, owner_id, "shop.setup", "shop", shop_id,
                            shop_settings_to_json(s)));
    return owner_id;
  });
}

// Refuses a device that already has a shop, then checks everything before writing, so a bad name
// or PIN creates no shop.
Result<SessionInfo> setup_shop(App& app, const SetupInput& input) {
  auto shop = VANTOLO_TRY(device_shop_id(app.shared()));
  if (shop) return fail(core::invalid_input("this device is already set up"));

  ShopSettings wanted;
  wanted.name = input.shop_name;
  wanted.address = input.address;
  wanted.phone = input.phone;
  // From here on, values the set-up form does not ask for get their starting point: a 5 minute
  // idle lock, no cashier discount and a 90 day expiry alert. The owner can change them later
  // through update_settings.
  wanted.receipt_footer = "Thank you for your custom";
  wanted.pharmacy_mode = input.pharmacy_mode;
  wanted.idle_lock_minutes = 5;
  wanted.cashier_discount_cap_pct = 0;
  wanted.cashier_can_receive = false;
  wanted.expiry_alert_days = 90;
  wanted.cashier_can_wholesale = false;
  auto settings = VANTOLO_TRY(check_shop_settings(std::move(wanted)));
  auto owner_name = VANTOLO_TRY(core::check_short_name(input.owner_name));
  // Hashing a PIN is slow, so it is done before the write begins.
  auto hash = VANTOLO_TRY(hash_pin(input.owner_pin));

  auto owner_id = VANTOLO_TRY(write_shop_setup(app.shared(), settings, owner_name, hash));
  // The owner is read back so that the session starts from the stored row.
  auto owner = VANTOLO_TRY(load_user(app.shared(), owner_id));
  return start_session(app, owner, app.clock().now_unix());
}

Result<SessionInfo> sign_in(App& app, std::string_view user_id, std::string_view pin) {
  int64_t now = app.clock().now_unix();
  auto user = VANTOLO_TRY(load_user(app.shared(), user_id));
  // A switched-off person, like one of another shop below, gets the same answer: person not found.
  if (!user.active) return fail(AppError::not_found("person"));
  auto shop = VANTOLO_TRY(device_shop_id(app.shared()));
  if (!shop) return fail(core::invalid_input("this device has not been set up yet"));
  if (*shop != user.shop_id) return fail(AppError::not_found("person"));

  const std::string place = VANTOLO_TRY(app.pin_place(user.id, now));
  // A wrong PIN returns here, before the sign-in is audited or a session exists.
  VANTOLO_TRY(check_pin(app.shared(), user, pin, now, app.pin_tally(), place));

  // Filled inside the write but handed out after it has succeeded, so a failed write gives the
  // phone no new pass. It stays empty when the PIN tally is not the phone's.
  std::string pass;
  VANTOLO_TRY(app.shared().write([&](WriteCtx& ctx) -> Status {
    // A phone keeps (or now becomes) the person's place of its page, under a new pass: one
    // stolen or set on the phone by someone else is worth nothing once the phone has brought the
    // new one to its next right PIN. Until then the pass it brought now also holds, in case this
    // answer is lost. The plain page's places are its own: its PINs cross the Wi-Fi as plainly
    // as its pass, which so gives a listener nothing the PIN does not.
    if (app.pin_tally() == PinTally::Phone) {
      pass = VANTOLO_TRY(keep_phone_place(ctx.conn, user.id, place,
                                          app.phone_passes().presented(user.id), now,
                                          !app.phone_passes().secure()));
    }
    return write_audit(ctx, user.shop_id, user.id, "sign_in", "user", user.id,
                       nlohmann::json::object());
  }));
  if (!pass.empty())
    app.phone_passes().give(
        {phone_place_cookie(user.id, app.phone_passes().secure()), std::move(pass)});
  return start_session(app, user, now);
}

// Clears the slot under its own lock and never touches the database. Signing out with no session
// changes nothing.
void sign_out(App& app) {
  SessionSlot& slot = app.session_slot();
  auto lk = slot.settled_lock();
  slot.value.reset();
}

// The refresh happens inside current_session; the session it returns is not needed, just its
// error.
Status touch(App& app) {
  VANTOLO_TRY(current_session(app, app.clock().now_unix()));
  return {};
}

}  // namespace vantolo::app
