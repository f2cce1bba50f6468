// The phone routes over HTTPS under the shop's own certificates, as curl with only the shop's CA
// trusted sees them: a phone's whole round in HTTP/1.1 and HTTP/2, many streams at once on one
// connection, a stop with requests in flight, the certificate route, plain HTTP and untrusted
// clients refused at the handshake, and a client that never finishes its handshake cut off while
// others are served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/tls.hpp"
#include "phone_fixture.hpp"

namespace vantolo::selling_test {
namespace {

// Drives the phone routes through a real HTTPS server and curl, so TLS, protocol choice, routing
// and the shop's commands are tested together. SetUp makes certificates in a temporary directory,
// builds the routes over the base fixture's shop and starts a server, whose port goes into `base`.
// The tests then call through https(), or build their own CurlCall where they need many streams or
// another CA. The stop test runs a second server with the same certificates, since it has to stop
// one halfway. Sales are checked both in the replies and by counting rows in the database.
class PhoneHttps : public ::testing::Test, protected PhoneShop {
 protected:
  void SetUp() override {
    open_shop();
    auto made =
        hub::load_or_make_shop_certificates(tls_dir.path(), "Kings", {}, std::time(nullptr));
    ASSERT_TRUE(made) << made.error().message();
    shop_tls = std::move(*made);
    // The CA is read back from the file that making the certificates left on disk, so curl trusts
    // what a shop would hand out and not a copy kept in memory.
    ca_pem = testing::read_file(tls_dir.path() / "tls" / "shop-ca.pem");

    phones = std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets());
    net::Router router;
    hub::add_certificate_route(router, shop_tls.ca_der);
    // Command work is posted to the fixture's pool, which keeps it off the server's two threads.
    // The lambda holds `this`, so the server must be stopped before the fixture goes away.
    router.merge(
        hub::phone_routes(phones, &commands::dispatch_phone_reply,
                          [this](std::function<void()> work) { pool.post(std::move(work)); }));
    net::ServerOptions options{.threads = 2};
    options.tls = shop_tls.config;
    server = std::make_unique<net::HttpServer>(std::move(router), options);
    auto port = server->start();
    ASSERT_TRUE(port) << port.error().message();
    // The options name no port, so the number is known only once start() has returned, and `base`
    // can't be built earlier.
    port_ = *port;
    base = "https://localhost:" + std::to_string(port_);
  }
  void TearDown() override { stop(); }

  // Sends one call and waits for its reply. An empty token leaves the session header out
  // altogether, as for the page, the certificate and the request that makes a session.
  testing::CurlReply https(const std::string& method, const std::string& path,
                           const std::string& token, const std::string& body, bool http2) {
    testing::CurlCall c{.method = method, .url = base + path, .body = body, .ca_pem = ca_pem};
    c.http2 = http2;
    c.headers = {"content-type: application/json"};
    if (!token.empty()) c.headers.push_back("x-vantolo-session: " + token);
    // A connection of each protocol: curl would otherwise go on with one already open.
    return (http2 ? client_h2 : client).send(c);
  }
  testing::CurlClient client_h2;

  testing::TempDir tls_dir;
  hub::ShopTls shop_tls;
  std::string ca_pem;
  uint16_t port_ = 0;
};

// Runs the same round once per protocol, each with its own session and its own sale, against one
// shop database.
TEST_F(PhoneHttps, APhoneWorksItsRoundWithOnlyTheShopsAuthorityTrusted) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "asking for HTTP/2" : "HTTP/1.1");
    auto page = https("GET", "/", "", "", http2);
    ASSERT_EQ(page.status, 200) << page.error;
    // A client asking for HTTP/2 can still end up on HTTP/1.1, so the version really used is
    // checked and not just the one requested.
    EXPECT_EQ(page.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_TRUE(page.body.starts_with("<!doctype html>"));

    auto made = https("POST", "/app/session", "", "", http2);
    ASSERT_EQ(made.status, 200) << made.error;
    std::string token = body_of(made)["token"];
    auto call = [&](const std::string& cmd, const Json& args) {
      return https("POST", "/app/call/" + cmd, token, args.dump(), http2);
    };
    ASSERT_EQ(call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);
    auto items = call("list_items", Json::object());
    ASSERT_EQ(items.status, 200);
    EXPECT_EQ(body_of(items)[0]["id"], "rice");
    Json sale = cart(new_id(), {line("rice", 1, 1250)});
    sale["tendered"] = 2000;
    auto first = call("complete_sale", {{"sale", sale}});
    // The same sale with the same id is sent twice, as a phone does when it missed the first
    // answer. The repeat must return the first answer and store nothing new.
    auto again = call("complete_sale", {{"sale", sale}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(body_of(first), body_of(again));
    auto report = call("report", {{"request", {{"from", kToday}, {"to", kToday}}}});
    EXPECT_EQ(report.status, 200) << report.body;
    for (const char* till_only : {"make_backup", "report_xlsx"}) {
      auto refused = call(till_only, Json::object());
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
      EXPECT_EQ(body_of(refused)["message"], "that works on a till, not in a phone's browser");
    }
  }
  // Four complete_sale calls were made, two per protocol, but each pair shares an id, so two rows
  // remain.
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 2);

  auto cert = https("GET", "/shop-certificate.crt", "", "", false);
  ASSERT_EQ(cert.status, 200);
  EXPECT_EQ(cert.headers["content-type"], "application/x-x509-ca-cert");
  EXPECT_EQ(cert.body, shop_tls.ca_der);
}

