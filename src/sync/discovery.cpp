// The probe over UDP, the strict reading of answers, and the adapter filter.
#include "sync/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "app/sync_state.hpp"
#include "core/json.hpp"
#include "platform/network.hpp"

namespace vantolo::sync {

// Carries no host: discover_main_computers takes that from the datagram's source address and only
// the port from here.
struct DiscoveryAnswer {
  std::string shop_id;
  std::string shop_name;
  uint16_t port = 0;
};

}  // namespace vantolo::sync

template <> struct vantolo::core::JsonRecord<vantolo::sync::DiscoveryAnswer> {
  static constexpr std::string_view name = "Answer";
  static auto fields() {
    using R = vantolo::sync::DiscoveryAnswer;
    return std::tuple{field("shop_id", &R::shop_id), field("shop_name", &R::shop_name),
                      field("port", &R::port)};
  }
};

namespace vantolo::sync {

namespace {

// Matched anywhere in the adapter's name after it is lowercased, so entries must be in lower case.
// "vpn" also catches "openvpn0".
constexpr std::array<std::string_view, 11> VIRTUAL_WORDS{
    "vethernet", "virtualbox", "vmware",    "hyper-v",  "wsl",    "docker",
    "loopback",  "vpn",        "tailscale", "zerotier", "hamachi"};
// Linux's names of virtual, container and tunnel adapters, which begin with these.
constexpr std::array<std::string_view, 10> VIRTUAL_PREFIXES{
    "veth", "br-", "docker", "virbr", "vboxnet", "vmnet", "tun", "tap", "wg", "zt"};

// None for anything that isn't JSON, repeats a key or doesn't read as the record; the caller then
// skips that datagram and keeps listening.
std::optional<DiscoveryAnswer> read_answer(std::string_view bytes) {
  auto json = core::parse_json(bytes, core::RepeatedKeys::Refuse);
  if (!json) return std::nullopt;
  auto answer = core::read_json<DiscoveryAnswer>(*json);
  if (!answer) return std::nullopt;
  return *answer;
}

// A socket closed on every path.
struct Socket {
  // -1 means nothing to close. The destructor closes the descriptor, so a copy of this struct
  // would close it twice.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string ipv4_text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool is_lan_address(std::string_view name, uint32_t address, uint32_t) {
  if ((address >> 24) == 127) return false;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (auto word : VIRTUAL_WORDS)
    if (lower.find(word) != std::string::npos) return false;
  // These are tested only at the start of the name, because short ones such as "tap" or "wg" could
  // occur inside an ordinary adapter's name.
  for (auto prefix : VIRTUAL_PREFIXES)
    if (lower.starts_with(prefix)) return false;
  uint32_t a = address >> 24, b = (address >> 16) & 255;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// When the adapters can't be read the list is empty, and discovery still probes its two fixed
// destinations.
std::vector<LanInterface> lan_interfaces() {
  std::vector<LanInterface> out;
  auto adapters = platform::adapter_addresses();
  if (!adapters) return out;
  for (const auto& a : *adapters) {
    if (a.loopback || a.ipv6) continue;
    if (is_lan_address(a.name, a.address, a.netmask)) out.push_back({a.address, a.netmask});
  }
  return out;
}

std::vector<std::string> order_lan_addresses(std::vector<uint32_t> addresses) {
  auto key = [](uint32_t a) { return std::pair{(a >> 24) != 192, a}; };
  std::sort(addresses.begin(), addresses.end(),
            [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
  // std::unique drops only neighbouring repeats, so this has to follow the sort.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::string> out;
  for (uint32_t a : addresses) out.push_back(ipv4_text(a));
  return out;
}

std::vector<std::string> lan_addresses() {
  std::vector<uint32_t> addresses;
  for (const auto& i : lan_interfaces()) addresses.push_back(i.address);
  return order_lan_addresses(std::move(addresses));
}

std::vector<DiscoveredShop> discover_main_computers(const std::optional<std::string>& shop_id,
                                                    const DiscoveryOptions& options) {
  std::vector<DiscoveredShop> found;
  Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
  if (s.fd < 0) return found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is left at zero, so the system picks a free one; answers return to it.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return found;
  // Without SO_BROADCAST the system refuses sends to broadcast addresses.
  int one = 1;
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);

  const std::string probe = "VANTOLO-FIND 1 " + shop_id.value_or("*");
  std::vector<std::string> destinations;
  if (options.destinations) {
    destinations = *options.destinations;
  } else {
    // The loopback address reaches a main computer program running on this same machine.
    destinations = {"255.255.255.255", "127.0.0.1"};
    for (const auto& i : lan_interfaces())
      destinations.push_back(ipv4_text(i.address | ~i.netmask));
  }
  for (const auto& d : destinations) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    // Text that isn't an IPv4 address is skipped, and send results are ignored, so one bad
    // destination doesn't stop the others.
    if (::inet_pton(AF_INET, d.c_str(), &to.sin_addr) != 1) continue;
    (void)::sendto(s.fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }

  // One deadline covers the whole gathering, so a stream of answers can't prolong it, and the
  // steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + options.window;
  std::array<char, 512> buffer;
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // A zero timeval would make recvfrom wait without limit, so the loop must end here first.
    // Counting in microseconds keeps even the smallest remainder above zero; 1,500,000 becomes 1 s
    // and 500,000 µs.
    if (remaining.count() <= 0) break;
    timeval tv{static_cast<time_t>(remaining.count() / 1'000'000),
               static_cast<suseconds_t>(remaining.count() % 1'000'000)};
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    // The timeout, which is the usual ending, and any other receive error both stop the gathering
    // and keep what was found.
    if (n < 0) break;
    auto answer = read_answer(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!answer) continue;
    uint32_t source = ntohl(from.sin_addr.s_addr);
    std::string host = ipv4_text(source);
    // A loopback address would be useless to another device, so this computer's first LAN address
    // replaces it. With no LAN address the loopback one stays.
    if ((source >> 24) == 127) {
      auto lan = options.lan_addresses ? options.lan_addresses() : lan_addresses();
      if (!lan.empty()) host = lan.front();
    }
    // One computer can answer several times, since the probe goes to several destinations. The
    // first answer for a shop id is kept, with its host.
    if (std::any_of(found.begin(), found.end(),
                    [&](const DiscoveredShop& f) { return f.shop_id == answer->shop_id; }))
      continue;
    found.push_back(DiscoveredShop{answer->shop_id, answer->shop_name,
                                   host + ":" + std::to_string(answer->port)});
  }
  return found;
}

core::Status save_sync_server(app::AppShared& shared, std::string_view address) {
  return shared.write(
      [&](app::WriteCtx& ctx) { return app::set_sync_state(ctx.conn, "server_url", address); });
}

}  // namespace vantolo::sync
