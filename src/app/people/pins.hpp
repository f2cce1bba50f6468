// PINs: their stored hashes, the per-person lock-out after wrong tries, and the owner's approval
// of a cashier's request with its own per-shop tally.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/people/session.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class AppShared;

inline constexpr uint32_t kPinTries = 5;
inline constexpr int64_t kPinLockSeconds = 300;

// The argon2id cost of every stored PIN hash.
inline constexpr uint32_t kArgonMemoryKib = 19456;
inline constexpr uint32_t kArgonPasses = 2;
inline constexpr uint32_t kArgonLanes = 1;

// The cost new PIN hashes are made with; a stored hash carries its own cost, so verifying
// follows whatever made it.
struct PinCost {
  uint32_t memory_kib = kArgonMemoryKib;
  uint32_t passes = kArgonPasses;
  uint32_t lanes = kArgonLanes;
};
PinCost pin_cost();
// Process-wide. The program never calls it; test fixtures lower the cost so that the suites
// that are not about PINs do not spend their time in argon2.
void set_pin_cost(PinCost cost);

// True for exactly four ASCII digits.
bool is_pin_form(std::string_view pin);

// A PHC string of argon2id over the PIN with a fresh 16-byte salt; Invalid "a PIN is exactly
// 4 digits" for anything but four ASCII digits. Slow: never call it with a lock held.
core::Result<std::string> hash_pin(std::string_view pin);

// True when the PIN matches; false also when the stored text is not a usable PHC string, and at
// once when it names a cost above the shared verifier's caps (core/pin_hash.hpp).
// Slow: never call it with a lock held.
bool verify_pin_hash(std::string_view pin, std::string_view stored);

struct PinAttempts {
  uint32_t failures = 0;
  std::optional<int64_t> locked_until;
};

core::Result<PinAttempts> load_pin_attempts(db::Conn& conn, std::string_view key);
core::Status save_pin_attempts(db::Conn& conn, std::string_view key, uint32_t failures,
                               std::optional<int64_t> locked_until);
core::Status clear_pin_attempts(db::Conn& conn, std::string_view key);

// Where a PIN is typed. Phones reach the main computer over the shop's Wi-Fi, where anyone may
// make sessions: their wrong tries count on tallies of their own, which lock phones only, so
// guessing from phones can never lock the till's own sign-in or approvals.
enum class PinTally { Till, Phone };

// The tally key of the shop's owner approvals.
std::string owner_approval_key(std::string_view shop_id);
// The key of a tally as counted from `tally`: the till's key as it is, a phone's with "phone:"
// before it.
std::string tally_key(PinTally tally, std::string_view key);
// The key of a person's phone tally at `place`, the id of one of their phone places: the phones'
// key of the person with "@" and the place after it. Empty `place`: the phones' one tally of the
// person, which every sign-in on a phone that holds no place of theirs shares.
std::string phone_place_key(std::string_view user_id, std::string_view place);
// What every phone tally key of the person at a place begins with.
std::string phone_place_prefix(std::string_view user_id);

// A phone place: a phone where a person typed the right PIN of late, which holds its pass for
// that person (a cookie this computer set at that right PIN). Wrong PINs for the person sent
// with the pass count on the place's own tally, so no one elsewhere, whatever their address,
// can lock her phone, and her right PIN there clears only that tally. The pass is a bearer
// secret: only its hash is stored, and a right PIN gives the phone a new one. The place also takes
// the pass the phone brought to that right PIN, until the next one there: the answer with the new
// pass may be lost on the way, and the phone must not lose its place for that.
//
// How long a place lasts after its last right PIN (also the cookie's life): a week, so a shop
// closed over a weekend finds its phones at home.
inline constexpr int64_t kPhonePlaceSeconds = int64_t{7} * 24 * 3600;
// A person's places: past this their own place signed in at longest ago is given up, never
// another person's, so one person's sign-ins from many phones push out only their own.
inline constexpr std::size_t kPhonePlacesPerPerson = 8;
// Places in all; past this one of the person holding the most goes (the signer's own first
// among equals), the oldest of theirs.
inline constexpr std::size_t kPhonePlaces = 4096;
// The cookies of places are named this with a short hash of the person's id after it; on the
// till port's plain page, where a phone's browser keeps no Secure cookie, the second.
inline constexpr std::string_view kPhonePlaceCookie = "vantolo_place_";
inline constexpr std::string_view kPhonePlainPlaceCookie = "vantolo_plain_place_";
// A pass: 32 random bytes as 64 lower-case hex digits.
inline constexpr std::size_t kPhonePassChars = 64;

