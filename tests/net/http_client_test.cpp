// The HTTP client against a scripted server on loopback: what it sends, the head before the
// body, no redirects, its one time limit, a shared connection cache, and a stop that cuts short a
// transfer in flight.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/scripted_server.hpp"

namespace vantolo::net {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SeenRequest;

// Runs a real HttpClient against a ScriptedServer on loopback and checks both ends: what send
// returned, and which requests and connections the server recorded. A server's callback turns each
// request into a ScriptedReply, whose bytes can be held back at the start or partway through. The
// timing tests depend on that: the scripted delay is far longer than the bound asserted on the
// call, so a client that waited the delay out would fail the test. Two helpers build the request
// with ordered headers and the chunked reply bytes.
ClientRequest post(const std::string& url, std::string body) {
  return ClientRequest{
      "POST", url, {{"B-First", "1"}, {"A-Second", "2"}, {"Content-Type", "x/y"}}, std::move(body)};
}

TEST(HttpClient, SendsHeadersInOrderAndTheBodyWhole) {
  ScriptedServer server([](const SeenRequest&) { return ScriptedReply{http_reply(201, "ok")}; });
  HttpClient client;
  std::string big(3 * 1024 * 1024, 'z');
  auto r = client.send(post(server.base() + "/p?q=1", big));
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "ok");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/p?q=1");
  EXPECT_EQ(seen[0].body, big);
  // Headers the client adds itself are filtered out, so only the relative order of these three is
  // checked. B-First comes before A-Second so that a client sorting names would fail.
  std::vector<std::string> ours;
  for (const auto& [n, v] : seen[0].headers)
    if (n == "B-First" || n == "A-Second" || n == "Content-Type") ours.push_back(n + "=" + v);
  EXPECT_EQ(ours, (std::vector<std::string>{"B-First=1", "A-Second=2", "Content-Type=x/y"}));
  // An Expect header would ask the server for an interim reply before a large body is sent; even
  // at 3 MiB the client must not add one.
  for (const auto& [n, v] : seen[0].headers) EXPECT_NE(n, "Expect");
}

TEST(HttpClient, HandsOverTheHeadBeforeTheBodyAndCanDeclineIt) {
  // The body would come only after five seconds: declining it must not wait for it.
  ScriptedServer server([](const SeenRequest&) {
    std::string bytes = http_reply(200, "late body", {{"X-Vantolo-Sync-Format", " 2 "}});
    // "late body" is 9 bytes, so size() - 9 sends the complete head at once and holds back the
    // whole body for five seconds.
    return ScriptedReply{bytes, 0ms, bytes.size() - 9, 5000ms};
  });
  HttpClient client;
  ReplyHead seen_head;
  auto start = std::chrono::steady_clock::now();
  auto r =
      client.send(ClientRequest{"GET", server.base() + "/", {}, ""}, [&](const ReplyHead& head) {
        seen_head = head;
        // Returning false declines the body. The call still succeeds, with body_read false and an
        // empty body.
        return false;
      });
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r->body_read);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(seen_head.status, 200);
  ASSERT_TRUE(seen_head.first_header("x-vantolo-sync-format"));
  // The value was scripted as " 2 ": the leading blank is gone but the trailing one stays, so a
  // caller comparing with "2" has to trim it. The lookup name also differs in case from the one
  // sent.
  EXPECT_EQ(*seen_head.first_header("x-vantolo-sync-format"), "2 ");
}

TEST(HttpClient, NeverFollowsARedirect) {
  ScriptedServer server([](const SeenRequest& req) {
    // This answer exists only to expose a followed redirect, which would show as status 200, body
    // "followed" and a second request.
    if (req.target == "/elsewhere") return ScriptedReply{http_reply(200, "followed")};
    return ScriptedReply{http_reply(302, "moved", {{"Location", "/elsewhere"}})};
  });
  HttpClient client;
  auto r = client.send(ClientRequest{"GET", server.base() + "/here", {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OneLimitCoversTheHeadAndTheBody) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    ClientFailure::Stage stage;
  };
  // Ten body bytes, so the stalling case below, cut at size() - 5, delivers the head and "01234"
  // and then holds back "56789". That puts the timeout in the Body stage rather than NoReply.
  std::string whole = http_reply(200, "0123456789");
  // The limit leaves a busy machine time to deliver a head sent at once; the stalls are far
  // longer than it.
  Case cases[] = {
      {"head late", ScriptedReply{whole, 8000ms}, ClientFailure::Stage::NoReply},
      {"body stalls", ScriptedReply{whole, 0ms, whole.size() - 5, 8000ms},
       ClientFailure::Stage::Body},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const SeenRequest&) { return c.reply; });
    HttpClient client(ClientOptions{1500ms});
    auto start = std::chrono::steady_clock::now();
    auto r = client.send(ClientRequest{"GET", server.base() + "/", {}, ""});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
    EXPECT_NE(r.error().description.find("timed out"), std::string::npos)
        << c.name << ": " << r.error().description;
    // The lower bound allows 100 ms of slack under the 1500 ms limit; the upper one stays below
    // the 8000 ms stall, so waiting for the server cannot pass.
    EXPECT_GE(took, 1400ms) << c.name;
    EXPECT_LT(took, 7000ms) << c.name;
  }
}

