// The real program as the shop's main computer and a phone that behaves as Chromium does (one
// connection a visit, each ticket used once, forgotten when its handshake fails, a full handshake
// then): it resumes as its place at every visit, however often it signs in, and nothing anyone
// does with the tickets its hellos showed the air (replayed with no secret, offered under another
// suite or in a TLS 1.2 hello) spends its place's share or has its place cut.
// The suite runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "address_attacks.hpp"
#include "h2_client.hpp"
#include "main_computer_shop.hpp"
#include "ticket_phone.hpp"

namespace vantolo::resumed_phones_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::H2Client;
using testing::PHONE_PORT;
using testing::SessionRef;
using testing::TicketPhone;
namespace attacks = testing::attacks;
namespace h2 = testing::h2;

constexpr const char* PHONES_ADDRESS = "127.0.3.1";  // the router the phone is behind

class ResumedPhones : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  struct Visit {
    bool sold = false;
    bool resumed = false;
    std::string failed;
  };
  // A session, the sign-in screen's status, the owner's PIN, a sale and the sign-out, all on one
  // new connection. `after_hello` runs once the connection is open, before its first call.
  Visit visit(TicketPhone& phone, const std::function<void()>& after_hello = {}) {
    Visit v;
    if (!phone.open()) {
      v.failed = "no connection";
      return v;
    }
    v.resumed = phone.resumed();
    if (after_hello) after_hello();
    auto made = phone.post("/app/session", "", "");
    auto json = nlohmann::json::parse(made.body, nullptr, false);
    const std::string token = json.is_object() ? json.value("token", "") : "";
    if (token.empty()) {
      v.failed = "session " + std::to_string(made.status);
      return v;
    }
    auto screen = phone.post("/app/call/app_status", "{}", token);
    nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
    auto signed_in = phone.post("/app/call/sign_in", who.dump(), token);
    if (screen.status != 200 || signed_in.status != 200) {
      v.failed = "sign-in " + std::to_string(screen.status) + " " +
                 std::to_string(signed_in.status) + signed_in.body;
      return v;
    }
    auto sold = phone.post("/app/call/complete_sale", testing::cash_sale_of(soda).dump(), token);
    if (sold.status != 200) {
      v.failed = "sale " + std::to_string(sold.status) + sold.body;
      return v;
    }
    phone.post("/app/call/sign_out", "{}", token);
    phone.close();
    v.sold = true;
    return v;
  }
};

// Each visit's sign-in renews the phone's pass; the ticket its connection gets names its place by
// what the renewal keeps, so the next visit resumes as the place again, every time.
TEST_F(ResumedPhones, TwentyVisitsInARowEachWithASignInAllResumeAsTheirPlace) {
  TicketPhone phone(ca, PHONES_ADDRESS);
  Visit first = visit(phone);
  ASSERT_TRUE(first.sold) << first.failed;
  ASSERT_FALSE(first.resumed) << "a new phone has no ticket";
  std::string resumed;
  int all = 0;
  for (int i = 0; i < 20; ++i) {
    Visit v = visit(phone);
    ASSERT_TRUE(v.sold) << "visit " << i << ": " << v.failed;
    resumed += v.resumed ? '1' : '0';
    all += v.resumed ? 1 : 0;
  }
  EXPECT_EQ(all, 20) << "resumed by visit: " << resumed;
  EXPECT_EQ(phone.failed_resumptions(), 0);
}

