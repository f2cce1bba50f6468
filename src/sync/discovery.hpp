// Finding the shop's main computer on the local network: the probe and its answer, which of
// this computer's adapters count as the shop network, this computer's LAN addresses, and
// storing a found address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"

namespace vantolo::sync {

struct DiscoveredShop {
  std::string shop_id;
  std::string shop_name;
  std::string address;  // IP address, a colon and the port: "192.168.1.5:8787"
  bool operator==(const DiscoveredShop&) const = default;
};

// An IPv4 address and its netmask, host order.
struct LanInterface {
  uint32_t address = 0;
  uint32_t netmask = 0;
  bool operator==(const LanInterface&) const = default;
};

inline constexpr uint16_t DISCOVERY_PORT = 8786;

struct DiscoveryOptions {
  uint16_t port = DISCOVERY_PORT;
  // Where the probe goes; the broadcast addresses, loopback and each adapter's directed
  // broadcast when none are given.
  std::optional<std::vector<std::string>> destinations;
  std::chrono::milliseconds window{1500};
  // What stands in for a loopback source; this computer's LAN addresses when not given.
  std::function<std::vector<std::string>()> lan_addresses;
};

// Sends the probe for `shop_id` ("*" when none) and gathers answers for the window; one entry
// per shop, in arrival order. Never fails: a failure ends in a shorter list.
std::vector<DiscoveredShop> discover_main_computers(const std::optional<std::string>& shop_id,
                                                    const DiscoveryOptions& options = {});

// The adapter filter: whether an IPv4 address of the adapter `name` belongs to the shop network.
// Loopback, virtual and VPN adapters, and addresses outside the private ranges, do not.
bool is_lan_address(std::string_view name, uint32_t address, uint32_t netmask);

// The accepted addresses of this computer, in the system's order.
std::vector<LanInterface> lan_interfaces();
// Their addresses as text: those beginning 192 first, each group ascending, no repeats.
std::vector<std::string> lan_addresses();
std::vector<std::string> order_lan_addresses(std::vector<uint32_t> addresses);

std::string ipv4_text(uint32_t address);

// Stores "server_url" in one write transaction.
core::Status save_sync_server(app::AppShared& shared, std::string_view address);

}  // namespace vantolo::sync
