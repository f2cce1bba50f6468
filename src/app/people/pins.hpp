// PINs: their stored hashes, the per-person lock-out after wrong tries, and the owner's approval
// of a cashier's request with its own per-shop tally.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// Clears the person's phone tallies of every place (phone_place_key).
core::Status clear_phone_place_attempts(db::Conn& conn, std::string_view user_id);

// Where a PIN is typed. Phones reach the main computer over the shop's Wi-Fi, where anyone may
// make sessions: their wrong tries count on tallies of their own, which lock phones only, so
// guessing from phones can never lock the till's own sign-in or approvals.
enum class PinTally { Till, Phone };

// The tally key of the shop's owner approvals.
std::string owner_approval_key(std::string_view shop_id);
// The key of a tally as counted from `tally`: the till's key as it is, a phone's with "phone:"
// before it.
std::string tally_key(PinTally tally, std::string_view key);
// The key of a person's phone tally at `place`, an address where they signed in of late: the
// phones' key of the person with "@" and the address after it. Empty `place`: the phones' one
// tally of the person.
std::string phone_place_key(std::string_view user_id, std::string_view place);
// What every phone tally key of the person at a place begins with.
std::string phone_place_prefix(std::string_view user_id);

// How long an address where a person signed in on a phone counts as theirs: a week, so a shop
// closed over a weekend finds its phones at home. Anyone else's wrong PINs for that person, from
// any other address, then cannot lock that address for them.
inline constexpr int64_t kPhonePlaceSeconds = int64_t{7} * 24 * 3600;
// (person, address) pairs remembered; past this the one signed in longest ago is forgotten.
// Only a right PIN adds one, so no one without a PIN can crowd them out.
inline constexpr std::size_t kPhonePlaces = 1024;

// Stores `address` as a place of `user_id` signed in at `now` (phone_pin_places), within the
// caller's transaction, and forgets the places older than kPhonePlaceSeconds and, past
// kPhonePlaces, the ones signed in longest ago.
core::Status save_phone_place(db::Conn& conn, std::string_view user_id, std::string_view address,
                              int64_t now);

// The addresses where each person signed in on a phone within kPhonePlaceSeconds: the phone
// server's memory of the stored ones, read when it starts (load) and added to as each right PIN
// is stored. Forgotten places fall back on the person's one phone tally, so what is forgotten
// never lets anyone guess more.
class PhonePlaces {
 public:
  // Takes in the stored places still within the week of `now`.
  core::Status load(db::Conn& conn, int64_t now);
  void note(std::string_view user_id, std::string_view address, int64_t now);
  bool known(std::string_view user_id, std::string_view address, int64_t now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int64_t> signed_in_;  // guarded by mu_
};

// Checks a person's own PIN: nothing on a match (the tally is cleared), PinLocked while locked
// out, WrongPin with the tries left otherwise; every wrong try is counted and audited in a
// transaction of its own before the refusal. Takes the database lock itself, per step. A phone's
// try from `place` (an address where the person signed in of late; empty: none) counts on that
// place's own tally instead of the phones' one tally of the person.
core::Status check_pin(AppShared& shared, const User& user, std::string_view pin, int64_t now,
                       PinTally tally = PinTally::Till, std::string_view place = {});

// Checks an owner's PIN given for a cashier's request against every active owner of the shop;
// answers the approving owner. Wrong tries count on the shop's approval tally.
core::Result<User> check_owner_approval(AppShared& shared, std::string_view shop_id,
                                        std::string_view pin, std::string_view asking_user_id,
                                        int64_t now, PinTally tally = PinTally::Till);

}  // namespace vantolo::app
