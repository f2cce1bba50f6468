// The phone port against one device on the shop's Wi-Fi: connections that never finish their
// handshake while phones sell, answers asked for by a client that never opens its window, header
// blocks that refer to one large table entry over and over, and a stop that comes while a body is
// still arriving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "hub/hub.hpp"
#include "hub/tls.hpp"
#include "phone_fixture.hpp"

namespace vantolo::selling_test {
namespace {

using testing::H2Client;
using testing::H2Frame;
namespace h2 = testing::h2;

// A script the size of the interface's own, in this program's memory for its whole life as the
// interface's files are in the real program's.
const std::string& big_script() {
  static const std::string bytes(459 * 1024, 'j');
  return bytes;
}

app::AssetLookup assets_with_big_script() {
  return [](std::string_view name) -> std::optional<app::Asset> {
    if (name == "index.html") return app::Asset{"<!doctype html><p>till", "text/html"};
    if (name == "assets/app-big.js") return app::Asset{big_script(), "text/javascript"};
    return std::nullopt;
  };
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

class PhonePortGuard : public ::testing::Test, protected PhoneShop {
 protected:
  void SetUp() override {
    open_shop();
    auto made =
        hub::load_or_make_shop_certificates(tls_dir.path(), "Kings", {}, std::time(nullptr));
    ASSERT_TRUE(made) << made.error().message();
    shop_tls = std::move(*made);
    ca_pem = testing::read_file(tls_dir.path() / "tls" / "shop-ca.pem");
  }
  void TearDown() override { stop(); }

  void serve_https(net::Router router, net::ServerOptions options) {
    options.tls = shop_tls.config;
    server = std::make_unique<net::HttpServer>(std::move(router), options);
    auto port = server->start();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    base = "https://localhost:" + std::to_string(port_);
  }

  void serve_phones(net::ServerOptions options, app::AssetLookup assets = fake_assets()) {
    phones = std::make_shared<hub::PhoneState>(shared(), till()->transport(), std::move(assets));
    net::Router router;
    router.merge(
        hub::phone_routes(phones, &commands::dispatch_phone_reply,
                          [this](std::function<void()> work) { pool.post(std::move(work)); }));
    serve_https(std::move(router), options);
  }

  testing::CurlReply https(testing::CurlClient& with, const std::string& path,
                           const std::string& token, const std::string& body, bool http2) {
    testing::CurlCall c{.method = "POST", .url = base + path, .body = body, .ca_pem = ca_pem};
    c.http2 = http2;
    c.headers = {"content-type: application/json"};
    if (!token.empty()) c.headers.push_back("x-vantolo-session: " + token);
    return with.send(c);
  }

  // A phone's round on a connection of its own: a session, the owner's sign-in, one sale.
  void phone_sells(bool http2) {
    testing::CurlClient phone;
    auto made = https(phone, "/app/session", "", "", http2);
    ASSERT_EQ(made.status, 200) << made.error;
    std::string token = body_of(made)["token"];
    auto signed_in = https(phone, "/app/call/sign_in", token,
                           Json{{"userId", owner_id}, {"pin", "1234"}}.dump(), http2);
    ASSERT_EQ(signed_in.status, 200) << signed_in.error << signed_in.body;
    Json sale = cart(new_id(), {line("rice", 1, 1250)});
    sale["tendered"] = 2000;
    auto sold = https(phone, "/app/call/complete_sale", token, Json{{"sale", sale}}.dump(), http2);
    ASSERT_EQ(sold.status, 200) << sold.error << sold.body;
  }

  // Opens `streams` GET streams for `path` on a connection whose windows are all zero, and reads
  // until each has its answer's head; answers the statuses seen.
  static std::vector<int> ask_with_no_window(H2Client& c, const std::string& path, int streams) {
    std::vector<int> statuses;
    for (int i = 0; i < streams; ++i) {
      c.headers(static_cast<uint32_t>(2 * i + 1), h2::request_block("GET", path), true);
    }
    while (statuses.size() < static_cast<std::size_t>(streams)) {
      auto f = c.read_frame();
      if (!f) break;
      if (f->type == h2::HEADERS) statuses.push_back(c.status_of(*f));
    }
    return statuses;
  }

  testing::TempDir tls_dir;
  hub::ShopTls shop_tls;
  std::string ca_pem;
  uint16_t port_ = 0;
};

// Connections that never send a ClientHello give way to phones: twenty phones sign in and sell
// on connections of their own while 256 such connections are held open, and only the
// handshake cap's worth of them stays open.
TEST_F(PhonePortGuard, SilentHandshakesNeverKeepPhonesFromSigningInAndSelling) {
  net::ServerOptions options{.threads = 2};
  // Only giving way can free their places: the handshake time limit never comes into it.
  options.handshake_timeout = std::chrono::minutes(10);
  serve_phones(options);
  std::vector<int> silent;
  for (int i = 0; i < 256; ++i) {
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int phone = 0; phone < 20; ++phone) {
    SCOPED_TRACE("phone " + std::to_string(phone));
    phone_sells(phone % 2 == 1);
    if (HasFatalFailure()) break;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 20);
  std::size_t held = 0;
  for (int fd : silent) {
    char byte = 0;
    if (recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++held;
    ::close(fd);
  }
  EXPECT_LE(held, net::ServerOptions{}.max_handshakes);
}

// Twenty connections that each ask a hundred times for the interface's script with every window
// at zero, pinging to stay alive, make the server hold no copy of the script.
TEST_F(PhonePortGuard, AScriptAskedForOnStreamsWithNoWindowIsNeverCopiedPerStream) {
  serve_phones(net::ServerOptions{.threads = 2}, assets_with_big_script());
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(
        std::make_unique<H2Client>(port_, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0)));
    ASSERT_TRUE(clients.back()->ok());
    auto statuses = ask_with_no_window(*clients.back(), "/assets/app-big.js", 100);
    ASSERT_EQ(statuses, std::vector<int>(100, 200)) << "connection " << i;
    clients.back()->ping();
  }
  // Read once: the heap may have given memory back since `before`.
  const std::size_t after = resident_bytes();
  const std::size_t grown = after > before ? after - before : 0;
  // A copy per stream would be 20 × 100 × 459 KiB, about 900 MiB. AddressSanitizer keeps freed
  // memory in its quarantine (up to 256 MiB), so under it the bound leaves room for that.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t bound = std::size_t{320} * 1024 * 1024;
#else
  constexpr std::size_t bound = std::size_t{64} * 1024 * 1024;
#endif
  EXPECT_LT(grown, bound) << "grew by " << grown / 1024 << " KiB";
  for (auto& c : clients) EXPECT_FALSE(c->closed());
}

// Answers made for a client that takes none of them are held up to a bound per connection;
// past it they are 503. And a connection whose answers wait on its window is closed after the
// stall time, however often it pings.
TEST_F(PhonePortGuard, AnswersHeldForAClientThatOpensNoWindowAreBoundedAndItIsClosed) {
  const std::size_t mib = std::size_t{1024} * 1024;
  net::ServerOptions options{.threads = 2};
  // Long enough that all hundred answers are made before the connection counts as stalled,
  // however loaded the machine: once it is closed, the answers it held are let go and later ones
  // fit.
  options.stall_timeout = std::chrono::seconds(25);
  serve_https(net::Router{}.add("GET", "/big",
                                [mib](net::Request, net::Responder done) {
                                  done(net::Response::bytes(200, "application/octet-stream",
                                                            std::string(mib, 'b')));
                                }),
              options);

  H2Client c(port_, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0));
  ASSERT_TRUE(c.ok());
  auto statuses = ask_with_no_window(c, "/big", 100);
  ASSERT_EQ(statuses.size(), 100u);
  auto held = std::count(statuses.begin(), statuses.end(), 200);
  auto busy = std::count(statuses.begin(), statuses.end(), 503);
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 9) << "answers of 1 MiB held unsent on one connection";
  EXPECT_EQ(held + busy, 100);

