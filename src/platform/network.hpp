// This computer's network adapters and their addresses, as the operating system lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantolo::platform {

struct AdapterAddress {
  std::string name;       // the adapter's name ("eth0", "wlp2s0", "docker0")
  bool ipv6 = false;      // IPv4 otherwise
  bool loopback = false;  // 127.x.x.x or ::1
  uint32_t address = 0;   // IPv4 only, in host order
  uint32_t netmask = 0;   // IPv4 only, in host order
};

// Every address of every adapter that is up, in the order the system lists them; none when the
// list cannot be read.
std::optional<std::vector<AdapterAddress>> adapter_addresses();

}  // namespace vantolo::platform