// The name of the cookie that holds a phone's pass for `user_id`, on the secure page or the
// plain one.
std::string phone_place_cookie(std::string_view user_id, bool secure = true);
// What a place keeps of a pass, and what the phones' session table tells known phones by.
std::string phone_pass_digest(std::string_view pass);
// A pass a place takes now: its digest, whose place it is, whether the plain page's, until
// when (unix seconds) it is good, and the place's id (a place takes two passes at most).
struct KnownPlacePass {
  std::string digest;
  std::string user_id;
  bool plain = false;
  int64_t until = 0;
  std::string place;
};
// Every live place's passes, or only `user_id`'s.
core::Result<std::vector<KnownPlacePass>>
known_place_passes(db::Conn& conn, int64_t now,
                   std::optional<std::string_view> user_id = std::nullopt);

// The passes a phone's call brought (cookie name, pass) and the one its right PIN gives it.
// A phone session's App keeps them; the phone routes fill them before a call and take the given
// one after it.
class PhonePasses {
 public:
  using Pass = std::pair<std::string, std::string>;  // cookie name, pass
  // Keeps the place cookies among `passes` of the page the call came on: at most
  // kPhonePlacesPerPerson * 4, each of the form. A call that came over plain HTTP (`secure`
  // false) takes only the plain page's cookies, whose places are the plain page's alone, and a
  // call over HTTPS only the secure page's: a pass that crossed the Wi-Fi in the clear stands for
  // nothing on the secure page. On either a right PIN makes the phone a place of its page.
  void present(std::vector<Pass> passes, bool secure = true);
  // Whether the call came over HTTPS.
  bool secure() const;
  // The pass presented for `user_id`, or empty.
  std::string presented(std::string_view user_id) const;
  void give(Pass pass);
  std::optional<Pass> take_given();

 private:
  mutable std::mutex mu_;
  std::vector<Pass> presented_;  // guarded by mu_
  bool secure_ = true;           // guarded by mu_
  std::optional<Pass> given_;    // guarded by mu_
};

// The id of `user_id`'s place whose pass is `pass`, when it was signed in at within
// kPhonePlaceSeconds of `now`; empty otherwise (no pass, a forged or stale one, another
// person's).
core::Result<std::string> find_phone_place(db::Conn& conn, std::string_view user_id,
                                           std::string_view pass, int64_t now, bool plain = false);
// Within the caller's transaction, after `user_id`'s right PIN on a phone: renews `place` (the
// place whose pass the phone brought, `brought`, signed in at `now`) under a new pass, taking
// `brought` besides it until the next renewal, or, with no place, makes one and gives up what the
// bounds above want given up, each with its tally. Answers the new pass, the only copy there is of
// it.
// `plain`: a place of the plain page's (made so; a place is never renewed across the pages).
core::Result<std::string> keep_phone_place(db::Conn& conn, std::string_view user_id,
                                           std::string_view place, std::string_view brought,
                                           int64_t now, bool plain = false);
// Gives up every place of the person with its tally.
core::Status drop_phone_places(db::Conn& conn, std::string_view user_id);
// Clears every tally of the person's places, keeping the places (their PIN was reset).
core::Status clear_phone_place_tallies(db::Conn& conn, std::string_view user_id);

// Checks a person's own PIN: nothing on a match (the tally is cleared), PinLocked while locked
// out, WrongPin with the tries left otherwise; every wrong try is counted and audited in a
// transaction of its own before the refusal. Takes the database lock itself, per step. A phone's
// try at `place` (one of the person's phone places; empty: none) counts on that place's own
// tally instead of the phones' one tally of the person.
core::Status check_pin(AppShared& shared, const User& user, std::string_view pin, int64_t now,
                       PinTally tally = PinTally::Till, std::string_view place = {});

// Checks an owner's PIN given for a cashier's request against every active owner of the shop;
// answers the approving owner. Wrong tries count on the shop's approval tally.
core::Result<User> check_owner_approval(AppShared& shared, std::string_view shop_id,
                                        std::string_view pin, std::string_view asking_user_id,
                                        int64_t now, PinTally tally = PinTally::Till);

}  // namespace vantolo::app