  // Pings keep coming and are answered, yet the connection is closed.
  int pongs = 0;
  for (int i = 0; i < 300 && !c.closed(); ++i) {
    c.ping();
    while (auto f = c.read_frame(std::chrono::milliseconds(100))) {
      if (f->type == h2::PING && (f->flags & h2::ACK)) ++pongs;
    }
  }
  EXPECT_GT(pongs, 0);
  EXPECT_TRUE(c.closed()) << "still open after 300 pings";
}

// A connection that makes the server decode far more header bytes than it sends is cut once
// they pass its budget (a fixed allowance and 64 for each byte sent), whether it took the small
// header table the server asked for or never acknowledged it; a phone's own calls, many on one
// connection, stay inside.
// A stream's body keeps the same minimum rate over its recent bytes as an HTTP/1.1 body: one that
// came fast and then trickles is answered 408, and its connection goes on.
TEST_F(PhonePortGuard, AStreamWhoseBodyTricklesIsAnswered408) {
  net::ServerOptions options{.threads = 2};
  options.body_grace = std::chrono::milliseconds(300);
  options.min_body_rate = 2000;
  serve_phones(options);
  H2Client c(port_, "");
  ASSERT_TRUE(c.ok());
  std::string head = h2::request_block("POST", "/app/session");
  head += h2::literal("content-length", "1000");
  ASSERT_TRUE(c.headers(1, head, false));
  // Enough at once for most of a second at the rate, were it measured from the start.
  ASSERT_TRUE(c.data(1, std::string(900, ' '), false));
  int status = 0;
  for (int i = 0; i < 99 && status == 0 && !c.closed(); ++i) {
    c.data(1, " ", false);
    while (auto f = c.read_frame(std::chrono::milliseconds(100))) {
      if (f->type == h2::HEADERS && f->stream == 1) status = c.status_of(*f);
    }
  }
  EXPECT_EQ(status, 408);
  EXPECT_FALSE(c.closed());
  // The server's smaller header table, taken meanwhile, is named at the next block's start.
  ASSERT_TRUE(c.headers(3, h2::integer(0x20, 5, 1024) + h2::request_block("GET", "/"), true));
  int page = 0;
  while (auto f = c.read_frame()) {
    if (f->type == h2::HEADERS && f->stream == 3) {
      page = c.status_of(*f);
      break;
    }
  }
  EXPECT_EQ(page, 200);
}

