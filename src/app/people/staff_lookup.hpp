// The shop's active people, owners first: the sign-in grid of the status and the owners whose
// PINs may approve a cashier's sale, void or return.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/people/session.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

struct StaffRow {
  std::string id;
  std::string name;
  Role role = Role::Cashier;
};
using core::to_json;

// Active, live people of the shop: owners first, then by name without regard to ASCII case.
// The caller holds the database lock.
core::Result<std::vector<StaffRow>> list_active_users(db::Conn& conn, std::string_view shop_id);

// Each owner of the list loaded in full, in list order; the first failure ends the walk.
core::Result<std::vector<User>> load_active_owners(db::Conn& conn,
                                                   const std::vector<StaffRow>& rows);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::StaffRow> {
  static constexpr std::string_view name = "StaffRow";
  static auto fields() {
    using R = vantolo::app::StaffRow;
    return std::tuple{field("id", &R::id), field("name", &R::name), field("role", &R::role)};
  }
};
