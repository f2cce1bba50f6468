// A request's and an answer's own helpers, the router's table, and the boundary every guard and
// handler call goes through, whichever protocol brought the request.
#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/detail/route_calls.hpp"
#include "net/http_server.hpp"

namespace vantolo::net {

namespace {

// Builds responses, looks up request headers and chooses the route for a method and path.
// Registration appends rows to one table, and merge moves a group's rows into it with their
// headers and limits adjusted. match scans that table and returns pointers into its rows, so the
// table must stay unchanged while a Match is in use. Guard and handler calls pass through wrappers
// that stop exceptions.
bool iequals(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

void log_call_fault(const char* what) {
  // This runs inside the catch blocks of the two wrappers, so an exception from logging is
  // swallowed here; otherwise it would escape them and call_guard could not return its 500.
  try {
    core::log_for("vantolo_lib::net").error("a request's handler failed: {}", what);
  } catch (...) {
  }
}

}  // namespace

namespace detail {

// The one boundary around a guard: one that throws refuses its request with a 500.
std::optional<Response> call_guard(const Guard& guard, const Request& head) {
  try {
    return guard(head);
  } catch (const std::exception& e) {
    log_call_fault(e.what());
  } catch (...) {
    log_call_fault("not a standard exception");
  }
  return Response::text(500, "something went wrong");
}

// The one boundary around a handler: what it throws is logged, and its responder, dropped
// unanswered, answers 500.
void call_handler(const Handler& handler, Request req, Responder done) {
  try {
    handler(std::move(req), std::move(done));
  } catch (const std::exception& e) {
    log_call_fault(e.what());
  } catch (...) {
    log_call_fault("not a standard exception");
  }
}

}  // namespace detail

// A missing header and an empty one both come back as an empty view; first_header tells them
// apart.
std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string_view{} : std::string_view{it->second};
}

std::optional<std::string_view> Request::first_header(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return std::string_view{value};
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body) {
  return bytes(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::bytes(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::lasting(int status, std::string content_type, std::string_view bytes) {
  Response r = Response::bytes(status, std::move(content_type), {});
  r.lasting_body = bytes;
  return r;
}

Response Response::shared(int status, std::string content_type,
                          std::shared_ptr<const std::string> bytes) {
  // A null pointer cannot be viewed and empty text needs nothing kept alive, so both become a
  // plain empty body.
  if (!bytes || bytes->empty()) return Response::bytes(status, std::move(content_type), {});
  Response r = Response::lasting(status, std::move(content_type), *bytes);
  // The view taken above points into the string, not the pointer, so it stays valid after this
  // move, and the response now keeps those bytes alive.
  r.keeper = std::move(bytes);
  return r;
}

Response Response::no_answer() {
  Response r;
  r.status = 0;
  return r;
}

// Appends without looking for the same name, so a field may repeat, as Set-Cookie needs;
// set_header replaces instead.
Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response& Response::set_header(std::string name, std::string value) {
  // Every spelling of the name goes, so "content-type" also removes "Content-Type". The name is
  // moved only afterwards, since the comparison still reads it.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Router& Router::add(std::string method, std::string path, Handler handler, std::size_t body_limit,
                    Guard guard, GuardPlace guard_place) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler), body_limit,
                     std::move(guard), nullptr, std::move(guard_place)});
  return *this;
}

Router& Router::add_prefix(std::string method, std::string prefix, Handler handler,
                           std::size_t body_limit, Guard guard) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler), body_limit,
                     std::move(guard), nullptr});
  return *this;
}

Router& Router::merge(Router group, Headers headers, std::size_t body_limit) {
  // A group merged into a group keeps its own headers ahead of the outer group's.
  auto with_group = [&](const std::shared_ptr<const Headers>& own) {
    if (headers.empty()) return own;
    // The row's list is const and may be shared with other rows, so it is copied before the
    // group's headers are added.
    auto all = std::make_shared<Headers>(own ? *own : Headers{});
    all->insert(all->end(), headers.begin(), headers.end());
    return std::shared_ptr<const Headers>(std::move(all));
  };
  for (Route& r : group.routes_) {
    r.headers = with_group(r.headers);
    // A group limit only lowers a row's own, and 0 leaves it alone: with 4096, a row of 8192 drops
    // to 4096 and one of 1000 stays.
    if (body_limit != 0) r.body_limit = std::min(r.body_limit, body_limit);
    routes_.push_back(std::move(r));
  }
  // A fallback already set here wins, so among merged groups the first to bring one supplies it.
  if (!fallback_ && group.fallback_) {
    fallback_ = std::move(group.fallback_);
    fallback_->headers = with_group(fallback_->headers);
  }
  return *this;
}

Router& Router::fallback(Handler handler, std::size_t body_limit, Guard guard) {
  fallback_ = Route{"", "", true, std::move(handler), body_limit, std::move(guard), nullptr};
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  // Exact routes win over prefixes; among prefixes the longest one that fits decides the path.
  std::string_view chosen;
  bool exact = false;
  bool any = false;
  for (const Route& r : routes_) {
    if (!r.prefix && r.path == path) {
      chosen = r.path;
      exact = true;
      any = true;
      break;
    }
  }
  if (!exact) {
    for (const Route& r : routes_) {
      // The test on any lets an empty prefix match, since its size is never greater than 0. For
      // "/api/x", the prefix "/api/" beats "/" whichever was added first.
      if (r.prefix && path.starts_with(r.path) && (!any || r.path.size() > chosen.size())) {
        chosen = r.path;
        any = true;
      }
    }
  }
  Match m;
  auto found = [&m](const Route& r) {
    m.kind = Match::Kind::Found;
    // Drops the methods gathered from earlier rows of the same path, which belong only to a 405.
    m.allow.clear();
    m.handler = &r.handler;
    m.guard = &r.guard;
    m.guard_place = &r.guard_place;
    m.body_limit = r.body_limit;
    m.headers = r.headers.get();
    return m;
  };
  if (!any) {
    if (fallback_) return found(*fallback_);
    return m;
  }
  for (const Route& r : routes_) {
    // Only rows of the chosen path and kind remain: exact rows when an exact path won, prefix rows
    // otherwise.
    if (r.prefix == exact || r.path != chosen) continue;
    // The path's first row with headers lends them to a 405; a row that matches the method puts
    // its own in their place.
    if (!m.headers) m.headers = r.headers.get();
    if (r.method == method) return found(r);
    if (m.allow.find(r.method) == std::string::npos) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += r.method;
    }
  }
  // The path was settled before the method was looked at, so an exact GET row answers a POST with
  // 405 even where a prefix row takes POST. With GET and POST rows, a DELETE gets "GET, POST" as
  // its allowed methods.
  m.kind = Match::Kind::MethodNotAllowed;
  return m;
}

}  // namespace vantolo::net
