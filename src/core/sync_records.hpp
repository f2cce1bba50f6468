// The records of the sync protocol between a till and a sync service, with the one reader and the
// one writer of each: compact JSON, members in their order, read whole or refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sync_tables.hpp"

namespace vantolo::core {

// Sent as "x-vantolo-sync-format" on every request and reply.
inline constexpr uint32_t SYNC_FORMAT = 1;

struct RegisterRequest {
  std::string registration_code;
  std::string shop_id;
  std::string shop_name;
  std::string device_id;
  std::string device_name;
  std::string receipt_prefix;
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterResponse {
  std::string token;
  bool operator==(const RegisterResponse&) const = default;
};

struct PairingCodeRequest {
  std::string owner_user_id;
  std::string pin;
  bool operator==(const PairingCodeRequest&) const = default;
};

struct PairingCodeResponse {
  std::string code;
  int64_t expires_at = 0;
  bool operator==(const PairingCodeResponse&) const = default;
};

struct RedeemRequest {
  std::string code;
  std::string device_id;
  std::string device_name;
  bool operator==(const RedeemRequest&) const = default;
};

struct RedeemResponse {
  std::string token;
  std::string shop_id;
  std::string receipt_prefix;
  bool operator==(const RedeemResponse&) const = default;
};

struct Row {
  std::string table;
  DataObject data;
  bool operator==(const Row&) const = default;
};

struct PushRequest {
  std::vector<Row> rows;
  bool operator==(const PushRequest&) const = default;
};

struct Rejected {
  std::string table;
  std::string id;
  std::string reason;
  bool operator==(const Rejected&) const = default;
};

struct PushResponse {
  uint64_t accepted = 0;
  uint64_t kept = 0;
  std::vector<Row> conflicts;
  std::vector<Rejected> rejected;
  bool operator==(const PushResponse&) const = default;
};

struct PullRequest {
  int64_t since = 0;
  uint32_t limit = 0;
  // Asks for this device's own rows as well: a till restored from a backup takes back what it
  // sent after the backup. Absent on an ordinary pull, and then not written at all.
  std::optional<bool> include_own;
  bool operator==(const PullRequest&) const = default;
};

struct PulledRow {
  int64_t seq = 0;
  std::string table;
  DataObject data;
  bool operator==(const PulledRow&) const = default;
};

struct PullResponse {
  std::vector<PulledRow> rows;
  int64_t next = 0;
  bool more = false;
  // True when the page holds the caller's own rows because it asked; a service that does not
  // know the request's flag leaves it out.
  std::optional<bool> include_own;
  bool operator==(const PullResponse&) const = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string receipt_prefix;
  std::optional<int64_t> last_seen;  // none: no contact recorded
  bool revoked = false;
  bool operator==(const DeviceInfo&) const = default;
};

// The reply of the device list: a bare JSON array, not an object.
using DeviceList = std::vector<DeviceInfo>;

struct ApiError {
  std::string code;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

// Deepest nesting of containers inside one value of a data object; deeper is unreadable.
inline constexpr int DATA_VALUE_DEPTH = 64;

// The reader of record R (one of the fifteen above, or DeviceList): the whole body in one pass,
// without a copy of it. A refusal names the fault and where it stands ("missing field `token` at
// line 1 column 2"). Defined for exactly those types.
template <typename R> JsonRead<R> read_sync(std::string_view body);

// The writers: compact, members in their order, never failing (invalid UTF-8 inside a text is
// written as U+FFFD).
std::string write_sync(const RegisterRequest& r);
std::string write_sync(const RegisterResponse& r);
std::string write_sync(const PairingCodeRequest& r);
std::string write_sync(const PairingCodeResponse& r);
std::string write_sync(const RedeemRequest& r);
std::string write_sync(const RedeemResponse& r);
std::string write_sync(const Row& r);
std::string write_sync(const PushRequest& r);
std::string write_sync(const Rejected& r);
std::string write_sync(const PushResponse& r);
std::string write_sync(const PullRequest& r);
std::string write_sync(const PulledRow& r);
std::string write_sync(const PullResponse& r);
std::string write_sync(const DeviceList& r);
std::string write_sync(const ApiError& r);
std::string write_sync(const DeviceInfo& r);

// A data object on its own (the service keeps stored rows in this form): read under the same
// rules as inside a record, written with its keys in ascending byte order.
JsonRead<DataObject> read_data_object(std::string_view body);
std::string write_data_object(const DataObject& data);

}  // namespace vantolo::core
