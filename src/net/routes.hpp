// The route binder: a route is a row (method, path, authentication, body type, body limit, where
// it runs, handler), as a command is; handlers answer a response or a failure from the route
// set's one table of codes, which the set writes in its one form.
#pragma once

#include <any>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.hpp"
#include "net/request.hpp"

namespace vantolo::net {

// A refusal or failure: its HTTP status, its code and its text, as the set's table gives them.
struct Failure {
  Failure() = default;
  Failure(int status_, std::string code_, std::string text_)
      : status(status_), code(std::move(code_)), text(std::move(text_)) {}
  int status = 500;
  std::string code;
  std::string text;
  // Sent with the failure, for a caller's next move ("retry-after").
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const Failure&) const = default;
};

// What a handler answers: a response of its own, or a failure.
using Outcome = std::expected<Response, Failure>;
// Answers a call once, from any thread.
using Reply = std::function<void(Outcome)>;

enum class Auth { None, Bearer };           // Bearer: the set's `authenticate` must pass
enum class BodyType { None, Json, Bytes };  // Json: a JSON content type and the route's record
enum class RunOn { Io, Pool };              // Pool: the set's pool, for work that may block

template <typename Principal> struct Call {
  Request request;
  std::any body;                       // a Json route's decoded record
  std::optional<Principal> principal;  // a Bearer route's caller
  template <typename T> T& record() { return std::any_cast<T&>(body); }
};

template <typename Principal> struct Route {
  std::string method;
  std::string path;
  Auth auth = Auth::None;
  BodyType body = BodyType::None;
  std::size_t body_limit = 0;
  RunOn run_on = RunOn::Pool;
  // A Json route's reader: the record, or the refusal in the HTTP layer's own words.
  std::function<std::expected<std::any, Response>(const Request&)> decode;
  std::function<void(Call<Principal>, Reply)> handler;
};

template <typename Principal> struct RouteSet {
  // Checks a Bearer route's caller: from the request's head, before a byte of its body is read
  // (so a caller without a valid token never holds any of the server's body budget), and again
  // with the whole request before the handler runs. For a Pool route both run on the pool.
  std::function<std::expected<Principal, Failure>(const Request&)> authenticate;
  // The one form a failure takes on the wire.
  std::function<Response(const Failure&)> write_failure;
  // Applied to every answer a route gives.
  std::function<void(Response&)> layer;
  // Runs a Pool route's work.
  std::function<void(std::function<void()>)> pool;
  // The 415 text of a Json route whose request is not JSON.
  std::string not_json_text = "Expected request with `Content-Type: application/json`";
  // Answered when a handler throws.
  Failure internal{500, "internal", "something went wrong"};
};

namespace detail {

template <typename P>
void run_route(const RouteSet<P>& set, const Route<P>& route, Request req, const Reply& reply) {
  Call<P> call{std::move(req), {}, {}};
  try {
    if (route.body == BodyType::Json) {
      if (!is_json_content_type(call.request.first_header("content-type")))
        return reply(Response::text(415, set.not_json_text));
      auto record = route.decode(call.request);
      if (!record) return reply(std::move(record.error()));
      call.body = std::move(*record);
    }
    if (route.auth == Auth::Bearer) {
      auto who = set.authenticate(call.request);
      if (!who) return reply(std::unexpected(std::move(who.error())));
      call.principal = std::move(*who);
    }
    route.handler(std::move(call), reply);
  } catch (...) {
    reply(std::unexpected(set.internal));
  }
}

// The refusal of a Bearer route's caller from the head alone, in the set's one form; nullopt
// lets the body be read.
template <typename P>
std::optional<Response> refuse_head(const RouteSet<P>& set, const Request& head) {
  Failure failure = set.internal;
  try {
    auto who = set.authenticate(head);
    if (who) return std::nullopt;
    failure = std::move(who.error());
  } catch (...) {
  }
  Response answer = set.write_failure(failure);
  if (set.layer) set.layer(answer);
  return answer;
}

}  // namespace detail

// The router of `routes`, in their order. The router itself answers 404, 405 (with "Allow")
// and 413 over a route's limit; a route of BodyType::None takes its limit as given (keep it
// small).
template <typename P> Router bind_routes(RouteSet<P> set_in, std::vector<Route<P>> routes) {
  auto set = std::make_shared<const RouteSet<P>>(std::move(set_in));
  Router router;
  for (Route<P>& r : routes) {
    auto route = std::make_shared<const Route<P>>(std::move(r));
    router.add(
        route->method, route->path,
        [set, route](Request req, Responder done) {
          Reply reply = [set, done = std::move(done)](Outcome out) {
            Response answer = out ? std::move(*out) : set->write_failure(out.error());
            if (set->layer) set->layer(answer);
            done(std::move(answer));
          };
          if (route->run_on == RunOn::Pool && set->pool) {
            set->pool([set, route, req = std::move(req), reply]() mutable {
              detail::run_route(*set, *route, std::move(req), reply);
            });
          } else {
            detail::run_route(*set, *route, std::move(req), reply);
          }
        },
        route->body_limit,
        route->auth == Auth::Bearer
            ? Guard([set](const Request& head) { return detail::refuse_head(*set, head); })
            : Guard(),
        // The caller's check may wait on a store: it runs where the route's work runs.
        route->auth == Auth::Bearer && route->run_on == RunOn::Pool && set->pool ? set->pool
                                                                                 : GuardPlace());
  }
  return router;
}

}  // namespace vantolo::net