// Sends 28 calls together, 24 sales and four others, and checks that each answer belongs to its
// own request.
TEST_F(PhoneHttps, StreamsSideBySideOnOneConnectionEachGetTheirOwnAnswer) {
  auto made = https("POST", "/app/session", "", "", true);
  ASSERT_EQ(made.status, 200) << made.error;
  const std::string token = body_of(made)["token"];
  ASSERT_EQ(https("POST", "/app/call/sign_in", token,
                  Json{{"userId", owner_id}, {"pin", "1234"}}.dump(), true)
                .status,
            200);

  struct Expect {
    long status;
    std::string sale_id;  // the sale the answer must name, when one was sold
    std::string body;     // the exact body, when given
  };
  std::vector<testing::CurlCall> calls;
  std::vector<Expect> expected;
  // Calls and expectations are appended as pairs, so reply `i` is judged by expected[i]. Adding to
  // one list alone would shift every later check.
  auto add = [&](testing::CurlCall c, Expect e) {
    c.ca_pem = ca_pem;
    c.http2 = true;
    c.timeout_ms = 30'000;
    calls.push_back(std::move(c));
    expected.push_back(std::move(e));
  };
  const std::string session = std::string(hub::SESSION_HEADER) + ": " + token;
  // One byte past the limit, the smallest body that has to be refused.
  const std::string too_large(hub::PHONE_BODY_LIMIT + 1, ' ');
  for (int i = 0; i < 24; ++i) {
    // Quantities cycle through 1, 2 and 3, so the dearest sale is 3 × 1250 = 3750, which the 5000
    // tendered covers.
    Json sale = cart(new_id(), {line("rice", 1 + i % 3, 1250)});
    sale["tendered"] = 5000;
    add({.method = "POST",
         .url = base + "/app/call/complete_sale",
         .headers = {"content-type: application/json", session},
         .body = Json{{"sale", sale}}.dump()},
        {200, sale["id"], ""});
    // Among the sales: bodies over the limit, declared and undeclared, which end only their own
    // streams; the certificate; a command without a session.
    if (i == 3) {
      add({.method = "POST",
           .url = base + "/app/call/list_items",
           .headers = {session},
           .body = too_large},
          {413, "", ""});
    }
    if (i == 9) {
      // A header name with nothing after the colon makes curl drop that header, so the server
      // learns the size only by counting the body as it arrives.
      add({.method = "POST",
           .url = base + "/app/call/list_items",
           .headers = {session, "content-length:"},
           .body = too_large},
          {413, "", ""});
    }
    if (i == 14)
      add({.method = "GET", .url = base + "/shop-certificate.crt"}, {200, "", shop_tls.ca_der});
    if (i == 19) {
      add({.method = "POST", .url = base + "/app/call/list_items", .body = "{}"},
          {401, "", R"({"code":"no_session","message":"start again"})"});
    }
  }

  long connections = 0;
  auto replies = testing::CurlClient::send_together(calls, &connections);
  // A single connection shows that the calls really shared it as streams; curl opening several
  // would make the test prove nothing.
  EXPECT_EQ(connections, 1);
  std::set<std::string> receipts;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].url + " #" + std::to_string(i));
    const auto& r = replies[i];
    // The status is asserted first because body_of would otherwise parse an error reply as a sale.
    ASSERT_EQ(r.status, expected[i].status) << r.error << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
    if (!expected[i].sale_id.empty()) {
      Json sold = body_of(r);
      EXPECT_EQ(sold["id"], expected[i].sale_id);
      receipts.insert(sold["receipt_no"].get<std::string>());
    }
    if (!expected[i].body.empty()) EXPECT_EQ(r.body, expected[i].body);
  }
  // A set drops duplicates, so 24 entries mean that no two concurrent sales got the same receipt
  // number.
  EXPECT_EQ(receipts.size(), 24u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 24);
}

