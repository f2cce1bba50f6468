// The phones' session room: the table of sessions and who gives way when it is full. Sessions
// someone is signed in to have MAX_PHONE_SESSIONS places, and give way only to a right PIN past
// them: the signing person's own idlest first, and another person's idlest only when the signer
// holds none, so that one person signing in again and again, from wherever, ends one other
// person's session at most. Sessions no one is signed in to have as many again of their own,
// where a newcomer takes the place of another such (one that made no call within its page's first
// call's time, else one of the address that took the most of late), never of a phone in use. Each
// address takes sessions at a rate; past it, it makes room only among its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace vantolo::hub {

// Sessions signed in at once: a right PIN past it makes the signer's own idlest session give way,
// or, when the signer holds none, another person's idlest. Sessions no one is signed in to are
// held to as many again, apart, so they can never take a place a right PIN needs.
inline constexpr std::size_t MAX_PHONE_SESSIONS = 30;
// The table's bound in all.
inline constexpr std::size_t PHONE_SESSIONS_HELD = 2 * MAX_PHONE_SESSIONS;
inline constexpr std::chrono::seconds PHONE_SESSION_IDLE_LIMIT{43'200};
// New sessions one address may make at once, and how often it earns one more.
inline constexpr std::size_t PHONE_SESSION_BURST = 10;
inline constexpr std::chrono::seconds PHONE_SESSION_EVERY{6};
// How long a new session counts as its page's before the page's first call: a full table gives
// up first a session that never made a call within it.
inline constexpr std::chrono::seconds PHONE_FIRST_CALL_WAIT{5};
// How long a session an address took counts towards how many it has taken of late, which a full
// table weighs: far longer than its allowance's step, so that an address taking one every few
// seconds stands out from a phone that has taken one or two.
inline constexpr std::chrono::seconds PHONE_SESSION_TAKEN_STEP{60};
// How long a new session that has made no call yet weighs as its address did before it, when a
// session of that address made a call of late: a phone's page takes a session as it opens, calls
// on it, then takes the session for its sign-in as the PIN is sent and sends the sign-in at once.
inline constexpr std::chrono::milliseconds PHONE_CALL_GRACE{500};
// Addresses whose recent sessions are remembered; past this the quietest is forgotten.
inline constexpr std::size_t PHONE_SESSION_ADDRESSES = 1024;

// `n` fresh random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

// Whether someone is signed in to `app`'s session now, not past the shop's idle lock, as its last
// check left it; no use renewed. `wait`: for the session's lock; else a session whose lock is held
// right now counts as signed in.
bool signed_in_to(app::App& app, bool wait);

struct PhoneSession {
  std::string id;  // public: listings show it, the phone never sees it
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<app::App> app;
  std::string address;  // where it was asked for from; empty: not known
  bool called = false;  // it has made a call since
  int checking = 0;     // sign-ins of it whose PIN is being checked
  // A sign-in of it is being checked that began with no one signed in to it: it holds no place
  // among those signed in until that sign-in is seated (`signed_in`), whatever its PIN did.
  bool unseated = false;
  int signing = 0;  // sign-ins of it sent and not yet answered
};

// The session table and what every session's App is made over. Its mutex is held only to make,
// find or copy sessions: never over a command, never while waiting for the database lock.
class PhoneState final : public app::PhoneServerHandle {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  // `assets` answers nothing for a name that is no embedded file. `mono` stands in for the
  // monotonic clock in tests.
  PhoneState(std::shared_ptr<app::AppShared> shared, std::shared_ptr<app::SyncTransport> transport,
             app::AssetLookup assets, MonoClock mono = {});

  // A new signed-out session; answers its token (32 hex digits), or an empty one while the till
  // closes or when the table has no room. What has idled 12 hours goes first. Sessions no one is
  // signed in to (signed out, or past the shop's idle lock) and whose sign-in is not being
  // checked are held to MAX_PHONE_SESSIONS, whatever the number signed in, and to
  // PHONE_SESSIONS_HELD in all: at either bound one of them is given up, one that made no call
  // within PHONE_FIRST_CALL_WAIT, else one whose address has taken the most sessions of late,
  // and among those the least recently used. A session someone is signed in to is never given up
  // for a newcomer: only a right PIN past MAX_PHONE_SESSIONS signed in makes one give way
  // (`signed_in`).
  std::string start_phone_session();
  // The same for a request from `address`. An address may make PHONE_SESSION_BURST sessions at
  // once and one more every PHONE_SESSION_EVERY; past that, at a bound it makes room only among
  // its own sessions, so churn from one device never drops another's phone. Nullopt when there is
  // no room for it.
  std::optional<std::string> start_phone_session(std::string_view address);
  // A sign-in on the token's session has passed: while more than MAX_PHONE_SESSIONS are signed
  // in, others signed in are given up, never one whose sign-in is being checked: first the
  // signing person's own sessions, the idlest (least recently used) first, and only when that
  // person holds no other, another person's, the idlest. Called before the sign-in answers.
  void signed_in(std::string_view token);
  // A sign-in was sent on the token's session: until `sign_in_left` it gives way, for a newcomer,
  // after every other session no one is signed in to. False for a token of no session.
  bool sign_in_sent(std::string_view token);
  void sign_in_left(std::string_view token);
  // The token's session App, kept in the table until `end_sign_in_check` however full it gets:
  // its sign-in's PIN is being checked, with no lock held. Null for a token of no session.
  std::shared_ptr<app::App> begin_sign_in_check(std::string_view token);
  void end_sign_in_check(std::string_view token);
  // The token's session App with its last use renewed, or null for a token of no session.
  // `first`, when given, is set when this is the session's first call.
  std::shared_ptr<app::App> use_session(std::string_view token, bool* first = nullptr);
  // Whether the token has a session, without counting as its use: the look a request's head gets
  // before its body is read.
  bool has_session(std::string_view token);
  // Whether someone is signed in to the token's session and it is not past the shop's idle lock,
  // without counting as its use. A session whose App is busy right now counts as signed in: its
  // lock is only tried, never waited for, so the look is fit for an I/O thread.
  bool session_signed_in(std::string_view token);
  std::vector<app::PhoneListing> list_phone_sessions() override;
  std::size_t session_count();

  const app::AssetLookup& assets() const { return assets_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  // Makes room for one more session: false when `own_only` and `address` holds none.
  bool make_room_locked(std::chrono::steady_clock::time_point now, std::string_view address,
                        bool own_only);
  // Counts a new session of `address` against its rate; false when it is over.
  bool within_rate_locked(std::chrono::steady_clock::time_point now, std::string_view address);
  // Counts a session `address` has just taken.
  void note_taken_locked(std::chrono::steady_clock::time_point now, std::string_view address);

  // Serialises `signed_in`, which counts outside mu_: two sign-ins passing together each see
  // the other and give up one session each, no more.
  std::mutex seating_mu_;
  // Weak: this table lives in the till's shared state's phones slot.
  std::weak_ptr<app::AppShared> shared_;
  std::shared_ptr<app::SyncTransport> transport_;
  app::AssetLookup assets_;
  MonoClock mono_;
  std::mutex mu_;
  std::map<std::string, PhoneSession, std::less<>> sessions_;  // by token; guarded by mu_
  // Per address, when its allowance is whole again; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> rates_;
  // Per address, when the sessions it has taken are forgotten, one every
  // PHONE_SESSION_TAKEN_STEP; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> taken_;
  // Per address, until when a call on one of its sessions counts as its page's, for
  // PHONE_SESSION_TAKEN_STEP after the call; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> paged_;
};

// What the process's phones slot keeps while the phone routes serve: the listing of `state`.
std::unique_ptr<app::PhoneServerHandle> phone_server_handle(std::shared_ptr<PhoneState> state);

}  // namespace vantolo::hub
