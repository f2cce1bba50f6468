// Becoming the shop's main computer, starting its servers (then and at every later start), its
// status for the interface, and the join QR code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/phones.hpp"

namespace vantolo::hub {

inline constexpr std::string_view ALREADY_LINKED =
    "this till is already connected to a main computer or the cloud";
inline constexpr std::string_view SET_UP_FIRST = "set up the shop first";

struct HostingStatus {
  bool hosting = false;  // "hosting" is stored as "1"
  bool running = false;  // this run of the program started the servers and still holds them
  std::vector<std::string> addresses;    // "{lan address}:{till port}"
  std::vector<std::string> phone_links;  // "https://{lan address}:{https port}"
  bool operator==(const HostingStatus&) const = default;
};

// What the status and the start are built from where tests need other values than the
// program's.
struct HostingOptions {
  uint16_t first_till_port = 8787;
  uint16_t discovery_port = 8786;
  // This computer's LAN addresses; sync::lan_addresses when empty.
  std::function<std::vector<std::string>()> lan_addresses;
  // The command router phones' commands run through; without it no phone routes are served.
  PhoneDispatch phone_dispatch;
  uint16_t first_phone_port = 8443;
  // Off only for a bench that measures the phone port without known phones (hub.hpp).
  bool known_phones = true;
};

// Starts the main computer's servers at most once per run: a second call answers the running
// till port. A code given while they run is stored in the running store too, so a retry of
// becoming the main computer registers with the code it made. The servers start outside the
// hosting lock: a call while another starts them waits for that start and answers its port, and
// the status meanwhile says they are not running yet.
core::Result<uint16_t> start_hosting(app::App& app, const std::optional<std::string>& code,
                                     const HostingOptions& options = {});

// Owner only. Makes this till the main computer: a registration code, the servers, this till
// registered with its own service over loopback, then "hosting" stored with its audit entry.
// Once the link is stored the till is marked whatever its first sync round did.
core::Result<HostingStatus> become_main_computer(app::App& app, const HostingOptions& options = {});

// Any signed-in person.
core::Result<HostingStatus> hosting_status(app::App& app, const HostingOptions& options = {});

// At start-up on a till marked as the main computer: the servers again, and the till's own sync
// address moved to this run's till port. Nothing when the till is not the main computer.
core::Status restart_hosting(app::App& app, const HostingOptions& options = {});

// Stops the running servers, if any. Called at the end of the program, outside every lock.
void stop_hosting(app::AppShared& shared);

// SVG of the QR code a till or phone scans to join: a full http(s) address as given (one trailing
// "/"), else "http://{address}/?join={code}", or "http://{address}/" without a code.
core::Result<std::string> join_qr(const std::string& address, const std::string& code);
// The text join_qr encodes.
std::string join_text(std::string_view address, std::string_view code);

}  // namespace vantolo::hub

template <> struct vantolo::core::JsonRecord<vantolo::hub::HostingStatus> {
  static constexpr std::string_view name = "HostingStatus";
  static auto fields() {
    using R = vantolo::hub::HostingStatus;
    return std::tuple{field("hosting", &R::hosting), field("running", &R::running),
                      field("addresses", &R::addresses), field("phone_links", &R::phone_links)};
  }
};
