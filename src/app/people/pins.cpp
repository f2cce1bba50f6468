// PIN hashing with argon2id, the wrong-try tallies and their lock-out, and owner approval.
//
// A tally is re-read and bumped inside the very transaction that records a wrong try, and a
// right PIN is only accepted if that transaction finds no lock-out: tries that run in
// parallel (the till and the phones) each count, and one that verifies while another has just
// locked the tally gains nothing.
#include "app/people/pins.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/people/staff_lookup.hpp"
#include "core/hex.hpp"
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
// A phone place's passes as the phones' session table knows them.
struct KnownRow {
  std::string id;
  std::string user_id;
  std::string pass_hash;
  std::optional<std::string> brought_pass_hash;
  int64_t plain = 0;
  int64_t signed_in_at = 0;
};
// A phone place as given up: its id and person.
struct PlaceOf {
  std::string id;
  std::string user_id;
};
}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::PlaceOf> {
  using T = vantolo::app::PlaceOf;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("user_id", &T::user_id)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::KnownRow> {
  using T = vantolo::app::KnownRow;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id),
                      column("user_id", &T::user_id),
                      column("pass_hash", &T::pass_hash),
                      column("brought_pass_hash", &T::brought_pass_hash),
                      column("plain", &T::plain),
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

namespace {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return core::hex_encode(std::span<const uint8_t>(digest, len));
}

bool is_pass_form(std::string_view pass) {
  return pass.size() == kPhonePassChars && std::ranges::all_of(pass, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What a phone's call may bring of passes: a few for each person who signs in on it.
constexpr std::size_t kPassesPresented = kPhonePlacesPerPerson * 4;

// Gives up each place with its tally, which no pass reaches any more.
Status drop_places(db::Conn& conn, const std::vector<PlaceOf>& places) {
  for (const auto& place : places) {
    VANTOLO_TRY(db::execute(conn, "DELETE FROM phone_places WHERE id = ?1", place.id));
    VANTOLO_TRY(clear_pin_attempts(conn, phone_place_key(place.user_id, place.id)));
  }
  return {};
}

}  // namespace

std::string phone_place_cookie(std::string_view user_id, bool secure) {
  return std::string(secure ? kPhonePlaceCookie : kPhonePlainPlaceCookie) +
         sha256_hex(user_id).substr(0, 16);
}

std::string phone_pass_digest(std::string_view pass) { return sha256_hex(pass); }

void PhonePasses::present(std::vector<Pass> passes, bool secure) {
  const std::string_view prefix = secure ? kPhonePlaceCookie : kPhonePlainPlaceCookie;
  std::erase_if(passes, [&](const Pass& p) {
    return !p.first.starts_with(prefix) || p.first.size() != prefix.size() + 16 ||
           !is_pass_form(p.second);
  });
  if (passes.size() > kPassesPresented) passes.resize(kPassesPresented);
  std::lock_guard lock(mu_);
  presented_ = std::move(passes);
  secure_ = secure;
}

bool PhonePasses::secure() const {
  std::lock_guard lock(mu_);
  return secure_;
}

std::string PhonePasses::presented(std::string_view user_id) const {
  std::lock_guard lock(mu_);
  const std::string name = phone_place_cookie(user_id, secure_);
  for (const auto& [cookie, pass] : presented_)
    if (cookie == name) return pass;
  return {};
}

void PhonePasses::give(Pass pass) {
  std::lock_guard lock(mu_);
  given_ = std::move(pass);
}

std::optional<PhonePasses::Pass> PhonePasses::take_given() {
  std::lock_guard lock(mu_);
  return std::exchange(given_, std::nullopt);
}

Result<std::string> find_phone_place(db::Conn& conn, std::string_view user_id,
                                     std::string_view pass, int64_t now, bool plain) {
  if (!is_pass_form(pass)) return std::string();
  // Its newest pass, or the one the phone brought to its last right PIN, whose answer with the
  // newest may never have reached it.
  const std::string hash = sha256_hex(pass);
  auto id = VANTOLO_TRY(db::query_one<std::string>(
      conn,
      "SELECT id FROM phone_places WHERE user_id = ?2 AND signed_in_at > "
      "?3 AND (pass_hash = ?1 OR brought_pass_hash = ?1) AND plain = ?4",
      hash, user_id, now - kPhonePlaceSeconds, static_cast<int64_t>(plain)));
  return id.value_or(std::string());
}

Result<std::string> keep_phone_place(db::Conn& conn, std::string_view user_id,
                                     std::string_view place, std::string_view brought, int64_t now,
                                     bool plain) {
  std::string pass = core::hex_encode(platform::random_bytes(kPhonePassChars / 2));
  const std::string hash = sha256_hex(pass);
  if (!place.empty()) {
    std::optional<std::string> brought_hash;
    if (is_pass_form(brought)) brought_hash = sha256_hex(brought);
    VANTOLO_TRY(db::execute(conn,
                            "UPDATE phone_places SET pass_hash = ?1, brought_pass_hash = ?5, "
                            "signed_in_at = ?2 WHERE id = ?3 AND user_id = ?4 AND plain = ?6",
                            hash, now, place, user_id, brought_hash, static_cast<int64_t>(plain)));
    if (conn.changes() == 1) return pass;
  }
  VANTOLO_TRY(db::execute(conn,
                          "INSERT INTO phone_places (id, user_id, pass_hash, signed_in_at, plain) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          core::hex_encode(platform::random_bytes(8)), user_id, hash, now,
                          static_cast<int64_t>(plain)));
  // Gone by age, anyone's; then the person's own past their bound, the newest kept.
  auto stale = VANTOLO_TRY(
      db::query_all<PlaceOf>(conn, "SELECT id, user_id FROM phone_places WHERE signed_in_at <= ?1",
                             now - kPhonePlaceSeconds));
  VANTOLO_TRY(drop_places(conn, stale));
  auto over = VANTOLO_TRY(
      db::query_all<PlaceOf>(conn,
                             "SELECT id, user_id FROM phone_places WHERE user_id = ?1 "
                             "ORDER BY signed_in_at DESC, rowid DESC LIMIT -1 OFFSET ?2",
                             user_id, static_cast<int64_t>(kPhonePlacesPerPerson)));
  VANTOLO_TRY(drop_places(conn, over));
  // Past the bound in all: the oldest place of whoever holds the most, the signer first among
  // equals, so no one holding fewer than another loses a place to that other's sign-ins.
  for (;;) {
    auto count = VANTOLO_TRY(db::query_one<int64_t>(conn, "SELECT count(*) FROM phone_places"));
    if (count.value_or(0) <= static_cast<int64_t>(kPhonePlaces)) break;
    auto oldest = VANTOLO_TRY(db::query_all<PlaceOf>(
        conn,
        "SELECT id, user_id FROM phone_places WHERE user_id = (SELECT user_id FROM phone_places "
        "GROUP BY user_id ORDER BY count(*) DESC, user_id = ?1 DESC, min(signed_in_at) LIMIT 1) "
        "ORDER BY signed_in_at, rowid LIMIT 1",
        user_id));
    if (oldest.empty()) break;
    VANTOLO_TRY(drop_places(conn, oldest));
  }
  return pass;
}

Result<std::vector<KnownPlacePass>> known_place_passes(db::Conn& conn, int64_t now,
                                                       std::optional<std::string_view> user_id) {
  constexpr std::string_view columns =
      "SELECT id, user_id, pass_hash, brought_pass_hash, plain, signed_in_at FROM phone_places "
      "WHERE signed_in_at > ?1";
  auto rows = VANTOLO_TRY(
      user_id ? db::query_all<KnownRow>(conn, std::string(columns) + " AND user_id = ?2",
                                        now - kPhonePlaceSeconds, *user_id)
              : db::query_all<KnownRow>(conn, std::string(columns), now - kPhonePlaceSeconds));
  std::vector<KnownPlacePass> out;
  for (auto& r : rows) {
    const int64_t until = r.signed_in_at + kPhonePlaceSeconds;
    out.push_back({r.pass_hash, r.user_id, r.plain != 0, until, r.id});
    if (r.brought_pass_hash)
      out.push_back({*r.brought_pass_hash, r.user_id, r.plain != 0, until, r.id});
  }
  return out;
}

Status clear_phone_place_tallies(db::Conn& conn, std::string_view user_id) {
  const std::string prefix = phone_place_prefix(user_id);
  return db::execute(conn, "DELETE FROM pin_attempts WHERE substr(user_id, 1, ?2) = ?1", prefix,
                     static_cast<int64_t>(prefix.size()));
}

Status drop_phone_places(db::Conn& conn, std::string_view user_id) {
  auto places = VANTOLO_TRY(db::query_all<PlaceOf>(
      conn, "SELECT id, user_id FROM phone_places WHERE user_id = ?1", user_id));
  VANTOLO_TRY(drop_places(conn, places));
  // Tallies of places given up before (none should be left) go with the person's.
  const std::string prefix = phone_place_prefix(user_id);
  return db::execute(conn, "DELETE FROM pin_attempts WHERE substr(user_id, 1, ?2) = ?1", prefix,
                     static_cast<int64_t>(prefix.size()));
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
