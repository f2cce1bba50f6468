// The main computer started with the shop's certificates and the phones' routes, in the suite's
// own network namespace: the phone port at 8443 in HTTPS, the till port's redirect of the page
// and its plain form, the certificate on the till port for a phone to install first, and the
// curl program working a phone's round over HTTP/2 and HTTP/1.1, and a path no route claims
// answered with the page whatever the method, on both ports.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/people/pins.hpp"
#include "h2_client.hpp"
#include "hub/hub.hpp"
#include "phone_fixture.hpp"

namespace vantolo::selling_test {
namespace {

class PhonePort : public ::testing::Test, protected PhoneShop {
 protected:
  void SetUp() override { open_shop(); }
  void TearDown() override {
    hosting.reset();
    close();
  }
  // Starts the main computer with the shop's certificates and the phone routes, as the program
  // does: the till port in plain HTTP, the phone port at 8443 in HTTPS.
  void start_main_computer() {
    (void)testing::make_test_db(data.path());
    auto made =
        hub::load_or_make_shop_certificates(data.path(), "Kings", {"10.0.0.7"}, std::time(nullptr));
    ASSERT_TRUE(made) << made.error().message();
    tls = *made;
    auto store = hub::open_hub_store(data.path());
    ASSERT_TRUE(store) << store.error().message();
    phones_state = std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets());
    auto started = hub::start_hub(hub::HubStart{.store = std::move(*store),
                                                .shop_id = shop_id,
                                                .shop_name = "Kings",
                                                .device_id = "till-a",
                                                .tls = *made,
                                                .phones = phones_state,
                                                .phone_dispatch = &commands::dispatch_phone_reply,
                                                .data_dir = data.path()});
    ASSERT_TRUE(started) << started.error().message();
    hosting = std::move(*started);
    ASSERT_EQ(hosting->https_port(), std::optional<uint16_t>(8443));
    till_base = "http://127.0.0.1:" + std::to_string(hosting->till_port());
    ca = testing::read_file(data.path() / "tls" / "shop-ca.pem");
  }
  std::unique_ptr<hub::Hosting> hosting;
  testing::TempDir data;
  std::optional<hub::ShopTls> tls;
  std::shared_ptr<hub::PhoneState> phones_state;
  std::string till_base;
  std::string ca;
};

// The curl program's answer to one call: the status, the protocol it spoke and the body.
struct CliReply {
  std::string http_version;
  long status = 0;
  std::string body;
};

CliReply curl_program(const std::string& args) {
  CliReply out;
  std::string command =
      "curl -sS --max-time 20 --noproxy '*' -w '\\n%{http_version} %{http_code}' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  std::string all;
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) all.append(chunk, n);
  ::pclose(pipe);
  auto nl = all.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = all.substr(0, nl);
  auto tail = all.substr(nl + 1);
  auto space = tail.find(' ');
  out.http_version = tail.substr(0, space);
  if (space != std::string::npos) out.status = std::atol(tail.c_str() + space + 1);
  return out;
}

