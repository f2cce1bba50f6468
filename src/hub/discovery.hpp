// The discovery responder: answers a till's UDP probe for this shop with the shop's id, name and
// till port, on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec/runtime.hpp"

namespace vantolo::hub {

inline constexpr std::string_view FIND_PREFIX = "VANTOLO-FIND 1";

// The answer's JSON: {"shop_id":…,"shop_name":…,"port":…}, compact, keys in that order.
std::string write_answer(std::string_view shop_id, std::string_view shop_name, uint16_t port);

// Whether a received datagram asks for this shop: valid UTF-8, the prefix, then "*" or the shop
// id exactly (case counts) with any white space around it. Allocates nothing.
bool asks_for_shop(std::string_view datagram, std::string_view shop_id);

// How many answers the responder gives, per source address and in all: a burst, then a steady
// rate. A probe's source can be forged and its answer is several times its size, so without a
// bound the responder would flood whatever machine a forger names. A till's search sends a few
// probes at once, well inside the burst.
inline constexpr double ANSWERS_PER_SOURCE_BURST = 16;
inline constexpr double ANSWERS_PER_SOURCE_EACH_SECOND = 4;
inline constexpr double ANSWERS_BURST = 64;
inline constexpr double ANSWERS_EACH_SECOND = 32;
// Sources remembered at once; past this, those back to a full burst are forgotten (all of them
// when that frees too little: the overall bound still holds).
inline constexpr std::size_t ANSWER_SOURCES = 1024;

class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnswerBudget(Clock::time_point now) : overall_{ANSWERS_BURST, now} {}
  // Whether a probe from `source` (an IPv4 address) may be answered at `now`; counts the answer.
  bool allow(uint32_t source, Clock::time_point now);
  std::size_t sources() const { return sources_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  std::unordered_map<uint32_t, Bucket> sources_;
  Bucket overall_;
};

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
