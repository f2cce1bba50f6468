// The real program as the shop's main computer, its phones signing in while others on the Wi-Fi,
// without a PIN, take sessions or guess PINs: a right PIN always signs in (past thirty phones
// signed in, the one idle the longest gives way, and only it), and a person's phone keeps
// signing in from its own address whatever is guessed from others. The suite runs in a network
// namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "main_computer_shop.hpp"
#include "session_takers.hpp"

namespace vantolo::phone_sign_in_room_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::listed;
using testing::PHONE_PORT;
using testing::SANITIZED;
using testing::SIGN_IN_WAIT_MS;
using testing::token_of;

using testing::SessionTakers;
using testing::TILL_PORT;

class PhoneSignInRoom : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override {
    open_shop();
    // An hour's idle lock: every phone of a test stays signed in however slow the machine.
    auto settings = main.call("get_settings").value;
    settings["idle_lock_minutes"] = 60;
    ASSERT_EQ(main.call("update_settings", {{"settings", settings}}).status, 200);
  }

  // A phone as its page drives it, from an address of its own, left signed in: a session, its
  // first call, the sign-in as `user` with `pin` and a sale, each call sent once more on a new
  // session after a 401, as the page does.
  struct Phone {
    std::string from;
    std::unique_ptr<testing::CurlClient> client = std::make_unique<testing::CurlClient>();
    std::string token;
    bool signed_in = false;
    bool sold = false;
    bool kept = true;     // no call of it found its session gone
    std::string refusal;  // the sign-in's refusal code, when it was refused
  };
  Phone phone(const std::string& from, const std::string& user, const std::string& pin,
              std::vector<std::string>& failures, bool sell = true) {
    Phone p;
    p.from = from;
    auto new_token = [&] {
      auto made = phone_post(*p.client, from, "/app/session", "", "");
      p.token = token_of(made);
      if (p.token.empty())
        failures.push_back(from + " session " + std::to_string(made.status) + " " + made.body);
      return !p.token.empty();
    };
    auto call = [&](const std::string& cmd, const std::string& body) {
      const long wait = cmd == "sign_in" ? SIGN_IN_WAIT_MS : 10'000;
      auto r = phone_post(*p.client, from, "/app/call/" + cmd, body, p.token, wait);
      if (r.status == 401) {
        p.kept = false;
        if (new_token()) r = phone_post(*p.client, from, "/app/call/" + cmd, body, p.token, wait);
      }
      return r;
    };
    if (!new_token()) return p;
    if (call("app_status", "{}").status != 200) failures.push_back(from + " app_status");
    nlohmann::json who{{"userId", user}, {"pin", pin}};
    auto r = call("sign_in", who.dump());
    p.signed_in = r.status == 200;
    if (!p.signed_in) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      p.refusal = body.is_object() ? body.value("code", "") : "";
      failures.push_back(from + " sign_in " + std::to_string(r.status) + " " + r.body + r.error);
      return p;
    }
    if (!sell) return p;
    auto sold = call("complete_sale", cash_sale_of(soda).dump());
    p.sold = sold.status == 200;
    if (!p.sold)
      failures.push_back(from + " sale " + std::to_string(sold.status) + " " + sold.body);
    return p;
  }

  // Whether the phone's session is still in the table with someone signed in to it: its status,
  // asked on its own session (a 401 when it was given up).
  bool still_signed_in(Phone& p) {
    auto r = phone_post(*p.client, p.from, "/app/call/app_status", "{}", p.token);
    if (r.status != 200) return false;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("session") && !body["session"].is_null();
  }
};

