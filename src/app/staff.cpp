// The shop's people: listing, adding, changing and switching off, PIN resets and own-PIN changes.
#include "app/staff.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/pins.hpp"
#include "core/codes.hpp"
#include "core/input_rules.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

// Changes the shop's staff list and people's PINs, each change with its audit entry. The commands
// share one order: session, input checks and PIN hashing first, then the database lock, then the
// write, with the audit entry and the commit last. An error on the way returns before the commit.
// The small helpers neither lock nor commit, so they belong inside a caller's write.
nlohmann::json user_to_json(std::string_view name, Role role, bool active) {
  return nlohmann::json{{"name", name}, {"role", role_text(role)}, {"active", active}};
}

// Checks neither the name nor whether it is taken; the caller does that first. Shop set-up uses it
// too, for the first owner.
Result<std::string> insert_user(WriteCtx& ctx, std::string_view shop_id, std::string_view name,
                                Role role, std::string_view pin_hash) {
  std::string id = core::new_uuid_v7(ctx.at_ms);
  // A new person starts active, and ?6 fills both created_at and updated_at, so the two are equal
  // until the first change.
  auto st = ctx.conn.prepare(
      "INSERT INTO users (id, shop_id, name, role, pin_hash, active, created_at, updated_at, updated_by) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6, ?7)");
  if (!st) return fail(st.error());
  st->bind_all(id, shop_id, name, role_text(role), pin_hash, ctx.at);
  st->bind(7, ctx.device_id);
  if (auto r = st->run(); !r) return fail(r.error());
  return id;
}

// An id that matches no row updates nothing and is not reported, so callers load the person
// beforehand.
Status set_pin_hash(WriteCtx& ctx, std::string_view user_id, std::string_view pin_hash) {
  auto st = ctx.conn.prepare("UPDATE users SET pin_hash = ?2, updated_at = ?3, updated_by = ?4 WHERE id = ?1");
  if (!st) return fail(st.error());
  return st->bind_all(user_id, pin_hash, ctx.at, ctx.device_id).run();
}

// Only active people hold a name, so one left by a switched-off person can be used again. NOCASE
// folds ASCII letters alone: "Ama" clashes with "ama", but "É" does not clash with "é".
Result<bool> staff_name_taken(db::Conn& conn, std::string_view shop_id, std::string_view name,
                              const std::optional<std::string>& except_id) {
  // With no except_id, ?3 is null and everyone counts. With one, that person is skipped; otherwise
  // saving someone under their present name would clash with themselves.
  auto st = conn.prepare(
      "SELECT 1 FROM users WHERE shop_id = ?1 AND active = 1 AND deleted_at IS NULL "
      "AND name = ?2 COLLATE NOCASE AND (?3 IS NULL OR id <> ?3) LIMIT 1");
  if (!st) return fail(st.error());
  st->bind_all(shop_id, name, except_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row;
}

namespace {
AppError name_taken(std::string_view name) {
  return core::invalid_input(fmt::format("someone called {} is already on the staff list", name));
}
}  // namespace

// Unlike list_active_users, this includes switched-off people, so an owner can find them and
// switch them on again.
Result<std::vector<StaffMember>> list_staff(App& app) {
  auto session = authorize(app, Action::ManageStaff, app.clock().now_unix());
  if (!session) return fail(session.error());
  auto g = app.shared().lock();
  // The role comparison yields 0 or 1, so owners sort ahead of cashiers: active owners, active
  // cashiers, then switched-off owners and switched-off cashiers, by name within each group.
  auto st = g.conn().prepare(
      "SELECT id, name, role, active FROM users WHERE shop_id = ?1 AND deleted_at IS NULL "
      "ORDER BY active DESC, role = 'cashier', name COLLATE NOCASE");
  if (!st) return fail(st.error());
  st->bind_all(session->shop_id);
  std::vector<StaffMember> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto role = role_from_text(st->get_text(2));
    // One unknown role fails the whole list instead of hiding that person.
    if (!role) return fail(AppError::db(0, "users.role holds an unknown role"));
    out.push_back(StaffMember{st->get_text(0), st->get_text(1), *role, st->get_int(3) != 0});
  }
  return out;
}

Result<std::string> add_person(App& app, const NewPerson& person) {
  auto session = authorize(app, Action::ManageStaff, app.clock().now_unix());
  if (!session) return fail(session.error());
  auto name = core::check_short_name(person.name);
  if (!name) return fail(name.error());
  auto hash = hash_pin(person.pin);  // slow: before the lock
  if (!hash) return fail(hash.error());

  auto g = app.shared().lock();
  auto w = begin_write(app.shared(), g.conn());
  if (!w) return fail(w.error());
  // Checked under the same lock and write as the insert, so no other write on this till can take
  // the name in between.
  auto taken = staff_name_taken(g.conn(), session->shop_id, *name, std::nullopt);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(name_taken(*name));
  auto id = insert_user(w->ctx, session->shop_id, *name, person.role, *hash);
  if (!id) return fail(id.error());
  // The audit detail carries the name and role, never the PIN or its hash.
  nlohmann::json detail{{"name", *name}, {"role", role_text(person.role)}};
  if (auto a = write_audit(w->ctx, session->shop_id, session->user_id, "user.add", "user", *id, detail); !a)
    return fail(a.error());
  if (auto c = w->commit(); !c) return fail(c.error());
  return *id;
}

