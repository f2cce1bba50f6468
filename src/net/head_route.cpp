// The shared head step of both protocols, and the route guard's run where its place says.
#include "net/detail/head_route.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include "net/detail/route_calls.hpp"
#include "net/detail/session.hpp"

namespace vantolo::net::detail {

std::optional<std::uint64_t> declared_length(const Request& head) {
  auto text = head.header("content-length");
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

HeadRoute route_head(ServerCore& core, const Request& head, std::optional<std::uint64_t> declared) {
  HeadRoute out;
  auto answer = [&](Response r) {
    out.kind = HeadRoute::Kind::Answer;
    out.answer = std::move(r);
    return out;
  };
  if (core.options.front) {
    if (!core.enter()) {
      out.kind = HeadRoute::Kind::Stopping;
      return out;
    }
    auto refused = call_guard(core.options.front, head);
    core.leave();
    if (refused) return answer(std::move(*refused));
  }
  auto match = core.router->match(head.method, head.path);
  out.headers = match.headers;
  if (match.kind == Router::Match::Kind::NotFound) return answer(Response::text(404, "not found"));
  if (match.kind == Router::Match::Kind::MethodNotAllowed) {
    return answer(
        std::move(Response::text(405, "method not allowed").with_header("Allow", match.allow)));
  }
  out.body_limit = match.body_limit;
  // A declared length over the limit is refused before a byte of the body is read.
  if (declared && *declared > match.body_limit) {
    return answer(Response::text(413, "request body too large"));
  }
  out.handler = match.handler;
  if (match.guard && *match.guard) {
    out.guard = match.guard;
    if (match.guard_place && *match.guard_place) out.guard_place = match.guard_place;
  }
  return out;
}

void BodyDeadline::took(const ServerOptions& o, std::size_t bytes, Clock::time_point now) {
  auto earned =
      std::chrono::microseconds(bytes * 1'000'000 / std::max<std::size_t>(1, o.min_body_rate));
  due_ = std::min<Clock::time_point>(due_ + std::chrono::duration_cast<Clock::duration>(earned),
                                     now + o.body_grace);
}

// The route's guard sees the head alone: a refused caller never has a byte of its body read.
// One that may block runs where the route's work does, off the I/O thread, while the request
// waits; the verdict comes back on this connection's strand. Work handed elsewhere enters the
// server's calls when its turn comes, so a stop never waits for a pool to reach it.
void Session::check_guard(const HeadRoute& route, const Request& head, GuardVerdict then) {
  if (!impl_->enter()) return then(*this, GuardOutcome::Stopping, {});
  if (!route.guard_elsewhere()) {
    auto refused = call_guard(*route.guard, head);
    impl_->leave();
    return then(*this, refused ? GuardOutcome::Refused : GuardOutcome::Passed, std::move(refused));
  }
  impl_->leave();
  // The guard reads a copy of the head: the work may outlive this connection.
  (*route.guard_place)([core = impl_, link = link_out(),
                        copy = std::make_shared<const Request>(head), guard = route.guard,
                        then = std::move(then)]() mutable {
    // A server that has closed runs no guard again; the link, dropped, closes the connection.
    if (!core->enter_unless_closed()) return;
    GuardLeave left(core);
    auto refused = call_guard(*guard, *copy);
    link->back([refused = std::move(refused), then = std::move(then)](Session& s) mutable {
      then(s, refused ? GuardOutcome::Refused : GuardOutcome::Passed, std::move(refused));
    });
  });
}

}  // namespace vantolo::net::detail
