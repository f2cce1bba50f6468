// The device and sync commands: finding main computers, syncing now, the sync status, pairing
// codes, the shop's devices as the service knows them and removing one; and the records the
// interface gets from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sync_records.hpp"
#include "sync/discovery.hpp"
#include "sync/round.hpp"

namespace vantolo::sync {

// Filled by sync_status from stored state under one hold of the lock, without contacting the
// service. "connected" therefore means that a token is stored, not that the service answers.
struct SyncStatus {
  bool connected = false;
  std::optional<std::string> server_url;
  // None when nothing is stored and also when the stored text can't be read: read_last_sync_at
  // turns "-5" into -5 but "12x" into none.
  std::optional<int64_t> last_sync_at;
  std::optional<std::string> last_error;
  int64_t pending = 0;
  bool operator==(const SyncStatus&) const = default;
};

inline constexpr std::string_view NO_LINK_FOR_CODE =
    "make this the main computer first (Settings → Devices)";
inline constexpr std::string_view REMOVING_THIS_DEVICE =
    "you can't remove the device you are using";

// "last_sync_at" as stored: an optional sign and decimal digits that fit, else none.
std::optional<int64_t> read_last_sync_at(const std::optional<std::string>& stored);

// Probes with no shop id, so it asks for shops of any id, and blocks the caller for the default
// discovery window. An empty list can also mean that the socket could not be opened.
std::vector<DiscoveredShop> find_main_computers();
core::Result<SyncSummary> sync_now(app::App& app);
core::Result<SyncStatus> sync_status(app::App& app);
// Needs the ManageStaff right and a stored link. A sync round runs first, because the service
// checks `pin` against the owner's row it last received; if that round fails, no code is
// requested.
core::Result<core::PairingCodeResponse> new_pairing_code(app::App& app, const std::string& pin);
core::Result<core::DeviceList> cloud_devices(app::App& app);
// Refuses this device's own id before anything is written. A failed first round is only logged.
// The deletion, the row's earlier version and the audit entry share one write. Success is also
// returned when the second round fails, since a later round can still send the removal; a refusal
// in the second round comes back as an error with its reason.
core::Status remove_device(app::App& app, const std::string& device_id);

}  // namespace vantolo::sync

// The refused rows that remove_device reads from the summary are not listed here, so they don't
// reach the interface.
template <> struct vantolo::core::JsonRecord<vantolo::sync::SyncSummary> {
  static constexpr std::string_view name = "SyncSummary";
  static auto fields() {
    using R = vantolo::sync::SyncSummary;
    return std::tuple{field("pushed", &R::pushed), field("pulled", &R::pulled),
                      field("conflicts", &R::conflicts), field("rejected", &R::rejected),
                      field("busy", &R::busy)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::sync::SyncStatus> {
  static constexpr std::string_view name = "SyncStatus";
  static auto fields() {
    using R = vantolo::sync::SyncStatus;
    return std::tuple{field("connected", &R::connected), field("server_url", &R::server_url),
                      field("last_sync_at", &R::last_sync_at), field("last_error", &R::last_error),
                      field("pending", &R::pending)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::sync::DiscoveredShop> {
  static constexpr std::string_view name = "DiscoveredShop";
  static auto fields() {
    using R = vantolo::sync::DiscoveredShop;
    return std::tuple{field("shop_id", &R::shop_id), field("shop_name", &R::shop_name),
                      field("address", &R::address)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::core::DeviceInfo> {
  static constexpr std::string_view name = "CloudDevice";
  static auto fields() {
    using R = vantolo::core::DeviceInfo;
    return std::tuple{field("id", &R::id), field("name", &R::name),
                      field("receipt_prefix", &R::receipt_prefix),
                      field("last_seen", &R::last_seen), field("revoked", &R::revoked)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::core::PairingCodeResponse> {
  static constexpr std::string_view name = "PairingCode";
  static auto fields() {
    using R = vantolo::core::PairingCodeResponse;
    return std::tuple{field("code", &R::code), field("expires_at", &R::expires_at)};
  }
};
