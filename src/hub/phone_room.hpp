// The phones' session room: the table of sessions and who gives way when it is full. Sessions
// someone is signed in to have MAX_PHONE_SESSIONS places, and give way only to a right PIN past
// them: the signing person's own idlest first; when the signer holds none, one of the person
// holding the most, among equals first the one whose sign-in last took another person's place
// (so a phone pushed out that signs in again takes its place back), then the idlest. One person
// signing in again and again, from wherever, so trades places with one other phone at most, and
// a full table settles instead of rolling. A phone whose session was given up so is told at its
// next call that another phone took its place (signed out, reason "place_taken").
// Sessions no one is signed in to have as many again of their own, where a newcomer takes the
// place of another such (one that made no call within its page's first call's time, else one of
// the address that took the most of late; of that address one that never made a call before one
// that did; then the least recently used), never of a phone in use. Each address takes sessions
// at a rate; past it, it makes room only among its own. A known phone (its session asked for
// with a valid pass of one of its person's places, on the page the place is of) is a holder in
// its own right: held to no rate, its session no one signed in to has a room of its own that no
// other session takes a place of, whatever its address does.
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
// The table's bound in all, but for known phones no one is signed in to.
inline constexpr std::size_t PHONE_SESSIONS_HELD = 2 * MAX_PHONE_SESSIONS;
// Sessions of known phones (a session asked for with a valid pass of a place) no one is signed in
// to: a room of their own, which only another known phone's session takes a place of.
inline constexpr std::size_t PHONE_KNOWN_SESSIONS = MAX_PHONE_SESSIONS;
// Sessions of one place no one is signed in to, among the known phones' room, and how many new
// sessions a place may make at once and how often it earns one more: past its rate a place's
// newcomer is no known phone's, so a copied pass taking sessions in a loop spends only its
// place's turns, never another place's.
inline constexpr std::size_t PHONE_PLACE_SESSIONS = 4;
inline constexpr std::size_t PHONE_PLACE_SESSION_BURST = 10;
inline constexpr std::chrono::seconds PHONE_PLACE_SESSION_EVERY{2};
// Sessions given up for another's sign-in that are remembered, to tell their phone why; past
// this, the oldest of the person whose sessions fill the most of it is forgotten.
inline constexpr std::size_t PHONE_TAKEN_REMEMBERED = 256;
// People whose sign-in took another's place that are remembered, the latest, and for how long:
// long enough for the phone pushed out to be told at its next call and sign in again.
inline constexpr std::size_t PHONE_TAKERS_REMEMBERED = 64;
inline constexpr std::chrono::minutes PHONE_TAKER_MEMORY{10};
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
// How long a new session that has made no call yet makes its address weigh as it did before it
// (every session of the address alike), when a session of that address made a call of late: a
// phone's page takes a session as it opens, calls on it, then takes the session for its sign-in
// as the PIN is sent and sends the sign-in at once.
inline constexpr std::chrono::milliseconds PHONE_CALL_GRACE{500};
// Addresses whose recent sessions are remembered; past this the quietest is forgotten.
inline constexpr std::size_t PHONE_SESSION_ADDRESSES = 1024;

// `n` fresh random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

// Whether someone is signed in to `app`'s session now, not past the shop's idle lock, as its last
// check left it; no use renewed. `wait`: for the session's lock; else a session whose lock is held
// right now counts as signed in.
bool signed_in_to(app::App& app, bool wait);
// The person signed in to `app`'s session now, waiting for the session's lock; empty when no one
// is.
std::string signed_in_person(app::App& app);

struct PhoneSession {
  std::string id;  // public: listings show it, the phone never sees it
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<app::App> app;
  std::string address;  // where it was asked for from; empty: not known
  bool called = false;  // it has made a call since
  // Asked for with a valid pass of one of `person`'s places (`place`): only a known phone takes
  // its place while no one is signed in to it.
  bool known = false;
  std::string person;
  std::string place;
  // Asked for on a connection that resumed the TLS session issued to that place's phone, which
  // only that phone holds: a copy of the pass alone never takes its place (KnownPhone::proven).
  bool proven = false;
  int checking = 0;  // sign-ins of it whose PIN is being checked
  // A sign-in of it is being checked that began with no one signed in to it: it holds no place
  // among those signed in until that sign-in is seated (`signed_in`), whatever its PIN did.
  bool unseated = false;
  int signing = 0;  // sign-ins of it sent and not yet answered
};

