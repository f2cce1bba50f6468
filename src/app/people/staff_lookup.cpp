// Listing a shop's active people and loading its active owners.
#include "app/people/staff_lookup.hpp"

#include "app/rows.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

}  // namespace vantolo::app

// Reads a shop's active people in a short form without PIN hashes, then loads the full User for
// the owners among them. Both functions work on the caller's connection and take no lock
// themselves.
template <> struct vantolo::db::RowColumns<vantolo::app::StaffRow> {
  using T = vantolo::app::StaffRow;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("name", &T::name), column("role", &T::role)};
  }
};

namespace vantolo::app {

Result<std::vector<StaffRow>> list_active_users(db::Conn& conn, std::string_view shop_id) {
  return db::query_all<StaffRow>(conn,
                                 "SELECT id, name, role FROM users\n"
                                 "WHERE shop_id = ?1 AND active = 1 AND deleted_at IS NULL\n"
                                 "ORDER BY role = 'cashier', name COLLATE NOCASE",
                                 shop_id);
}

// Keeps the order of rows; without an owner the result is empty.
Result<std::vector<User>> load_active_owners(db::Conn& conn, const std::vector<StaffRow>& rows) {
  std::vector<User> out;
  for (const auto& r : rows) {
    if (r.role != Role::Owner) continue;
    // One owner who no longer loads fails the whole call. active is not tested again.
    auto u = VANTOLO_TRY(load_user(conn, r.id));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace vantolo::app
