// PINs: their stored hashes, the per-person lock-out after wrong tries, and the owner's approval
// of a cashier's request with its own per-shop tally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Checks a person's own PIN: nothing on a match (the tally is cleared), PinLocked while locked
// out, WrongPin with the tries left otherwise; every wrong try is counted and audited in a
// transaction of its own before the refusal. Takes the database lock itself, per step.
core::Status check_pin(AppShared& shared, const User& user, std::string_view pin, int64_t now,
                       PinTally tally = PinTally::Till);

// Checks an owner's PIN given for a cashier's request against every active owner of the shop;
// answers the approving owner. Wrong tries count on the shop's approval tally.
core::Result<User> check_owner_approval(AppShared& shared, std::string_view shop_id,
                                        std::string_view pin, std::string_view asking_user_id,
                                        int64_t now, PinTally tally = PinTally::Till);

}  // namespace vantolo::app
