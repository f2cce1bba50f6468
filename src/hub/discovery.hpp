// The discovery responder: answers a till's UDP probe for this shop with the shop's id, name and
// till port, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exec/runtime.hpp"

namespace vantolo::hub {

inline constexpr std::string_view FIND_PREFIX = "VANTOLO-FIND 1";

// The answer's JSON: {"shop_id":…,"shop_name":…,"port":…}, compact, keys in that order.
std::string write_answer(std::string_view shop_id, std::string_view shop_name, uint16_t port);

// Whether a received datagram asks for this shop: valid UTF-8, the prefix, then "*" or the shop
// id exactly (case counts) with any white space around it. Allocates nothing.
bool asks_for_shop(std::string_view datagram, std::string_view shop_id);

struct Responder {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<exec::Thread> thread;  // none when the socket or the thread could not be made
};

// Binds UDP `port` on every IPv4 interface (no address reuse: a second main computer on this
// computer must not share it) and starts "main-computer-finder". Never fails: without a socket
// it logs a warning and answers a responder without a thread.
Responder spawn_discovery_responder(std::string shop_id, std::string_view shop_name,
                                    uint16_t till_port, uint16_t port);

}  // namespace vantolo::hub
