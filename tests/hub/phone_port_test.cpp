// The main computer started with the shop's certificates and the phones' routes, in the suite's
// own network namespace: the phone port at 8443 in HTTPS, the till port's redirect of the page
// and its plain form, and the certificate on the till port for a phone to install first.
#include <gtest/gtest.h>

#include <ctime>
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

TEST_F(PhonePort, TheTillPortSendsThePageToTheSecurePortWhereAPhoneSells) {
  (void)testing::make_test_db(data.path());
  auto tls =
      hub::load_or_make_shop_certificates(data.path(), "Kings", {"10.0.0.7"}, std::time(nullptr));
  ASSERT_TRUE(tls) << tls.error().message();
  auto store = hub::open_hub_store(data.path());
  ASSERT_TRUE(store) << store.error().message();
  auto phones_state =
      std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets());
  auto started =
      hub::start_hub(hub::HubStart{.store = std::move(*store),
                                   .shop_id = shop_id,
                                   .shop_name = "Kings",
                                   .device_id = "till-a",
                                   .tls = *tls,
                                   .phones = phones_state,
                                   .phone_dispatch = &commands::dispatch_phone_command_text,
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
}

}  // namespace
}  // namespace vantolo::selling_test
