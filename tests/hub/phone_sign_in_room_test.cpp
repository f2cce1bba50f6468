// The real program as the shop's main computer, its phones signing in while others on the Wi-Fi,
// without a PIN, take sessions or guess PINs, or someone with one signs in again and again: a
// right PIN always signs in (past thirty phones signed in, the signer's own idlest gives way, else
// the one idle the longest, and only it), new phones' first calls and sign-ins take their turns
// beside sign-in loops, and a person's phone, holding the cookie of its place, keeps signing in
// whatever is guessed from others, on its address or any other. The suite runs in a network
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
  // A phone's browser, which keeps the cookies the main computer sets.
  static std::shared_ptr<testing::CurlClient> device() {
    auto client = std::make_shared<testing::CurlClient>();
    client->keep_cookies();
    return client;
  }
  struct Phone {
    std::string from;
    std::shared_ptr<testing::CurlClient> client;
    std::string token;
    bool signed_in = false;
    bool sold = false;
    bool kept = true;     // no call of it found its session gone
    std::string refusal;  // the sign-in's refusal code, when it was refused
  };
  // `on`: the phone's browser, when it is one used before; else a new one.
  Phone phone(const std::string& from, const std::string& user, const std::string& pin,
              std::vector<std::string>& failures, bool sell = true,
              std::shared_ptr<testing::CurlClient> on = nullptr) {
    Phone p;
    p.from = from;
    p.client = on ? std::move(on) : device();
    // Each call after the first goes `wifi` after the answer before it, as over a slow Wi-Fi.
    bool first = true;
    auto post = [&](const std::string& path, const std::string& body, const std::string& token,
                    long wait) {
      if (!first) std::this_thread::sleep_for(wifi);
      first = false;
      return plain_page ? plain_post(*p.client, from, path, body, token, wait)
                        : phone_post(*p.client, from, path, body, token, wait);
    };
    auto new_token = [&] {
      auto made = post("/app/session", "", "", 10'000);
      p.token = token_of(made);
      if (p.token.empty())
        failures.push_back(from + " session " + std::to_string(made.status) + " " + made.body);
      return !p.token.empty();
    };
    auto call = [&](const std::string& cmd, const std::string& body) {
      const long wait = cmd == "sign_in" ? SIGN_IN_WAIT_MS : 10'000;
      auto r = post("/app/call/" + cmd, body, p.token, wait);
      if (r.status == 401) {
        p.kept = false;
        if (new_token()) r = post("/app/call/" + cmd, body, p.token, wait);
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

  // A phone's call to the till port's plain page, over HTTP/1.1, as `phone_post` to the secure one.
  testing::CurlReply plain_post(testing::CurlClient& client, const std::string& from,
                                const std::string& path, const std::string& body,
                                const std::string& token, long timeout_ms = 10'000) {
    testing::CurlCall c{.method = "POST",
                        .url = "http://127.0.0.1:" + std::to_string(TILL_PORT) + path,
                        .body = body};
    c.timeout_ms = timeout_ms;
    c.from = from;
    c.headers = {"content-type: application/json", "x-vantolo-session: " + token};
    return client.send(c);
  }

  // Five wrong PINs for `user` from `from`, on one session, in a browser of its own: the codes.
  std::vector<std::string> five_wrong(const std::string& from, const std::string& user,
                                      bool plain = false) {
    auto his = device();
    auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
      return plain ? plain_post(*his, from, path, body, token, SIGN_IN_WAIT_MS)
                   : phone_post(*his, from, path, body, token, SIGN_IN_WAIT_MS);
    };
    std::vector<std::string> codes;
    const std::string token = token_of(post("/app/session", "", ""));
    for (int i = 0; i < 5; ++i) {
      nlohmann::json who{{"userId", user}, {"pin", "0000"}};
      auto r = post("/app/call/sign_in", who.dump(), token);
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      codes.push_back(body.is_object() ? body.value("code", r.body) : r.body);
    }
    return codes;
  }

  // The error code of a reply, or its status when it has none.
  static std::string code_of(const testing::CurlReply& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("code") ? body.value("code", "")
                                                     : std::to_string(r.status);
  }

  std::chrono::milliseconds wifi{0};
  bool plain_page = false;

  // A new person with `role` and `pin`: their id.
  std::string add_person(const std::string& name, const std::string& role, const std::string& pin) {
    auto added =
        main.call("add_person", {{"person", {{"name", name}, {"role", role}, {"pin", pin}}}});
    EXPECT_EQ(added.status, 200) << added.body;
    return added.value.is_string() ? added.value.get<std::string>() : added.value.value("id", "");
  }

  // Someone signing in again and again from `from` (one address after another) until stopped:
  // each round a fresh session and `who`'s right PIN, then `sign_out` when `then_sign_out`, a new
  // round every `every` (zero: at once). On threads of its own, one for each `loops`.
  class SignInLoops {
   public:
    SignInLoops(PhoneSignInRoom& shop, std::vector<std::string> from, nlohmann::json who, int loops,
                std::chrono::milliseconds every, bool then_sign_out)
        : shop_(shop), from_(std::move(from)), who_(std::move(who)) {
      for (int t = 0; t < loops; ++t) {
        threads_.emplace_back([this, t, loops, every, then_sign_out] {
          testing::CurlClient client;
          auto next = Clock::now();
          for (auto i = static_cast<std::size_t>(t); !stop_; i += static_cast<std::size_t>(loops)) {
            const std::string& from = from_[i % from_.size()];
            const std::string token =
                token_of(shop_.phone_post(client, from, "/app/session", "", ""));
            if (!token.empty() && shop_.phone_post(client, from, "/app/call/sign_in", who_.dump(),
                                                   token, SIGN_IN_WAIT_MS)
                                          .status == 200) {
              ++signed_in_;
              if (then_sign_out) shop_.phone_post(client, from, "/app/call/sign_out", "{}", token);
            }
            next += every;
            std::this_thread::sleep_until(next);
          }
        });
      }
    }
    ~SignInLoops() { stop(); }
    void stop() {
      stop_ = true;
      for (auto& t : threads_)
        if (t.joinable()) t.join();
    }
    int signed_in() const { return signed_in_; }

   private:
    PhoneSignInRoom& shop_;
    const std::vector<std::string> from_;
    const nlohmann::json who_;
    std::atomic<bool> stop_{false};
    std::atomic<int> signed_in_{0};
    std::vector<std::thread> threads_;
  };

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

// Twenty-nine people's phones and the owner's signed in: thirty, the table's room. A cashier who
// holds no phone then signs in from one address again and again, a fresh session and her right
// PIN every 0.2 s: her first sign-in ends the idlest other phone, each after it one of her own.
// The owner, selling every 2 s (signing in again, as her page has her do, should her session be
// given up), makes as many of her sales as alone, and at most two of the others' phones are ended.
TEST_F(PhoneSignInRoom, OneCashiersSignInLoopEndsOneOtherPhoneAtMostAndTheOwnerSells) {
  std::vector<std::string> failures;
  std::vector<Phone> others;
  const auto from = addresses(130, 29);
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::string pin = std::to_string(2000 + i);
    const std::string person = add_person("Staff " + std::to_string(i), "cashier", pin);
    others.push_back(phone(from[i], person, pin, failures, false));
    ASSERT_TRUE(others.back().signed_in) << listed(failures);
  }
  const std::string cashier = add_person("Kofi", "cashier", "5678");
  const std::string owners_phone = "127.0.131.1";
  Phone owners = phone(owners_phone, owner, "1234", failures);
  ASSERT_TRUE(owners.sold) << listed(failures);

  // The owner's sales, one every 2 s for `rounds`: how many were made.
  auto owner_sells = [&](int rounds) {
    int made = 0;
    auto next = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      next += 2s;
      std::this_thread::sleep_until(next);
      auto r = phone_post(*owners.client, owners_phone, "/app/call/complete_sale",
                          cash_sale_of(soda).dump(), owners.token);
      if (r.status == 401) {
        std::vector<std::string> again;
        owners = phone(owners_phone, owner, "1234", again);
        made += owners.sold;
        if (!owners.sold) failures.push_back("owner after 401: " + listed(again));
        continue;
      }
      made += r.status == 200;
      if (r.status != 200) failures.push_back("owner's sale " + std::to_string(r.status) + r.body);
    }
    return made;
  };
  const int alone = owner_sells(5);
  SignInLoops loop(*this, {"127.0.132.1"}, {{"userId", cashier}, {"pin", "5678"}}, 1, 200ms, false);
  const int beside = owner_sells(15);
  loop.stop();
  int ended = 0;
  for (auto& p : others) ended += !still_signed_in(p);
  RecordProperty("owner's sales alone of 5, beside of 15; cashier's sign-ins; others' phones ended",
                 std::to_string(alone) + ", " + std::to_string(beside) + "; " +
                     std::to_string(loop.signed_in()) + "; " + std::to_string(ended));
  EXPECT_GE(loop.signed_in(), 10) << "the cashier's loop signed in again and again";
  EXPECT_GE(beside * 5, alone * 15 * 9 / 10) << listed(failures);
  EXPECT_LE(ended, 2) << "of the 29 other people's phones";
  EXPECT_TRUE(still_signed_in(owners));
}

// A PIN holder's sign-in loops (a session, her right PIN, then sign_out, eight at once), from one
// address and from 64: new phones arriving meanwhile have their first call (the page asking who
// may sign in) answered within 5 s, and their sign-ins served, however many sign-ins wait.
TEST_F(PhoneSignInRoom, SignInLoopsLeaveNewPhonesFirstCallsAndSignIns) {
  const std::string cashier = add_person("Kofi", "cashier", "5678");
  struct Case {
    const char* name;
    int loop_addresses;
    int block;
  };
  for (const Case c : {Case{"from one address", 1, 140}, Case{"from 64 addresses", 64, 141}}) {
    SCOPED_TRACE(c.name);
    SignInLoops loops(*this, addresses(c.block, c.loop_addresses),
                      {{"userId", cashier}, {"pin", "5678"}}, 8, 0ms, true);
    std::this_thread::sleep_for(2s);
    constexpr int PHONES = 10;
    std::vector<double> first_ms(PHONES, -1);
    std::vector<std::string> failures(PHONES);
    std::atomic<int> signed_in{0};
    {
      std::vector<std::thread> phones;
      const auto from = addresses(c.block + 10, PHONES);
      for (int i = 0; i < PHONES; ++i) {
        phones.emplace_back([&, i] {
          testing::CurlClient client;
          const std::string token = token_of(phone_post(client, from[i], "/app/session", "", ""));
          if (token.empty()) {
            failures[i] = "no session";
            return;
          }
          const auto began = Clock::now();
          auto status = phone_post(client, from[i], "/app/call/app_status", "{}", token, 30'000);
          if (status.status == 200) first_ms[i] = testing::ms_since(began);
          nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
          auto r = phone_post(client, from[i], "/app/call/sign_in", who.dump(), token,
                              std::max(SIGN_IN_WAIT_MS, 30'000L));
          if (r.status == 200) {
            ++signed_in;
            phone_post(client, from[i], "/app/call/sign_out", "{}", token);
          } else {
            failures[i] = "sign_in " + std::to_string(r.status) + " " + r.body + r.error;
          }
        });
      }
      for (auto& t : phones) t.join();
    }
    const int looped = loops.signed_in();
    loops.stop();
    std::string times;
    for (double t : first_ms) times += std::to_string(static_cast<long>(t)) + " ";
    RecordProperty(std::string(c.name) + ": loops' sign-ins; first calls' ms; phones signed in",
                   std::to_string(looped) + "; " + times + "; " + std::to_string(signed_in));
    EXPECT_GT(looped, 0) << "the loops signed in";
    EXPECT_EQ(testing::within(first_ms, SANITIZED ? 60'000 : 5'000), std::size_t{PHONES})
        << "first calls' ms: " << times;
    EXPECT_GE(signed_in * 10, PHONES * 9) << listed(failures);
  }
}

// A cashier's two phones sign in and sell, each keeping the cookie of its place: one on an
// address of its own, one on the address a stranger shares with it (a Wi-Fi router in NAT mode
// puts every phone behind one). The stranger, in a browser of his own, types five wrong PINs for
// her on each of her two addresses and on a third: five of the fifteen are judged, the rest
// refused as locked, and every phone without her cookie is locked for her, on her addresses too,
// while her phones go on signing in and selling. Forty wrong PINs for the owner sent at once from
// forty new addresses: at most five are judged, the rest refused as locked, and the owner's own
// phone still signs in. Started again, the main computer still knows each phone's place: the
// phones sign in and sell with their cookies, while every phone without one stays locked.
TEST_F(PhoneSignInRoom, StrangersWrongPinsLockNoOnesOwnPhone) {
  auto added = main.call("add_person",
                         {{"person", {{"name", "Kofi"}, {"role", "cashier"}, {"pin", "5678"}}}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string cashier =
      added.value.is_string() ? added.value.get<std::string>() : added.value.value("id", "");
  ASSERT_FALSE(cashier.empty()) << added.body;
  const std::string her_phone = "127.0.120.1", owners_phone = "127.0.120.2";
  const std::string shared_address = "127.0.120.3", stranger = "127.0.121.1";
  auto hers = device(), her_second = device(), owners = device();
  std::vector<std::string> failures;
  ASSERT_TRUE(phone(her_phone, cashier, "5678", failures, true, hers).sold) << listed(failures);
  ASSERT_TRUE(phone(shared_address, cashier, "5678", failures, true, her_second).sold)
      << listed(failures);
  ASSERT_TRUE(phone(owners_phone, owner, "1234", failures, true, owners).sold) << listed(failures);

  // The stranger's wrong PINs, five from each address, on one session each as a page would send
  // them, then her right PIN.
  {
    auto his = device();
    std::vector<std::string> codes;
    for (const std::string& from : {shared_address, her_phone, stranger}) {
      const std::string token = token_of(phone_post(*his, from, "/app/session", "", ""));
      ASSERT_FALSE(token.empty());
      for (int i = 0; i < 5; ++i) {
        nlohmann::json who{{"userId", cashier}, {"pin", "0000"}};
        auto r = phone_post(*his, from, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS);
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        codes.push_back(body.is_object() ? body.value("code", r.body) : r.body);
      }
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "wrong_pin"), 4) << listed(codes);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "pin_locked"), 11) << listed(codes);
    std::vector<std::string> refused;
    EXPECT_EQ(phone(her_phone, cashier, "5678", refused, true, his).refusal, "pin_locked");
  }
  std::vector<std::string> refused;
  EXPECT_EQ(phone("127.0.121.2", cashier, "5678", refused).refusal, "pin_locked")
      << "an address she never signed in from";
  EXPECT_EQ(phone(shared_address, cashier, "5678", refused).refusal, "pin_locked")
      << "her address, in a browser without her cookie";
  EXPECT_TRUE(phone(her_phone, cashier, "5678", failures, true, hers).sold)
      << "her own phone" << listed(failures);
  EXPECT_TRUE(phone(shared_address, cashier, "5678", failures, true, her_second).sold)
      << "her phone on the stranger's address" << listed(failures);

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
  EXPECT_TRUE(phone(owners_phone, owner, "1234", failures, true, owners).sold) << listed(failures);

  // Started again, within the locks: each phone's cookie still names its place, every phone
  // without one still shares the person's locked tally.
  main.stop();
  testing::Program again{home.path(), {VANTOLO_BINARY}};
  ASSERT_TRUE(again.ready());
  Phone after;
  std::vector<std::string> tries;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    tries.clear();
    after = phone(her_phone, cashier, "5678", tries, true, hers);
    if (after.sold || after.refusal == "pin_locked") break;
  }
  EXPECT_TRUE(after.sold) << "her own phone after the restart: " << after.refusal << listed(tries);
  EXPECT_TRUE(phone(shared_address, cashier, "5678", failures, true, her_second).sold)
      << listed(failures);
  EXPECT_TRUE(phone(owners_phone, owner, "1234", failures, true, owners).sold) << listed(failures);
  EXPECT_EQ(phone(her_phone, cashier, "5678", refused).refusal, "pin_locked");
  EXPECT_EQ(phone("127.0.121.2", cashier, "5678", refused).refusal, "pin_locked");
  EXPECT_EQ(phone("127.0.122.42", owner, "1234", refused).refusal, "pin_locked");
  again.stop();
}

// Ten staff phones behind one address (a Wi-Fi router in NAT mode), each keeping its cookie, and
// someone on that address guessing every person's PIN: two wrong PINs for each person, then every
// phone signs in again and sells, three times over. The staff's right PINs clear only their own
// places' tallies: the guesser is locked after five for each person, and no phone loses a sign-in
// or a sale.
TEST_F(PhoneSignInRoom, TenStaffPhonesBehindOneAddressLoseNothingWhileSomeoneThereGuesses) {
  const std::string router = "127.0.130.1";
  constexpr int STAFF = 10;
  std::vector<std::string> staff, pins;
  std::vector<std::shared_ptr<testing::CurlClient>> phones;
  for (int i = 0; i < STAFF; ++i) {
    pins.push_back(std::to_string(2000 + i));
    auto added = main.call(
        "add_person",
        {{"person",
          {{"name", "Staff " + std::to_string(i)}, {"role", "cashier"}, {"pin", pins.back()}}}});
    ASSERT_EQ(added.status, 200) << added.body;
    staff.push_back(added.value.is_string() ? added.value.get<std::string>()
                                            : added.value.value("id", ""));
    phones.push_back(device());
  }
  std::vector<std::string> failures;
  for (int i = 0; i < STAFF; ++i)
    ASSERT_TRUE(phone(router, staff[i], pins[i], failures, true, phones[i]).sold)
        << listed(failures);

  auto his = device();
  std::vector<std::vector<std::string>> guessed(STAFF);
  int sold = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string token = token_of(phone_post(*his, router, "/app/session", "", ""));
    ASSERT_FALSE(token.empty());
    for (int i = 0; i < STAFF; ++i) {
      for (int k = 0; k < 2; ++k) {
        nlohmann::json who{{"userId", staff[i]}, {"pin", "0000"}};
        auto r = phone_post(*his, router, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS);
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        guessed[i].push_back(body.is_object() ? body.value("code", r.body) : r.body);
      }
    }
    for (int i = 0; i < STAFF; ++i)
      sold += phone(router, staff[i], pins[i], failures, true, phones[i]).sold ? 1 : 0;
  }
  EXPECT_EQ(sold, 3 * STAFF) << listed(failures);
  const std::vector<std::string> locked_after_five = {"wrong_pin", "wrong_pin",  "wrong_pin",
                                                      "wrong_pin", "pin_locked", "pin_locked"};
  for (int i = 0; i < STAFF; ++i) EXPECT_EQ(guessed[i], locked_after_five) << "person " << i;
}

// The owner's phone signs in and keeps its cookie. A cashier then signs in from 1,030 addresses,
// one after another, more than the places the main computer keeps in all: her sign-ins give up
// only her own places. A stranger's five wrong PINs for the owner then lock every phone without
// the owner's cookie, but not the owner's phone, which signs in and sells.
TEST_F(PhoneSignInRoom, APinHoldersSignInsFromManyAddressesLeaveTheOwnersPhoneItsPlace) {
  auto added = main.call("add_person",
                         {{"person", {{"name", "Kofi"}, {"role", "cashier"}, {"pin", "5678"}}}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string cashier =
      added.value.is_string() ? added.value.get<std::string>() : added.value.value("id", "");
  const std::string owners_phone = "127.0.150.1";
  auto owners = device();
  std::vector<std::string> failures;
  ASSERT_TRUE(phone(owners_phone, owner, "1234", failures, true, owners).sold) << listed(failures);

  // Through the till port, which serves the same phone routes in plain HTTP: five at a time, each
  // address a session, her sign-in and her sign-out. Each right PIN is a full check, one at a
  // time: under a sanitizer, whose build runs every suite at once, a quarter of them.
  std::vector<std::string> from;
  for (int block = 140; block < 145; ++block)
    for (auto& a : addresses(block, SANITIZED ? 52 : 206)) from.push_back(a);
  ASSERT_EQ(from.size(), SANITIZED ? 260u : 1030u);
  std::atomic<std::size_t> next{0};
  std::atomic<int> signed_in{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 5; ++t) {
    loops.emplace_back([&] {
      const std::string base = "http://127.0.0.1:" + std::to_string(TILL_PORT);
      for (std::size_t i = next++; i < from.size(); i = next++) {
        testing::CurlClient client;
        auto post = [&](const std::string& path, const std::string& body, const std::string& t) {
          return client.send(
              {.method = "POST",
               .url = base + path,
               .headers = {"content-type: application/json", "x-vantolo-session: " + t},
               .body = body,
               .timeout_ms = SANITIZED ? 120'000 : 30'000,
               .from = from[i]});
        };
        const std::string token = token_of(post("/app/session", "", ""));
        if (token.empty()) continue;
        nlohmann::json who{{"userId", cashier}, {"pin", "5678"}};
        if (post("/app/call/sign_in", who.dump(), token).status != 200) continue;
        ++signed_in;
        post("/app/call/sign_out", "{}", token);
      }
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_GE(signed_in.load(), static_cast<int>(from.size()) - 5);

  std::vector<std::string> refused;
  {
    testing::CurlClient client;
    const std::string stranger = "127.0.151.1";
    const std::string token = token_of(phone_post(client, stranger, "/app/session", "", ""));
    ASSERT_FALSE(token.empty());
    std::vector<std::string> codes;
    for (int i = 0; i < 5; ++i) {
      nlohmann::json who{{"userId", owner}, {"pin", "0000"}};
      auto r =
          phone_post(client, stranger, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS);
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      codes.push_back(body.is_object() ? body.value("code", r.body) : r.body);
    }
    EXPECT_EQ(codes.back(), "pin_locked") << listed(codes);
  }
  EXPECT_EQ(phone(owners_phone, owner, "1234", refused).refusal, "pin_locked")
      << "the owner's address, in a browser without her cookie";
  EXPECT_TRUE(phone(owners_phone, owner, "1234", failures, true, owners).sold)
      << "the owner's phone" << listed(failures);
}

// Eight staff phones behind one address (a Wi-Fi router in NAT mode) signed in there before and
// kept their cookies. Someone else behind that address then takes sessions as fast as they are
// answered, without a PIN or a call, 600 a second and more, so the address is far past its rate
// and each of its newcomers makes room among its own sessions. The phones, with 50 ms of Wi-Fi
// between each answer and their next call, take sessions as known phones, whose places none of
// those takes: they sign in and sell.
TEST_F(PhoneSignInRoom, KnownPhonesBehindOneAddressSellWhileSomeoneThereTakesSessions) {
  const std::string router = "127.0.160.1";
  constexpr int STAFF = 8;
  std::vector<std::string> staff, pins;
  std::vector<std::shared_ptr<testing::CurlClient>> phones;
  std::vector<std::string> failures;
  for (int i = 0; i < STAFF; ++i) {
    pins.push_back(std::to_string(3000 + i));
    staff.push_back(add_person("Staff " + std::to_string(i), "cashier", pins.back()));
    phones.push_back(device());
    Phone p = phone(router, staff[i], pins[i], failures, true, phones[i]);
    ASSERT_TRUE(p.sold) << listed(failures);
    phone_post(*p.client, router, "/app/call/sign_out", "{}", p.token);
  }
  testing::SessionTakers takers({router}, {.calls = false, .threads = 8});
  ASSERT_TRUE(takers.wait_made(500, SANITIZED ? 120s : 20s)) << takers.made();
  const int made_before = takers.made();
  const auto began = Clock::now();
  wifi = 50ms;
  std::vector<std::vector<std::string>> failed(STAFF);
  std::atomic<int> sold{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < STAFF; ++i) {
      threads.emplace_back([&, i] {
        sold += phone(router, staff[i], pins[i], failed[i], true, phones[i]).sold ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
  }
  const double seconds = testing::ms_since(began) / 1000;
  const int made = takers.made() - made_before;
  takers.stop();
  for (auto& f : failed) failures.insert(failures.end(), f.begin(), f.end());
  const double rate = made / seconds;
  RecordProperty("sessions taken a second beside the phones; known phones that sold of 8",
                 std::to_string(static_cast<int>(rate)) + "; " + std::to_string(sold.load()));
  if (!SANITIZED) EXPECT_GE(rate, 600) << made << " in " << seconds << " s";
  EXPECT_GE(sold.load(), STAFF - 1) << listed(failures);
}

// Twenty-nine people's phones and the owner's signed in: thirty, the table's room. A cashier who
// holds no phone then signs in from one address again and again, a fresh session and her right
// PIN every 0.2 s, while each staff phone, told at its next call (every 5 s) that it was signed
// out, signs in again at once, as its page has its person do. A phone pushed out takes its place
// back from the one who took it, and she then takes that one phone's place again: the table
// settles, at most two of the 29 staff phones are ever ended, and the owner, selling every 2 s,
// makes nine in ten of the sales she makes alone.
TEST_F(PhoneSignInRoom, ASignInLoopBesideStaffWhoSignInAgainEndsTwoPhonesAtMost) {
  std::vector<std::string> failures;
  constexpr std::size_t STAFF = 29;
  std::vector<Phone> others;
  std::vector<std::string> people, pins;
  const auto from = addresses(170, STAFF);
  for (std::size_t i = 0; i < STAFF; ++i) {
    pins.push_back(std::to_string(2000 + i));
    people.push_back(add_person("Staff " + std::to_string(i), "cashier", pins.back()));
    others.push_back(phone(from[i], people[i], pins[i], failures, false));
    ASSERT_TRUE(others.back().signed_in) << listed(failures);
  }
  const std::string cashier = add_person("Kofi", "cashier", "5678");
  const std::string owners_phone = "127.0.171.1";
  Phone owners = phone(owners_phone, owner, "1234", failures);
  ASSERT_TRUE(owners.sold) << listed(failures);

  // A phone's call refused as its session gone or signed out: its page signs in again.
  auto signed_out = [](const testing::CurlReply& r) {
    return r.status == 401 || code_of(r) == "signed_out";
  };
  auto owner_sells = [&](int rounds) {
    int made = 0;
    auto next = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      next += 2s;
      std::this_thread::sleep_until(next);
      auto r = phone_post(*owners.client, owners_phone, "/app/call/complete_sale",
                          cash_sale_of(soda).dump(), owners.token);
      if (signed_out(r)) {
        std::vector<std::string> again;
        owners = phone(owners_phone, owner, "1234", again, true, owners.client);
        made += owners.sold;
        if (!owners.sold) failures.push_back("owner after being signed out: " + listed(again));
        continue;
      }
      made += r.status == 200;
      if (r.status != 200) failures.push_back("owner's sale " + std::to_string(r.status) + r.body);
    }
    return made;
  };
  const int alone = owner_sells(5);
  std::atomic<bool> stop{false};
  std::vector<int> ended(STAFF, 0);
  std::vector<std::thread> staff;
  for (std::size_t i = 0; i < STAFF; ++i) {
    staff.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(170 * i));
      while (!stop) {
        auto r =
            phone_post(*others[i].client, from[i], "/app/call/app_status", "{}", others[i].token);
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        const bool in = r.status == 200 && body.is_object() && body.contains("session") &&
                        !body["session"].is_null();
        if (!in) {
          ++ended[i];
          std::vector<std::string> again;
          others[i] = phone(from[i], people[i], pins[i], again, false, others[i].client);
        }
        for (int k = 0; k < 50 && !stop; ++k) std::this_thread::sleep_for(100ms);
      }
    });
  }
  SignInLoops loop(*this, {"127.0.172.1"}, {{"userId", cashier}, {"pin", "5678"}}, 1, 200ms, false);
  const int beside = owner_sells(15);
  loop.stop();
  stop = true;
  for (auto& t : staff) t.join();
  int phones_ended = 0, times = 0;
  for (int n : ended) {
    phones_ended += n > 0;
    times += n;
  }
  RecordProperty(
      "owner's sales alone of 5, beside of 15; cashier's sign-ins; staff phones ended (times)",
      std::to_string(alone) + ", " + std::to_string(beside) + "; " +
          std::to_string(loop.signed_in()) + "; " + std::to_string(phones_ended) + " (" +
          std::to_string(times) + ")");
  EXPECT_GE(loop.signed_in(), 10) << "the cashier's loop signed in again and again";
  EXPECT_GE(beside * 5, alone * 15 * 9 / 10) << listed(failures);
  EXPECT_LE(phones_ended, 2) << "of the 29 staff phones";
}

// A cashier's phone signs in and keeps its cookie; the owner resets her PIN. A stranger's five
// wrong PINs for her then lock every phone without her cookie, but her own phone, whose place
// the reset kept, signs in with the new PIN and sells.
TEST_F(PhoneSignInRoom, AfterAPinResetAStrangersWrongPinsLeaveHerPhoneSigningIn) {
  const std::string cashier = add_person("Kofi", "cashier", "5678");
  const std::string her_phone = "127.0.161.1", stranger = "127.0.161.2";
  auto hers = device();
  std::vector<std::string> failures;
  ASSERT_TRUE(phone(her_phone, cashier, "5678", failures, true, hers).sold) << listed(failures);
  auto reset = main.call("reset_pin", {{"userId", cashier}, {"pin", "4321"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  auto codes = five_wrong(stranger, cashier);
  EXPECT_EQ(codes.back(), "pin_locked") << listed(codes);
  std::vector<std::string> refused;
  EXPECT_EQ(phone(her_phone, cashier, "4321", refused).refusal, "pin_locked")
      << "her address, in a browser without her cookie";
  EXPECT_TRUE(phone(her_phone, cashier, "4321", failures, true, hers).sold)
      << "her own phone, with the new PIN" << listed(failures);
}

// A phone on the till port's plain page (one that has not installed the shop's certificate)
// signs in and keeps the cookie it is given there, which has no Secure. A stranger's five wrong
// PINs on that page for her lock every phone without it; hers signs in and sells.
TEST_F(PhoneSignInRoom, APlainPagePhoneThatSignedInBeforeSignsInAfterAStrangersWrongPins) {
  const std::string cashier = add_person("Kofi", "cashier", "5678");
  const std::string her_phone = "127.0.162.1", stranger = "127.0.162.2";
  plain_page = true;
  auto hers = device();
  std::vector<std::string> failures;
  ASSERT_TRUE(phone(her_phone, cashier, "5678", failures, true, hers).sold) << listed(failures);
  auto codes = five_wrong(stranger, cashier, true);
  EXPECT_EQ(codes.back(), "pin_locked") << listed(codes);
  std::vector<std::string> refused;
  EXPECT_EQ(phone(her_phone, cashier, "5678", refused).refusal, "pin_locked")
      << "her address, in a browser without her cookie";
  EXPECT_TRUE(phone(her_phone, cashier, "5678", failures, true, hers).sold)
      << "her own phone on the plain page" << listed(failures);
}

// Thirty sessions no one signed in to, made at once from one address, the first of them called
// on as a page does: a 31st from that address gives up one never called, never the one in use.
TEST_F(PhoneSignInRoom, OfThirtySessionsNoOneSignedInToTheOneThatMadeACallIsKept) {
  const std::string from = "127.0.163.1";
  testing::CurlClient client;
  std::vector<std::string> tokens;
  for (int i = 0; i < 30; ++i) {
    tokens.push_back(token_of(phone_post(client, from, "/app/session", "", "")));
    ASSERT_FALSE(tokens.back().empty()) << i;
    if (i == 0)
      ASSERT_EQ(phone_post(client, from, "/app/call/app_status", "{}", tokens[0]).status, 200);
  }
  ASSERT_FALSE(token_of(phone_post(client, from, "/app/session", "", "")).empty());
  EXPECT_EQ(phone_post(client, from, "/app/call/app_status", "{}", tokens[0]).status, 200)
      << "the session in use";
  int gone = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i)
    gone += phone_post(client, from, "/app/call/app_status", "{}", tokens[i]).status == 401;
  EXPECT_EQ(gone, 1) << "one never called gave way";
}

// A cashier signs in on the plain page on one phone and on the secure page on another, each
// keeping its cookie. A stranger copies the plain page's cookie, which crossed the Wi-Fi in the
// clear, and takes sessions with it from another address as fast as they are answered (thousands
// a second), each with the copied pass. With 30 ms of Wi-Fi between each answer and the next
// call, both her phones sign in and sell, round after round.
TEST_F(PhoneSignInRoom, ACopiedPassLoopedEndsNoneOfHerSignIns) {
  const std::string cashier = add_person("Esi", "cashier", "5678");
  const std::string her_phone = "127.0.164.1", copier = "127.0.164.2";
  auto plain = device(), secure = device();
  std::vector<std::string> failures;
  plain_page = true;
  ASSERT_TRUE(phone(her_phone, cashier, "5678", failures, true, plain).sold) << listed(failures);
  plain_page = false;
  ASSERT_TRUE(phone(her_phone, cashier, "5678", failures, true, secure).sold) << listed(failures);
  std::string copied = "cookie: ";
  for (const auto& [name, value] : plain->cookies()) copied += name + "=" + value + "; ";
  ASSERT_FALSE(plain->cookies().empty());

  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> loops;
  const auto began = Clock::now();
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&] {
      testing::CurlClient client;
      const std::string base = "http://127.0.0.1:" + std::to_string(TILL_PORT);
      // Bounded in count and time whatever the machine's speed.
      for (int i = 0; i < 50'000 && !stop && Clock::now() - began < 60s; ++i) {
        auto r = client.send({.method = "POST",
                              .url = base + "/app/session",
                              .headers = {copied},
                              .timeout_ms = 5'000,
                              .from = copier});
        taken += !token_of(r).empty();
      }
    });
  }
  wifi = 30ms;
  int rounds_sold = 0;
  std::vector<std::string> failed;
  const int taken_before = taken.load();
  const auto rounds_began = Clock::now();
  for (int round = 0; round < 3; ++round) {
    plain_page = true;
    const bool a = phone(her_phone, cashier, "5678", failed, true, plain).sold;
    plain_page = false;
    const bool b = phone(her_phone, cashier, "5678", failed, true, secure).sold;
    rounds_sold += a && b;
  }
  const double seconds = testing::ms_since(rounds_began) / 1000;
  const int beside = taken.load() - taken_before;
  stop = true;
  for (auto& t : loops) t.join();
  RecordProperty("sessions taken a second with the copy; rounds both her phones sold of 3",
                 std::to_string(static_cast<int>(beside / seconds)) + "; " +
                     std::to_string(rounds_sold));
  if (!SANITIZED) EXPECT_GE(beside / seconds, 1000) << beside << " in " << seconds << " s";
  EXPECT_EQ(rounds_sold, 3) << listed(failed);
}

}  // namespace
}  // namespace vantolo::phone_sign_in_room_test
