// The shop's people: listing, adding, changing and switching off, PIN resets and own-PIN changes.
#include "app/people/staff.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/people/pins.hpp"
#include "app/rows.hpp"
#include "app/synced_write.hpp"
#include "core/input_rules.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

}  // namespace vantolo::app

// Lists and changes the people of the signed-in person's shop. The owner's calls begin with
// authorize and take the shop from the session it returns, not from the caller. Each change then
// runs in one write callback, which makes its checks, changes the row and adds the audit entry.
// PINs are hashed before that, because hashing is slow. The two PIN changes wrap their write in
// write_pin_keeping_session, so the session lock is taken before the database lock.
template <> struct vantolo::db::RowColumns<vantolo::app::StaffMember> {
  using T = vantolo::app::StaffMember;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("name", &T::name), column("role", &T::role),
                      column("active", &T::active)};
  }
};

namespace vantolo::app {

// update_person builds one of these from the old row and one from the new values, so
// changed_fields compares the same keys in the same form.
nlohmann::json user_to_json(std::string_view name, Role role, bool active) {
  return nlohmann::json{{"name", name}, {"role", role_text(role)}, {"active", active}};
}

// The id is a version 7 UUID made from the write's own time, so ids sort roughly by creation. A
// taken name is not looked for here; add_person asks staff_name_taken first in the same write.
Result<std::string> insert_user(WriteCtx& ctx, std::string_view shop_id, std::string_view name,
                                Role role, std::string_view pin_hash) {
  std::string id = platform::new_uuid_v7(ctx.at_ms);
  VANTOLO_TRY(insert_synced<"users", "id, shop_id, name, role, pin_hash, active">(
      ctx, id, shop_id, name, role_text(role), pin_hash, int64_t{1}));
  return id;
}

// Takes the finished hash, not the PIN. Sessions holding the old hash end at their next check,
// unless the caller goes through write_pin_keeping_session.
Status set_pin_hash(WriteCtx& ctx, std::string_view user_id, std::string_view pin_hash) {
  return update_synced<"users", "pin_hash = ?2", "id = ?1">(ctx, user_id, pin_hash);
}

// Only active people hold a name, so one who was switched off does not block it. NOCASE folds
// ASCII letters alone: "Ana" and "ANA" clash, "É" and "é" do not. Without except_id, ?3 is NULL
// and nobody is left out.
Result<bool> staff_name_taken(db::Conn& conn, std::string_view shop_id, std::string_view name,
                              const std::optional<std::string>& except_id) {
  auto row = VANTOLO_TRY(db::query_one<int64_t>(
      conn,
      "SELECT 1 FROM users WHERE shop_id = ?1 AND active = 1 AND deleted_at IS NULL "
      "AND name = ?2 COLLATE NOCASE AND (?3 IS NULL OR id <> ?3) LIMIT 1",
      shop_id, name, except_id));
  return row.has_value();
}

namespace {
AppError name_taken(std::string_view name) {
  return core::invalid_input(fmt::format("someone called {} is already on the staff list", name));
}
}  // namespace

Result<std::vector<StaffMember>> list_staff(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageStaff, app.clock().now_unix()));
  // Taken after authorize, which takes and releases this lock itself.
  auto g = app.shared().lock();
  // The comparison role = 'cashier' is 0 for an owner and 1 for a cashier, which puts owners first
  // within the active and the inactive group.
  return db::query_all<StaffMember>(
      g.conn(),
      "SELECT id, name, role, active FROM users WHERE shop_id = ?1 AND deleted_at IS NULL "
      "ORDER BY active DESC, role = 'cashier', name COLLATE NOCASE",
      session.shop_id);
}

Result<std::string> add_person(App& app, const NewPerson& person) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageStaff, app.clock().now_unix()));
  // From here on the checked name is used, not person.name, so the duplicate check, the row and
  // the audit entry agree.
  auto name = VANTOLO_TRY(core::check_short_name(person.name));
  auto hash = VANTOLO_TRY(hash_pin(person.pin));  // slow: before the lock

  return app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    // Asked in the same write as the insert; an answer from before the slow hashing could be out
    // of date.
    auto taken = VANTOLO_TRY(staff_name_taken(ctx.conn, session.shop_id, name, std::nullopt));
    if (taken) return fail(name_taken(name));
    auto id = VANTOLO_TRY(insert_user(ctx, session.shop_id, name, person.role, hash));
    nlohmann::json detail{{"name", name}, {"role", role_text(person.role)}};
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "user.add", "user", id, detail));
    return id;
  });
}

