// One route table served on sockets bound beforehand: groups whose headers reach the server's own
// refusals, a fallback for paths no route serves, a front guard per listener, and the search for
// the first free port of a range.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "exec/runtime.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "net/raw_http.hpp"

using namespace vantolo::net;
using vantolo::testing::HttpAnswer;
using vantolo::testing::request;
using vantolo::testing::send_raw;

namespace {

Handler answers_with(std::string text) {
  return [text](Request, Responder respond) { respond(Response::text(200, text)); };
}

// A table of two groups and a fallback: "/sync/*" stamps "x-format: 1" and caps bodies at 64
// bytes (its route asks for more); "/other" has neither; everything else is the fallback's.
std::shared_ptr<const Router> grouped_table() {
  Router sync;
  sync.add("POST", "/sync/push", answers_with("pushed"), 1024);
  sync.add("GET", "/health", answers_with("ok"), 16);
  Router table;
  table.merge(std::move(sync), {{"x-format", "1"}}, 64);
  table.add("POST", "/other", answers_with("other"), 32);
  Router screens;
  screens.fallback([](Request req, Responder respond) {
    respond(Response::text(200, "page " + req.method + " " + req.path));
  });
  table.merge(std::move(screens));
  return std::make_shared<const Router>(std::move(table));
}

// Starts a server on a port the system picks.
std::unique_ptr<HttpServer> serve(std::shared_ptr<const Router> table, vantolo::exec::Runtime& rt,
                                  Guard front = {}) {
  auto listener = bind_first_free_port(0, "127.0.0.1");
  EXPECT_TRUE(listener.has_value());
  if (!listener) return nullptr;
  ServerOptions o;
  o.front = std::move(front);
  auto server = std::make_unique<HttpServer>(std::move(table), std::move(*listener), o, rt);
  EXPECT_TRUE(server->start().has_value());
  return server;
}

TEST(RouteGroups, GroupHeadersReachHandlersAndTheServersOwnRefusalsOnTheirPathsOnly) {
  vantolo::exec::Runtime rt(vantolo::exec::RuntimeOptions{.task_threads = 0, .io_threads = 1});
  auto server = serve(grouped_table(), rt);
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  struct Case {
    std::string method, target, body;
    int status;
    bool stamped;
    std::string answer;  // a prefix of the body; empty: not checked
  };
  const Case cases[] = {
      {"POST", "/sync/push", "{}", 200, true, "pushed"},
      {"POST", "/sync/push", std::string(64, 'x'), 200, true, "pushed"},
      {"POST", "/sync/push", std::string(65, 'x'), 413, true, ""},  // the group's cap
      {"GET", "/sync/push", "", 405, true, ""},
      {"GET", "/health", "", 200, true, "ok"},
      {"POST", "/other", std::string(33, 'x'), 413, false, ""},
      {"GET", "/other", "", 405, false, ""},
      {"GET", "/nowhere", "", 200, false, "page GET /nowhere"},
      {"DELETE", "/a/b?c=d", "", 200, false, "page DELETE /a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + std::to_string(c.body.size()));
    HttpAnswer a = send_raw(port, request(c.method, c.target, "127.0.0.1", {}, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.count("x-format"), c.stamped ? 1u : 0u);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer);
    }
  }
  server->stop();
}

TEST(RouteGroups, EachListenerHasItsOwnFrontGuardOverOneSharedTable) {
  vantolo::exec::Runtime rt(vantolo::exec::RuntimeOptions{.task_threads = 0, .io_threads = 1});
  auto table = grouped_table();
  auto plain = serve(table, rt);
  auto guarded = serve(table, rt, [](const Request& head) -> std::optional<Response> {
    if (head.method != "GET" || head.path != "/") return std::nullopt;
    Response r;
    r.status = 307;
    r.with_header("Location", "https://elsewhere/");
    return r;
  });
  ASSERT_TRUE(plain && guarded);
  ASSERT_NE(plain->port(), guarded->port());

  HttpAnswer a = send_raw(guarded->port(), request("GET", "/", "127.0.0.1", {}, ""));
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.headers["location"], "https://elsewhere/");
  // Everything else passes the guard to the shared table; the other listener never redirects.
  EXPECT_EQ(send_raw(guarded->port(), request("GET", "/health", "h", {}, "")).body, "ok");
  EXPECT_EQ(send_raw(plain->port(), request("GET", "/", "h", {}, "")).body, "page GET /");
  guarded->stop();
  plain->stop();
}

}  // namespace
