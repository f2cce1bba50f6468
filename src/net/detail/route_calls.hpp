// The one boundary around the router's guards and handlers, shared by both protocols: what a
// guard or handler throws is logged and ends only its own request.
#pragma once

#include <optional>

#include "net/http_server.hpp"

namespace vantolo::net::detail {

// The one boundary around a guard: one that throws refuses its request with a 500.
std::optional<Response> call_guard(const Guard& guard, const Request& head);

// The one boundary around a handler: what it throws is logged, and its responder, dropped
// unanswered, answers 500.
void call_handler(const Handler& handler, Request req, Responder done);

}  // namespace vantolo::net::detail
