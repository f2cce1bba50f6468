// PIN hashing with argon2id, the wrong-try tallies and their lock-out, and owner approval.
//
// A tally is re-read and bumped inside the very transaction that records a wrong try, and a
// right PIN is only accepted if that transaction finds no lock-out: tries that run in
// parallel (the till and the phones) each count, and one that verifies while another has just
// locked the tally gains nothing.
#include "app/people/pins.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/people/staff_lookup.hpp"
#include "core/pin_hash.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {
// A pin_attempts row as stored.
struct StoredTally {
  int64_t failures = 0;
  std::optional<int64_t> locked_until;
};
// A phone_pin_places row as stored.
struct StoredPlace {
  std::string user_id;
  std::string address;
  int64_t signed_in_at = 0;
};
}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::StoredPlace> {
  using T = vantolo::app::StoredPlace;
  static constexpr auto columns() {
    return std::tuple{column("user_id", &T::user_id), column("address", &T::address),
                      column("signed_in_at", &T::signed_in_at)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::StoredTally> {
  using T = vantolo::app::StoredTally;
  static constexpr auto columns() {
    return std::tuple{column("failures", &T::failures), column("locked_until", &T::locked_until)};
  }
};

namespace vantolo::app {

namespace {
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::atomic<uint32_t> cost_memory_kib{kArgonMemoryKib};
std::atomic<uint32_t> cost_passes{kArgonPasses};
std::atomic<uint32_t> cost_lanes{kArgonLanes};

bool locked_at(const PinAttempts& a, int64_t now) {
  return a.locked_until && now < *a.locked_until;
}

// What a wrong try is audited as and who it is recorded against.
struct WrongTryAudit {
  std::string_view shop_id;
  std::optional<std::string> user_id;
  std::string_view action;          // below the lock-out
  std::string_view locking_action;  // the try that locks
  std::optional<std::string> entity_id;
};

// Counts one wrong try on `key` in one transaction: re-reads the tally, bumps it, locks at the
// fifth, writes the audit entry and commits. Answers the refusal to give. A try that finds the
// tally locked (another try locked it after this one's first look) is refused as locked and
// counts for nothing: counting it would bring the next lock-out after fewer than five tries.
AppError count_wrong_try(AppShared& shared, std::string_view key, int64_t now,
                         const WrongTryAudit& audit) {
  auto refusal = shared.write([&](WriteCtx& ctx) -> Result<AppError> {
    auto tally = VANTOLO_TRY(load_pin_attempts(ctx.conn, key));
    if (locked_at(tally, now)) return AppError::pin_locked(*tally.locked_until - now);

    uint32_t n = tally.failures + 1;
    bool locks = n >= kPinTries;
    uint32_t failures = locks ? 0 : n;
    std::optional<int64_t> locked_until;
    if (locks) locked_until = now + kPinLockSeconds;
    VANTOLO_TRY(save_pin_attempts(ctx.conn, key, failures, locked_until));
    VANTOLO_TRY(write_audit(ctx, audit.shop_id, audit.user_id,
                            locks ? audit.locking_action : audit.action, "user", audit.entity_id,
                            nlohmann::json::object()));
    if (locks) return AppError::pin_locked(kPinLockSeconds);
    return AppError::wrong_pin(kPinTries - n);
  });
  return refusal ? *refusal : refusal.error();
}

// Clears the tally after a right PIN, unless a lock-out began meanwhile.
Status accept_right_pin(AppShared& shared, std::string_view key, int64_t now) {
  return shared.write([&](WriteCtx& ctx) -> Status {
    auto tally = VANTOLO_TRY(load_pin_attempts(ctx.conn, key));
    if (locked_at(tally, now)) return fail(AppError::pin_locked(*tally.locked_until - now));
    return clear_pin_attempts(ctx.conn, key);
  });
}

// The refusal for a try that starts while the tally is locked, if it is.
Result<std::optional<AppError>> refusal_if_locked(AppShared& shared, std::string_view key,
                                                  int64_t now) {
  auto g = shared.lock();
  auto tally = VANTOLO_TRY(load_pin_attempts(g.conn(), key));
  if (locked_at(tally, now))
    return std::optional<AppError>(AppError::pin_locked(*tally.locked_until - now));
  return std::optional<AppError>();
}
}  // namespace

bool is_pin_form(std::string_view pin) {
  return pin.size() == 4 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PinCost pin_cost() {
  return PinCost{cost_memory_kib.load(), cost_passes.load(), cost_lanes.load()};
}

void set_pin_cost(PinCost cost) {
  cost_memory_kib.store(cost.memory_kib);
  cost_passes.store(cost.passes);
  cost_lanes.store(cost.lanes);
}

Result<std::string> hash_pin(std::string_view pin) {
  if (!is_pin_form(pin)) return fail(core::invalid_input("a PIN is exactly 4 digits"));
  const PinCost cost = pin_cost();
  std::vector<uint8_t> salt = platform::random_bytes(kSaltBytes);
  auto text = core::hash_pin_text(pin, salt, cost.passes, cost.memory_kib, cost.lanes, kHashBytes);
  if (!text) return fail(AppError::key("PIN hashing failed"));
  return std::move(*text);
}

bool verify_pin_hash(std::string_view pin, std::string_view stored) {
  // People's rows arrive by sync: the shared verifier refuses a hash that names more cost than it
  // allows before doing any work, so one row cannot hang every sign-in.
  return core::verify_pin_hash(pin, stored);
}

Result<PinAttempts> load_pin_attempts(db::Conn& conn, std::string_view key) {
  auto row = VANTOLO_TRY(db::query_one<StoredTally>(
      conn, "SELECT failures, locked_until FROM pin_attempts WHERE user_id = ?1", key));
  if (!row) return PinAttempts{};
  return PinAttempts{static_cast<uint32_t>(std::clamp<int64_t>(row->failures, 0, UINT32_MAX)),
                     row->locked_until};
}

Status save_pin_attempts(db::Conn& conn, std::string_view key, uint32_t failures,
                         std::optional<int64_t> locked_until) {
  return db::execute(
      conn,
      "INSERT INTO pin_attempts (user_id, failures, locked_until) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT (user_id) DO UPDATE SET failures = excluded.failures, locked_until = "
      "excluded.locked_until",
      key, static_cast<int64_t>(failures), locked_until);
}

Status clear_pin_attempts(db::Conn& conn, std::string_view key) {
  return db::execute(conn, "DELETE FROM pin_attempts WHERE user_id = ?1", key);
}

Status clear_phone_place_attempts(db::Conn& conn, std::string_view user_id) {
  const std::string prefix = phone_place_prefix(user_id);
  return db::execute(conn, "DELETE FROM pin_attempts WHERE substr(user_id, 1, ?2) = ?1", prefix,
                     static_cast<int64_t>(prefix.size()));
}

std::string owner_approval_key(std::string_view shop_id) {
  return "owner-approval:" + std::string(shop_id);
}

std::string tally_key(PinTally tally, std::string_view key) {
  return (tally == PinTally::Phone ? "phone:" : "") + std::string(key);
}

std::string phone_place_prefix(std::string_view user_id) {
  return tally_key(PinTally::Phone, user_id) + "@";
}

std::string phone_place_key(std::string_view user_id, std::string_view place) {
  if (place.empty()) return tally_key(PinTally::Phone, user_id);
  return phone_place_prefix(user_id) + std::string(place);
}

Status save_phone_place(db::Conn& conn, std::string_view user_id, std::string_view address,
                        int64_t now) {
  if (address.empty()) return {};
  VANTOLO_TRY(db::execute(conn,
                          "INSERT INTO phone_pin_places (user_id, address, signed_in_at) VALUES "
                          "(?1, ?2, ?3) ON CONFLICT (user_id, address) DO UPDATE SET "
                          "signed_in_at = excluded.signed_in_at",
                          user_id, address, now));
  VANTOLO_TRY(db::execute(conn, "DELETE FROM phone_pin_places WHERE signed_in_at <= ?1",
                          now - kPhonePlaceSeconds));
  return db::execute(conn,
                     "DELETE FROM phone_pin_places WHERE rowid IN (SELECT rowid FROM "
                     "phone_pin_places ORDER BY signed_in_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
                     static_cast<int64_t>(kPhonePlaces));
}

Status PhonePlaces::load(db::Conn& conn, int64_t now) {
  auto rows = VANTOLO_TRY(db::query_all<StoredPlace>(
      conn,
      "SELECT user_id, address, signed_in_at FROM phone_pin_places WHERE signed_in_at > ?1 "
      "ORDER BY signed_in_at DESC LIMIT ?2",
      now - kPhonePlaceSeconds, static_cast<int64_t>(kPhonePlaces)));
  std::lock_guard lock(mu_);
  for (auto& row : rows) {
    auto& at = signed_in_[std::make_pair(std::move(row.user_id), std::move(row.address))];
    at = std::max(at, row.signed_in_at);
  }
  return {};
}

void PhonePlaces::note(std::string_view user_id, std::string_view address, int64_t now) {
  if (address.empty()) return;
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(user_id), std::string(address));
  auto it = signed_in_.find(key);
  if (it == signed_in_.end() && signed_in_.size() >= kPhonePlaces) {
    std::erase_if(signed_in_, [&](const auto& e) { return now - e.second >= kPhonePlaceSeconds; });
    if (signed_in_.size() >= kPhonePlaces) {
      signed_in_.erase(
          std::min_element(signed_in_.begin(), signed_in_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  signed_in_[std::move(key)] = now;
}

bool PhonePlaces::known(std::string_view user_id, std::string_view address, int64_t now) const {
  if (address.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = signed_in_.find(std::make_pair(std::string(user_id), std::string(address)));
  return it != signed_in_.end() && now - it->second < kPhonePlaceSeconds;
}

Status check_pin(AppShared& shared, const User& user, std::string_view pin, int64_t now,
                 PinTally tally, std::string_view place) {
  std::string key =
      tally == PinTally::Phone ? phone_place_key(user.id, place) : tally_key(tally, user.id);
  auto refusal = VANTOLO_TRY(refusal_if_locked(shared, key, now));
  if (refusal) return fail(*refusal);

  if (verify_pin_hash(pin, user.pin_hash)) return accept_right_pin(shared, key, now);

  return fail(count_wrong_try(
      shared, key, now,
      WrongTryAudit{user.shop_id, user.id, "pin.wrong", "pin.locked_out", user.id}));
}

Result<User> check_owner_approval(AppShared& shared, std::string_view shop_id, std::string_view pin,
                                  std::string_view asking_user_id, int64_t now, PinTally tally) {
  std::string key = tally_key(tally, owner_approval_key(shop_id));
  auto refusal = VANTOLO_TRY(refusal_if_locked(shared, key, now));
  if (refusal) return fail(*refusal);

  std::vector<User> owners;
  {
    auto g = shared.lock();
    auto people = VANTOLO_TRY(list_active_users(g.conn(), shop_id));
    auto loaded = VANTOLO_TRY(load_active_owners(g.conn(), people));
    owners = std::move(loaded);
  }

  for (const auto& owner : owners) {
    if (!verify_pin_hash(pin, owner.pin_hash)) continue;
    VANTOLO_TRY(accept_right_pin(shared, key, now));
    return owner;
  }

  return fail(
      count_wrong_try(shared, key, now,
                      WrongTryAudit{shop_id, std::string(asking_user_id), "approval.wrong_pin",
                                    "approval.wrong_pin", std::nullopt}));
}

}  // namespace vantolo::app
