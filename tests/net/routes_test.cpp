// The route binder over the real server: rows with their method, authentication, body type and
// limit; failures written in the set's one form; the order: the token from the head, then decode,
// then authenticate, then run. A caller without a valid token holds none of the body budget.
#include "net/routes.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "exec/runtime.hpp"
#include "net/raw_http.hpp"

using namespace vantolo::net;
using vantolo::testing::connect_loopback;
using vantolo::testing::read_answer;
using vantolo::testing::request;
using vantolo::testing::send_all;
using vantolo::testing::send_raw;

namespace {

std::expected<std::any, Response> any_json(const Request& req) {
  if (!nlohmann::json::accept(req.body)) return std::unexpected(Response::text(400, "not JSON"));
  return std::any(std::string(req.body));
}

Router test_routes() {
  RouteSet<std::string> set;
  set.authenticate = [](const Request& req) -> std::expected<std::string, Failure> {
    auto token = bearer_token(req);
    if (token && *token == "good") return "alice";
    return std::unexpected(Failure{401, "unknown", "who are you"});
  };
  set.write_failure = [](const Failure& f) {
    return Response::text(f.status, f.code + ": " + f.text);
  };
  set.layer = [](Response& r) { r.with_header("X-Layer", "1"); };
  set.internal = Failure{500, "internal", "oops"};
  using Call = Call<std::string>;
  std::vector<Route<std::string>> routes;
  routes.push_back(
      {"GET", "/hello", Auth::None, BodyType::None, 16, RunOn::Io, {}, [](Call, Reply reply) {
         reply(Response::text(200, "hi"));
       }});
  routes.push_back(
      {"POST", "/echo", Auth::None, BodyType::Json, 64, RunOn::Pool, any_json,
       [](Call call, Reply reply) { reply(Response::text(200, call.record<std::string>())); }});
  routes.push_back({"POST", "/who", Auth::Bearer, BodyType::Json, 64, RunOn::Pool, any_json,
                    [](Call call, Reply reply) { reply(Response::text(200, *call.principal)); }});
  routes.push_back(
      {"POST", "/refuse", Auth::None, BodyType::Bytes, 64, RunOn::Pool, {}, [](Call, Reply reply) {
         reply(std::unexpected(Failure{409, "taken", "already there"}));
       }});
  routes.push_back({"POST",
                    "/raw",
                    Auth::None,
                    BodyType::Bytes,
                    32,
                    RunOn::Pool,
                    {},
                    [](Call call, Reply reply) {
                      reply(Response::text(200, std::to_string(call.request.body.size())));
                    }});
  routes.push_back(
      {"GET", "/throws", Auth::None, BodyType::None, 0, RunOn::Pool, {}, [](Call, Reply) -> void {
         throw std::runtime_error("broken");
       }});
  return bind_routes(std::move(set), std::move(routes));
}

TEST(Routes, RowsDecideMethodLimitBodyTypeAndAuthenticationInThatOrder) {
  HttpServer server(test_routes(), ServerOptions{});
  auto port = server.start();
  ASSERT_TRUE(port);
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // empty: not compared
    bool layered;
  };
  const std::string json_type = "Content-Type: application/json";
  const Case cases[] = {
      {"a plain route", "GET", "/hello", {}, "", 200, "hi", true},
      {"another method", "DELETE", "/hello", {}, "", 405, "", false},
      {"no route", "GET", "/nowhere", {}, "", 404, "", false},
      {"over the row's limit", "POST", "/raw", {}, std::string(33, 'x'), 413, "", false},
      {"raw bytes of any type",
       "POST",
       "/raw",
       {"Content-Type: text/plain"},
       "12345",
       200,
       "5",
       true},
      {"not JSON by type", "POST", "/echo", {"Content-Type: text/plain"}, "{}", 415, "", true},
      {"not JSON by body", "POST", "/echo", {json_type}, "{", 400, "not JSON", true},
      {"a JSON body", "POST", "/echo", {json_type}, "[1]", 200, "[1]", true},
      {"no token before a bad body",
       "POST",
       "/who",
       {json_type},
       "{",
       401,
       "unknown: who are you",
       true},
      {"no token", "POST", "/who", {json_type}, "{}", 401, "unknown: who are you", true},
      {"bearer in lower case",
       "POST",
       "/who",
       {json_type, "Authorization: bearer good"},
       "{}",
       401,
       "unknown: who are you",
       true},
      {"the right token",
       "POST",
       "/who",
       {json_type, "Authorization: Bearer good"},
       "{}",
       200,
       "alice",
       true},
      {"a failure of the table", "POST", "/refuse", {}, "x", 409, "taken: already there", true},
      {"a handler that throws", "GET", "/throws", {}, "", 500, "internal: oops", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = send_raw(*port, request(c.method, c.path, "127.0.0.1", c.headers, c.body));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.headers.count("x-layer"), c.layered ? 1u : 0u);
    if (c.status == 405) EXPECT_EQ(a.headers["allow"], "GET");
  }
}