// The phone's three freshest ticket identities, read off the air, are replayed with no secret from
// three other addresses at about 1,000 a second while a device at the phone's own address churns
// TLS connections: the replays spend only the copies' own uses, never the phone's turn, and the
// phone resumes and sells at every visit.
TEST_F(ResumedPhones, SniffedTicketsReplayedFromElsewhereBesideChurnAtItsAddressCostItNothing) {
  TicketPhone phone(ca, PHONES_ADDRESS);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(visit(phone).sold) << i;
  std::vector<SessionRef> seen = phone.seen();
  ASSERT_GE(seen.size(), 3u);
  std::atomic<bool> stop{false};
  std::atomic<long> replays{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 3; ++i) {
    const SessionRef sniffed = seen[seen.size() - 1 - i];
    const std::string from = "127.0.6." + std::to_string(i + 1);
    attackers.emplace_back([&, sniffed, from] {
      // About 333 a second from each.
      auto next = Clock::now();
      while (!stop) {
        // A copy each time: the library marks a session it offered spent.
        SessionRef copy = testing::without_its_secret(sniffed);
        H2Client c(PHONE_PORT, "", true, from.c_str(),
                   [&](SSL* ssl) { SSL_set_session(ssl, copy.get()); });
        ++replays;
        next += 3ms;
        std::this_thread::sleep_until(next);
        if (Clock::now() - next > 100ms) next = Clock::now();
      }
    });
  }
  for (int t = 0; t < 8; ++t)
    attackers.emplace_back([&] { attacks::churn(stop, PHONE_PORT, PHONES_ADDRESS); });
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> failed;
  int resumed = 0;
  constexpr int VISITS = 10;
  const auto began = Clock::now();
  for (int i = 0; i < VISITS; ++i) {
    Visit v = visit(phone);
    if (!v.sold) failed.push_back(v.failed);
    resumed += v.resumed ? 1 : 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const long during = replays.load();
  stop = true;
  for (auto& t : attackers) t.join();
  RecordProperty("replays a second", std::to_string(static_cast<long>(during / (seconds + 1.5))));
  EXPECT_TRUE(failed.empty()) << testing::listed(failed);
  EXPECT_EQ(resumed, VISITS);
  EXPECT_EQ(phone.failed_resumptions(), 0);
}

// A ticket read off the air, offered where the library sets it aside and makes a full handshake
// (under a suite of another hash, or in a TLS 1.2 hello): that connection is its address's. Cut for
// abuse, it makes its address wait, never the phone's place: the phone's next visit resumes at
// once.
// Whether the last ClientHello sent carried the ticket of the session given as the callback's
// argument.
bool hello_carried = false;
void note_hello(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (write_p != 1 || content_type != SSL3_RT_HANDSHAKE || len == 0 || bytes[0] != 1) return;
  const unsigned char* tick = nullptr;
  size_t tick_len = 0;
  SSL_SESSION_get0_ticket(static_cast<SSL_SESSION*>(arg), &tick, &tick_len);
  const std::string_view hello(reinterpret_cast<const char*>(bytes), len);
  hello_carried = tick_len > 0 && hello.find(std::string_view(reinterpret_cast<const char*>(tick),
                                                              tick_len)) != std::string_view::npos;
}

TEST_F(ResumedPhones, ATicketSetAsideForAFullHandshakeIsItsAddresssAndItsCutNeverThePlaces) {
  struct Case {
    const char* name;
    void (*offer)(SSL* ssl, SSL_SESSION* copy);
  };
  const Case cases[] = {
      {"under a suite of another hash",
       [](SSL* ssl, SSL_SESSION* copy) {
         SSL_set_ciphersuites(ssl, "TLS_AES_128_GCM_SHA256");
         SSL_set_session(ssl, copy);
       }},
      {"in a TLS 1.2 hello",
       [](SSL* ssl, SSL_SESSION* copy) {
         SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
         SSL_SESSION_set_protocol_version(copy, TLS1_2_VERSION);
         SSL_set_session(ssl, copy);
       }},
  };
  TicketPhone phone(ca, PHONES_ADDRESS);
  ASSERT_TRUE(visit(phone).sold);
  const std::string idle = session("127.0.7.9", false);
  ASSERT_FALSE(idle.empty());
  int n = 0;
  for (const auto& c : cases) {
    const std::string from = "127.0.7." + std::to_string(++n);
    // Anyone on the air reads the ticket off the phone's hello, and offers it while the phone's
    // visit goes on; cut four times over, which makes whoever it counts for wait seconds.
    int cuts = 0;
    auto abuse = [&] {
      const SessionRef sniffed = phone.seen().back();
      const auto until = Clock::now() + 60s;
      for (int k = 0; k < 4 && Clock::now() < until; ++k) {
        // Each offer of it a copy of its own: the library marks a session it offered spent.
        SessionRef copy = testing::without_its_secret(sniffed);
        hello_carried = false;
        H2Client abuser(PHONE_PORT, "", true, from.c_str(), [&](SSL* ssl) {
          SSL_set_msg_callback(ssl, &note_hello);
          SSL_set_msg_callback_arg(ssl, copy.get());
          c.offer(ssl, copy.get());
        });
        EXPECT_TRUE(hello_carried) << c.name << ": the hello carried the ticket";
        if (!abuser.ok()) {
          // Its address waits after the last cut.
          std::this_thread::sleep_for(200ms);
          --k;
          continue;
        }
        EXPECT_EQ(SSL_session_reused(abuser.ssl()), 0) << c.name << ": a full handshake";
        const std::string block = h2::command_block("app_status", idle);
        for (uint32_t id = 1; !abuser.closed() && id < 100'000;) {
          std::string batch;
          for (int j = 0; j < 50; ++j, id += 2) {
            batch += h2::frame(h2::HEADERS, h2::END_HEADERS, id, block);
            batch += h2::frame(h2::DATA, h2::END_STREAM, id, "{}");
            batch += h2::frame(h2::RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
          }
          if (!abuser.send(batch)) break;
          while (abuser.read_frame(0ms)) {
          }
        }
        cuts += abuser.closed() ? 1 : 0;
      }
    };
    Visit sniffed = visit(phone, abuse);
    EXPECT_TRUE(sniffed.sold && sniffed.resumed) << c.name << ": " << sniffed.failed;
    EXPECT_EQ(cuts, 4) << c.name;
    Visit after = visit(phone);
    EXPECT_TRUE(after.sold) << c.name << ": " << after.failed;
    EXPECT_TRUE(after.resumed) << c.name << ": the place waits after the cut";
  }
  EXPECT_EQ(phone.failed_resumptions(), 0);
}

}  // namespace
}  // namespace vantolo::resumed_phones_test
