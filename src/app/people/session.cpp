// Sessions: the idle lock, the re-check of the person behind a session, and the permission table.
#include "app/people/session.hpp"

#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "app/rows.hpp"
#include "app/settings.hpp"
#include "core/hex.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

}  // namespace vantolo::app

// Decides who is acting in an App and whether they may do what they ask. authorize gets the person
// from current_session and hands their role to permission_for. checked_session picks what is
// checked: the innermost SentAs of this thread for the App, or else the App's slot. Either way the
// shop's idle limit and the person's row are read again, so a change in the database counts from
// the next check. Where both locks are held, the slot's is taken before the database's.
template <> struct vantolo::db::RowColumns<vantolo::app::User> {
  using T = vantolo::app::User;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("id", &T::id),     column("shop_id", &T::shop_id),   column("name", &T::name),
        column("role", &T::role), column("pin_hash", &T::pin_hash), column("active", &T::active)};
  }
};

namespace vantolo::app {

namespace {
constexpr std::string_view kUserColumns = db::select_list<User>;
// A deleted row reads as no row, so load_user answers NotFound and the person's sessions end at
// their next check.
constexpr std::string_view kFromUsers = " FROM users WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view USER_QUERY =
    detail::Join<detail::kSelect, kUserColumns, kFromUsers>::value;
}  // namespace

std::string_view role_text(Role r) { return core::enum_text(r); }

// The match is exact: "owner" is found, "Owner" gives none.
std::optional<Role> role_from_text(std::string_view text) {
  for (const auto& [t, role] : core::JsonEnum<Role>::variants) {
    if (t == text) return role;
  }
  return std::nullopt;
}

// An owner is answered before the table is looked at. For a cashier the action's number is the
// index: CloseDay is 7 and gives A, ViewReports is 12 and gives O.
Verdict permission_for(Role role, Action action, bool cashier_can_receive) {
  if (role == Role::Owner) return Verdict::Allowed;
  constexpr Verdict A = Verdict::Allowed, P = Verdict::NeedsOwnerPin, O = Verdict::OwnerOnly;
  // Entries stand in the order of Action's numbers. A new action needs its entry here: raising
  // kActionCount alone would fill the gap with Verdict's zero value, which is Allowed.
  static constexpr std::array<Verdict, kActionCount> kCashier{A, A, A, A, P, P, A, A, A, P, O, O,
                                                              O, O, O, O, O, O, O, O, O, O, O, O};
  // Settled before the lookup, so entry 23 of the table is not used.
  if (action == Action::ReceiveStock) return cashier_can_receive ? A : O;
  auto i = static_cast<size_t>(action);
  return i < kCashier.size() ? kCashier[i] : O;
}

// Neither active nor the shop is tested: a switched-off person loads like anyone else, and a
// caller that cares must compare those fields.
Result<User> load_user(db::Conn& conn, std::string_view user_id) {
  auto user = VANTOLO_TRY(db::query_one<User>(conn, USER_QUERY, user_id));
  if (!user) return fail(AppError::not_found("person"));
  return std::move(*user);
}

Result<User> load_user(AppShared& shared, std::string_view user_id) {
  auto g = shared.lock();
  return load_user(g.conn(), user_id);
}

namespace {
// The database lock is let go on return, so the settings and the person are read under two
// separate locks.
Result<ShopSettings> shop_settings(AppShared& shared, const std::string& shop_id) {
  auto g = shared.lock();
  return load_shop_settings(g.conn(), shop_id);
}
}  // namespace

namespace {

// The caller must hold the slot's lock, since this may empty the slot. A failure to read the
// settings is passed on and leaves the session in place.
Result<Session> checked_session_locked(App& app, SessionSlot& slot, int64_t now, bool renew) {
  if (!slot.value) return fail(AppError::signed_out());
  Session& s = *slot.value;

  auto settings = VANTOLO_TRY(shop_settings(app.shared(), s.shop_id));

  // With 5 minutes the limit is 300 s: a session last seen at 1000 passes at 1299 and ends at
  // 1300.
  int64_t limit = static_cast<int64_t>(settings.idle_lock_minutes) * 60;
  slot.idle_seconds = limit;
  if (now - s.last_seen >= limit) {
    slot.value.reset();
    return fail(AppError::signed_out());
  }

  auto user = load_user(app.shared(), s.user_id);
  // The session carries copies of the role and the PIN hash, so any difference from the row ends
  // it, a promotion included. A failed load counts as the person being gone.
  if (!user || !user->active || user->role != s.role || user->pin_hash != s.pin_hash) {
    slot.value.reset();
    return fail(AppError::signed_out());
  }

  // s refers into the slot, so this moves the slot's own time; the caller gets a copy that
  // outlives the lock.
  if (renew) s.last_seen = now;
  return s;
}

// Head of this thread's chain of SentAs objects, innermost first, linked through outer.
thread_local const SentAs* sent_as = nullptr;

// The sender's session, checked as the slot's would be at the moment it was sent.
Result<Session> checked_sent_session(App& app, const SentAs& as, int64_t now, bool renew) {
  // A call sent by nobody stays signed out, even if someone is in the slot by now.
  if (!as.session) return fail(AppError::signed_out());
  const Session& s = *as.session;
  auto settings = VANTOLO_TRY(shop_settings(app.shared(), s.shop_id));
  int64_t limit = static_cast<int64_t>(settings.idle_lock_minutes) * 60;
  // Idle time runs up to the sending, not to now: with a limit of 300, last seen at 1000 and sent
  // at 1200, a call that runs at 1400 still passes.
  if (as.sent_at - s.last_seen >= limit) return fail(AppError::signed_out());
  auto user = load_user(app.shared(), s.user_id);
  if (!user || !user->active || user->role != s.role || user->pin_hash != s.pin_hash)
    return fail(AppError::signed_out());
  if (renew) {
    // The call counts as the person's activity at the moment they sent it, never later: a call
    // that waited for its turn past the idle limit does not sign them back in for whoever comes
    // to the till next, and a session that has run out since stays out.
    SessionSlot& slot = app.session_slot();
    std::lock_guard lock(slot.mu);
    // In that example the slot's session, if also last seen at 1000, is 400 s idle and is not
    // renewed. The max keeps a later activity from being moved back.
    if (slot.value && slot.value->user_id == s.user_id && slot.value->pin_hash == s.pin_hash &&
        now - slot.value->last_seen < limit)
      slot.value->last_seen = std::max(slot.value->last_seen, as.sent_at);
  }
  return s;
}

Result<Session> checked_session(App& app, int64_t now, bool renew) {
  // A SentAs made for another App is passed over, so calls on two Apps can nest on one thread.
  for (const SentAs* as = sent_as; as; as = as->outer)
    if (as->app == &app) return checked_sent_session(app, *as, now, renew);
  SessionSlot& slot = app.session_slot();
  auto lk = slot.session_lock(now);
  auto session = checked_session_locked(app, slot, now, renew);
  if (!session && !slot.signing_in.empty()) {
    // The session ran out (or was never there) while its person signs in again: the sign-in's
    // answer decides.
    slot.wait_settled(lk);
    // The slot may hold a new session after the wait. If that began after now was read, its idle
    // time is negative and passes.
    session = checked_session_locked(app, slot, now, renew);
  }
  return session;
}

}  // namespace

// outer takes the old head before the body replaces it. Objects must end on the same thread in
// reverse order, or the chain is restored wrongly.
SentAs::SentAs(const App& app, std::optional<Session> session, int64_t sent_at)
    : app(&app), session(std::move(session)), sent_at(sent_at), outer(sent_as) {
  sent_as = this;
}

SentAs::~SentAs() { sent_as = outer; }

Result<Session> current_session(App& app, int64_t now) { return checked_session(app, now, true); }

Result<Session> check_session(App& app, int64_t now) { return checked_session(app, now, false); }

// The activity is counted before the verdict, so a refused action also keeps the session awake.
Result<Session> authorize(App& app, Action action, int64_t now) {
  auto session = VANTOLO_TRY(current_session(app, now));
  auto settings = VANTOLO_TRY(shop_settings(app.shared(), session.shop_id));
  switch (permission_for(session.role, action, settings.cashier_can_receive)) {
  case Verdict::Allowed:
    return session;
  case Verdict::NeedsOwnerPin:
    return fail(AppError::needs_owner_pin());
  case Verdict::OwnerOnly:
    return fail(AppError::forbidden());
  }
  return fail(AppError::forbidden());
}

Result<SessionInfo> session_info(AppShared& shared, const Session& session) {
  auto settings = VANTOLO_TRY(shop_settings(shared, session.shop_id));
  return SessionInfo{session.user_id, session.name, session.role, settings.idle_lock_minutes,
                     session.id};
}

Result<SessionInfo> start_session(App& app, const User& user, int64_t now) {
  Session s{user.id,
            user.shop_id,
            user.name,
            now,
            user.role,
            user.pin_hash,
            core::hex_encode(platform::random_bytes(16))};
  SessionSlot& slot = app.session_slot();
  std::lock_guard<std::mutex> lk(slot.mu);
  // Must come before the move below, which takes the strings out of s.
  auto info = VANTOLO_TRY(session_info(app.shared(), s));
  slot.value = std::move(s);
  slot.idle_seconds = static_cast<int64_t>(info.idle_lock_minutes) * 60;
  return info;
}

core::Status write_pin_keeping_session(App& app, std::string_view user_id, std::string_view hash,
                                       const std::function<core::Status()>& write) {
  SessionSlot& slot = app.session_slot();
  auto lk = slot.settled_lock();
  // A failed write returns here, leaving the slot with the old hash, which still matches the row.
  VANTOLO_TRY(write());
  if (slot.value && slot.value->user_id == user_id) slot.value->pin_hash = hash;
  return {};
}

// Without a session the answer is false, even for an empty claimed.
bool acts_in(const std::optional<Session>& session, std::string_view claimed) {
  return session && session->id == claimed;
}

std::optional<SessionInfo> session_info_if_signed_in(App& app, int64_t now) {
  auto s = current_session(app, now);
  if (!s) return std::nullopt;
  auto info = session_info(app.shared(), *s);
  if (!info) return std::nullopt;
  return *info;
}

std::optional<SessionInfo> session_info_if_still_signed_in(App& app, int64_t now) {
  auto s = check_session(app, now);
  if (!s) return std::nullopt;
  auto info = session_info(app.shared(), *s);
  if (!info) return std::nullopt;
  return *info;
}

}  // namespace vantolo::app