TEST_F(PhonePort, TheTillPortSendsThePageToTheSecurePortWhereAPhoneSells) {
  ASSERT_NO_FATAL_FAILURE(start_main_computer());
  const std::string& till = till_base;

  struct Case {
    std::string path;
    long status;
    std::string location;
  };
  const Case cases[] = {
      {"/", 307, "https://192.168.1.20:8443/"},
      {"/index.html?join=ABCD", 307, "https://192.168.1.20:8443/"},
      {"/?plain", 200, ""},
      {"/assets/app-3f2a.js", 200, ""},
  };
  for (const Case& c : cases) {
    testing::CurlCall call{.method = "GET", .url = till + c.path};
    call.headers = {"Host: 192.168.1.20:8787"};
    auto r = client.send(call);
    EXPECT_EQ(r.status, c.status) << c.path << r.error;
    EXPECT_EQ(r.headers["location"], c.location) << c.path;
  }
  auto cert = client.send({.method = "GET", .url = till + "/shop-certificate.crt"});
  EXPECT_EQ(cert.status, 200);
  EXPECT_EQ(cert.body, tls->ca_der);

  auto https = [&](const std::string& path, const std::string& token, const Json& body) {
    testing::CurlCall c{.method = "POST",
                        .url = "https://localhost:8443" + path,
                        .body = body.dump(),
                        .ca_pem = ca};
    c.headers = {"content-type: application/json", "x-vantolo-session: " + token};
    return client.send(c);
  };
  auto made = https("/app/session", "", Json::object());
  ASSERT_EQ(made.status, 200) << made.error;
  std::string token = body_of(made)["token"];
  ASSERT_EQ(https("/app/call/sign_in", token, {{"userId", owner_id}, {"pin", "1234"}}).status, 200);
  Json sale = cart(new_id(), {line("rice", 2, 1250)});
  sale["tendered"] = 2500;
  auto sold = https("/app/call/complete_sale", token, {{"sale", sale}});
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(body_of(sold)["receipt_no"], "A-000001");
  ASSERT_EQ(phones_state->list_phone_sessions().size(), 1u);

  // The curl program, trusting only the shop's authority, over each protocol in turn.
  const std::string ca_file = (data.path() / "ca.pem").string();
  std::ofstream(ca_file) << ca;
  struct Protocol {
    const char* flag;
    const char* version;
  };
  // The third speaks HTTP/2 from its first byte without naming it in the handshake.
  for (const Protocol& p : {Protocol{"--http2", "2"}, Protocol{"--http1.1", "1.1"},
                            Protocol{"--http2-prior-knowledge --no-alpn", "2"}}) {
    SCOPED_TRACE(p.flag);
    auto run = [&](const std::string& path, const std::string& session, const Json& body) {
      const std::string body_file = (data.path() / "body.json").string();
      std::ofstream(body_file, std::ios::trunc) << body.dump();
      std::string args = std::string(p.flag) + " --cacert '" + ca_file +
                         "' -H 'content-type: application/json' --data-binary @'" + body_file + "'";
      if (!session.empty()) args += " -H 'x-vantolo-session: " + session + "'";
      auto r = curl_program(args + " https://localhost:8443" + path);
      EXPECT_EQ(r.http_version, p.version) << path << ": " << r.body;
      return r;
    };
    auto opened = run("/app/session", "", Json::object());
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string phone = Json::parse(opened.body)["token"];
    auto call = [&](const std::string& cmd, const Json& args) {
      auto r = run("/app/call/" + cmd, phone, args);
      return std::pair{r.status, Json::parse(r.body, nullptr, false)};
    };
    EXPECT_EQ(call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).first, 200);
    auto [listed, items] = call("list_items", Json::object());
    EXPECT_EQ(listed, 200);
    EXPECT_EQ(items[0]["id"], "rice");
    Json again = cart(new_id(), {line("rice", 1, 1250)});
    again["tendered"] = 1250;
    auto first = call("complete_sale", {{"sale", again}});
    auto second = call("complete_sale", {{"sale", again}});
    EXPECT_EQ(first.first, 200) << first.second;
    EXPECT_EQ(first.second, second.second);
    EXPECT_EQ(call("report", {{"request", {{"from", kToday}, {"to", kToday}}}}).first, 200);
    for (const char* till_only : {"make_backup", "report_xlsx"}) {
      auto [status, refused] = call(till_only, Json::object());
      EXPECT_EQ(status, 400);
      EXPECT_EQ(refused["message"], "that works on a till, not in a phone's browser");
    }
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 4);
}