TEST(HttpClient, ARefusedConnectionIsNoReply) {
  uint16_t port;
  {
    // Started only to obtain a port number. It is destroyed at the end of this block, before the
    // client connects, so nothing of the test's listens there any more.
    ScriptedServer gone([](const SeenRequest&) { return ScriptedReply{}; });
    port = gone.port();
  }
  HttpClient client;
  auto r =
      client.send(ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ClientFailure::Stage::NoReply);
  EXPECT_FALSE(r.error().description.empty());
}

TEST(HttpClient, ThreadsShareOneConnectionCache) {
  ScriptedServer server([](const SeenRequest&) { return ScriptedReply{http_reply(200, "x")}; });
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(ClientRequest{"GET", server.base(), {}, ""}));
  // A connection left by one thread serves the next thread's request.
  std::thread([&] {
    // A failed ASSERT here leaves only the lambda; the checks after the join still run.
    ASSERT_TRUE(client.send(ClientRequest{"GET", server.base(), {}, ""}));
  }).join();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpClient, TwoCallsAtOnceEachGetTheirOwnAnswer) {
  ScriptedServer server([](const SeenRequest& req) {
    // The delay keeps the first call waiting while the second starts, so the two overlap on one
    // client.
    return ScriptedReply{http_reply(200, "answer to " + req.target), 300ms};
  });
  HttpClient client;
  std::string a, b;
  std::thread ta([&] {
    a = client.send(ClientRequest{"GET", server.base() + "/a", {}, ""})->body;
  });
  std::thread tb([&] {
    b = client.send(ClientRequest{"GET", server.base() + "/b", {}, ""})->body;
  });
  // Each string is written by one thread and read only after both joins, so no lock is needed.
  ta.join();
  tb.join();
  EXPECT_EQ(a, "answer to /a");
  EXPECT_EQ(b, "answer to /b");
}

TEST(HttpClient, StopCutsShortATransferInFlightAndRefusesLaterOnes) {
  ScriptedServer server([](const SeenRequest&) {
    return ScriptedReply{http_reply(200, "too late"), 20'000ms};
  });
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    // Gives the request time to reach the server; the final count of one request relies on it.
    std::this_thread::sleep_for(200ms);
    client.stop();
  });
  auto r = client.send(ClientRequest{"GET", server.base(), {}, ""});
  // Joined before any ASSERT, since returning with a joinable std::thread would terminate the
  // program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.error().stage, ClientFailure::Stage::NoReply);
  auto later = client.send(ClientRequest{"GET", server.base(), {}, ""});
  ASSERT_FALSE(later);
  // Still one: the call made after the stop failed without reaching the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Frames `total` bytes as chunks of at most `piece`, the last one shorter if they don't divide
// evenly. For 65536 and 4096 that is 16 chunks, each headed "1000" in hexadecimal. `piece` must
// not be zero, or the loop would never advance.
std::string chunked(std::size_t total, std::size_t piece) {
  std::string out = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t sent = 0; sent < total; sent += piece) {
    std::size_t n = std::min(piece, total - sent);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A reply is bounded as its bytes arrive, however it is framed: a body one byte over the limit,
// a chunked or close-delimited body that would go on for megabytes, or a head of endless lines
// ends the call as too large, and nothing past the limit is kept.
TEST(HttpClient, RepliesOverTheLimitFailAsTooLargeHoweverTheyAreFramed) {
  constexpr std::size_t LIMIT = 64 * 1024;
  constexpr std::size_t FLOOD = 4 * 1024 * 1024;
  // 2000 lines of over 100 bytes each come to more than 200,000 bytes of head, while the body is
  // only "ok", so only the head can exceed the limit.
  std::string many_headers = "HTTP/1.1 200 X\r\n";
  for (int i = 0; i < 2000; ++i)
    many_headers += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'h') + "\r\n";
  many_headers += "Content-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    std::string bytes;
    // Makes the server close after the bytes, which is the only end a body without a length or
    // chunks has.
    bool close;
    std::size_t body;  // the body kept when the reply fits
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"a declared length at the limit", http_reply(200, std::string(LIMIT, 'a')), false, LIMIT,
       false},
      {"a declared length one over", http_reply(200, std::string(LIMIT + 1, 'a')), false, 0, true},
      {"chunks up to the limit", chunked(LIMIT, 4096), false, LIMIT, false},
      {"chunks for megabytes", chunked(FLOOD, 4096), false, 0, true},
      {"no length, megabytes until the close",
       "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(FLOOD, 'n'), true, 0, true},
      {"a head of endless lines", many_headers, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(
        [&](const SeenRequest&) { return ScriptedReply{.bytes = c.bytes, .close = c.close}; });
    HttpClient client;
    ClientRequest request{"GET", server.base() + "/", {}, ""};
    // The case with exactly LIMIT body bytes must pass although its head comes on top, so head and
    // body are not added together against the limit.
    request.reply_limit = LIMIT;
    auto r = client.send(request);
    if (c.too_large) {
      ASSERT_FALSE(r) << "kept " << r->body.size() << " bytes";
      EXPECT_TRUE(r.error().too_large) << r.error().description;
      EXPECT_EQ(r.error().description, "the reply is too large");
    } else {
      ASSERT_TRUE(r) << r.error().description;
      EXPECT_EQ(r->body.size(), c.body);
    }
  }
}

}  // namespace
}  // namespace vantolo::net
