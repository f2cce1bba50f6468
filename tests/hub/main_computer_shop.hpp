// The real program as the shop's main computer, with an item in stock for the phones to sell,
// and what the suites that load its ports from many addresses share: the phones' sale, session
// tokens, addresses of a block, times and resident sizes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "support/load_alone.hpp"
#include "support/program.hpp"
#include "support/test_db.hpp"

namespace vantolo::testing {

// Under a sanitizer the program's time is mostly the sanitizer's, and the memory it frees stays
// in the sanitizer's quarantine: times and resident sizes are judged in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

inline constexpr uint16_t PHONE_PORT = 8443;
// The main computer's till port: it serves the phone routes too, over plain HTTP, on the same
// session table.
inline constexpr uint16_t TILL_PORT = 8787;

// How long a phone waits for its sign-in's answer. The page waits as long as it takes; the PINs
// of many phones arriving together wait their turn to be checked, and a sanitizer makes each
// check many times slower.
inline constexpr long SIGN_IN_WAIT_MS = SANITIZED ? 60'000 : 10'000;

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `count` addresses of the block 127.0.`block`.0/24.
inline std::vector<std::string> addresses(int block, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i)
    out.push_back("127.0." + std::to_string(block) + "." + std::to_string(i));
  return out;
}

// A fresh sale id, as the page makes one.
inline std::string new_uuid() {
  static std::mt19937_64 gen{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  char out[37];
  const uint64_t a = gen(), b = gen();
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(b >> 52),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return out;
}

// The resident size of process `pid`, in KiB (0 when it cannot be read).
inline std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// How many of `times` were served (not negative) within `bound` ms.
inline std::size_t within(const std::vector<double>& times, double bound) {
  return static_cast<std::size_t>(
      std::count_if(times.begin(), times.end(), [&](double t) { return t >= 0 && t <= bound; }));
}

// The first failures of a list, one a line, for a test's message.
inline std::string listed(const std::vector<std::string>& failures, std::size_t most = 10) {
  std::string out;
  for (std::size_t i = 0; i < failures.size() && i < most; ++i) out += "\n  " + failures[i];
  return out;
}

// The session token a reply to "/app/session" carries; empty when none.
inline std::string token_of(const CurlReply& r) {
  auto json = nlohmann::json::parse(r.body, nullptr, false);
  return json.is_object() ? json.value("token", "") : "";
}

// The argument of "complete_sale": one `item` for 500 in cash, under a fresh id.
inline nlohmann::ordered_json cash_sale_of(const std::string& item) {
  return cash_sale(new_uuid(), item, 500);
}

// A fixture's base: the shop set up, the program its main computer, and "Soda" in stock.
// Suites that load the machine take turns (see load_alone.hpp), before the program starts.
class MainComputerShop {
 protected:
  void open_shop() {
    ASSERT_TRUE(main.ready());
    Reply shop = main.set_up_shop();
    ASSERT_EQ(shop.status, 200) << shop.value.dump();
    owner = shop.value["user_id"];
    ASSERT_EQ(main.call("become_main_computer").status, 200);
    Reply item = main.save_item("Soda", 0, 500, 100000);
    ASSERT_EQ(item.status, 200) << item.body;
    soda = item.value.is_string() ? item.value.get<std::string>() : item.value.value("id", "");
    ASSERT_FALSE(soda.empty()) << item.body;
    ca = read_file(main.data() / "tls" / "shop-ca.pem");
  }

  // A phone's call to the phone port over HTTP/2 on `client`'s connection (a new one when it has
  // none open), from `from` (empty: 127.0.0.1), on session `token`. `fresh`: on a connection of
  // its own that resumes the client's last TLS session, over HTTP/1.1, where libcurl keeps the
  // tickets a server sends after its handshake (over HTTP/2 this libcurl drops them).
  CurlReply phone_post(CurlClient& client, const std::string& from, const std::string& path,
                       const std::string& body, const std::string& token, long timeout_ms = 10'000,
                       bool fresh = false) {
    CurlCall c{.method = "POST",
               .url = "https://localhost:" + std::to_string(PHONE_PORT) + path,
               .body = body,
               .ca_pem = ca};
    c.http2 = !fresh;
    c.timeout_ms = timeout_ms;
    c.fresh = fresh;
    c.from = from;
    c.headers = {"content-type: application/json", "x-vantolo-session: " + token};
    return client.send(c);
  }

  // A session made from `from`, signed in as the owner when `sign_in`; empty when refused.
  std::string session(const std::string& from, bool sign_in) {
    CurlClient client;
    std::string token = token_of(phone_post(client, from, "/app/session", "", ""));
    if (token.empty() || !sign_in) return token;
    nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
    return phone_post(client, from, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS)
                       .status == 200
               ? token
               : "";
  }

  // One sale on session `token` on `client`'s connection (a new one when it has none), from
  // `from`: its time in ms, or -1 when it was not served (what failed added to `failures` when
  // given).
  double sale(CurlClient& client, const std::string& token, const std::string& from,
              std::vector<std::string>* failures = nullptr, long timeout_ms = 10'000) {
    const auto began = std::chrono::steady_clock::now();
    auto r = phone_post(client, from, "/app/call/complete_sale", cash_sale_of(soda).dump(), token,
                        timeout_ms);
    if (r.status == 200) return ms_since(began);
    if (failures) failures->push_back(std::to_string(r.status) + " " + r.body + r.error);
    return -1;
  }

  // A phone as its page drives it, on `client`'s connection from `from`: a session, the owner's
  // sign-in `typing` after it (as a person types the PIN), a sale and its sign-out. What failed,
  // when something did, is added to `failures` when given.
  struct PhoneVisit {
    bool signed_in = false;
    bool sold = false;
    double sign_in_ms = 0;  // from the visit's start to the sign-in's answer
  };
  PhoneVisit phone_visit(CurlClient& client, const std::string& from,
                         std::vector<std::string>* failures = nullptr,
                         std::chrono::milliseconds typing = std::chrono::milliseconds(0)) {
    auto failed = [&](const char* what, const CurlReply& r) {
      if (failures)
        failures->push_back(std::string(what) + " " + std::to_string(r.status) + " " + r.body +
                            r.error);
    };
    PhoneVisit v;
    const auto began = std::chrono::steady_clock::now();
    auto made = phone_post(client, from, "/app/session", "", "");
    std::string token = token_of(made);
    if (token.empty()) {
      failed("session", made);
      return v;
    }
    std::this_thread::sleep_for(typing);
    nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
    auto signed_in =
        phone_post(client, from, "/app/call/sign_in", who.dump(), token, SIGN_IN_WAIT_MS);
    v.signed_in = signed_in.status == 200;
    v.sign_in_ms = ms_since(began);
    if (!v.signed_in) {
      failed("sign_in", signed_in);
      return v;
    }
    auto sold =
        phone_post(client, from, "/app/call/complete_sale", cash_sale_of(soda).dump(), token);
    v.sold = sold.status == 200;
    if (!v.sold) failed("sale", sold);
    // Put away signed out: a full table never gives up a signed-in phone's session, so visits
    // left signed in would fill it for the visits after them.
    phone_post(client, from, "/app/call/sign_out", "{}", token);
    return v;
  }

  LoadAlone load_alone;
  TempDir home;
  Program main{home.path(), {VANTOLO_BINARY}};
  std::string owner, soda, ca;
};

}  // namespace vantolo::testing