TEST(RequestReaders, ContentTypeFormAndBearer) {
  EXPECT_TRUE(is_json_content_type("application/json; charset=utf-8"));
  EXPECT_TRUE(is_json_content_type(" Application/Problem+JSON "));
  EXPECT_FALSE(is_json_content_type("application/+json"));
  EXPECT_FALSE(is_json_content_type("text/json"));
  EXPECT_FALSE(is_json_content_type(std::nullopt));
  EXPECT_EQ(form_decode("a+b%2Bc%20d"), "a b+c d");
  Request req;
  req.fields = {{"authorization", "Bearer  two"}, {"authorization", "Bearer other"}};
  EXPECT_EQ(bearer_token(req), " two");  // the first header, the token untrimmed
  req.fields = {{"authorization", "Bearer"}};
  EXPECT_EQ(bearer_token(req), std::nullopt);
  req.fields = {{"authorization", "Bearer caf\xc3\xa9"}};
  EXPECT_EQ(bearer_token(req), std::nullopt);
}

// One field as HTTP/1.1 sends it, or one field a cookie as HTTP/2 may: the same pairs, in order,
// trimmed; a piece without "=" or without a name is skipped, a value keeps its own "=".
TEST(RequestReaders, Cookies) {
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  Request req;
  req.fields = {{"cookie", "a=1; b = two ;flag; =x;c=d=e"}, {"accept", "a=9"}};
  EXPECT_EQ(cookies(req), (Pairs{{"a", "1"}, {"b", "two"}, {"c", "d=e"}}));
  req.fields = {{"cookie", "a=1"}, {"x-other", "q=1"}, {"cookie", "b=two"}, {"cookie", "c=d=e"}};
  EXPECT_EQ(cookies(req), (Pairs{{"a", "1"}, {"b", "two"}, {"c", "d=e"}}));
  req.fields = {};
  EXPECT_TRUE(cookies(req).empty());
}

// Callers without a valid token declare big bodies and send most of them, then hold their
// connections open: each is refused from its head, and the budget they would have filled stays
// free for the caller that has the token.
TEST(Routes, ABearerRouteRefusesAWrongTokenBeforeItsBodyTakesAnyBudget) {
  RouteSet<std::string> set;
  set.authenticate = [](const Request& req) -> std::expected<std::string, Failure> {
    auto token = bearer_token(req);
    if (token && *token == "good") return "alice";
    return std::unexpected(Failure{401, "unknown", "who are you"});
  };
  set.write_failure = [](const Failure& f) { return Response::text(f.status, f.code); };
  std::vector<Route<std::string>> routes;
  routes.push_back({"POST",
                    "/push",
                    Auth::Bearer,
                    BodyType::Bytes,
                    4000,
                    RunOn::Io,
                    {},
                    [](Call<std::string> call, Reply reply) {
                      reply(Response::text(200, std::to_string(call.request.body.size())));
                    }});
  ServerOptions options;
  options.body_budget = 4000;
  HttpServer server(bind_routes(std::move(set), std::move(routes)), options);
  auto port = server.start();
  ASSERT_TRUE(port);

  const std::vector<std::string> callers = {
      "",
      "Authorization: Bearer wrong\r\n",
      "Authorization: Basic Z29vZA==\r\n",
      "Authorization: Bearer good-but-longer\r\n",
  };
  std::vector<int> held;
  for (const auto& who : callers) {
    SCOPED_TRACE(who);
    int fd = connect_loopback(*port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // The server answers by itself; the wait is only a safety net against a server that keeps
    // reading.
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    send_all(fd, "POST /push HTTP/1.1\r\nHost: 127.0.0.1\r\n" + who +
                     "Content-Length: 4000\r\n\r\n" + std::string(3000, 'x'));
    EXPECT_EQ(read_answer(fd).status, 401) << "the body was read before the token was checked";
  }
  auto a = vantolo::testing::send_raw(*port, request("POST", "/push", "127.0.0.1",
                                                     {"Authorization: Bearer good"},
                                                     std::string(3000, 'y')));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "3000");
  for (int fd : held) close(fd);
  server.stop();
}