TEST_F(PhonePortGuard, HeaderBlocksReferringToOneLargeEntryAreCutAtTheDecodedBudget) {
  serve_phones(net::ServerOptions{.threads = 2});
  struct Case {
    const char* name;
    bool ack_settings;  // the client takes the server's small header table
    std::size_t entry;  // bytes of the entry's value
    int refs;           // references to it in each request
  };
  const Case cases[] = {
      {"a small table taken", true, 880, 15},
      {"the table never acknowledged", false, 3900, 3},
  };
  const std::size_t allowance = 256 * 1024;
  // Each case from an address of its own, and the phone from another: a cut address waits
  // before it may connect again.
  int from = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string address = "127.0.0." + std::to_string(from++);
    H2Client c(port_, "", k.ack_settings, address.c_str());
    ASSERT_TRUE(c.ok());
    // The server's settings first, so that a taken table is in force before the first block.
    for (;;) {
      auto f = c.read_frame();
      ASSERT_TRUE(f) << "no settings";
      if (f->type == h2::SETTINGS && !(f->flags & h2::ACK)) break;
    }
    const std::string pad(k.entry, 'v');
    // What the server counts for one request: each field's name and value, and 32.
    const std::size_t per_request =
        (7 + 3 + 32) + (7 + 5 + 32) + (5 + 1 + 32) + (10 + 9 + 32) + k.refs * (5 + k.entry + 32);
    const int total = 400;
    int answered = 0;
    for (int sent = 0; sent < total && !c.closed(); sent += 20) {
      for (int i = sent; i < sent + 20; ++i) {
        std::string block;
        if (i == 0) {
          if (k.ack_settings) block += h2::integer(0x20, 5, 1024);
          block += h2::request_block("GET", "/");
          block += h2::literal("x-pad", pad, true);
          for (int r = 1; r < k.refs; ++r) block += "\xbe";
        } else {
          block = h2::request_block("GET", "/") + std::string(k.refs, '\xbe');
        }
        c.headers(static_cast<uint32_t>(2 * i + 1), block, true);
      }
      for (int got = 0; got < 20;) {
        auto f = c.read_frame();
        if (!f) break;
        if (f->type != h2::HEADERS) continue;
        EXPECT_EQ(c.status_of(*f), 200);
        ++got;
        ++answered;
      }
    }
    EXPECT_TRUE(c.closed()) << answered << " of " << total << " answered";
    EXPECT_GE(answered, 5) << "cut before its allowance was spent";
    EXPECT_LE(answered * per_request, allowance + 64 * c.bytes_sent() + per_request);
  }

  testing::CurlClient phone;
  auto made = https(phone, "/app/session", "", "", true);
  ASSERT_EQ(made.status, 200) << made.error;
  std::string token = body_of(made)["token"];
  ASSERT_EQ(https(phone, "/app/call/sign_in", token,
                  Json{{"userId", owner_id}, {"pin", "1234"}}.dump(), true)
                .status,
            200);
  for (int i = 0; i < 300; ++i) {
    auto items = https(phone, "/app/call/list_items", token, "{}", true);
    ASSERT_EQ(items.status, 200) << "call " << i << ": " << items.error;
    ASSERT_EQ(items.http_version, CURL_HTTP_VERSION_2_0);
  }
}

