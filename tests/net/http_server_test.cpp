// The shared HTTP server: routing with 405 and 404, body limits, late answers, connection reuse
// and the bounded stop.
#include "net/http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "exec/heap.hpp"
#include "exec/runtime.hpp"
#include "net/raw_http.hpp"

using namespace vantolo::net;
using vantolo::testing::connect_loopback;
using vantolo::testing::connect_loopback_from;
using vantolo::testing::HttpAnswer;
using vantolo::testing::read_answer;
using vantolo::testing::request;
using vantolo::testing::send_all;
using vantolo::testing::send_raw;

namespace {

Handler says(std::string text) {
  return [text](Request, Responder respond) { respond(Response::text(200, text)); };
}

TEST(Router, ExactPathsBeatPrefixesAndTheLongestPrefixDecides) {
  Router r;
  r.add("GET", "/app/session", says("exact-get"));
  r.add("POST", "/app/session", says("exact-post"));
  r.add_prefix("POST", "/app/", says("app"));
  r.add_prefix("GET", "/", says("root"), 0);
  r.add_prefix("PUT", "/files/", says("files"));

  using Kind = Router::Match::Kind;
  struct Case {
    std::string method, path;
    Kind kind;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/app/session", Kind::Found, ""},
      {"POST", "/app/session", Kind::Found, ""},
      {"DELETE", "/app/session", Kind::MethodNotAllowed, "GET, POST"},
      {"POST", "/app/call/x", Kind::Found, ""},
      {"GET", "/app/call/x", Kind::MethodNotAllowed, "POST"},
      {"GET", "/anything", Kind::Found, ""},
      {"POST", "/anything", Kind::MethodNotAllowed, "GET"},
      {"PUT", "/files/a", Kind::Found, ""},
      {"GET", "/files/a", Kind::MethodNotAllowed, "PUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.allow, c.allow);
  }
  Router only;
  only.add("GET", "/health", says("ok"));
  EXPECT_EQ(only.match("GET", "/other").kind, Kind::NotFound);
  EXPECT_EQ(only.match("GET", "/health/").kind, Kind::NotFound);
}

class Server : public ::testing::Test {
 protected:
  void start(Router router, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(router), std::move(options));
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  HttpAnswer send(std::string_view method, std::string_view target, std::string_view body = "",
                  std::vector<std::string> headers = {}) {
    return send_raw(port_, request(method, target, "127.0.0.1", headers, body));
  }
  // A connection from loopback address `from`, given time to be accepted (so that connections
  // opened one after another are accepted in that order).
  int accepted_from(const char* from) {
    int fd = connect_loopback_from(port_, from);
    EXPECT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fd;
  }
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(Server, AnswersRoutesAnd404And405WithAllow) {
  Router r;
  r.add("POST", "/echo", [](Request req, Responder respond) {
    respond(Response::bytes(201, "application/octet-stream",
                            req.method + " " + req.path + "?" + req.query + " " + req.body + " " +
                                std::string(req.header("x-a"))));
  });
  start(std::move(r));
  HttpAnswer ok = send("POST", "/echo?k=v", "hello", {"X-A: b"});
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, "POST /echo?k=v hello b");
  EXPECT_EQ(ok.headers["content-type"], "application/octet-stream");

  HttpAnswer missing = send("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  HttpAnswer wrong = send("GET", "/echo");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["allow"], "POST");
}

TEST_F(Server, BodiesOverTheRouteLimitAre413WhetherDeclaredOrChunked) {
  std::atomic<int> handled{0};
  Router r;
  r.add(
      "POST", "/small",
      [&](Request, Responder respond) {
        ++handled;
        respond(Response::text(200, "ok"));
      },
      8);
  start(std::move(r));
  EXPECT_EQ(send("POST", "/small", "12345678").status, 200);
  EXPECT_EQ(send("POST", "/small", "123456789").status, 413);
  std::string chunked =
      "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n"
      "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n";
  EXPECT_EQ(send_raw(port_, chunked).status, 413);
  EXPECT_EQ(handled.load(), 1);
}

// A request refused from its head (a guard's 401 before a large upload, a body just over the
// route's limit): the client that sends its whole declared body before reading still reads the
// refusal, and one that keeps trickling bytes after it is closed within the server's short drain
// time.
TEST_F(Server, ARefusalFromTheHeadReachesAClientStillSendingItsBody) {
  std::atomic<int> handled{0};
  auto handle = [&](Request, Responder respond) {
    ++handled;
    respond(Response::text(200, "ok"));
  };
  constexpr std::size_t MiB = 1024 * 1024;
  Router r;
  r.add("POST", "/upload", handle, 8 * MiB,
        [](const Request&) -> std::optional<Response> { return Response::text(401, "no token"); });
  // More than the socket buffers hold between a client and the server once the drain stops.
  r.add("POST", "/photos", handle, 16 * MiB);
  start(std::move(r));

  struct Case {
    const char* path;
    std::size_t size;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"/upload", 4 * MiB, 401, "no token"},
      {"/upload", 6 * MiB, 401, "no token"},
      {"/photos", 16 * MiB + 1, 413, "request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string whole = request("POST", c.path, "127.0.0.1", {}, std::string(c.size, 'x'));
    EXPECT_EQ(send_all(fd, whole), whole.size());
    HttpAnswer a = read_answer(fd);
    close(fd);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }

  // A byte every 300 ms after the refusal: the drain does not start over with each byte. The
  // server has shut its side at once; the connection is over once a byte sent is refused.
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n";
  ASSERT_EQ(send_all(fd, head), head.size());
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(Server, OversizedHeadIs431) {
  ServerOptions options;
  options.header_limit = 1024;
  start(Router{}.add("GET", "/", says("ok")), options);
  HttpAnswer a = send("GET", "/", "", {"X-Big: " + std::string(4096, 'x')});
  EXPECT_EQ(a.status, 431);
}

TEST_F(Server, KeepsTheConnectionForTheNextRequest) {
  start(Router{}.add("GET", "/a", says("A")).add("GET", "/b", says("B")));
  // Two requests on one connection: the first leaves it open, the second closes it.
  std::string both = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  HttpAnswer a = send_raw(port_, both);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("A"), std::string::npos);
  EXPECT_NE(a.body.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(a.body.ends_with("B"));
}

TEST_F(Server, AHandlerThatDropsItsResponderStillAnswers500) {
  start(Router{}.add("GET", "/lost", [](Request, Responder) {}));
  EXPECT_EQ(send("GET", "/lost").status, 500);
}

TEST_F(Server, DefaultHeadersAreAddedUnlessTheHandlerSetsThem) {
  ServerOptions options;
  options.default_headers = {{"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}};
  start(Router{}.add("GET", "/",
                     [](Request, Responder respond) {
                       respond(Response::text(200, "x").with_header("Cache-Control", "max-age=60"));
                     }),
        options);
  HttpAnswer a = send("GET", "/");
  EXPECT_EQ(a.headers["x-frame-options"], "DENY");
  EXPECT_EQ(a.headers["cache-control"], "max-age=60");
}

TEST_F(Server, StopGivesUpOnAnUnansweredRequestAfterItsBoundAndDropsTheLateAnswer) {
  std::promise<Responder> held;
  ServerOptions options;
  options.stop_timeout = std::chrono::milliseconds(50);
  start(Router{}.add("GET", "/slow",
                     [&](Request, Responder respond) { held.set_value(std::move(respond)); }),
        options);
  auto answer = std::async(std::launch::async, [&] { return send("GET", "/slow"); });
  Responder respond = held.get_future().get();
  server_->stop();
  // The connection was cut: the client saw no answer, and answering now is harmless.
  EXPECT_EQ(answer.get().status, 0);
  respond(Response::text(200, "too late"));
}

// A stop while bodies are still arriving: an idle connection closes at once, a body that
// completes during the stop is handled and answered, and one that never ends is closed at the
// stop's bound.
TEST_F(Server, AStopLetsABodyThatHasBegunFinishAndClosesIdleConnectionsAtOnce) {
  std::atomic<int> heads{0};
  std::mutex mu;
  std::vector<std::string> bodies;
  ServerOptions options;
  options.stop_timeout = std::chrono::seconds(2);
  start(Router{}.add(
            "POST", "/in",
            [&](Request req, Responder respond) {
              std::lock_guard lock(mu);
              bodies.push_back(req.body);
              respond(Response::text(200, std::to_string(req.body.size())));
            },
            DEFAULT_BODY_LIMIT,
            [&](const Request&) -> std::optional<Response> {
              ++heads;
              return std::nullopt;
            }),
        options);
  const std::string head = "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";
  int idle = connect_loopback(port_);
  int trickling = connect_loopback(port_);
  int endless = connect_loopback(port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickling, 0);
  ASSERT_GE(endless, 0);
  send_all(trickling, head + "12345");
  send_all(endless, head + "12345");
  for (int i = 0; i < 3000 && heads < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(heads, 2);

  auto stopped = std::async(std::launch::async, [&] { server_->stop(); });
  // The idle connection is closed as the stop begins; the trickling body then completes.
  char byte = 0;
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  send_all(trickling, "67890");
  HttpAnswer answered = read_answer(trickling);
  HttpAnswer cut = read_answer(endless);
  stopped.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "10");
  EXPECT_EQ(cut.status, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies, std::vector<std::string>{"1234567890"});
  }
  for (int fd : {idle, trickling, endless}) close(fd);
}

TEST_F(Server, StopRefusesNewConnections) {
  start(Router{}.add("GET", "/", says("ok")));
  EXPECT_EQ(send("GET", "/").status, 200);
  server_->stop();
  server_->stop();  // a second stop is a no-op
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Requests whose length or framing is ambiguous (the ground of request smuggling) or whose head
// is malformed are answered 400 with a sentence, then the connection is closed.
TEST_F(Server, MalformedHeadsAre400WithASentence) {
  std::atomic<int> handled{0};
  start(Router{}.add("POST", "/in", [&](Request, Responder respond) {
    ++handled;
    respond(Response::text(200, "ok"));
  }));
  const std::string head = "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name, fields;
  };
  const Case cases[] = {
      {"length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"another coding with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"},
      {"a coding that is not chunked", "Transfer-Encoding: gzip\r\n"},
      {"two chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"a list of different lengths", "Content-Length: 5, 6\r\n"},
      {"a negative length", "Content-Length: -5\r\n"},
      {"a signed length", "Content-Length: +5\r\n"},
      {"a length past 64 bits", "Content-Length: 99999999999999999999999\r\n"},
      {"a length with letters", "Content-Length: 5x\r\n"},
      {"a space before the colon", "Content-Length : 5\r\n"},
      {"a field with no colon", "Content-Length 5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = send_raw(port_, head + c.fields + "\r\nhello");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.headers["connection"], "close");
    ASSERT_FALSE(a.body.empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(a.body.front()))) << a.body;
    EXPECT_EQ(a.body.back(), '.') << a.body;
  }
  // A chunked body whose chunk size is not hexadecimal.
  HttpAnswer chunk =
      send_raw(port_, head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunk.status, 400);
  ASSERT_FALSE(chunk.body.empty());
  EXPECT_EQ(chunk.body.back(), '.') << chunk.body;
  EXPECT_EQ(handled.load(), 0);
  // A well-formed request on the same server still goes through.
  EXPECT_EQ(send("POST", "/in", "hello").status, 200);
}

// A guard refuses on the head alone: the answer comes while the declared body is still unsent,
// and the handler never runs.
TEST_F(Server, AGuardAnswersBeforeTheBodyIsRead) {
  std::atomic<int> handled{0};
  Router r;
  r.add(
      "POST", "/in",
      [&](Request, Responder respond) {
        ++handled;
        respond(Response::text(200, "ok"));
      },
      64 * 1024 * 1024,
      [](const Request& head) -> std::optional<Response> {
        if (head.header("x-key") == "right") return std::nullopt;
        return Response::text(403, "forbidden");
      });
  start(std::move(r));
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: wrong\r\n"
               "Content-Length: 50000000\r\n\r\n");
  HttpAnswer refused = read_answer(fd);  // no byte of the body was sent
  close(fd);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(send("POST", "/in", "hello", {"X-Key: right"}).status, 200);
  EXPECT_EQ(handled.load(), 1);
}

// Bodies share one budget counted by the bytes that have arrived: a head that declares a large
// body takes nothing, a body its handler still holds keeps its share until answered, and a body
// whose bytes would pass the budget is answered 503.
TEST_F(Server, BodiesShareOneBudgetCountedAsTheirBytesArrive) {
  std::promise<Responder> held;
  Router r;
  r.add("POST", "/hold", [&](Request, Responder respond) { held.set_value(std::move(respond)); });
  r.add("POST", "/in", [&](Request req, Responder respond) {
    respond(Response::text(200, std::to_string(req.body.size())));
  });
  ServerOptions options;
  options.body_budget = 1000;
  start(std::move(r), options);
  std::vector<int> heads;
  for (int i = 0; i < 4; ++i) {
    heads.push_back(connect_loopback(port_));
    ASSERT_GE(heads.back(), 0);
    send_all(heads.back(), "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n");
  }
  HttpAnswer fits = send("POST", "/in", std::string(800, 'a'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "800");

  auto first =
      std::async(std::launch::async, [&] { return send("POST", "/hold", std::string(800, 'h')); });
  Responder respond = held.get_future().get();
  EXPECT_EQ(send("POST", "/in", std::string(800, 'b')).status, 503);
  EXPECT_EQ(send("POST", "/in", std::string(100, 'b')).status, 200);  // what is left still fits
  respond(Response::text(200, "held"));
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(send("POST", "/in", std::string(800, 'c')).status, 200);
  for (int fd : heads) close(fd);
}

// After its grace a body must keep up the minimum rate: one that trickles is cut, one that
// keeps up is answered. The grace is long enough that a sender kept off the CPU by a busy
// machine for a moment still keeps up.
TEST_F(Server, ABodyThatTricklesBelowTheMinimumRateIsCut) {
  ServerOptions options;
  options.body_grace = std::chrono::seconds(2);
  options.min_body_rate = 2000;
  start(Router{}.add("POST", "/in", says("ok")), options);
  const std::string head =
      "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4000\r\n\r\n";

  int slow = connect_loopback(port_);
  ASSERT_GE(slow, 0);
  send_all(slow, head);
  auto began = std::chrono::steady_clock::now();
  // A byte every 50 ms: 20 bytes a second, far below the rate.
  for (int i = 0; i < 200; ++i) {
    if (send_all(slow, "x") != 1) break;
    char byte = 0;
    if (recv(slow, &byte, 1, MSG_DONTWAIT) == 0) break;  // cut
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HttpAnswer cut = read_answer(slow);
  close(slow);
  EXPECT_EQ(cut.status, 0);
  // Cut at its grace, well before the 10 s the trickle would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));

  int steady = connect_loopback(port_);
  ASSERT_GE(steady, 0);
  send_all(steady, head);
  for (int i = 0; i < 8; ++i) {
    send_all(steady, std::string(500, 'y'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HttpAnswer kept = read_answer(steady);
  close(steady);
  EXPECT_EQ(kept.status, 200);
}

// The rate is that of the recent bytes: a body that came fast and then trickles is cut once its
// grace has passed, not kept alive on the credit of its start.
TEST_F(Server, ABodyThatCameFastThenTricklesIsCutOnItsRecentBytes) {
  ServerOptions options;
  options.body_grace = std::chrono::milliseconds(300);
  options.min_body_rate = 2000;
  start(Router{}.add("POST", "/in", says("ok"), 200'000), options);
  int slow = connect_loopback(port_);
  ASSERT_GE(slow, 0);
  // Enough at once for a hundred seconds at the rate, were it measured from the start.
  send_all(slow, "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n" +
                     std::string(199'000, 'x'));
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    char byte = 0;
    cut = send_all(slow, "x") != 1 || recv(slow, &byte, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(slow);
  EXPECT_TRUE(cut);
}

// Closed by the server: its end is read (waiting up to 10 s for it), or it was reset.
bool closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 10'000);
  char byte = 0;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// Still open `after` from now: nothing to read, no end.
bool open_still(int fd, std::chrono::milliseconds after = std::chrono::milliseconds(50)) {
  std::this_thread::sleep_for(after);
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A connection from `from` kept open that has carried a call of someone signed in (GET /signed,
// whose handler marks it and answers "signed in"), its answer read; -1 when it could not be made.
int signed_in_connection(uint16_t port, const char* from) {
  int fd = connect_loopback_from(port, from);
  if (fd < 0) return -1;
  send_all(fd, "GET /signed HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  char b[1024];
  while (got.find("signed in") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const ssize_t n = ::poll(&p, 1, 10'000) > 0 ? recv(fd, b, sizeof b, 0) : -1;
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  if (got.starts_with("HTTP/1.1 200") && got.find("signed in") != std::string::npos) return fd;
  close(fd);
  return -1;
}

// One address is held to its share: its connections past the bound make room among its own, a
// body past its bytes is refused, and at the cap the address holding the most gives up a body
// still arriving, so another device's caller always gets in.
TEST_F(Server, OneAddressIsHeldToItsShareOfConnectionsAndBodyBytes) {
  ServerOptions options;  // one I/O thread: a head seen is a body arriving before the next accept
  options.max_connections = 5;
  options.max_connections_per_address = 3;
  options.body_budget_per_address = 1000;
  std::atomic<int> heads{0};
  Guard count = [&](const Request&) -> std::optional<Response> {
    ++heads;
    return std::nullopt;
  };
  start(Router{}.add("GET", "/", says("ok")).add("POST", "/in", says("in"), 4096, count), options);
  auto seen = [&](int n) {
    for (int i = 0; i < 10'000 && heads < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return heads >= n;
  };
  auto hold = [&](const char* from) {
    int fd = connect_loopback_from(port_, from);
    EXPECT_GE(fd, 0);
    send_all(fd, "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\nxx");
    return fd;
  };

  std::vector<int> own{hold("127.0.0.2"), hold("127.0.0.2"), hold("127.0.0.2")};
  ASSERT_TRUE(seen(3));
  own.push_back(hold("127.0.0.2"));
  ASSERT_TRUE(seen(4));
  EXPECT_TRUE(closed(own[0])) << "the address's oldest gives way to its newest";
  EXPECT_EQ(send("GET", "/").status, 200);

  const std::string big = std::string(1500, 'b');
  int greedy = connect_loopback_from(port_, "127.0.0.4");
  ASSERT_GE(greedy, 0);
  send_all(greedy, request("POST", "/in", "127.0.0.1", {}, big));
  ::shutdown(greedy, SHUT_WR);
  EXPECT_EQ(read_answer(greedy).status, 503);
  close(greedy);
  EXPECT_EQ(send("POST", "/in", std::string(900, 'c')).status, 200);

  // Full: three bodies of 127.0.0.2 and two of 127.0.0.3. A caller from elsewhere takes the
  // place of the oldest body of the address that holds the most.
  std::vector<int> others{hold("127.0.0.3"), hold("127.0.0.3")};
  ASSERT_TRUE(seen(8));
  EXPECT_EQ(send("GET", "/").status, 200);
  EXPECT_TRUE(closed(own[1]));
  for (int fd : {own[2], own[3], others[0], others[1]}) EXPECT_TRUE(open_still(fd, {}));
  for (int fd : own) close(fd);
  for (int fd : others) close(fd);
}

// At the cap a newcomer takes the place of an idle connection of the address that holds the
// most, never of one that holds no more than its own: then its own oldest goes. At the body
// budget the address that holds the most gives way to a caller's body alike.
TEST_F(Server, AtTheCapsOnlyTheAddressHoldingTheMostGivesWay) {
  ServerOptions options;
  options.max_connections = 4;
  options.max_connections_per_address = 32;
  options.body_budget = 2000;
  start(Router{}.add("GET", "/", says("ok")).add("POST", "/in", says("in"), 4096), options);
  std::vector<int> a{accepted_from("127.0.0.2"), accepted_from("127.0.0.2"),
                     accepted_from("127.0.0.2")};
  std::vector<int> b{accepted_from("127.0.0.3")};
  b.push_back(accepted_from("127.0.0.3"));
  EXPECT_TRUE(closed(a[0])) << "a newcomer of an address holding fewer displaces the heaviest";
  a.push_back(accepted_from("127.0.0.2"));
  EXPECT_TRUE(closed(a[1])) << "one holding as many as any other displaces its own";
  EXPECT_TRUE(open_still(b[0]));
  b.push_back(accepted_from("127.0.0.3"));
  EXPECT_TRUE(closed(b[0]));
  EXPECT_TRUE(open_still(a[2]));
  EXPECT_EQ(send("GET", "/").status, 200);
  EXPECT_TRUE(closed(a[2])) << "the oldest idle one of the addresses that hold the most";
  for (int fd : {a[3], b[1], b[2]}) EXPECT_TRUE(open_still(fd));
  for (int fd : a) close(fd);
  for (int fd : b) close(fd);

  // Two bodies of 900 bytes arriving from one address; a caller's body that passes the budget
  // cuts the heaviest address's body, not its own.
  auto body = [&](const char* from) {
    int fd = connect_loopback_from(port_, from);
    EXPECT_GE(fd, 0);
    send_all(fd,
             "POST /in HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n" + std::string(850, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fd;
  };
  std::vector<int> held{body("127.0.0.2"), body("127.0.0.2")};
  EXPECT_EQ(send("POST", "/in", std::string(600, 'c')).status, 200);
  EXPECT_TRUE(closed(held[0]) || closed(held[1]));
  for (int fd : held) close(fd);
}

// At the budget the heaviest address's body gives way while its handler keeps it waiting for
// work not yet begun, as one still arriving does: a caller's body from elsewhere is let in, and
// the request given way never begins. Work begun, or a body its handler holds without a word,
// stays; the caller is then answered 503 while they hold the budget.
TEST_F(Server, AtTheBudgetACompleteBodyWaitingForItsWorkGivesWay) {
  enum class Held { Waiting, Begun, Handled };
  struct Case {
    const char* name;
    Held held;
    int caller;  // the caller's status
  };
  for (const Case& c :
       {Case{"waiting for its work", Held::Waiting, 200}, Case{"its work begun", Held::Begun, 503},
        Case{"held by its handler without a word", Held::Handled, 503}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::pair<std::shared_ptr<RequestFate>, Responder>> held;
    Handler hold = [&](Request req, Responder respond) {
      if (c.held != Held::Handled) req.fate->wait();
      if (c.held == Held::Begun) EXPECT_TRUE(req.fate->begin());
      std::lock_guard lock(mu);
      held.emplace_back(req.fate, std::move(respond));
    };
    auto held_count = [&] {
      std::lock_guard lock(mu);
      return held.size();
    };
    ServerOptions options;
    options.body_budget = 2000;
    start(Router{}.add("POST", "/hold", hold, 4096).add("POST", "/in", says("in"), 4096), options);
    // Two bodies of 900 bytes of one address, each whole and with its handler.
    std::vector<int> device;
    for (int i = 0; i < 2; ++i) {
      device.push_back(connect_loopback_from(port_, "127.0.0.2"));
      ASSERT_GE(device.back(), 0);
      send_all(device.back(), request("POST", "/hold", "h", {}, std::string(900, 'x')));
      for (int t = 0; t < 10'000 && held_count() < device.size(); ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(held_count(), device.size());
    }
    int caller = connect_loopback_from(port_, "127.0.0.3");
    ASSERT_GE(caller, 0);
    send_all(caller, request("POST", "/in", "h", {}, std::string(600, 'c')));
    EXPECT_EQ(read_answer(caller).status, c.caller);
    close(caller);
    std::size_t gone = 0;
    for (auto& [fate, respond] : held) gone += fate->given_up();
    EXPECT_EQ(gone, c.caller == 200 ? 1u : 0u);
    if (c.held == Held::Waiting) {
      // The one given way cannot begin; its connection is cut, the other kept.
      for (auto& [fate, respond] : held) EXPECT_EQ(fate->begin(), !fate->given_up());
      const std::size_t cut = held[0].first->given_up() ? 0 : 1;
      EXPECT_TRUE(closed(device[cut]));
      EXPECT_TRUE(open_still(device[1 - cut]));
    }
    // The handler's answers, late or not, find what is left of each connection.
    for (auto& [fate, respond] : held) respond(Response::text(200, "done"));
    for (std::size_t i = 0; i < device.size(); ++i) {
      if (held[i].first->given_up()) continue;
      EXPECT_EQ(read_answer(device[i]).status, 200);
    }
    for (int fd : device) close(fd);
    EXPECT_EQ(send("POST", "/in", std::string(1500, 'd')).status, 200) << "the budget came back";
    server_->stop();
  }
}

// A body on a connection that carried a signed-in call, at the budget, cuts only an anonymous
// body still arriving: a new phone's small call, whole and waiting for its turn, is not given way
// for it (the address holding the most still gives way, the rule above).
TEST_F(Server, AtTheBudgetASignedInBodyLeavesAnAnonymousCallWaitingForItsTurn) {
  std::mutex mu;
  std::vector<Responder> held;
  Handler hold = [&](Request req, Responder respond) {
    req.fate->wait();
    std::lock_guard lock(mu);
    held.push_back(std::move(respond));
  };
  Handler signed_in = [](Request req, Responder respond) {
    req.connection->set();
    respond(Response::text(200, "signed in"));
  };
  ServerOptions options;
  options.body_budget = 2000;
  start(Router{}
            .add("POST", "/hold", hold, 4096)
            .add("POST", "/in", says("in"), 4096)
            .add("GET", "/signed", signed_in),
        options);
  int phone = connect_loopback_from(port_, "127.0.0.3");
  ASSERT_GE(phone, 0);
  send_all(phone, request("POST", "/hold", "h", {}, std::string(300, 'p')));
  for (int t = 0; t < 10'000; ++t) {
    {
      std::lock_guard lock(mu);
      if (!held.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The device's kept connection carries a signed-in call first.
  int device = signed_in_connection(port_, "127.0.0.2");
  ASSERT_GE(device, 0);
  send_all(device, request("POST", "/in", "h", {}, std::string(1800, 'd')));
  EXPECT_EQ(read_answer(device).status, 503);
  close(device);
  EXPECT_TRUE(open_still(phone));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(held.size(), 1u);
    held[0](Response::text(200, "signed in at last"));
  }
  EXPECT_EQ(read_answer(phone).status, 200);
  close(phone);
}

// A body on a connection that carried a signed-in call, at the budget, cuts an anonymous body
// still arriving only when that makes the room: a new phone's call caught between its head and
// its few bytes frees nothing worth its cut, and stays; the body past the budget is refused.
TEST_F(Server, AtTheBudgetASignedInBodyCutsAnAnonymousBodyOnlyWhenThatMakesRoom) {
  Handler signed_in = [](Request req, Responder respond) {
    req.connection->set();
    respond(Response::text(200, "signed in"));
  };
  ServerOptions options;
  options.body_budget = 2000;
  start(Router{}.add("POST", "/in", says("in"), 4096).add("GET", "/signed", signed_in), options);
  // A new phone's call, its head sent and ten of its bytes.
  int phone = connect_loopback_from(port_, "127.0.0.3");
  ASSERT_GE(phone, 0);
  send_all(phone,
           "POST /in HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 300\r\n\r\n" +
               std::string(10, 'p'));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int device = signed_in_connection(port_, "127.0.0.2");
  ASSERT_GE(device, 0);
  send_all(device, request("POST", "/in", "h", {}, std::string(2500, 'd')));
  EXPECT_EQ(read_answer(device).status, 503);
  close(device);
  EXPECT_TRUE(open_still(phone));
  send_all(phone, std::string(290, 'p'));
  EXPECT_EQ(read_answer(phone).status, 200);
  close(phone);
}

// Handing the heap back stalls every thread of the program a moment, so connections that come and
// go hundreds of times a second have it handed back at most once a second, and once more after
// they stop, so what they left goes back all the same.
TEST_F(Server, ConnectionsComingAndGoingHandTheHeapBackAtMostOnceASecond) {
  using std::chrono::steady_clock;
  start(Router{}.add("GET", "/", says("ok")));
  const std::size_t before = vantolo::exec::heap_given_back();
  const auto began = steady_clock::now();
  int served = 0;
  while (steady_clock::now() - began < std::chrono::milliseconds(2500))
    served += send("GET", "/").status == 200;
  const double seconds = std::chrono::duration<double>(steady_clock::now() - began).count();
  const std::size_t during = vantolo::exec::heap_given_back() - before;
  // One connection at a time: each that closes leaves as many closed as are open, and the heap
  // would be handed back every 16.
  ASSERT_GE(served, 64) << "too few connections to ask for it often";
  EXPECT_LE(static_cast<double>(during), seconds + 1) << served << " connections";
  EXPECT_GE(during, 1u);
  std::size_t after = during;
  for (int i = 0; i < 300 && after == during; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = vantolo::exec::heap_given_back() - before;
  }
  EXPECT_EQ(after, during + 1) << "the last one due never came";
}

// At the connection cap, connections that never ask anything give way to a new caller.
TEST_F(Server, SilentConnectionsGiveWayToACallerAtTheCap) {
  ServerOptions options;
  options.max_connections = 3;
  start(Router{}.add("GET", "/", says("ok")), options);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(send("GET", "/").status, 200);
  // The oldest silent ones were closed to make room.
  char byte = 0;
  EXPECT_EQ(recv(silent.front(), &byte, 1, 0), 0);
  for (int fd : silent) close(fd);
}

// At the cap, a newcomer from an address where a phone signed in, or from an address holding
// nothing, takes the place of a connection that never carried a signed-in call, however few each
// address holds: the signed-in phone's kept connection stays, and a new phone's connection that
// came after the device's is not the one to go. The device's own newcomers never take a signed-in
// connection's place. The calls cut with their connections leave nothing held once answered.
TEST_F(Server, AtTheCapSignedInAndNewAddressesOutrankConnectionsThatNeverSignedIn) {
  ServerOptions options;  // one I/O thread: connections are accepted in the order they came
  options.max_connections = 6;
  options.max_connections_per_address = 4;
  options.body_budget = 7900;
  std::mutex mu;
  std::vector<Responder> held;
  Handler hold = [&](Request, Responder respond) {
    std::lock_guard lock(mu);
    held.push_back(std::move(respond));
  };
  Handler signed_in = [](Request req, Responder respond) {
    if (req.connection) req.connection->set();
    respond(Response::text(200, "signed in"));
  };
  start(Router{}
            .add("GET", "/", says("ok"))
            .add("POST", "/hold", hold, 4096)
            .add("POST", "/in", says("in"), 8192)
            .add("GET", "/signed", signed_in),
        options);
  auto held_count = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  // A request on a kept connection and its whole answer: the status, or 0 once it is closed.
  auto ask = [](int fd, const std::string& target) {
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got;
    char b[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(at + 16)))
          return std::stoi(got.substr(9, 3));
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return 0;
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) return 0;
      got.append(b, static_cast<std::size_t>(n));
    }
  };
  // A device's connection whose call (a body of 500 bytes) its handler has not answered yet.
  std::size_t calls = 0;
  auto busy = [&](const char* from) {
    int fd = accepted_from(from);
    send_all(fd, request("POST", "/hold", "h", {}, std::string(500, 'x')));
    ++calls;
    for (int i = 0; i < 10'000 && held_count() < calls; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(held_count(), calls) << from;
    return fd;
  };

  // A phone signed in on the connection it keeps, and the device's busy connections from five
  // addresses of their own: the port is full, every address holding one.
  const int kept = accepted_from("127.0.4.1");
  ASSERT_EQ(ask(kept, "/signed"), 200);
  std::vector<int> device;
  for (const char* from : {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4", "127.0.5.5"})
    device.push_back(busy(from));

  // The phone's new connection takes the place of the device's oldest, not of its own kept one.
  const int second = accepted_from("127.0.4.1");
  EXPECT_EQ(ask(second, "/signed"), 200) << "the signed-in phone's new connection";
  EXPECT_TRUE(closed(device[0])) << "the device's oldest connection gives way";
  EXPECT_EQ(ask(kept, "/signed"), 200) << "the phone's kept connection stays";

  // A new phone, from an address holding nothing, takes the next of the device's places; then
  // the device's address that lost its place comes back, and takes the place of its own kind's
  // oldest, not of the new phone's (idle, and the newest).
  const int fresh = accepted_from("127.0.6.1");
  EXPECT_EQ(ask(fresh, "/"), 200) << "a new phone's first call";
  EXPECT_TRUE(closed(device[1]));
  const int back = busy("127.0.5.1");
  EXPECT_TRUE(closed(device[2])) << "the device's next oldest gives way to the device";
  EXPECT_EQ(ask(fresh, "/"), 200) << "the new phone's connection stays";

  // The device's second connection from an address that holds one: no address holds more but
  // the phone's, whose connections carried signed-in calls: it is refused, and they stay.
  const int more = accepted_from("127.0.5.4");
  EXPECT_TRUE(closed(more)) << "a newcomer that never signed in displaced a signed-in connection";
  EXPECT_EQ(ask(kept, "/signed"), 200);
  EXPECT_EQ(ask(second, "/signed"), 200);
  for (int fd : {device[3], device[4], back}) EXPECT_TRUE(open_still(fd));

  // The calls of the connections that gave way are answered late, to no one, and the others'
  // to their clients; the budget every body held comes back.
  std::vector<Responder> late;
  {
    std::lock_guard lock(mu);
    late.swap(held);
  }
  for (auto& respond : late) respond(Response::text(200, "late"));
  for (int fd : {device[3], device[4], back}) EXPECT_EQ(read_answer(fd).status, 200);
  EXPECT_EQ(send("POST", "/in", std::string(7000, 'c')).status, 200) << "the budget came back";
  for (int fd : device) close(fd);
  for (int fd : {kept, second, fresh, back, more}) close(fd);
}

// A signed-in phone comes back to a full port after what makes the server forget it: its kept
// connection idled out, or the server started again (a new server, which remembers no address).
// Its address then holds nothing, and it takes the place of one of the device's busy connections.
TEST_F(Server, APhoneComesBackToAFullPortAfterItsConnectionIdledOutOrTheServerRestarted) {
  ServerOptions options;
  options.max_connections = 4;
  options.max_connections_per_address = 4;
  options.idle_timeout = std::chrono::milliseconds(300);
  std::mutex mu;
  std::vector<Responder> held;
  Router router;
  router.add("POST", "/hold", [&](Request, Responder respond) {
    std::lock_guard lock(mu);
    held.push_back(std::move(respond));
  });
  router.add("GET", "/signed", [](Request req, Responder respond) {
    if (req.connection) req.connection->set();
    respond(Response::text(200, "signed in"));
  });
  // The device's busy connections, one from each of its addresses `first` to `last`: each call
  // waits on its handler.
  auto device = [&](int first, int last) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = held.size();
    }
    std::vector<int> fds;
    for (int i = first; i <= last; ++i) {
      const std::string from = "127.0.8." + std::to_string(i);
      int fd = connect_loopback_from(port_, from.c_str());
      EXPECT_GE(fd, 0);
      send_all(fd, request("POST", "/hold", "h", {}, "{}"));
      fds.push_back(fd);
    }
    for (int i = 0; i < 10'000; ++i) {
      {
        std::lock_guard lock(mu);
        if (held.size() >= before + fds.size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fds;
  };
  auto phone_call = [&] {
    int fd = connect_loopback_from(port_, "127.0.9.1");
    EXPECT_GE(fd, 0);
    send_all(fd, request("GET", "/signed", "h", {}, ""));
    const int status = read_answer(fd).status;
    close(fd);
    return status;
  };
  auto answer_all = [&] {
    std::vector<Responder> late;
    {
      std::lock_guard lock(mu);
      late.swap(held);
    }
    for (auto& respond : late) respond(Response::text(200, "late"));
  };

  start(router, options);
  // The phone signs in on a connection it keeps, beside the device's three; the kept one idles out,
  // the device takes its place, and the phone comes back.
  int kept = connect_loopback_from(port_, "127.0.9.1");
  ASSERT_GE(kept, 0);
  send_all(kept, "GET /signed HTTP/1.1\r\nHost: h\r\n\r\n");
  std::vector<int> busy = device(1, 3);
  // Its answer, then its end once it has idled out.
  EXPECT_EQ(read_answer(kept).status, 200);
  close(kept);
  busy.push_back(device(4, 4).front());  // the fourth takes the free place
  EXPECT_EQ(phone_call(), 200) << "after its connection idled out";
  answer_all();
  for (int fd : busy) close(fd);

  // The server started again on the same port, full of the device's connections at once.
  const uint16_t port = port_;
  server_->stop();
  options.port = port;
  start(router, options);
  busy = device(1, 4);
  EXPECT_EQ(phone_call(), 200) << "after a restart";
  answer_all();
  for (int fd : busy) close(fd);
}

}  // namespace

namespace {

// A streamed body of `length` bytes whose byte i is i mod 251, read through a runner that counts
// its calls; `give` bytes in all before the source runs dry.
std::shared_ptr<StreamBody> counted_stream(std::uint64_t length, std::uint64_t give,
                                           std::shared_ptr<std::atomic<int>> runs,
                                           vantolo::exec::BlockingPool& pool) {
  auto s = std::make_shared<StreamBody>();
  s->length = length;
  auto at = std::make_shared<std::uint64_t>(0);
  s->read = [at, give](std::span<char> into) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), give - *at));
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<char>((*at + i) % 251);
    *at += n;
    return n;
  };
  s->run = [runs, &pool](std::function<void()> work) {
    ++*runs;
    pool.post(std::move(work));
  };
  return s;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace

TEST_F(Server, StreamsABodyAPieceAtATimeAndKeepsTheConnectionForTheNextRequest) {
  const std::uint64_t length = 5 * STREAM_CHUNK + 123;
  auto runs = std::make_shared<std::atomic<int>>(0);
  vantolo::exec::BlockingPool pool("stream", 1);
  Router r;
  r.add("GET", "/file", [&](Request, Responder respond) {
    Response res;
    res.status = 206;
    res.with_header("Content-Range", "bytes 0-0/0");
    res.stream = counted_stream(length, length, runs, pool);
    respond(std::move(res));
  });
  r.add("GET", "/after", says("next"));
  start(std::move(r));

  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
               "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  close(fd);
  auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = raw.substr(0, head_end);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 206");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(length)), std::string::npos);
  EXPECT_NE(head.find("Content-Range: bytes 0-0/0"), std::string::npos);
  std::string rest = raw.substr(head_end + 4);
  ASSERT_GE(rest.size(), length);
  EXPECT_TRUE(rest.substr(0, length) == pattern(length));
  EXPECT_NE(rest.find("\r\n\r\nnext"), std::string::npos);
  EXPECT_EQ(*runs, 6);  // one read per piece, each through the runner
  server_.reset();      // before the pool its I/O threads post the reads to
}

TEST_F(Server, CutsTheConnectionWhenAStreamedBodyEndsBeforeItsLength) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  vantolo::exec::BlockingPool pool("stream", 1);
  Router r;
  r.add("GET", "/file", [&](Request, Responder respond) {
    Response res;
    res.stream = counted_stream(3 * STREAM_CHUNK, STREAM_CHUNK + 10, runs, pool);
    respond(std::move(res));
  });
  start(std::move(r));
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  close(fd);
  auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // The connection ends with the bytes there were: a client sees a short body, never a whole one.
  EXPECT_EQ(raw.size() - head_end - 4, STREAM_CHUNK + 10);
  server_.reset();  // before the pool its I/O threads post the reads to
}

// Work a server handed to another pool may run, or be dropped unrun, after the server and its own
// I/O threads and context are gone: a late answer, a guard run elsewhere and a streamed body's
// next piece each find the server closed and touch nothing of it (the sanitizer build sees any
// use of a freed context), and every client sees its connection end.
TEST(ServerLife, DestroyedWhileItsRouteWorkStillWaitsOnAnotherPool) {
  for (bool pool_runs_it : {true, false}) {
    SCOPED_TRACE(pool_runs_it ? "the pool runs the work late" : "the pool drops the work unrun");
    auto pool = std::make_unique<vantolo::exec::BlockingPool>("late", 1);
    // The pool's one thread waits at the gate, so the server's work queues behind it.
    std::promise<void> gate;
    pool->post([opened = gate.get_future().share()] { opened.wait(); });
    auto handed = std::make_shared<std::atomic<int>>(0);
    auto on_pool = [&pool, handed](std::function<void()> work) {
      pool->post(std::move(work));
      ++*handed;
    };
    Router r;
    r.add("GET", "/late", [on_pool](Request, Responder respond) {
      on_pool([respond] { respond(Response::text(200, "late")); });
    });
    r.add(
        "GET", "/guarded", says("guarded"), DEFAULT_BODY_LIMIT,
        [](const Request&) -> std::optional<Response> { return std::nullopt; }, on_pool);
    r.add("GET", "/file", [on_pool](Request, Responder respond) {
      Response res;
      res.stream = std::make_shared<StreamBody>();
      res.stream->length = 3 * STREAM_CHUNK;
      res.stream->read = [](std::span<char> into) { return into.size(); };
      res.stream->run = on_pool;
      respond(std::move(res));
    });
    ServerOptions options;
    options.stop_timeout = std::chrono::milliseconds(50);
    auto server = std::make_unique<HttpServer>(std::move(r), options);
    auto port = server->start();
    ASSERT_TRUE(port.has_value()) << port.error().message();

    std::vector<int> clients;
    for (std::string_view path : {"/late", "/guarded", "/file"}) {
      int fd = connect_loopback(*port);
      ASSERT_GE(fd, 0);
      send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path));
      clients.push_back(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (*handed < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(*handed, 3);

    server.reset();
    for (int fd : clients) {
      char buf[65536];
      ssize_t n = 0;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
      }
      EXPECT_EQ(n, 0);  // closed by the server, not left hanging
      close(fd);
    }
    if (!pool_runs_it) pool->stop();
    gate.set_value();
    if (pool_runs_it) {
      std::promise<void> ran;
      pool->post([&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
    pool.reset();
  }
}

// Whatever a guard or handler throws, on whichever of the server's checks, answers its request
// 500 and ends nothing else: the one I/O thread goes on to serve the next request.
TEST_F(Server, AGuardOrHandlerThatThrowsAnswers500AndTheServerGoesOn) {
  Router r;
  r.add("GET", "/ok", [](Request, Responder respond) { respond(Response::text(200, "ok")); });
  r.add("GET", "/throws", [](Request, Responder) { throw std::runtime_error("broken"); });
  r.add("GET", "/throws-anything", [](Request, Responder) { throw 42; });
  r.add(
      "GET", "/guard-throws",
      [](Request, Responder respond) { respond(Response::text(200, "unguarded")); },
      DEFAULT_BODY_LIMIT,
      [](const Request&) -> std::optional<Response> { throw std::logic_error("guard broken"); });
  ServerOptions options;
  options.threads = 1;
  options.front = [](const Request& head) -> std::optional<Response> {
    if (head.path == "/front-throws") throw std::bad_alloc();
    return std::nullopt;
  };
  r.add("GET", "/front-throws",
        [](Request, Responder respond) { respond(Response::text(200, "")); });
  start(std::move(r), options);
  for (const char* path : {"/throws", "/throws-anything", "/guard-throws", "/front-throws"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send("GET", path).status, 500);
    EXPECT_EQ(send("GET", "/ok").body, "ok");
  }
}
