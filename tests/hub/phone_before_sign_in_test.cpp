// The real program as the shop's main computer against devices on the shop's Wi-Fi that hold all
// they can without a PIN: HTTP/2 connections from many addresses, each a call on a session no one
// signed in to whose body comes at a trickle, and an address cut for abuse that a phone behind it
// retries. Signed-in phones and new phones go on selling, and memory comes back after. The suite
// runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "held_connections.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::phone_before_sign_in_test {
namespace {

using testing::H2Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::listed;
using testing::ms_since;
using testing::PHONE_PORT;
using testing::resident_kib;
using testing::SANITIZED;
using testing::token_of;
namespace h2 = testing::h2;

// One device's HTTP/2 connections to the phone port, `per_address` from each of its addresses:
// each calls "app_status" on its address's session, which no one signed in to, declaring about
// 2 MiB, sends 64 KiB at once, then 9 KiB a second.
std::unique_ptr<testing::HeldConnections>
slow_bodies(std::vector<std::string> from, std::vector<std::string> tokens, int per_address) {
  auto begin = [tokens](const testing::HeldConnections::Slot& s, const std::string& address) {
    const std::string head =
        h2::integer(0x20, 5, 0) + h2::request_block("POST", "/app/call/app_status") +
        h2::literal("content-type", "application/json") + h2::literal("content-length", "2097152") +
        h2::literal("x-vantolo-session", tokens[s.address]);
    // Four frames of a byte under 16 KiB: within the stream's window before the server's own
    // settings are taken.
    const std::string burst(16 * 1024 - 1, ' ');
    auto c = std::make_unique<H2Client>(PHONE_PORT, "", true, address.c_str());
    bool sent = c->ok() && c->headers(1, head, false);
    for (int k = 0; sent && k < 4; ++k) sent = c->data(1, burst, false);
    if (!sent) c.reset();
    return c;
  };
  auto keep = [](testing::HeldConnections::Slot& s, bool beat) {
    if (beat) s.conn->data(1, std::string(9 * 1024, ' '), false);
  };
  return std::make_unique<testing::HeldConnections>(std::move(from), per_address, begin, keep, 1s,
                                                    4, 20ms);
}

class PhoneBeforeSignIn : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }
};

// Sixteen addresses with 32 HTTP/2 connections each (twice the port's 256 together), every one
// a call on a session no one signed in to whose body trickles in: a signed-in phone sells on the
// connection it keeps and on new ones, new phones sign in and sell, and once the device stops the
// program's memory is back within 32 MiB of what it was alone.
TEST_F(PhoneBeforeSignIn, SlowBodiesWithoutAPinLeavePhonesSellingAndGiveMemoryBack) {
  const std::string phone_from = "127.0.1.1";
  const std::string phone = session(phone_from, true);
  ASSERT_FALSE(phone.empty());
  testing::CurlClient kept;
  std::vector<std::string> failures;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(sale(kept, phone, phone_from, &failures), 0) << listed(failures);
    testing::CurlClient fresh;
    ASSERT_GE(sale(fresh, phone, "127.0.1.2", &failures), 0) << listed(failures);
  }
  {
    testing::CurlClient visit;
    ASSERT_TRUE(phone_visit(visit, "127.0.1.3").sold);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t alone = resident_kib(main.pid());

  const auto from = addresses(60, 16);
  std::vector<std::string> tokens;
  for (const auto& a : from) {
    tokens.push_back(session(a, false));
    ASSERT_FALSE(tokens.back().empty()) << a;
  }
  auto device = slow_bodies(from, tokens, 32);
  // The port full of them before the phones come (their handshakes take longer under a
  // sanitizer).
  EXPECT_TRUE(device->wait_open(250, SANITIZED ? 90s : 30s)) << device->open();
  std::this_thread::sleep_for(2s);

  // The phones at once, as in a shop: a signed-in phone selling on the connection it keeps, the
  // same phone on a new connection for each sale, and new phones each signing in and selling.
  constexpr int ROUNDS = 20;
  std::atomic<int> kept_sold{0}, fresh_sold{0}, signed_in{0}, new_sold{0};
  std::vector<std::string> fresh_failures, new_failures;
  std::atomic<std::size_t> during{0};
  std::vector<std::thread> phones;
  phones.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) kept_sold += sale(kept, phone, phone_from, &failures) >= 0;
  });
  phones.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      testing::CurlClient fresh;
      fresh_sold += sale(fresh, phone, "127.0.1.2", &fresh_failures) >= 0;
    }
  });
  phones.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      testing::CurlClient newcomer;
      auto v = phone_visit(newcomer, "127.0.61." + std::to_string(i + 1), &new_failures);
      signed_in += v.signed_in;
      new_sold += v.sold;
      during = std::max(during.load(), resident_kib(main.pid()));
    }
  });
  for (auto& t : phones) t.join();
  const std::size_t open_then = device->open(), made = device->made();
  device->stop();
  // The heap is handed back as the device's connections close; a moment for the last of them.
  std::size_t after = 0;
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    after = resident_kib(main.pid());
    if (after <= alone + 32 * 1024) break;
  }
  RecordProperty("device connections open/made; kept, new-connection sales, new phones' sign-ins, "
                 "sales of 20; resident KiB alone/peak during/after",
                 std::to_string(open_then) + "/" + std::to_string(made) + "; " +
                     std::to_string(kept_sold) + ", " + std::to_string(fresh_sold) + ", " +
                     std::to_string(signed_in) + ", " + std::to_string(new_sold) + "; " +
                     std::to_string(alone) + "/" + std::to_string(during.load()) + "/" +
                     std::to_string(after));
  const int needed = (ROUNDS * 95 + 99) / 100;
  EXPECT_GE(kept_sold, needed) << "sales on the kept connection" << listed(failures);
  EXPECT_GE(fresh_sold, needed) << "sales on new connections" << listed(fresh_failures);
  EXPECT_GE(signed_in, needed) << "new phones' sign-ins" << listed(new_failures);
  EXPECT_GE(new_sold, needed) << "new phones' sales" << listed(new_failures);
  // Under a sanitizer the memory freed stays in its quarantine.
  if (!SANITIZED) {
    EXPECT_LE(after, alone + 32 * 1024) << "alone " << alone << " KiB, during " << during.load()
                                        << " KiB, after " << after << " KiB";
  }
}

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