// A right PIN makes the phone the person's place of the page it came on: on the secure page its
// pass in a Secure cookie; on the till port's plain page, whose browser keeps no Secure cookie, in
// a cookie of its own without Secure (the PINs sent there cross the Wi-Fi as plainly as the pass).
// A stranger's five wrong PINs lock the tally every other phone shares, while each phone signs in
// with its own page's pass. A pass is taken only on its own page: the plain page's pass stands for
// nothing on the secure page, nor the secure page's on the plain one.
TEST_F(PhonePort, EachPageGivesAPhoneAPlaceOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_main_computer());
  const std::string secure = "https://localhost:8443";
  auto call = [&](const std::string& base, const std::string& cmd, const std::string& pin,
                  const std::string& cookie) {
    auto post = [&](const std::string& path, const std::string& token, const Json& body) {
      testing::CurlCall c{.method = "POST", .url = base + path, .body = body.dump()};
      if (base == secure) c.ca_pem = ca;
      c.headers = {"content-type: application/json"};
      if (!token.empty()) c.headers.push_back("x-vantolo-session: " + token);
      if (!cookie.empty()) c.headers.push_back("cookie: " + cookie);
      return client.send(c);
    };
    auto made = post("/app/session", "", Json::object());
    EXPECT_EQ(made.status, 200) << made.error;
    return post("/app/call/" + cmd, body_of(made)["token"], {{"userId", owner_id}, {"pin", pin}});
  };
  auto plain = call(till_base, "sign_in", "1234", "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string plain_set = plain.headers["set-cookie"];
  EXPECT_TRUE(plain_set.starts_with(app::kPhonePlainPlaceCookie)) << plain_set;
  EXPECT_TRUE(plain_set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << plain_set;
  EXPECT_EQ(number("SELECT COUNT(*) FROM phone_places WHERE plain = 1"), 1);
  const std::string plain_pass = plain_set.substr(0, plain_set.find(';'));

  auto signed_in = call(secure, "sign_in", "1234", "");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string set = signed_in.headers["set-cookie"];
  EXPECT_TRUE(set.starts_with(app::kPhonePlaceCookie)) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; Secure; HttpOnly; SameSite=Strict")) << set;
  EXPECT_EQ(number("SELECT COUNT(*) FROM phone_places WHERE plain = 0"), 1);
  const std::string pass = set.substr(0, set.find(';'));

  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i)
    codes.push_back(body_of(call(till_base, "sign_in", "0000", ""))["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"wrong_pin", "wrong_pin", "wrong_pin", "wrong_pin",
                                             "pin_locked"}));
  EXPECT_EQ(body_of(call(till_base, "sign_in", "1234", pass))["code"], "pin_locked")
      << "the secure page's pass sent in the clear";
  EXPECT_EQ(body_of(call(secure, "sign_in", "1234", plain_pass))["code"], "pin_locked")
      << "the plain page's pass on the secure page";
  auto plain_again = call(till_base, "sign_in", "1234", plain_pass);
  EXPECT_EQ(plain_again.status, 200) << plain_again.body;
  auto hers = call(secure, "sign_in", "1234", pass);
  EXPECT_EQ(hers.status, 200) << hers.body;
  EXPECT_EQ(number("SELECT COUNT(*) FROM phone_places"), 2) << "renewed, not made anew";
}