// A phone known by a pass it brought: whose place (`person`) and which (`place`, its id). Empty:
// not known.
struct KnownPhone {
  std::string person;
  std::string place;
  // Its connection resumed the TLS session issued to this place's phone as it signed in: the
  // phone itself, not only someone holding a copy of its pass (which crosses the Wi-Fi in a
  // cookie). Its sessions take turns by a rate of their own, apart from the pass's, and no
  // session asked for with the pass alone takes one's place.
  bool proven = false;
  bool empty() const { return place.empty(); }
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
  // and among those the least recently used; of the address chosen, one that never made a call
  // goes before one that did. Known phones' sessions are not among them. A session someone is
  // signed in to is never given up for a newcomer: only a right PIN past MAX_PHONE_SESSIONS signed
  // in makes one give way
  // (`signed_in`).
  std::string start_phone_session();
  // The same for a request from `address`. An address may make PHONE_SESSION_BURST sessions at
  // once and one more every PHONE_SESSION_EVERY; past that, at a bound it makes room only among
  // its own sessions, so churn from one device never drops another's phone. Nullopt when there is
  // no room for it.
  // A known phone's session (`known`: the place whose pass it brought) is held to its place's
  // rate instead, and takes no place of the sessions above: it has PHONE_KNOWN_SESSIONS of its
  // own, PHONE_PLACE_SESSIONS a place, where it takes the place of its own place's (of its own
  // address first), else of the place holding the most, the least recently used; never of one
  // whose sign-in was sent, and, asked for with the pass alone, never of a proven one (its own
  // place's pass-only ones go first). Past its place's rate (a proven one's: its own), or with no
  // such room, it is a newcomer as above.
  std::optional<std::string> start_phone_session(std::string_view address,
                                                 const KnownPhone& known = {});
  // The place one of `passes` (place passes a call brought) is a valid pass of, for the page it
  // came on (`secure`: a plain page's place is not the secure page's); empty: none. `resumed`:
  // the place its connection's TLS session was resumed as (net::Request::known_place), which
  // proves the phone when it is the pass's place. In memory: fit for an I/O thread.
  KnownPhone known_phone(const std::vector<std::string>& passes, bool secure,
                         std::string_view resumed = {});
  // Whether `place` (a place's id, which its renewals keep) is a live place: one of its person's,
  // within its week. In memory: fit for an I/O thread.
  bool place_live(std::string_view place);
  // A right PIN of `person`'s renewed or made one of their places: what is known of their places
  // is read again from the records. Takes the database lock.
  void know_places_of(std::string_view person);
  // Whether the token's session was given up for another's sign-in; told once.
  bool taken_for_another(std::string_view token);
  // A sign-in on the token's session has passed: while more than MAX_PHONE_SESSIONS are signed
  // in, others signed in are given up, never one whose sign-in is being checked: first the
  // signing person's own sessions, the idlest (least recently used) first, and only when that
  // person holds no other, one of the person holding the most, among equals first of the one
  // whose sign-in last took another person's place, then the idlest. A session given up for
  // another person's sign-in is remembered (PHONE_TAKEN_REMEMBERED) for `taken_for_another`.
  // Called before the sign-in answers.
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
                        bool own_only, const KnownPhone& known);
  // Puts `passes` (the live passes of `person`'s places, or of everyone's when `person` is
  // nullopt) in place of what was known of them, then keeps to the places' bounds.
  void know_places_locked(std::optional<std::string_view> person,
                          const std::vector<app::KnownPlacePass>& passes);
  // Counts a new session of a place against the place's rate; false when it is over.
  bool within_place_rate_locked(std::chrono::steady_clock::time_point now, std::string_view place,
                                bool proven);
  int64_t unix_now() const;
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
  struct KnownPlace {
    std::string person;
    bool plain = false;
    int64_t until = 0;                 // unix seconds
    std::vector<std::string> digests;  // of its passes (app::phone_pass_digest), two at most
    // When its allowance of new sessions is whole again: for its proven phone's, and for those
    // asked for with its pass alone.
    std::chrono::steady_clock::time_point whole_proven{};
    std::chrono::steady_clock::time_point whole{};
  };
  // The live places, by id, as the records hold them; guarded by mu_. Loaded at start and read
  // again for a person at each right PIN that gives a pass, so a renewed place's old passes are
  // forgotten, and held to the places' own bounds (app::kPhonePlacesPerPerson a person,
  // app::kPhonePlaces in all): one person's sign-ins replace only their own places.
  std::map<std::string, KnownPlace, std::less<>> places_;
  // Place ids by digest of a pass; guarded by mu_.
  std::map<std::string, std::string, std::less<>> digests_;
  // Sessions given up for a sign-in, oldest first, each with who was signed in to it; guarded
  // by mu_.
  struct GivenUp {
    std::string token;
    std::string person;
  };
  std::vector<GivenUp> given_up_;
  // Per person, when a sign-in of theirs last took another person's place; read and written by
  // `signed_in` alone, so guarded by seating_mu_.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> took_;
};

// What the process's phones slot keeps while the phone routes serve: the listing of `state`.
std::unique_ptr<app::PhoneServerHandle> phone_server_handle(std::shared_ptr<PhoneState> state);

}  // namespace vantolo::hub
