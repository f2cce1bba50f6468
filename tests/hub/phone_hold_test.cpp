// The real program as the shop's main computer against devices on the shop's Wi-Fi that try to
// hold what the phones need: HTTP/2 connections whose answers wait on windows their client keeps
// shut, filling the phone port from many addresses, and new sessions asked for and called on from
// many addresses (and from a phone's own), filling the session table. New phones go on signing in
// and selling beside them, and a signed-in phone keeps its session and its calls' order. The
// suite runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "held_connections.hpp"
#include "main_computer_shop.hpp"
#include "session_takers.hpp"

namespace vantolo::phone_hold_test {
namespace {

using testing::H2Client;
using testing::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::listed;
using testing::new_uuid;
using testing::PHONE_PORT;
using testing::SANITIZED;
using testing::SIGN_IN_WAIT_MS;
using testing::token_of;
namespace h2 = testing::h2;

using testing::SessionTakers;
using testing::TILL_PORT;

// One device's HTTP/2 connections to the phone port, `per_address` from each of its addresses,
// each asking for "/" with every stream window at zero so that its answer waits. Half of them
// open the window a byte every `trickle`, the others never.
std::unique_ptr<testing::HeldConnections>
window_holders(std::vector<std::string> from, int per_address, std::chrono::milliseconds trickle) {
  return std::make_unique<testing::HeldConnections>(
      std::move(from), per_address,
      [](const testing::HeldConnections::Slot&, const std::string& address) {
        auto c = std::make_unique<H2Client>(
            PHONE_PORT, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0), true, address.c_str());
        if (!c->ok() || !c->headers(1, h2::request_block("GET", "/"), true)) c.reset();
        return c;
      },
      [](testing::HeldConnections::Slot& s, bool beat) {
        if (beat && s.index % 2 == 0)
          s.conn->send(h2::frame(h2::WINDOW_UPDATE, 0, 1, std::string("\0\0\0\1", 4)));
      },
      trickle);
}

// The real program as the shop's main computer, with an item in stock for the phones to sell.
class PhoneHold : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  using Visit = PhoneVisit;
  // A new phone, on a connection of its own from `from`.
  Visit new_phone(const std::string& from, std::vector<std::string>& failures,
                  std::chrono::milliseconds typing = 0ms) {
    testing::CurlClient client;
    return phone_visit(client, from, &failures, typing);
  }

  struct Served {
    int sign_ins = 0;
    int sales = 0;
    std::vector<std::string> failures;
  };
  // `visits` new phones, each from an address of its own in 127.0.`block`.0/24.
  Served new_phones(int block, int visits) {
    Served s;
    for (int i = 0; i < visits; ++i) {
      Visit v =
          new_phone("127.0." + std::to_string(block) + "." + std::to_string(i + 1), s.failures);
      s.sign_ins += v.signed_in;
      s.sales += v.sold;
    }
    return s;
  }

  // The same, `visits` new phones at once, each taking `typing` to sign in.
  Served new_phones_at_once(int block, int visits, std::chrono::milliseconds typing) {
    Served s;
    std::mutex mu;
    std::vector<std::thread> phones;
    for (int i = 0; i < visits; ++i) {
      phones.emplace_back([&, i] {
        std::vector<std::string> failures;
        Visit v = new_phone("127.0." + std::to_string(block) + "." + std::to_string(i + 1),
                            failures, typing);
        std::lock_guard lock(mu);
        s.sign_ins += v.signed_in;
        s.sales += v.sold;
        s.failures.insert(s.failures.end(), failures.begin(), failures.end());
      });
    }
    for (auto& t : phones) t.join();
    return s;
  }

