// The one way a request's head is routed, for HTTP/1.1 and HTTP/2 alike: the server's front
// guard, the router, the route's limit against a declared length, and then what the protocol is
// left to do (the route's guard, where its place says, and the body within its limit and rate).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/http_server.hpp"

namespace vantolo::net::detail {

struct ServerCore;

struct HeadRoute {
  enum class Kind {
    Route,     // the route takes it: its guard, then its body
    Answer,    // answered from the head (404, 405, 413, the front guard's own answer)
    Stopping,  // the server is stopping and calls no guard
  };
  Kind kind = Kind::Route;
  Response answer;                          // Answer: sent as it is, the body never read
  const Headers* headers = nullptr;         // the route group's answer headers, for any answer
  const Handler* handler = nullptr;         // Route
  std::size_t body_limit = 0;               // the route's, when one matched (also for its 413)
  const Guard* guard = nullptr;             // Route: its guard, still to run; null: none
  const GuardPlace* guard_place = nullptr;  // where the guard runs; null: here, on the I/O thread

  bool guard_elsewhere() const { return guard != nullptr && guard_place != nullptr; }
};

// Routes `head`, whose body declares `declared` bytes when it says. Runs the front guard here;
// the route's guard is left to the caller, which runs it where `guard_place` says.
HeadRoute route_head(ServerCore& core, const Request& head, std::optional<std::uint64_t> declared);

// The length a request's "content-length" declares, when it is one decimal number that fits.
std::optional<std::uint64_t> declared_length(const Request& head);

// When a body must have brought more bytes. It has `body_grace` from its start; each byte then
// earns it 1/`min_body_rate` of a second more, but never more than `body_grace` ahead of now, so
// the rate is measured over its recent bytes: a body that came fast and then trickles a byte at
// a time is cut once its recent bytes fall behind, instead of living on the credit of its start.
class BodyDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  void start(const ServerOptions& o, Clock::time_point now) { due_ = now + o.body_grace; }
  void took(const ServerOptions& o, std::size_t bytes, Clock::time_point now);
  Clock::time_point due() const { return due_; }

 private:
  Clock::time_point due_{};
};

}  // namespace vantolo::net::detail