Status update_person(App& app, const PersonUpdate& person) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageStaff, app.clock().now_unix()));
  auto name = VANTOLO_TRY(core::check_short_name(person.name));

  VANTOLO_TRY(app.shared().write([&](WriteCtx& ctx) -> Status {
    auto old = VANTOLO_TRY(load_user(ctx.conn, person.id));
    // Someone in another shop gets the same answer as an id that does not exist.
    if (old.shop_id != session.shop_id) return fail(AppError::not_found("person"));
    // Owners may still rename themselves, as long as the role stays Owner and active stays true.
    if (person.id == session.user_id && (person.role != Role::Owner || !person.active))
      return fail(core::invalid_input(
          "you can't remove your own owner access: ask another owner to do it"));
    // Someone being switched off needs no free name, but is checked again when made active.
    // Passing person.id keeps their own row from counting as a clash.
    if (person.active) {
      auto taken = VANTOLO_TRY(staff_name_taken(ctx.conn, session.shop_id, name, person.id));
      if (taken) return fail(name_taken(name));
    }
    // All three columns are written every time, so even a plain rename must bring the current role
    // and active.
    if (auto r = update_synced<"users", "name = ?2, role = ?3, active = ?4", "id = ?1">(
            ctx, person.id, name, role_text(person.role), person.active);
        !r)
      return r;
    // Counted after the update, so the new role and active are included. The check on one's own
    // access does not cover everything: two owners, both authorized before either write, could
    // switch each other off, and the second write would find 0 here. The refusal relies on write
    // undoing the update when the callback fails.
    auto owners = VANTOLO_TRY(
        db::query_one<int64_t>(ctx.conn,
                               "SELECT COUNT(*) FROM users WHERE shop_id = ?1 AND role = "
                               "'owner' AND active = 1 AND deleted_at IS NULL",
                               session.shop_id));
    if (owners.value_or(0) == 0)
      return fail(core::invalid_input("the shop must keep at least one active owner"));
    // A removed person's phones are no places of theirs: they end with the person, and a person
    // made active again starts with none.
    if (!person.active) VANTOLO_TRY(drop_phone_places(ctx.conn, person.id));

    nlohmann::json detail = changed_fields(user_to_json(old.name, old.role, old.active),
                                           user_to_json(name, person.role, person.active));
    return write_audit(ctx, session.shop_id, session.user_id, "user.update", "user", person.id,
                       std::move(detail));
  }));
  // Once committed, and without the lock: the running phone server forgets them too.
  if (!person.active) {
    // The pointer is copied under the mutex and used after it is released: the copy keeps the
    // server alive during the call, and the mutex is not held meanwhile. It is null when there is
    // no server.
    std::shared_ptr<PhoneServerHandle> phones;
    {
      std::lock_guard lock(app.phones().mu);
      phones = app.phones().server;
    }
    if (phones) phones->forget_places_of(person.id);
  }
  return {};
}

Status reset_pin(App& app, std::string_view user_id, std::string_view pin) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageStaff, app.clock().now_unix()));
  // Hashed before the session lock is taken, so other calls on this App do not wait for it.
  auto hash = VANTOLO_TRY(hash_pin(pin));

  // An owner who resets their own PIN here stays signed in under the new hash; for anyone else the
  // slot is left alone.
  return write_pin_keeping_session(app, user_id, hash, [&] {
    return app.shared().write([&](WriteCtx& ctx) -> Status {
      auto person = VANTOLO_TRY(load_user(ctx.conn, user_id));
      if (person.shop_id != session.shop_id) return fail(AppError::not_found("person"));
      if (auto s = set_pin_hash(ctx, user_id, hash); !s) return s;
      // Wrong tries are counted apart for the till and the phone, so both tallies are cleared, or
      // a lock-out on one would outlast the reset.
      for (PinTally tally : {PinTally::Till, PinTally::Phone}) {
        if (auto s = clear_pin_attempts(ctx.conn, tally_key(tally, user_id)); !s) return s;
      }
      // The person's places are kept: a place is a tally, not a way in (the new PIN is still
      // asked there), and her own phones must not be left to the shared tally, which a stranger
      // locks with five wrong PINs. Their tallies start again with the new PIN.
      if (auto s = clear_phone_place_tallies(ctx.conn, user_id); !s) return s;
      return write_audit(ctx, session.shop_id, session.user_id, "user.pin_reset", "user",
                         std::string(user_id), nlohmann::json{{"name", person.name}});
    });
  });
}

Status change_my_pin(App& app, std::string_view current_pin, std::string_view new_pin) {
  int64_t now = app.clock().now_unix();
  auto session = VANTOLO_TRY(current_session(app, now));
  // Comes before the current PIN is tried, so a malformed new PIN never gets as far as check_pin.
  if (!is_pin_form(new_pin)) return fail(core::invalid_input("a PIN is exactly 4 digits"));
  auto me = VANTOLO_TRY(load_user(app.shared(), session.user_id));
  const std::string place = VANTOLO_TRY(app.pin_place(me.id, now));
  // Being signed in is not enough: the current PIN is asked for as well, so a till left open does
  // not let a passer-by set a new one.
  if (auto s = check_pin(app.shared(), me, current_pin, now, app.pin_tally(), place); !s) return s;
  auto hash = VANTOLO_TRY(hash_pin(new_pin));

  // If someone else has signed in meanwhile, the user_id comparison inside leaves their session
  // untouched.
  return write_pin_keeping_session(app, session.user_id, hash, [&] {
    return app.shared().write([&](WriteCtx& ctx) -> Status {
      if (auto s = set_pin_hash(ctx, session.user_id, hash); !s) return s;
      // The detail is empty: neither the PIN nor its hash goes into the audit entry.
      return write_audit(ctx, session.shop_id, session.user_id, "user.pin_change", "user",
                         session.user_id, nlohmann::json::object());
    });
  });
}

}  // namespace vantolo::app
