// How long a client address waits after the server has cut one of its connections for abuse:
// its new connections are closed at once, before any TLS work, for a wait that runs from the cut
// and doubles with each cut that follows soon after, in a table of bounded size.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantolo::net {

class CutBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // The first cut makes the address wait `first`, each further cut twice the last wait, up to
  // `longest`. An address that has had no cut for `forget` after its wait ends starts again.
  explicit CutBackoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                      std::chrono::milliseconds longest = std::chrono::seconds(64),
                      std::chrono::milliseconds forget = std::chrono::minutes(10),
                      std::size_t max_addresses = 4096);
  CutBackoff(const CutBackoff&) = delete;
  CutBackoff& operator=(const CutBackoff&) = delete;

  // One of `address`'s connections was cut now.
  void cut(const std::string& address, Clock::time_point now = Clock::now());
  // Whether `address` is still waiting.
  bool waiting(const std::string& address, Clock::time_point now = Clock::now()) const;
  // A new connection from `address`: true while it waits, and the connection is refused. A
  // refusal does not start the wait again: a phone behind the same address, retrying, is served
  // once the wait that the cut began is over. A client that comes back only to be cut again
  // waits twice as long each time, so it never gets more than a connection's budget a wait.
  bool knock(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point until;
    std::chrono::milliseconds wait{0};
  };
  const std::chrono::milliseconds first_, longest_, forget_;
  const std::size_t max_addresses_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  Clock::time_point swept_;                         // guarded by mu_
};

}  // namespace vantolo::net