// A path no route claims is the screens' whatever the method, on both ports and over each
// protocol: a POST or PUT with a body is answered as its GET would be, from the head, and what
// it sends is dropped unread. A POST of the page is never sent to the secure port.
TEST_F(PhonePort, APostOrPutToAPathNoRouteClaimsGetsThePageOnBothPorts) {
  ASSERT_NO_FATAL_FAILURE(start_main_computer());
  struct Row {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    bool till_port_only = false;
    long status = 200;
    std::string answer = "<!doctype html><p>till";
    std::string caching = "no-cache";
  };
  const Row rows[] = {
      {"a GET", "GET", "/some/page", ""},
      {"a POST without a body", "POST", "/some/page", ""},
      {"a POST of {}", "POST", "/some/page", "{}"},
      {"a PUT of x", "PUT", "/some/page", "x"},
      {"a POST of {} to the page's entry", "POST", "/", "{}", true},
      {"a POST to a call path of two segments", "POST", "/app/call/a/b", "{}"},
      {"a POST to a file of the page", "POST", "/assets/app-3f2a.js", "{}", false, 200,
       "console.log(1)", "public, max-age=31536000, immutable"},
      {"a body of exactly 2 MiB", "PUT", "/some/page", std::string(hub::PHONE_BODY_LIMIT, 'x')},
      {"a body one byte over 2 MiB", "POST", "/some/page",
       std::string(hub::PHONE_BODY_LIMIT + 1, 'x'), false, 413, "request body too large", ""},
  };
  struct Port {
    const char* what;
    std::string base;
    std::string ca;
    bool http2;
    long version;
  };
  const Port ports[] = {
      {"the till port", till_base, "", false, CURL_HTTP_VERSION_1_1},
      {"the phone port over HTTP/1.1", "https://localhost:8443", ca, false, CURL_HTTP_VERSION_1_1},
      {"the phone port over HTTP/2", "https://localhost:8443", ca, true, CURL_HTTP_VERSION_2_0},
  };
  for (const Port& port : ports) {
    for (const Row& row : rows) {
      if (row.till_port_only && !port.ca.empty()) continue;
      // libcurl stops reading once its answer is whole, so it never sees the windows the server
      // opens for the rest of a large upload: that body goes by hand below.
      if (port.http2 && row.status == 200 && row.body.size() > 64 * 1024) continue;
      SCOPED_TRACE(std::string(port.what) + ", " + row.what);
      testing::CurlCall call{.method = row.method,
                             .url = port.base + row.path,
                             .body = row.body,
                             .ca_pem = port.ca,
                             .http2 = port.http2};
      // The main computer's address on the shop's network, as a phone names it.
      call.headers = {"content-type: application/json", "Host: 192.168.1.20:8787"};
      if (!port.ca.empty()) call.headers = {"content-type: application/json"};
      testing::CurlClient fresh;
      auto r = fresh.send(call);
      EXPECT_EQ(r.status, row.status) << r.error;
      EXPECT_EQ(r.http_version, port.version);
      EXPECT_EQ(r.headers["location"], "");
      EXPECT_EQ(r.body, row.answer);
      EXPECT_EQ(r.headers["x-app-version"], "1.1.0");
      if (row.status == 200) {
        EXPECT_EQ(r.headers["cache-control"], row.caching);
      }
    }
  }

  // Over HTTP/2 too the page comes from the head: a POST that promises 2 MiB and one that names
  // no length are answered while not a byte of their bodies has come. The first body then comes
  // whole, each byte within the windows the server opens for it, and is dropped; the connection
  // goes on.
  namespace h2 = testing::h2;
  testing::H2Client c(8443, "");
  ASSERT_TRUE(c.ok());
  const std::size_t promised = hub::PHONE_BODY_LIMIT;
  ASSERT_TRUE(c.headers(1,
                        h2::request_block("POST", "/some/page") +
                            h2::literal("content-length", std::to_string(promised)),
                        false));
  ASSERT_TRUE(c.headers(3, h2::request_block("POST", "/some/page"), false));
  std::map<uint32_t, int> status;
  // The windows a client starts with: the protocol's for the connection, the server's setting
  // (taken from its first SETTINGS) for a stream.
  int64_t connection_window = 65535, stream_window = 0;
  bool reset = false;
  auto take = [&](std::chrono::milliseconds wait) {
    while (auto f = c.read_frame(wait)) {
      if (f->type == h2::HEADERS) status[f->stream] = c.status_of(*f);
      if (f->type == h2::RST_STREAM || f->type == h2::GOAWAY) reset = true;
      if (f->type == h2::SETTINGS && !(f->flags & h2::ACK)) {
        for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6) {
          auto byte = [&](std::size_t k) { return static_cast<uint8_t>(f->payload[at + k]); };
          if ((byte(0) << 8 | byte(1)) == h2::SETTINGS_INITIAL_WINDOW_SIZE) {
            stream_window = int64_t{byte(2)} << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
          }
        }
      }
      if (f->type == h2::WINDOW_UPDATE && f->payload.size() == 4) {
        int64_t more = 0;
        for (char b : f->payload) more = more << 8 | static_cast<uint8_t>(b);
        if (f->stream == 0) connection_window += more & 0x7fffffff;
        if (f->stream == 1) stream_window += more & 0x7fffffff;
      }
      if (status.size() == 2 && wait.count() > 1) wait = std::chrono::milliseconds(1);
    }
  };
  take(std::chrono::seconds(30));
  EXPECT_EQ(status, (std::map<uint32_t, int>{{1, 200}, {3, 200}}));
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent < promised && !reset && !c.closed() && std::chrono::steady_clock::now() < give_up) {
    int64_t n = std::min<int64_t>(
        {16384, connection_window, stream_window, static_cast<int64_t>(promised - sent)});
    if (n <= 0) {
      take(std::chrono::milliseconds(100));
      continue;
    }
    ASSERT_TRUE(c.data(1, std::string(static_cast<std::size_t>(n), 'x'), sent + n == promised));
    sent += static_cast<std::size_t>(n);
    connection_window -= n;
    stream_window -= n;
    take(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sent, promised);
  EXPECT_FALSE(reset);
  // The server's smaller header table, taken meanwhile, is named at the next block's start.
  ASSERT_TRUE(c.headers(5, h2::integer(0x20, 5, 1024) + h2::request_block("GET", "/"), true));
  while (!status.contains(5) && !c.closed()) {
    auto f = c.read_frame();
    if (!f) break;
    if (f->type == h2::HEADERS) status[f->stream] = c.status_of(*f);
  }
  EXPECT_EQ(status[5], 200);
}

}  // namespace
}  // namespace vantolo::selling_test
