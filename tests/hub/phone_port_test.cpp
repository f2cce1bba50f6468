// The main computer started with the shop's certificates and the phones' routes, in the suite's
// own network namespace: the phone port at 8443 in HTTPS, the till port's redirect of the page
// and its plain form, the certificate on the till port for a phone to install first, and the
// curl program working a phone's round over HTTP/2 and HTTP/1.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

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
  std::unique_ptr<hub::Hosting> hosting;
  testing::TempDir data;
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
  (void)testing::make_test_db(data.path());
  auto tls =
      hub::load_or_make_shop_certificates(data.path(), "Kings", {"10.0.0.7"}, std::time(nullptr));
  ASSERT_TRUE(tls) << tls.error().message();
  auto store = hub::open_hub_store(data.path());
  ASSERT_TRUE(store) << store.error().message();
  auto phones_state =
      std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets());
  auto started = hub::start_hub(hub::HubStart{.store = std::move(*store),
                                              .shop_id = shop_id,
                                              .shop_name = "Kings",
                                              .device_id = "till-a",
                                              .tls = *tls,
                                              .phones = phones_state,
                                              .phone_dispatch = &commands::dispatch_phone_reply,
                                              .data_dir = data.path()});
  ASSERT_TRUE(started) << started.error().message();
  hosting = std::move(*started);
  ASSERT_EQ(hosting->https_port(), std::optional<uint16_t>(8443));
  const std::string till = "http://127.0.0.1:" + std::to_string(hosting->till_port());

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

  const std::string ca = testing::read_file(data.path() / "tls" / "shop-ca.pem");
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

}  // namespace
}  // namespace vantolo::selling_test