// A stop while a request's body is still arriving on an HTTP/2 stream: the body that completes
// is handled and answered; the one that never ends is closed at the stop's bound.
TEST_F(PhonePortGuard, AStopLetsAStreamWhoseBodyHasBegunFinish) {
  std::atomic<int> heads{0};
  std::vector<std::string> bodies;
  std::mutex bodies_mu;
  net::Router router;
  router.add(
      "POST", "/in",
      [&](net::Request req, net::Responder done) {
        std::lock_guard lock(bodies_mu);
        bodies.push_back(req.body);
        done(net::Response::text(200, std::to_string(req.body.size())));
      },
      net::DEFAULT_BODY_LIMIT,
      [&](const net::Request&) -> std::optional<net::Response> {
        ++heads;
        return std::nullopt;
      });
  net::ServerOptions options{.threads = 2};
  options.stop_timeout = hub::STOP_BOUND;
  serve_https(std::move(router), options);

  H2Client c(port_, "");
  ASSERT_TRUE(c.ok());
  const std::string head = h2::request_block("POST", "/in") + h2::literal("content-length", "10");
  for (uint32_t stream : {1u, 3u}) {
    c.headers(stream, head, false);
    c.data(stream, "12345", false);
  }
  for (int i = 0; i < 3000 && heads < 2; ++i) c.read_frame(std::chrono::milliseconds(10));
  ASSERT_EQ(heads, 2);

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  bool goaway = false;
  while (!goaway) {
    auto f = c.read_frame();
    ASSERT_TRUE(f) << "no GOAWAY";
    goaway = f->type == h2::GOAWAY;
  }
  c.data(1, "67890", true);
  std::map<uint32_t, int> status;
  std::string answer;
  while (auto f = c.read_frame()) {
    if (f->type == h2::HEADERS) status[f->stream] = c.status_of(*f);
    if (f->type == h2::DATA && f->stream == 1) answer += f->payload;
  }
  stopped.get();
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(status[1], 200);
  EXPECT_EQ(answer, "10");
  EXPECT_FALSE(status.contains(3)) << "the body that never ended was answered";
  std::lock_guard lock(bodies_mu);
  EXPECT_EQ(bodies, std::vector<std::string>{"1234567890"});
}