// A request still being answered when the server is told to stop gets its answer, on either
// protocol; the stop then closes the connection, and nothing new is taken meanwhile.
TEST_F(PhoneHttps, AStopFinishesTheRequestsInFlight) {
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    std::promise<net::Responder> held;
    auto held_future = held.get_future();
    net::Router router;
    // The handler returns without answering and passes the responder to the test, which keeps the
    // request in flight for as long as the test wants.
    router.add("POST", "/held", [&held](net::Request req, net::Responder respond) {
      EXPECT_EQ(req.body, "the order");
      held.set_value(std::move(respond));
    });
    net::ServerOptions options{.threads = 2};
    options.tls = shop_tls.config;
    // Must stay well above the 300 ms for which the answer is held back below.
    options.stop_timeout = std::chrono::seconds(5);
    auto own = std::make_unique<net::HttpServer>(std::move(router), options);
    auto port = own->start();
    ASSERT_TRUE(port) << port.error().message();
    const std::string url = "https://localhost:" + std::to_string(*port) + "/held";

    // The send blocks until the test itself answers, so it needs a thread of its own; on this one
    // it would wait for itself.
    auto asked = std::async(std::launch::async, [&] {
      testing::CurlClient c;
      testing::CurlCall call{.method = "POST", .url = url, .body = "the order", .ca_pem = ca_pem};
      call.http2 = http2;
      return c.send(call);
    });
    // The stop may begin only once the handler has the request, otherwise the request could arrive
    // too late to count as in flight.
    ASSERT_EQ(held_future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    net::Responder respond = held_future.get();
    std::atomic<bool> stopped{false};
    // stop() is expected to block until the answer is given, so it runs beside the test, and the
    // atomic flag shows whether it has returned.
    std::thread stopping([&] {
      own->stop();
      stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped) << "the stop did not wait for the answer in flight";
    respond(net::Response::text(200, "served"));
    stopping.join();
    auto r = asked.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "served");
    EXPECT_EQ(r.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    testing::CurlClient late;
    // A new client has no open connection to reuse, so this tries a fresh connect. Status 0 means
    // that no HTTP answer came back.
    auto after = late.send({.method = "POST",
                            .url = url,
                            .body = "x",
                            .ca_pem = ca_pem,
                            .http2 = http2,
                            .timeout_ms = 3'000});
    EXPECT_EQ(after.status, 0) << "served after the stop";
  }
}

TEST_F(PhoneHttps, ClientsThatCannotFinishTheHandshakeGetNoAnswerAndOthersGoOn) {
  // An empty `ca` sets no CA on the call, while "-" asks the loop to make another shop's CA and
  // trust that one instead.
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
  };
  const std::vector<Case> cases = {
      {"plain HTTP to the secure port", "http://localhost:" + std::to_string(port_) + "/", ""},
      {"a client that does not trust the shop", base + "/", "-"},
  };
  for (const auto& c : cases) {
    testing::CurlClient fresh;
    testing::CurlCall call{.method = "GET", .url = c.url, .timeout_ms = 5'000};
    if (c.ca == "-") {
      testing::TempDir other;
      ASSERT_TRUE(
          hub::load_or_make_shop_certificates(other.path(), "Other", {}, std::time(nullptr)));
      // The PEM is copied into the call here because the other shop's directory lasts only to the
      // end of this block.
      call.ca_pem = testing::read_file(other.path() / "tls" / "shop-ca.pem");
    }
    auto r = fresh.send(call);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.body;
    // After each failed client, one that trusts the right CA must still get the page.
    auto next = https("GET", "/", "", "", false);
    EXPECT_EQ(next.status, 200) << "after " << c.what << ": " << next.error;
  }
}

TEST_F(PhoneHttps, AClientThatNeverEndsItsHandshakeIsCutWhileOthersAreServed) {
  // A plain socket is used because curl would carry the handshake through.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // These are three of the five bytes of a TLS record header, so the server can't yet know the
  // record's length and has to wait for more.
  ASSERT_EQ(::send(fd, "\x16\x03\x01", 3, 0), 3);  // the start of a hello, never finished

  for (int i = 0; i < 3; ++i) {
    auto r = https("GET", "/", "", "", false);
    EXPECT_EQ(r.status, 200) << r.error;
  }
  // The server closes the stalled connection by itself; the bound here is only a safety net.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  // Blocks until the server acts or the 30 s run out. Zero is an orderly close and -1 with
  // ECONNRESET a reset, both accepted; a timeout also gives -1 but with another errno, so the last
  // check fails.
  ssize_t n = ::recv(fd, &byte, 1, 0);
  EXPECT_LE(n, 0) << "the stalled connection was answered";
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "still open after 30 s: " << std::strerror(errno);
  ::close(fd);
}

}  // namespace
}  // namespace vantolo::selling_test
