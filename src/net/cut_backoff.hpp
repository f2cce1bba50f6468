// How long a client address waits after the server has cut one of its connections for abuse:
// its new connections are closed at once, before any TLS work, for a wait that doubles with each
// cut that follows soon after and starts over whenever the address comes back before it ends, in
// a table of bounded size.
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
  // A new connection from `address`: true while it waits, and the connection is refused; its wait
  // then starts over from now. A client that opens its connections again as soon as they are
  // cut or refused so keeps waiting for as long as it keeps coming back, and never again has a
  // handshake and a fresh budget of a new connection from the server each time a wait ends.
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