// A guard that may block (a store lookup behind its lock) runs where its route says, never on an
// I/O thread, over HTTP/2 as over HTTP/1.1; the body that comes meanwhile waits for its verdict.
TEST_F(PhonePortGuard, ARouteGuardRunsWhereItsPlaceSaysOverBothProtocols) {
  static thread_local bool in_place = false;
  std::atomic<int> guarded{0}, elsewhere{0};
  net::GuardPlace place = [this](std::function<void()> work) {
    pool.post([work = std::move(work)] {
      in_place = true;
      work();
      in_place = false;
    });
  };
  net::Guard guard = [&](const net::Request& head) -> std::optional<net::Response> {
    ++guarded;
    if (!in_place) ++elsewhere;
    // As slow as a store can be: the body keeps coming meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (head.header("x-token") != "good") return net::Response::text(401, "who are you?");
    return std::nullopt;
  };
  net::Router router;
  router.add(
      "POST", "/sync/push",
      [](net::Request req, net::Responder done) {
        done(net::Response::text(200, std::to_string(req.body.size())));
      },
      std::size_t{4} * 1024 * 1024, guard, place);
  serve_https(std::move(router), net::ServerOptions{.threads = 2});

  struct Case {
    const char* name;
    bool http2;
    const char* token;
    std::size_t body;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1", false, "good", 10, 200},
      {"HTTP/1.1, refused", false, "bad", 10, 401},
      {"HTTP/2", true, "good", 10, 200},
      {"HTTP/2, a body of many frames", true, "good", 1024 * 1024, 200},
      {"HTTP/2, refused with its body on the way", true, "bad", 1024 * 1024, 401},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::CurlClient client;
    testing::CurlCall c{.method = "POST",
                        .url = base + "/sync/push",
                        .headers = {std::string("x-token: ") + k.token},
                        .body = std::string(k.body, 'b'),
                        .ca_pem = ca_pem};
    c.http2 = k.http2;
    auto r = client.send(c);
    EXPECT_EQ(r.status, k.status) << r.error;
    EXPECT_EQ(r.http_version, k.http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    if (k.status == 200) EXPECT_EQ(r.body, std::to_string(k.body));
  }
  EXPECT_EQ(guarded, 5);
  EXPECT_EQ(elsewhere, 0) << "a guard ran on an I/O thread";
}

// Frames that carry no request cost the connection its share, whatever their type: a client
// that sends them for their own sake, or to pass the decoded-header budget, is cut.
TEST_F(PhonePortGuard, FramesNobodyAskedForAreCountedAndTheConnectionIsCut) {
  serve_phones(net::ServerOptions{.threads = 2});
  const std::string pad(3900, 'v');
  const std::size_t per_request =
      (7 + 3 + 32) + (7 + 5 + 32) + (5 + 1 + 32) + (10 + 9 + 32) + 3 * (5 + pad.size() + 32);
  const std::string first_block =
      h2::request_block("GET", "/") + h2::literal("x-pad", pad, true) + "\xbe\xbe";
  const std::string block = h2::request_block("GET", "/") + "\xbe\xbe\xbe";
  // The empty DATA frames go to a request that waits for its body (a call on a live session,
  // declaring two bytes that never come): it stays unanswered while they arrive, so what they
  // cost never depends on when an answer would have closed its stream.
  std::string token;
  {
    testing::CurlClient phone;
    auto made = https(phone, "/app/session", "", "", true);
    ASSERT_EQ(made.status, 200) << made.error;
    token = body_of(made)["token"];
  }
  struct Case {
    const char* name;
    // Sends the next round of the client's frames; answers the header-block bytes it sent.
    std::function<std::size_t(H2Client&, int round)> send;
  };
  const Case cases[] = {
      {"frames of an unknown type",
       [](H2Client& c, int) {
         for (int i = 0; i < 20; ++i) c.send(h2::frame(0x21, 0, 0, std::string(8, 'u')));
         return std::size_t{0};
       }},
      {"empty DATA frames that end nothing",
       [&](H2Client& c, int round) {
         std::size_t sent = 0;
         if (round == 0) {
           std::string head = h2::request_block("POST", "/app/call/list_items") +
                              h2::literal("content-length", "2") +
                              h2::literal("x-vantolo-session", token);
           c.headers(1, head, false);
           sent = 9 + head.size();
         }
         for (int i = 0; i < 20; ++i) c.data(1, "", false);
         return sent;
       }},
      {"header references padded out with frames of an unknown type",
       [&](H2Client& c, int round) {
         std::size_t sent = 0;
         for (int i = 0; i < 20; ++i) {
           const std::string& b = round == 0 && i == 0 ? first_block : block;
           c.headers(static_cast<uint32_t>(2 * (20 * round + i) + 1), b, true);
           sent += 9 + b.size();
           // Enough bytes beside each request to keep its decoding under the ratio to all sent.
           c.send(h2::frame(0x21, 0, 0, std::string(per_request / 48, 'u')));
         }
         return sent;
       }},
  };
  int from = 40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string address = "127.0.0." + std::to_string(from++);
    H2Client c(port_, "", false, address.c_str());
    ASSERT_TRUE(c.ok());
    std::size_t header_bytes = 0;
    int answered = 0;
    bool calm = false;
    for (int round = 0; round < 50 && !c.closed() && !calm; ++round) {
      header_bytes += k.send(c, round);
      while (auto f = c.read_frame(std::chrono::milliseconds(50))) {
        if (f->type == h2::HEADERS && f->stream % 2 == 1) ++answered;
        // GOAWAY's error code, after the last stream's id: ENHANCE_YOUR_CALM.
        if (f->type == h2::GOAWAY && f->payload.size() >= 8 && f->payload[7] == 0x0b) calm = true;
      }
    }
    EXPECT_TRUE(calm) << "not cut; " << answered << " requests answered";
    EXPECT_LE(answered * per_request, 256 * 1024 + 64 * header_bytes + per_request);
  }
}

}  // namespace
}  // namespace vantolo::selling_test
