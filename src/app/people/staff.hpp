// Staff: the owner's management of the shop's people and everybody's change of their own PIN.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit.hpp"
#include "app/people/session.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

struct StaffMember {
  std::string id;
  std::string name;
  Role role = Role::Cashier;
  bool active = true;
};
using core::to_json;

struct NewPerson {
  std::string name;
  Role role = Role::Cashier;
  std::string pin;
};

struct PersonUpdate {
  std::string id;
  std::string name;
  Role role = Role::Cashier;
  bool active = true;
};

// Owner only (ManageStaff). Active people first, owners before cashiers, then by name.
core::Result<std::vector<StaffMember>> list_staff(App& app);
// Owner only. Answers the new person's id.
core::Result<std::string> add_person(App& app, const NewPerson& person);
// Owner only. Keeps at least one active owner; an owner cannot take away their own access.
core::Status update_person(App& app, const PersonUpdate& person);
// Owner only. Also lifts the person's lock-out.
core::Status reset_pin(App& app, std::string_view user_id, std::string_view pin);
// Any signed-in person.
core::Status change_my_pin(App& app, std::string_view current_pin, std::string_view new_pin);

// Row writers shared with first-run set-up.
core::Result<std::string> insert_user(WriteCtx& ctx, std::string_view shop_id,
                                      std::string_view name, Role role, std::string_view pin_hash);
core::Status set_pin_hash(WriteCtx& ctx, std::string_view user_id, std::string_view pin_hash);
core::Result<bool> staff_name_taken(db::Conn& conn, std::string_view shop_id, std::string_view name,
                                    const std::optional<std::string>& except_id);
nlohmann::json user_to_json(std::string_view name, Role role, bool active);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::StaffMember> {
  static constexpr std::string_view name = "StaffMember";
  static auto fields() {
    using R = vantolo::app::StaffMember;
    return std::tuple{field("id", &R::id), field("name", &R::name), field("role", &R::role),
                      field("active", &R::active)};
  }
};
