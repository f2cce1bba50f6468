// Sessions, the idle lock and the permission table: who is signed in through an App, when
// that ends, and what each role may do.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;
class AppShared;

enum class Role : uint8_t { Owner = 0, Cashier = 1 };

}  // namespace vantolo::app

// The role's one text form, used by the JSON records and the stored rows alike.
template <> struct vantolo::core::JsonEnum<vantolo::app::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::pair<std::string_view, vantolo::app::Role>, 2> variants{
      {{"owner", vantolo::app::Role::Owner}, {"cashier", vantolo::app::Role::Cashier}}};
};

namespace vantolo::app {

std::string_view role_text(Role r);
std::optional<Role> role_from_text(std::string_view text);

// A person's row as loaded for checks.
struct User {
  std::string id;
  std::string shop_id;
  std::string name;
  Role role = Role::Cashier;
  std::string pin_hash;
  bool active = false;
};

// The signed-in person of one App. The name and role are those of the moment of sign-in.
struct Session {
  std::string user_id;
  std::string shop_id;
  std::string name;
  int64_t last_seen = 0;
  Role role = Role::Cashier;
  // The person's PIN hash when the session began: a new PIN (reset, changed, or pulled from
  // another till) ends every session that still holds the old one.
  std::string pin_hash;
  // Fresh at every sign-in: a page names the sign-in it acts in by it, so one that still shows
  // an earlier person acts as nobody once someone else (or the same person again) signs in.
  std::string id;
};

struct SessionInfo {
  std::string user_id;
  std::string name;
  Role role = Role::Cashier;
  uint32_t idle_lock_minutes = 0;
  std::string session_id;  // the Session's id
};
using core::to_json;

// The 24 permission codes. Codes without a command keep their place in the table; their names
// say only the verdict a cashier gets for them (an owner passes every code).
enum class Action : uint8_t {
  Sell = 0,
  CustomerCredit = 1,
  ViewStock = 2,
  SpareCashierAllowed3 = 3,
  SpareWithOwnerPin4 = 4,
  SpareWithOwnerPin5 = 5,
  ViewClose = 6,
  CloseDay = 7,
  RecordExpense = 8,
  SpareWithOwnerPin9 = 9,
  SpareOwnerOnly10 = 10,
  SpareOwnerOnly11 = 11,
  ViewReports = 12,
  ReviewClose = 13,
  ViewActivity = 14,
  ManageStaff = 15,
  ManageSettings = 16,
  EditCatalogue = 17,
  SpareOwnerOnly18 = 18,
  EditCustomer = 19,
  AdjustStock = 20,
  ReviewCosts = 21,
  ManageSuppliers = 22,
  ReceiveStock = 23,
};
inline constexpr int kActionCount = 24;

enum class Verdict : uint8_t { Allowed, NeedsOwnerPin, OwnerOnly };

// The permission table: an owner may do everything; a cashier's verdict is fixed per action,
// except receiving stock, which follows the shop's cashier_can_receive.
Verdict permission_for(Role role, Action action, bool cashier_can_receive);

// Loads a live person by id; NotFound "person" when there is none.
core::Result<User> load_user(db::Conn& conn, std::string_view user_id);
// The same under the database lock (taken and released here).
core::Result<User> load_user(AppShared& shared, std::string_view user_id);

// The App's session, checked and refreshed: SignedOut when there is none or it has ended
// (idle for idle_lock_minutes x 60 s or more, the person gone, switched off, of another role
// or with another PIN, which also empties the slot). Takes the session lock, then the database lock
// inside it.
core::Result<Session> current_session(App& app, int64_t now);
// The same check without counting as activity: the last-seen time stays, so an idle session
// still locks when its time comes. An ended session is cleared all the same.
core::Result<Session> check_session(App& app, int64_t now);

// current_session, then the permission check for the action.
core::Result<Session> authorize(App& app, Action action, int64_t now);

// The SessionInfo of a session (reads the shop's idle lock under the database lock).
core::Result<SessionInfo> session_info(AppShared& shared, const Session& session);

// Puts a new session for the person in the App's slot, replacing any earlier one; the slot is
// left as it was when the SessionInfo cannot be made.
core::Result<SessionInfo> start_session(App& app, const User& user, int64_t now);

// Gives `user_id` the PIN hash `hash` through `write` while holding the App's session, so that
// when the session is that person's it keeps going under the new hash (no call of its own sees
// the new row before it does) while every other session of theirs ends at its next check.
core::Status write_pin_keeping_session(App& app, std::string_view user_id, std::string_view hash,
                                       const std::function<core::Status()>& write);

// A call run beside the command thread is checked as the session that sent it, whoever is
// signed in by the time it runs: while one is in scope on a thread, every session read of `app`
// on that thread (current_session, check_session, authorize) checks `session` as it stood at
// `sent_at` instead of the App's slot, and never waits for a sign-in. The session still ends for
// a person gone, switched off, of another role or with another PIN; through it the slot is only
// kept awake (when it still holds that person), never emptied.
class SentAs {
 public:
  SentAs(const App& app, std::optional<Session> session, int64_t sent_at);
  ~SentAs();
  SentAs(const SentAs&) = delete;
  SentAs& operator=(const SentAs&) = delete;

  const App* app;
  std::optional<Session> session;
  int64_t sent_at;
  const SentAs* outer;
};

// Whether the session a call is checked as is the sign-in `claimed` names: a call sent from a
// page in a session that has ended (a sign-out, the idle lock, or anyone's sign-in since) acts
// as nobody.
bool acts_in(const std::optional<Session>& session, std::string_view claimed);

// current_session then session_info; any failure gives none.
std::optional<SessionInfo> session_info_if_signed_in(App& app, int64_t now);
// check_session then session_info, for a look from outside (the list of signed-in phones)
// that must not keep the session awake.
std::optional<SessionInfo> session_info_if_still_signed_in(App& app, int64_t now);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  static auto fields() {
    using R = vantolo::app::SessionInfo;
    return std::tuple{field("user_id", &R::user_id), field("name", &R::name),
                      field("role", &R::role), field("idle_lock_minutes", &R::idle_lock_minutes),
                      field("session_id", &R::session_id)};
  }
};
