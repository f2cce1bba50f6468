// The real program as the shop's main computer against devices on the shop's Wi-Fi that hold what
// they can without a PIN: an address cut for abuse that a phone behind it retries. The suite runs
// in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::phone_before_sign_in_test {
namespace {

using testing::H2Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::ms_since;
using testing::PHONE_PORT;
using testing::resident_kib;
using testing::SANITIZED;
using testing::token_of;
namespace h2 = testing::h2;

class PhoneBeforeSignIn : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  // A session made from `from`, signed in as the owner when `sign_in`; empty when refused.
  std::string session(const std::string& from, bool sign_in) {
    testing::CurlClient client;
    std::string token = token_of(phone_post(client, from, "/app/session", "", ""));
    if (token.empty() || !sign_in) return token;
    nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
    return phone_post(client, from, "/app/call/sign_in", who.dump(), token).status == 200 ? token
                                                                                          : "";
  }

  bool sale(testing::CurlClient& client, const std::string& token, const std::string& from,
            std::vector<std::string>& failures) {
    auto r = phone_post(client, from, "/app/call/complete_sale", cash_sale_of(soda).dump(), token);
    if (r.status != 200) failures.push_back(std::to_string(r.status) + " " + r.body + r.error);
    return r.status == 200;
  }

  static std::string listed(const std::vector<std::string>& failures) {
    std::string out;
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) out += "\n  " + failures[i];
    return out;
  }
};

// An address cut for abuse waits a second from the cut: a phone behind it retrying every half a
// second is refused meanwhile, and served within a second of the wait's end.
TEST_F(PhoneBeforeSignIn, APhoneRetryingOnACutAddressIsServedWhenTheWaitEnds) {
  const std::string shared_address = "127.0.62.1";
  const std::string phone = session("127.0.62.2", true);
  ASSERT_FALSE(phone.empty());
  // Frames of a type no one knows, until the server cuts the connection.
  Clock::time_point cut{};
  {
    H2Client c(PHONE_PORT, "", true, shared_address.c_str());
    ASSERT_TRUE(c.ok());
    for (int round = 0; round < 50 && cut == Clock::time_point{} && !c.closed(); ++round) {
      for (int i = 0; i < 20; ++i) c.send(h2::frame(0x21, 0, 0, std::string(8, 'u')));
      while (auto f = c.read_frame(50ms)) {
        if (f->type == h2::GOAWAY && f->payload.size() >= 8 && f->payload[7] == 0x0b) {
          cut = Clock::now();
          break;
        }
      }
    }
  }
  ASSERT_NE(cut, Clock::time_point{}) << "never cut";
  double served = -1;
  int tries = 0;
  for (auto until = cut + 10s; Clock::now() < until && served < 0; ++tries) {
    const auto tried = Clock::now();
    testing::CurlClient fresh;
    auto r = phone_post(fresh, shared_address, "/app/call/complete_sale", cash_sale_of(soda).dump(),
                        phone, 2'000);
    if (r.status == 200) {
      served = ms_since(cut);
      break;
    }
    std::this_thread::sleep_until(tried + 500ms);
  }
  RecordProperty("tries; served after the cut (ms)",
                 std::to_string(tries) + "; " + std::to_string(served));
  ASSERT_GE(served, 0) << "never served in 10 s, " << tries << " tries";
  EXPECT_GE(tries, 2) << "served during the wait";
  // The wait is 1 s from the cut (which came a little before its GOAWAY was read); then within
  // a second, the next try's half a second and its own time.
  EXPECT_LE(served, 2'000 + (SANITIZED ? 1'000 : 0));
}

}  // namespace
}  // namespace vantolo::phone_before_sign_in_test
