// The sync service's storage: the operations its handlers call by name (they never see SQL), the
// device record and the one error every operation may answer. A store kind implements Store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_tables.hpp"

namespace vantolo::server {

// A device as the service keeps it. Only the hash of its bearer token is ever stored.
struct Device {
  std::string id;
  std::string shop_id;
  std::string name;
  std::string receipt_prefix;
  std::string token_hash;
  std::optional<int64_t> last_seen;
  bool revoked = false;
  bool operator==(const Device&) const = default;
};

// What a caller may do about a failed operation. Transient: the database could not be reached or
// asked for the work again (a lost connection, a busy file, a serialisation failure); the same
// request later may pass. Conflict: a row the operation would make is already there (a key or
// constraint of the schema refused it). Internal: anything else; trying again will not help.
enum class StoreErrorKind { Transient, Conflict, Internal };

// The failure of a store operation. Its text goes to standard error only, never to a client.
struct StoreError {
  std::string text;
  StoreErrorKind kind = StoreErrorKind::Internal;
  bool operator==(const StoreError&) const = default;
};

// The device id of no device: a pull page that leaves out none of the shop's rows. Bound as an
// empty text, never as NULL (a comparison with NULL would leave out every row).
inline constexpr std::string_view NO_DEVICE = "";

template <typename T> using StoreResult = std::expected<T, StoreError>;
using StoreStatus = std::expected<void, StoreError>;

inline std::unexpected<StoreError> store_fail(std::string text,
                                              StoreErrorKind kind = StoreErrorKind::Internal) {
  return std::unexpected<StoreError>(StoreError{std::move(text), kind});
}

// A pull page stops taking rows once the data it holds passes this many bytes (it always holds at
// least one row), so a page of large rows never costs the service, or the till, more than this.
inline constexpr std::size_t MAX_PULL_PAGE_BYTES = 8 * 1024 * 1024;

// Called with each statement's text before it runs; what it throws fails that operation as an
// exception inside it would. Tests inject store failures with it; the program passes none.
using StatementHook = std::function<void(std::string_view sql)>;

// What a registration hands the store: the claim of a code, the shop it makes and its first
// device, all kept or all refused together.
struct Registration {
  std::string code;  // normalised
  std::string shop_id;
  std::string shop_name;
  Device device;  // token_hash and last_seen filled in
  int64_t now = 0;
};

// A spent code answers the device that spent it again for this long, so a lost reply does not
// lock the device out for good.
inline constexpr int64_t REPEAT_WINDOW_SECONDS = 600;

// A synced row's place in its shop.
struct RowKey {
  std::string table;
  std::string id;
  auto operator<=>(const RowKey&) const = default;
};

// What one push reads and writes of its shop, all inside the push's one transaction: a push is
// stored whole or not at all.
class PushTx {
 public:
  virtual ~PushTx() = default;
  // The rows the push is about to look at, so that a store across a network can read them in one
  // round trip; a store kind that reads cheaply one by one ignores it.
  virtual StoreStatus preload(const std::vector<RowKey>& keys) {
    (void)keys;
    return {};
  }
  virtual StoreResult<std::optional<core::DataObject>> stored_row(std::string_view table,
                                                                  std::string_view row_id) = 0;
  // Among the shop's live closes (no "deleted_at", or a null one) of the date with another id,
  // the one stored first.
  virtual StoreResult<std::optional<core::DataObject>>
  other_live_day_close(std::string_view business_date, std::string_view row_id) = 0;
  // Inserts or replaces the row under a number above every number given before; answers it.
  virtual StoreResult<int64_t> upsert_row(std::string_view table, std::string_view row_id,
                                          const core::DataObject& data) = 0;
  // A device of another shop is not touched.
  virtual StoreStatus revoke_device(std::string_view device_id) = 0;
};

// A pull's rows and the shop's highest number, read in one snapshot. `cut`: the page stopped at
// MAX_PULL_PAGE_BYTES before a row that would have followed.
struct PullPage {
  std::vector<int64_t> seqs;
  std::vector<std::string> tables;
  std::vector<core::DataObject> data;
  int64_t max_seq = 0;
  bool cut = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // The device whose token hashes to `token_hash`, revoked or not; none when no device has it.
  virtual StoreResult<std::optional<Device>> device_by_token_hash(std::string_view token_hash) = 0;
  virtual StoreStatus touch_device(std::string_view device_id, int64_t now) = 0;
  // Every device of the shop, revoked ones included, ordered by receipt letters (byte order).
  virtual StoreResult<std::vector<Device>> list_shop_devices(std::string_view shop_id) = 0;
  // The receipt letters of the shop's live devices rows as its tills pushed them, in no order.
  virtual StoreResult<std::vector<std::string>>
  live_device_row_letters(std::string_view shop_id) = 0;

  // Spends an unspent, unexpired code and creates the shop with its first device in one
  // transaction. The same registration repeated within REPEAT_WINDOW_SECONDS (same code, shop
  // and device, the device not removed) replaces that device's token hash instead. False when
  // refused; nothing changes then, so a code refused for a shop already present stays unspent.
  virtual StoreResult<bool> register_shop(const Registration& r) = 0;
  // Stores an unspent code; a code already stored is kept as it is (a spent one stays spent), so
  // the program can be started again with the same command line.
  virtual StoreStatus insert_registration_code(std::string_view code) = 0;

  virtual StoreStatus insert_pairing_code(std::string_view code, std::string_view shop_id,
                                          int64_t expires_at) = 0;
  // Marks the code used when it is unused and expires after `now`; answers its shop.
  virtual StoreResult<std::optional<std::string>> redeem_pairing_code(std::string_view code,
                                                                      int64_t now) = 0;
  // The shop of a pairing code that `device_id` itself spent within the repeat window.
  virtual StoreResult<std::optional<std::string>>
  repeated_redeem_shop(std::string_view code, std::string_view device_id, int64_t now) = 0;
  // Stores a device that joined with the pairing code `code`, remembering which device spent it.
  virtual StoreStatus insert_paired_device(const Device& device, std::string_view code,
                                           int64_t now) = 0;
  // Gives the device that spent `code` within the repeat window a new token hash; answers the
  // device, or none when the code, the device or the window does not fit (or it was removed).
  virtual StoreResult<std::optional<Device>> renew_paired_device(std::string_view code,
                                                                 std::string_view device_id,
                                                                 std::string_view new_token_hash,
                                                                 int64_t now) = 0;

  // Runs `body` in one transaction over the rows of `shop_id` pushed by `device_id`: committed
  // when it succeeds, rolled back (nothing stored) when it or the commit fails.
  virtual StoreStatus push(std::string_view shop_id, std::string_view device_id,
                           const std::function<StoreStatus(PushTx&)>& body) = 0;
  // Up to `count` rows of the shop above `since` not last written by `device_id` (NO_DEVICE
  // leaves out no row), in ascending number, none above the shop's highest number read in the same
  // snapshot, and no row after the one whose data passes MAX_PULL_PAGE_BYTES.
  virtual StoreResult<PullPage> pull_page(std::string_view shop_id, int64_t since,
                                          std::string_view device_id, int64_t count) = 0;

  // The stored data of a synced row, or none.
  virtual StoreResult<std::optional<core::DataObject>>
  get_synced_row(std::string_view shop_id, std::string_view table, std::string_view row_id) = 0;
};

}  // namespace vantolo::server
