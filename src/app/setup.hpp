// The front door: first-run set-up of a shop, the status the interface starts from, signing in
// and out, and keeping a session from the idle lock.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/people/staff_lookup.hpp"
#include "app/settings.hpp"
#include "core/error.hpp"

namespace vantolo::app {

struct SetupInput {
  std::string shop_name;
  std::string address;
  std::string phone;
  std::string owner_name;
  std::string owner_pin;
  bool pharmacy_mode = false;
};

struct AppStatus {
  bool set_up = false;
  std::optional<std::string> shop_name;
  bool pharmacy_mode = false;
  bool cashier_can_receive = false;
  bool cashier_can_wholesale = false;
  std::optional<ThisDevice> device;
  std::vector<StaffRow> people;
  std::optional<SessionInfo> session;
};
using core::to_json;

// No session needed.
core::Result<AppStatus> app_status(App& app);
// Makes this device the first till of a new shop and signs its owner in.
core::Result<SessionInfo> setup_shop(App& app, const SetupInput& input);
core::Result<SessionInfo> sign_in(App& app, std::string_view user_id, std::string_view pin);
// Never fails.
void sign_out(App& app);
// Refreshes the session against the idle lock; SignedOut when there is none.
core::Status touch(App& app);

// The set-up write in one transaction; answers the owner's id. Takes the database lock.
core::Result<std::string> write_shop_setup(AppShared& shared, const ShopSettings& settings,
                                           std::string_view owner_name, std::string_view pin_hash);

}  // namespace vantolo::app

// The status reply; absent values as null.
template <> struct vantolo::core::JsonRecord<vantolo::app::AppStatus> {
  static constexpr std::string_view name = "AppStatus";
  static auto fields() {
    using R = vantolo::app::AppStatus;
    return std::tuple{field("set_up", &R::set_up),
                      field("shop_name", &R::shop_name),
                      field("pharmacy_mode", &R::pharmacy_mode),
                      field("cashier_can_receive", &R::cashier_can_receive),
                      field("cashier_can_wholesale", &R::cashier_can_wholesale),
                      field("device", &R::device),
                      field("people", &R::people),
                      field("session", &R::session)};
  }
};
