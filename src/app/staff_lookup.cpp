// Listing a shop's active people and loading its active owners.
#include "app/staff_lookup.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

// Reads the people who can currently use a shop, and turns the owners among them into full user
// records. The list comes first, and its rows are the input for loading the owners. Both work on
// the caller's connection and stop at the first error.
Result<std::vector<StaffRow>> list_active_users(db::Conn& conn, std::string_view shop_id) {
  // The role test is 0 for owners and 1 for cashiers, which puts owners first.
  auto st = conn.prepare(
      "SELECT id, name, role FROM users\n"
      "WHERE shop_id = ?1 AND active = 1 AND deleted_at IS NULL\n"
      "ORDER BY role = 'cashier', name COLLATE NOCASE");
  if (!st) return fail(st.error());
  st->bind_all(shop_id);
  std::vector<StaffRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto role = role_from_text(st->get_text(2));
    if (!role) return fail(AppError::db(0, "users.role holds an unknown role"));
    out.push_back(StaffRow{st->get_text(0), st->get_text(1), *role});
  }
  return out;
}

// Relies on the given rows for who is an active owner and does not check again. The result keeps
// their order, and is empty when no row is an owner.
Result<std::vector<User>> load_active_owners(db::Conn& conn, const std::vector<StaffRow>& rows) {
  std::vector<User> out;
  for (const auto& r : rows) {
    if (r.role != Role::Owner) continue;
    auto u = load_user(conn, r.id);
    if (!u) return fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

}  // namespace vantolo::app