  // A new phone as its page drives it, on a connection of its own from `from`: a session, its
  // first call, the PIN typed for `typing`, the sign-in, a sale and the sign-out, each call
  // repeated once on a new session after a 401. The page takes a new session for its sign-in as
  // the PIN is sent when `session_at_pin`; else the sign-in goes on the session it began with.
  // `kept`: its sign-in found the session it was sent on.
  struct PageVisit {
    bool signed_in = false;
    bool sold = false;
    bool kept = false;
  };
  PageVisit page_visit(const std::string& from, std::chrono::milliseconds typing,
                       std::vector<std::string>& failures, bool session_at_pin = false) {
    testing::CurlClient client;
    PageVisit v;
    std::string token;
    int lost = 0;
    auto failed = [&](const std::string& what, const testing::CurlReply& r) {
      failures.push_back(what + " " + std::to_string(r.status) + " " + r.body + r.error);
    };
    auto new_token = [&] {
      auto made = phone_post(client, from, "/app/session", "", "");
      token = token_of(made);
      if (token.empty()) failed("session", made);
      return !token.empty();
    };
    auto call = [&](const std::string& cmd, const std::string& body) {
      // Until the sign-in is answered the session is no one's, and its calls take their turn
      // behind the sign-ins of the phones arriving with it. A sign-in of twenty phones arriving
      // together waits for the PIN checks before it, which share their one worker with the
      // others' calls: on a busy machine the last may take past ten seconds, which the page
      // waits out (it waits two minutes for an answer).
      const long wait = cmd == "sign_in" ? std::max(SIGN_IN_WAIT_MS, 30'000L)
                        : !v.signed_in   ? SIGN_IN_WAIT_MS
                                         : 10'000;
      auto r = phone_post(client, from, "/app/call/" + cmd, body, token, wait);
      if (r.status == 401) {
        ++lost;
        if (new_token()) r = phone_post(client, from, "/app/call/" + cmd, body, token, wait);
      }
      if (r.status != 200) failed(cmd, r);
      return r;
    };
    if (!new_token() || call("app_status", "{}").status != 200) return v;
    std::this_thread::sleep_for(typing);
    if (session_at_pin && !new_token()) return v;
    const int lost_before = lost;
    nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
    v.signed_in = call("sign_in", who.dump()).status == 200;
    v.kept = v.signed_in && lost == lost_before;
    if (v.signed_in) v.sold = call("complete_sale", cash_sale_of(soda).dump()).status == 200;
    // Done: the phone is put away signed out, so the next round's newcomers find the table as
    // this round's did (its sessions signed in would fill it).
    if (v.signed_in) phone_post(client, from, "/app/call/sign_out", "{}", token);
    return v;
  }
  struct PagesServed {
    int sign_ins = 0;
    int sales = 0;
    int kept = 0;
    std::vector<std::string> failures;
  };
  // `visits` new phones at once, each from an address of its own in 127.0.`block`.0/24.
  PagesServed page_visits_at_once(int block, int visits, std::chrono::milliseconds typing,
                                  bool session_at_pin = false) {
    PagesServed s;
    std::mutex mu;
    std::vector<std::thread> phones;
    for (int i = 0; i < visits; ++i) {
      phones.emplace_back([&, i] {
        std::vector<std::string> failures;
        PageVisit v = page_visit("127.0." + std::to_string(block) + "." + std::to_string(i + 1),
                                 typing, failures, session_at_pin);
        std::lock_guard lock(mu);
        s.sign_ins += v.signed_in;
        s.sales += v.sold;
        s.kept += v.kept;
        s.failures.insert(s.failures.end(), failures.begin(), failures.end());
      });
    }
    for (auto& t : phones) t.join();
    return s;
  }
};

// Nine addresses with 32 connections each (more than the port's 256 together), every one asking
// for the page with its windows shut, some opening them a byte a second: an answer that cannot
// move keeps no place, so new phones still get one and sign in and sell.
TEST_F(PhoneHold, ConnectionsWhoseWindowsStayShutNeverShutOutNewPhones) {
  ASSERT_EQ(new_phones(70, 2).sales, 2);
  auto holders = window_holders(addresses(71, 9), 32, 1s);
  // The port full of them before the phones come (their handshakes take longer under a
  // sanitizer).
  EXPECT_TRUE(holders->wait_open(250, SANITIZED ? 90s : 30s)) << holders->open();
  std::this_thread::sleep_for(1s);
  Served s = new_phones(72, 20);
  RecordProperty("new phones' sign-ins, sales of 20",
                 std::to_string(s.sign_ins) + ", " + std::to_string(s.sales));
  EXPECT_GE(s.sign_ins, 20 * 95 / 100) << "of 20" << listed(s.failures);
  EXPECT_GE(s.sales, 20 * 95 / 100) << "of 20" << listed(s.failures);
}

// 64 addresses asking for new sessions as fast as they are answered keep the 30-session table
// full: every new phone, from an address of its own, keeps its session while its PIN is typed,
// through its sign-in and its sale.
TEST_F(PhoneHold, SessionChurnFromManyAddressesNeverPushesOutNewPhones) {
  ASSERT_EQ(new_phones(80, 2).sales, 2);
  const auto from = addresses(81, 64);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> churners;
  constexpr std::size_t THREADS = 8;
  for (std::size_t t = 0; t < THREADS; ++t) {
    churners.emplace_back([&, t] {
      std::vector<std::unique_ptr<testing::CurlClient>> clients;
      for (std::size_t a = t; a < from.size(); a += THREADS)
        clients.push_back(std::make_unique<testing::CurlClient>());
      while (!stop) {
        std::size_t k = 0;
        for (std::size_t a = t; a < from.size() && !stop; a += THREADS, ++k) {
          if (!token_of(phone_post(*clients[k], from[a], "/app/session", "", "")).empty()) ++made;
        }
      }
    });
  }
  // The table full of theirs before the phones come.
  for (auto until = Clock::now() + 20s; made < 60 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  Served s;
  for (int round = 0; round < 2; ++round) {
    Served r = new_phones_at_once(82 + round, 10, 2s);
    s.sign_ins += r.sign_ins;
    s.sales += r.sales;
    s.failures.insert(s.failures.end(), r.failures.begin(), r.failures.end());
  }
  stop = true;
  for (auto& t : churners) t.join();
  RecordProperty("sessions made by the churn; new phones' sign-ins, sales of 20",
                 std::to_string(made) + "; " + std::to_string(s.sign_ins) + ", " +
                     std::to_string(s.sales));
  EXPECT_GE(made, 60);
  EXPECT_EQ(s.sign_ins, 20) << listed(s.failures);
  EXPECT_EQ(s.sales, 20) << listed(s.failures);
}

// Addresses taking sessions and calling on them as a page does keep the table full and turning
// over: a new phone keeps its session while its PIN is typed and while the PIN is checked, and a
// sign-in answered 200 leaves it signed in for its sale.
TEST_F(PhoneHold, SessionsTakenAndCalledOnFromManyAddressesNeverUndoNewPhonesSignIns) {
  ASSERT_EQ(new_phones(90, 2).sales, 2);
  struct Churn {
    const char* name;
    int block, addresses;
    std::chrono::milliseconds period;  // each address's, between its sessions
  };
  int block = 100;
  for (Churn churn : {Churn{"250 addresses, a session every 20 ms", 91, 250, 5000ms},
                      Churn{"30 addresses, each a session a second", 92, 30, 1000ms}}) {
    SCOPED_TRACE(churn.name);
    SessionTakers takers(addresses(churn.block, churn.addresses), {.period = churn.period});
    // Every address has taken a session, and begun its second, before the phones come.
    ASSERT_TRUE(takers.wait_rounds(1, SANITIZED ? 60s : 20s)) << takers.made();
    for (auto typing : {0ms, 3000ms}) {
      SCOPED_TRACE("PIN typed for " + std::to_string(typing.count()) + " ms");
      PagesServed s = page_visits_at_once(block++, 20, typing);
      RecordProperty(std::string(churn.name) + ", typing " + std::to_string(typing.count()) +
                         " ms: sign-ins, sessions kept, sales of 20",
                     std::to_string(s.sign_ins) + ", " + std::to_string(s.kept) + ", " +
                         std::to_string(s.sales));
      EXPECT_GE(s.sign_ins, 19) << "of 20" << listed(s.failures);
      EXPECT_GE(s.kept, 19) << "of 20 kept their session" << listed(s.failures);
      EXPECT_GE(s.sales, 19) << "of 20" << listed(s.failures);
    }
  }
}

// Two thousand addresses coming and going, each taking a session and calling on it as a page does:
// more addresses than the table remembers, so each looks like a new phone, and the sessions no
// one signed in to turn over every second or so. A new phone's page takes the session for its
// sign-in as its PIN is sent, so the seconds its person types are no window for the others: its
// sign-in finds the session it was sent on, one session request and one sign-in.
TEST_F(PhoneHold, NewPhonesTypingTheirPinSignInBesideThousandsOfAddressesTakingSessions) {
  ASSERT_EQ(new_phones(110, 2).sales, 2);
  std::vector<std::string> from;
  for (int block = 111; block < 119; ++block) {
    auto some = addresses(block, 250);
    from.insert(from.end(), some.begin(), some.end());
  }
  // Each address a session every 40 s: 50 a second in all.
  SessionTakers takers(from, {.period = 40s});
  ASSERT_TRUE(takers.wait_made(100, SANITIZED ? 60s : 20s)) << takers.made();
  PagesServed s;
  for (int round = 0; round < 6; ++round) {
    PagesServed r = page_visits_at_once(120 + round, 2, 2s, true);
    s.sign_ins += r.sign_ins;
    s.sales += r.sales;
    s.kept += r.kept;
    s.failures.insert(s.failures.end(), r.failures.begin(), r.failures.end());
  }
  const int made = takers.made();
  takers.stop();
  RecordProperty("sessions taken beside; new phones' sign-ins, sessions kept, sales of 12",
                 std::to_string(made) + "; " + std::to_string(s.sign_ins) + ", " +
                     std::to_string(s.kept) + ", " + std::to_string(s.sales));
  EXPECT_GE(s.sign_ins, 10) << "of 12" << listed(s.failures);
  EXPECT_GE(s.kept, 10) << "of 12 signed in on the session they took" << listed(s.failures);
}

// A signed-in phone behind a shared address (a guest Wi-Fi) while someone on that address takes
// sessions and calls on them and others do the same, the table full: past its allowance, with
// none of its own left to give up but the phone's, the shared address is refused a new session
// rather than given the phone's place.
TEST_F(PhoneHold, ASignedInPhoneKeepsItsSessionBesideSomeoneTakingSessionsOnItsAddress) {
  const std::string shared = "127.0.95.1";
  const std::string base = "http://127.0.0.1:" + std::to_string(TILL_PORT);
  testing::CurlClient device;
  auto take = [&](const std::string& from) {
    auto made = device.send({.method = "POST", .url = base + "/app/session", .from = from});
    const std::string token = token_of(made);
    if (!token.empty())
      device.send({.method = "POST",
                   .url = base + "/app/call/app_status",
                   .headers = {"content-type: application/json", "x-vantolo-session: " + token},
                   .body = "{}",
                   .from = from});
    return made.status;
  };
  // The table full of sessions of one call each, from addresses of their own.
  for (const auto& from : addresses(96, static_cast<int>(29))) ASSERT_EQ(take(from), 200);
  testing::CurlClient phone;
  auto token = token_of(phone_post(phone, shared, "/app/session", "", ""));
  ASSERT_FALSE(token.empty());
  nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
  ASSERT_EQ(
      phone_post(phone, shared, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS).status,
      200);
  // The shared address spends its allowance; newcomers from elsewhere then take the places of
  // its sessions (it has taken the most), until the phone's is the only one it has left.
  // (ten sessions at once, the phone's among them).
  for (int i = 0; i < 9; ++i) ASSERT_EQ(take(shared), 200) << i;
  for (const auto& from : addresses(98, 10)) ASSERT_EQ(take(from), 200);
  EXPECT_EQ(take(shared), 429) << "the phone's place was given to the shared address";
  auto sold =
      phone_post(phone, shared, "/app/call/complete_sale", cash_sale_of(soda).dump(), token);
  EXPECT_EQ(sold.status, 200) << sold.body;
}

// A phone's sale and its read of that sale sent right after it on the same connection: the read
// runs once the sale has been stored, as on a till, so it finds the sale every time.
TEST_F(PhoneHold, APhoneSessionsCallsAnswerInTheOrderTheyWereSent) {
  testing::CurlClient phone;
  auto token = token_of(phone_post(phone, "127.0.97.1", "/app/session", "", ""));
  ASSERT_FALSE(token.empty());
  nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
  ASSERT_EQ(phone_post(phone, "127.0.97.1", "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS)
                .status,
            200);
  auto call = [&](const std::string& cmd, const std::string& body) {
    testing::CurlCall c{
        .method = "POST",
        .url = "https://localhost:" + std::to_string(PHONE_PORT) + "/app/call/" + cmd,
        .headers = {"content-type: application/json", "x-vantolo-session: " + token},
        .body = body,
        .ca_pem = ca};
    c.http2 = true;
    c.from = "127.0.97.1";
    return c;
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("sale " + std::to_string(i));
    const auto sale = cash_sale_of(soda);
    const std::string id = sale["sale"]["id"];
    long connections = 0;
    auto replies = testing::CurlClient::send_together(
        {call("complete_sale", sale.dump()), call("get_sale", nlohmann::json{{"id", id}}.dump())},
        &connections);
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(replies[0].status, 200) << replies[0].body;
    EXPECT_EQ(replies[1].status, 200) << replies[1].body;
  }
}

}  // namespace
}  // namespace vantolo::phone_hold_test