// 24 phones signed in and staying so; then, while someone without a PIN takes sessions from 50
// addresses, 12 new phones sign in and sell one after another: the first six take the places
// left, each of the next six makes the phone idle the longest give way. A 31st then signs in and
// sells, and the next idlest goes. No other phone signed in is given up.
TEST_F(PhoneSignInRoom, ARightPinAlwaysSignsInAndOnlyTheIdlestPhoneGivesWay) {
  std::vector<std::string> failures;
  std::vector<Phone> staying;
  for (const auto& from : addresses(110, 24)) {
    staying.push_back(phone(from, owner, "1234", failures));
    ASSERT_TRUE(staying.back().sold) << listed(failures);
  }
  SessionTakers takers(addresses(111, 50), {.most = 200'000});
  // The sessions no one signed in to fill their room before the new phones come.
  ASSERT_TRUE(takers.wait_made(200, SANITIZED ? 120s : 40s)) << takers.made();
  int signed_in = 0, sold = 0, kept = 0;
  std::vector<Phone> newcomers;
  for (const auto& from : addresses(112, 12)) {
    newcomers.push_back(phone(from, owner, "1234", failures));
    signed_in += newcomers.back().signed_in;
    sold += newcomers.back().sold;
    kept += newcomers.back().kept;
  }
  const int made = takers.made();
  takers.stop();
  RecordProperty("sessions taken without a PIN; new phones' sign-ins, sales, sessions kept of 12",
                 std::to_string(made) + "; " + std::to_string(signed_in) + ", " +
                     std::to_string(sold) + ", " + std::to_string(kept));
  EXPECT_EQ(signed_in, 12) << listed(failures);
  EXPECT_EQ(sold, 12) << listed(failures);
  EXPECT_GE(kept, 11) << "of 12 kept the session they began with" << listed(failures);

  // Thirty signed in: a 31st signs in and sells.
  Phone last = phone("127.0.113.1", owner, "1234", failures);
  EXPECT_TRUE(last.sold) << listed(failures);

  // The seven idlest of the first 24 were given up, in the order they were last used; every
  // other phone is still signed in.
  for (std::size_t i = 0; i < staying.size(); ++i) {
    EXPECT_EQ(still_signed_in(staying[i]), i >= 7) << "phone " << i << " of the first 24";
  }
  for (std::size_t i = 0; i < newcomers.size(); ++i)
    EXPECT_TRUE(still_signed_in(newcomers[i])) << "new phone " << i;
  EXPECT_TRUE(still_signed_in(last));
}

// A cashier's phone signs in and sells from its address. Someone on another address types five
// wrong PINs for her: that address is locked for her, and every address she never signed in
// from, but her phone goes on signing in and selling. Forty wrong PINs for the owner sent at
// once from forty new addresses: at most five are judged, the rest refused as locked, and the
// owner's own phone still signs in. Started again, the main computer still knows each person's
// own address: both phones sign in and sell, while every other address stays locked.
TEST_F(PhoneSignInRoom, StrangersWrongPinsLockNoOnesOwnPhone) {
  auto added = main.call("add_person",
                         {{"person", {{"name", "Kofi"}, {"role", "cashier"}, {"pin", "5678"}}}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string cashier =
      added.value.is_string() ? added.value.get<std::string>() : added.value.value("id", "");
  ASSERT_FALSE(cashier.empty()) << added.body;
  const std::string her_phone = "127.0.120.1", owners_phone = "127.0.120.2";
  const std::string stranger = "127.0.121.1";
  std::vector<std::string> failures;
  ASSERT_TRUE(phone(her_phone, cashier, "5678", failures).sold) << listed(failures);
  ASSERT_TRUE(phone(owners_phone, owner, "1234", failures).sold) << listed(failures);

  // The stranger's five wrong PINs, on one session as a page would send them.
  {
    testing::CurlClient client;
    const std::string token = token_of(phone_post(client, stranger, "/app/session", "", ""));
    ASSERT_FALSE(token.empty());
    std::vector<std::string> codes;
    for (int i = 0; i < 6; ++i) {
      nlohmann::json who{{"userId", cashier}, {"pin", i < 5 ? "0000" : "5678"}};
      auto r =
          phone_post(client, stranger, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS);
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      codes.push_back(body.is_object() ? body.value("code", r.body) : r.body);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"wrong_pin", "wrong_pin", "wrong_pin", "wrong_pin",
                                               "pin_locked", "pin_locked"}));
  }
  std::vector<std::string> refused;
  EXPECT_EQ(phone("127.0.121.2", cashier, "5678", refused).refusal, "pin_locked")
      << "an address she never signed in from";
  Phone hers = phone(her_phone, cashier, "5678", failures);
  EXPECT_TRUE(hers.sold) << "her own phone" << listed(failures);

  // Forty wrong PINs for the owner at once, from forty new addresses.
  std::vector<std::string> codes(40);
  {
    std::vector<std::thread> guessers;
    const auto from = addresses(122, 40);
    for (std::size_t i = 0; i < from.size(); ++i) {
      guessers.emplace_back([&, i] {
        // Forty sessions at once are more than the room of those no one signed in to: one given
        // up before its sign-in ran is asked for again, as a page does after a 401.
        testing::CurlClient client;
        nlohmann::json who{{"userId", owner}, {"pin", "0000"}};
        for (int round = 0; round < 2; ++round) {
          const std::string token = token_of(phone_post(client, from[i], "/app/session", "", ""));
          if (token.empty()) return;
          auto r = phone_post(client, from[i], "/app/call/sign_in", who.dump(), token,
                              SANITIZED ? 120'000 : 30'000);
          auto body = nlohmann::json::parse(r.body, nullptr, false);
          codes[i] = r.status == 200 ? "signed in" : body.is_object() ? body.value("code", "") : "";
          if (r.status != 401) return;
        }
      });
    }
    for (auto& t : guessers) t.join();
  }
  const auto count = [&](const char* code) { return std::count(codes.begin(), codes.end(), code); };
  RecordProperty("forty wrong PINs at once: wrong_pin, pin_locked",
                 std::to_string(count("wrong_pin")) + ", " + std::to_string(count("pin_locked")));
  EXPECT_GE(count("wrong_pin") + count("pin_locked"), 20) << "answered";
  EXPECT_EQ(count("signed in"), 0);
  EXPECT_LE(count("wrong_pin"), 4) << "more than five judged";
  EXPECT_EQ(phone("127.0.122.41", owner, "1234", refused).refusal, "pin_locked");
  EXPECT_TRUE(phone(owners_phone, owner, "1234", failures).sold) << listed(failures);

  // Started again, within the locks: each person's own address is still theirs, every other
  // still shares their locked tally.
  main.stop();
  testing::Program again{home.path(), {VANTOLO_BINARY}};
  ASSERT_TRUE(again.ready());
  Phone after;
  std::vector<std::string> tries;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    tries.clear();
    after = phone(her_phone, cashier, "5678", tries);
    if (after.sold || after.refusal == "pin_locked") break;
  }
  EXPECT_TRUE(after.sold) << "her own phone after the restart: " << after.refusal << listed(tries);
  EXPECT_TRUE(phone(owners_phone, owner, "1234", failures).sold) << listed(failures);
  EXPECT_EQ(phone(stranger, cashier, "5678", refused).refusal, "pin_locked");
  EXPECT_EQ(phone("127.0.121.2", cashier, "5678", refused).refusal, "pin_locked");
  EXPECT_EQ(phone("127.0.122.42", owner, "1234", refused).refusal, "pin_locked");
  again.stop();
}

}  // namespace
}  // namespace vantolo::phone_sign_in_room_test