Status update_person(App& app, const PersonUpdate& person) {
  auto session = authorize(app, Action::ManageStaff, app.clock().now_unix());
  if (!session) return fail(session.error());
  auto name = core::check_short_name(person.name);
  if (!name) return fail(name.error());

  auto g = app.shared().lock();
  auto w = begin_write(app.shared(), g.conn());
  if (!w) return fail(w.error());
  // The old row serves twice: to confirm the person belongs to this shop, and as the "before" side
  // of the audit entry.
  auto old = load_user(g.conn(), person.id);
  if (!old) return fail(old.error());
  if (old->shop_id != session->shop_id) return fail(AppError::not_found("person"));
  // Owners may still rename themselves; what is refused is giving up their own role or switching
  // themselves off.
  if (person.id == session->user_id && (person.role != Role::Owner || !person.active))
    return fail(core::invalid_input("you can't remove your own owner access: ask another owner to do it"));
  // A name matters only if the person ends up active. Switching off someone always passes this
  // step, while switching on an old "Ama" is refused if another active Ama has joined since.
  if (person.active) {
    auto taken = staff_name_taken(g.conn(), session->shop_id, *name, person.id);
    if (!taken) return fail(taken.error());
    if (*taken) return fail(name_taken(*name));
  }
  auto st = g.conn().prepare(
      "UPDATE users SET name = ?2, role = ?3, active = ?4, updated_at = ?5, updated_by = ?6 WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(person.id, *name, role_text(person.role), person.active, w->ctx.at,
                            w->ctx.device_id)
                   .run();
      !r)
    return r;
  // Counted after the update on the same connection, so it sees the new state. With two owners,
  // making one a cashier leaves 1 and goes on; if the count reaches 0, the return comes before the
  // commit.
  auto owners = g.conn().prepare(
      "SELECT COUNT(*) FROM users WHERE shop_id = ?1 AND role = 'owner' AND active = 1 AND deleted_at IS NULL");
  if (!owners) return fail(owners.error());
  owners->bind_all(session->shop_id);
  // COUNT(*) yields a row even when nothing matches, so only an error needs checking.
  auto row = owners->step();
  if (!row) return fail(row.error());
  if (owners->get_int(0) == 0)
    return fail(core::invalid_input("the shop must keep at least one active owner"));

  nlohmann::json detail = changed_fields(user_to_json(old->name, old->role, old->active),
                                         user_to_json(*name, person.role, person.active));
  if (auto a = write_audit(w->ctx, session->shop_id, session->user_id, "user.update", "user", person.id,
                           std::move(detail));
      !a)
    return a;
  return w->commit();
}

// An owner sets a new PIN without knowing the old one. The new hash and the clearing of the
// person's PIN attempts share one commit, so neither is stored without the other.
Status reset_pin(App& app, std::string_view user_id, std::string_view pin) {
  auto session = authorize(app, Action::ManageStaff, app.clock().now_unix());
  if (!session) return fail(session.error());
  auto hash = hash_pin(pin);
  if (!hash) return fail(hash.error());

  auto g = app.shared().lock();
  auto w = begin_write(app.shared(), g.conn());
  if (!w) return fail(w.error());
  auto person = load_user(g.conn(), user_id);
  if (!person) return fail(person.error());
  if (person->shop_id != session->shop_id) return fail(AppError::not_found("person"));
  if (auto s = set_pin_hash(w->ctx, user_id, *hash); !s) return s;
  if (auto s = clear_pin_attempts(g.conn(), user_id); !s) return s;
  if (auto a = write_audit(w->ctx, session->shop_id, session->user_id, "user.pin_reset", "user",
                           std::string(user_id), nlohmann::json{{"name", person->name}});
      !a)
    return a;
  return w->commit();
}

// Open to any signed-in person, whatever their role, since the current PIN stands in for the staff
// permission.
Status change_my_pin(App& app, std::string_view current_pin, std::string_view new_pin) {
  int64_t now = app.clock().now_unix();
  auto session = current_session(app, now);
  if (!session) return fail(session.error());
  // The form is checked before the current PIN is tried, so a malformed new PIN never gets as far
  // as check_pin.
  if (!is_pin_form(new_pin)) return fail(core::invalid_input("a PIN is exactly 4 digits"));
  auto me = load_user_locked(app.shared(), session->user_id);
  if (!me) return fail(me.error());
  // Both this check and the hashing finish before the database lock is taken below.
  if (auto s = check_pin(app.shared(), *me, current_pin, now); !s) return s;
  auto hash = hash_pin(new_pin);
  if (!hash) return fail(hash.error());

  auto g = app.shared().lock();
  auto w = begin_write(app.shared(), g.conn());
  if (!w) return fail(w.error());
  if (auto s = set_pin_hash(w->ctx, session->user_id, *hash); !s) return s;
  if (auto a = write_audit(w->ctx, session->shop_id, session->user_id, "user.pin_change", "user",
                           session->user_id, nlohmann::json::object());
      !a)
    return a;
  return w->commit();
}

}  // namespace vantolo::app