// A token check that waits on the store (held by a push) runs on the route's pool: the one I/O
// thread goes on reading and answering other connections meanwhile, a caller with a good token
// pushes a body the waiting caller's would not have left room for, and the waiting caller is
// still refused from its head, its body never read.
TEST(Routes, ATokenCheckWaitingOnTheStoreLeavesTheIoThreadServing) {
  vantolo::exec::BlockingPool pool("checks", 2);
  std::promise<void> store_free;
  std::shared_future<void> freed = store_free.get_future().share();
  std::promise<void> began;
  std::atomic<bool> began_once{false};
  RouteSet<std::string> set;
  set.authenticate = [&](const Request& req) -> std::expected<std::string, Failure> {
    auto token = bearer_token(req);
    if (token && *token == "waits") {
      if (!began_once.exchange(true)) began.set_value();
      freed.wait();
    }
    if (token && *token == "good") return "alice";
    return std::unexpected(Failure{401, "unknown", "who are you"});
  };
  set.write_failure = [](const Failure& f) { return Response::text(f.status, f.code); };
  set.pool = [&pool](std::function<void()> work) { pool.post(std::move(work)); };
  std::vector<Route<std::string>> routes;
  routes.push_back({"POST",
                    "/push",
                    Auth::Bearer,
                    BodyType::Bytes,
                    4000,
                    RunOn::Pool,
                    {},
                    [](Call<std::string> call, Reply reply) {
                      reply(Response::text(200, std::to_string(call.request.body.size())));
                    }});
  routes.push_back(
      {"GET", "/health", Auth::None, BodyType::None, 0, RunOn::Io, {}, [](auto, Reply reply) {
         reply(Response::text(200, "ok"));
       }});
  ServerOptions options{.threads = 1};
  options.body_budget = 4000;
  HttpServer server(bind_routes(std::move(set), std::move(routes)), options);
  auto port = server.start();
  ASSERT_TRUE(port);
  // Every answer below comes by itself; the wait only ends a test whose server never answers.
  auto call = [&](const std::string& raw) {
    int fd = connect_loopback(*port);
    EXPECT_GE(fd, 0);
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    send_all(fd, raw);
    return fd;
  };

  int waiting = call("POST /push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer waits\r\n"
                     "Content-Length: 4000\r\n\r\n" +
                     std::string(3000, 'x'));
  ASSERT_EQ(began.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the token check never began";
  int health = call(request("GET", "/health", "127.0.0.1", {}, ""));
  auto h = read_answer(health);
  EXPECT_EQ(h.status, 200) << "a head went unanswered while a token check waited";
  close(health);
  int pushed = call(request("POST", "/push", "127.0.0.1", {"Authorization: Bearer good"},
                            std::string(3000, 'y')));
  auto p = read_answer(pushed);
  EXPECT_EQ(p.status, 200) << "the waiting caller's body took the budget";
  EXPECT_EQ(p.body, "3000");
  close(pushed);

  store_free.set_value();
  EXPECT_EQ(read_answer(waiting).status, 401);
  close(waiting);
  server.stop();
}

}  // namespace
