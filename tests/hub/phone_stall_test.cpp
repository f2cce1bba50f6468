// An HTTPS server with the shop's certificates against HTTP/2 clients that keep their windows shut
// once their answers are made: a window opened a byte at a time buys no more time than one never
// opened, and at the connection cap such connections give way to a newcomer as idle ones do.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "hub/tls.hpp"
#include "net/http_server.hpp"
#include "support/test_db.hpp"

namespace vantolo::phone_stall_test {
namespace {

using testing::H2Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace h2 = testing::h2;

class PhoneStall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = hub::load_or_make_shop_certificates(dir.path(), "Kings", {}, std::time(nullptr));
    ASSERT_TRUE(made) << made.error().message();
    tls = std::move(*made);
    ca_pem = testing::read_file(dir.path() / "tls" / "shop-ca.pem");
  }

  // Serves "/page", an answer of 64 KiB, with `options` over the shop's certificates.
  void serve(net::ServerOptions options) {
    options.tls = tls.config;
    options.threads = 2;
    server = std::make_unique<net::HttpServer>(
        net::Router{}.add("GET", "/page",
                          [](net::Request, net::Responder done) {
                            done(net::Response::bytes(200, "text/html",
                                                      std::string(64 * 1024, 'p')));
                          }),
        options);
    auto port = server->start();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  // A connection from `from` that asks for the page with every stream window shut, and has the
  // answer's head.
  std::unique_ptr<H2Client> holder(const char* from) {
    auto c = std::make_unique<H2Client>(port_, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0),
                                        true, from);
    if (!c->ok() || !c->headers(1, h2::request_block("GET", "/page"), true)) return nullptr;
    while (auto f = c->read_frame(5s)) {
      if (f->type == h2::HEADERS) return c;
    }
    return nullptr;
  }

  testing::TempDir dir;
  hub::ShopTls tls;
  std::string ca_pem;
  std::unique_ptr<net::HttpServer> server;
  uint16_t port_ = 0;
};

// Its window opened a byte every 100 ms, the answer moves, but too slowly to count: the
// connection is closed once the stall time passes, as one whose window stays shut is.
TEST_F(PhoneStall, AWindowOpenedAByteAtATimeIsClosedAfterTheStallTime) {
  net::ServerOptions options;
  options.stall_timeout = 1s;
  serve(options);
  for (bool trickles : {false, true}) {
    SCOPED_TRACE(trickles ? "a byte every 100 ms" : "never opened");
    auto c = holder("127.0.0.2");
    ASSERT_TRUE(c);
    std::size_t bytes = 0;
    // Well past the stall time; the idle time (30 s) never comes into it.
    for (auto until = Clock::now() + 10s; !c->closed() && Clock::now() < until;) {
      if (trickles) c->send(h2::frame(h2::WINDOW_UPDATE, 0, 1, std::string("\0\0\0\1", 4)));
      while (auto f = c->read_frame(100ms)) {
        if (f->type == h2::DATA) bytes += f->payload.size();
      }
    }
    EXPECT_TRUE(c->closed()) << bytes << " bytes taken";
    if (trickles) EXPECT_GT(bytes, 0u);
  }
}

// At the cap, four connections of one address whose answers wait on shut windows (the stall time
// far off) give way to a newcomer from another address, which is served; one of them is closed.
TEST_F(PhoneStall, ConnectionsHeldByShutWindowsGiveWayAtTheCap) {
  net::ServerOptions options;
  options.max_connections = 4;
  options.stall_timeout = 10min;
  options.idle_timeout = 10min;
  serve(options);
  std::vector<std::unique_ptr<H2Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(holder("127.0.0.2"));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  for (int phone = 0; phone < 2; ++phone) {
    testing::CurlClient client;
    testing::CurlCall c{.url = "https://localhost:" + std::to_string(port_) + "/page",
                        .ca_pem = ca_pem};
    c.http2 = true;
    c.timeout_ms = 10'000;
    c.from = "127.0.0.3";
    auto got = client.send(c);
    EXPECT_EQ(got.status, 200) << "phone " << phone << ": " << got.error;
  }
  std::size_t closed = 0;
  for (auto& c : held) {
    while (c->read_frame(200ms)) {
    }
    closed += c->closed();
  }
  EXPECT_GE(closed, 1u);
}

}  // namespace
}  // namespace vantolo::phone_stall_test
