// The adapter list through getifaddrs.
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vantolo::platform {

std::optional<std::vector<AdapterAddress>> adapter_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<AdapterAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may come without an address, so the null test must come before any read of
    // `sa_family`.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    AdapterAddress one;
    one.name = a->ifa_name ? a->ifa_name : "";
    if (a->ifa_addr->sa_family == AF_INET) {
      one.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if (a->ifa_netmask)
        one.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      one.loopback = (one.address >> 24) == 127;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      one.ipv6 = true;
      const auto& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      one.loopback = std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    } else {
      // Other families, such as the link-layer entries Linux lists, hold no IP address and are
      // dropped.
      continue;
    }
    out.push_back(std::move(one));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vantolo::platform
