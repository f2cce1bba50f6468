// The phone routes over loopback HTTP with the real command router and a real database: a phone
// session signs in and sells as on the till, requests without a usable session run nothing,
// the routes' own refusals carry the version, the screens' answers and caching, the table
// of sessions under a flood of new ones and an idle phone, churn that cannot drop a phone at its
// PIN screen, and wrong PINs typed on phones, which lock phones only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "net/gzip.hpp"
#include "net/raw_http.hpp"
#include "phone_fixture.hpp"
#include "support/log_capture.hpp"

namespace vantolo::selling_test {
namespace {

class PhoneRoutes : public ::testing::Test, protected PhoneShop {
 protected:
  void SetUp() override {
    open_shop();
    serve();
  }
  void TearDown() override { stop(); }

  Json call_ok(const std::string& token, const std::string& cmd, const Json& args) {
    auto r = phone_post("/app/call/" + cmd, token, args.dump());
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body << r.error;
    return body_of(r);
  }
  Json call_refused(const std::string& token, const std::string& cmd, const Json& args) {
    auto r = phone_post("/app/call/" + cmd, token, args.dump());
    EXPECT_EQ(r.status, 400) << cmd << ": " << r.body << r.error;
    return body_of(r);
  }
};

TEST_F(PhoneRoutes, APhoneSignsInSellsAndReportsWhileTheTillStaysSignedIn) {
  std::string token = new_session();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;

  EXPECT_EQ(call_refused(token, "list_items", Json::object())["code"], "signed_out");
  auto session = call_ok(token, "sign_in", {{"userId", owner_id}, {"pin", "1234"}});
  EXPECT_EQ(session["user_id"], owner_id);
  EXPECT_EQ(call_ok(token, "list_items", Json::object())[0]["id"], "rice");

  Json sale = cart(new_id(), {line("rice", 2, 1250), line("rice", 1, 1250)});
  sale["tendered"] = 5000;
  auto first = call_ok(token, "complete_sale", {{"sale", sale}});
  auto again = call_ok(token, "complete_sale", {{"sale", sale}});
  EXPECT_EQ(first["receipt_no"], "A-000001");
  EXPECT_EQ(first, again);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 1);

  auto report = call_ok(token, "report", {{"request", {{"from", kToday}, {"to", kToday}}}});
  auto till_report = ok("report", {{"request", {{"from", kToday}, {"to", kToday}}}});
  EXPECT_EQ(report, plain(till_report));

  for (const char* till_only : {"make_backup", "report_xlsx"}) {
    auto refused = call_refused(token, till_only, Json::object());
    EXPECT_EQ(refused, Json({{"code", "invalid"},
                             {"message", "that works on a till, not in a phone's browser"}}));
  }
  // The till's own session was never touched by the phone's sign-in and sign-out.
  call_ok(token, "sign_out", Json::object());
  EXPECT_EQ(ok("app_status")["session"]["user_id"], owner_id);
}

// The item list is the one large answer a phone fetches again after every sale: to a phone that
// takes gzip it travels compressed, and decompressed it is byte for byte the plain answer, also
// after a sale changed the list; a phone that does not take it gets the plain text.
TEST_F(PhoneRoutes, TheItemListTravelsGzipToAPhoneThatTakesItAndPlainOtherwise) {
  // Enough items for the list to be compressed in several runs.
  for (int i = 0; i < 400; ++i) {
    add_item({.id = fmt::format("item-{:03}", i),
              .name = fmt::format("Item {:03}", i),
              .sell_price = 100 + i,
              .base_unit = "piece"});
  }
  receive("item-007", 50);
  std::string token = new_session();
  auto in =
      phone_post("/app/call/sign_in", token, Json({{"userId", owner_id}, {"pin", "1234"}}).dump());
  ASSERT_EQ(in.status, 200) << in.body;

  auto fetch = [&](const char* accept) {
    testing::CurlCall c{.method = "POST", .url = base + "/app/call/list_items", .body = "{}"};
    c.headers = {"content-type: application/json", std::string(hub::SESSION_HEADER) + ": " + token};
    if (accept) c.headers.push_back(std::string("accept-encoding: ") + accept);
    auto r = client.send(c);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    return r;
  };
  auto coding = [](const testing::CurlReply& r) {
    return r.headers.count("content-encoding") ? r.headers.at("content-encoding") : "";
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as the list first stands" : "after a sale changed it");
    auto plain = fetch(nullptr);
    EXPECT_EQ(coding(plain), "");
    auto items = Json::parse(plain.body);
    ASSERT_EQ(items.size(), 401u);
    EXPECT_EQ(plain.body, core::dump(items)) << "the plain answer has its keys in order";

    for (const char* accept : {"gzip", "deflate, gzip;q=0.8, br", "*", "x-gzip"}) {
      auto packed = fetch(accept);
      EXPECT_EQ(coding(packed), "gzip") << accept;
      EXPECT_EQ(packed.headers.count("vary") ? packed.headers.at("vary") : "", "accept-encoding");
      std::string unpacked;
      ASSERT_TRUE(net::gunzip_text(packed.body, unpacked)) << accept;
      EXPECT_EQ(unpacked, plain.body) << accept;
      EXPECT_LT(packed.body.size() * 5, plain.body.size()) << accept;
    }
    for (const char* accept : {"identity", "gzip;q=0", "br, *;q=0", "deflate"}) {
      auto not_packed = fetch(accept);
      EXPECT_EQ(coding(not_packed), "") << accept;
      EXPECT_EQ(not_packed.body, plain.body) << accept;
    }
    Json sale = cart(new_id(), {line("item-007", 3, 107)});
    sale["tendered"] = 321;
    auto sold = phone_post("/app/call/complete_sale", token, Json({{"sale", sale}}).dump());
    ASSERT_EQ(sold.status, 200) << sold.body;
  }

  // A small answer is not worth compressing.
  testing::CurlCall status{.method = "POST", .url = base + "/app/call/touch", .body = "{}"};
  status.headers = {"content-type: application/json",
                    std::string(hub::SESSION_HEADER) + ": " + token, "accept-encoding: gzip"};
  auto small = client.send(status);
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.headers.count("content-encoding"), 0u);
}

TEST_F(PhoneRoutes, RequestsWithoutAUsableSessionAre401AndRunNothing) {
  std::string live = new_session();
  call_ok(live, "sign_in", {{"userId", owner_id}, {"pin", "1234"}});
  // A token of another run of the servers: a table that is gone.
  std::string before_restart;
  {
    hub::PhoneState earlier(shared(), till()->transport(), fake_assets());
    before_restart = earlier.start_phone_session();
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no header", {}},
      {"empty", {"x-vantolo-session:"}},
      // Control bytes never reach a route: the HTTP parser refuses the whole head.
      {"a byte outside visible ASCII", {"x-vantolo-session: " + live + "\xc3\xa9"}},
      {"a token from before a restart", {"x-vantolo-session: " + before_restart}},
  };
  Json sale = cart(new_id(), {line("rice", 1, 1250)});
  for (const auto& [what, headers] : cases) {
    testing::CurlCall c{.method = "POST",
                        .url = base + "/app/call/complete_sale",
                        .body = Json{{"sale", sale}}.dump()};
    c.headers = headers;
    c.headers.push_back("content-type: application/json");
    auto r = client.send(c);
    EXPECT_EQ(r.status, 401) << what;
    EXPECT_EQ(body_of(r), Json({{"code", "no_session"}, {"message", "start again"}})) << what;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 0);
}

// Anyone on the Wi-Fi may send a head that promises 2 MiB: without a live session, or to the
// screens, it is answered from the head alone, before any byte of the body comes; the screens
// answer a POST or PUT as they answer a GET.
TEST_F(PhoneRoutes, RequestsThatNeedNoBodyOrLackASessionAreAnsweredFromTheHead) {
  const std::string big = std::to_string(hub::PHONE_BODY_LIMIT);
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"a call without a session", "POST", "/app/call/complete_sale", {}, 401},
      {"a call with a token of no session",
       "POST",
       "/app/call/complete_sale",
       {"x-vantolo-session: 0123456789abcdef0123456789abcdef"},
       401},
      {"a call path of two segments", "POST", "/app/call/a/b", {}, 200},
      {"the screens", "POST", "/index.html", {}, 200},
      {"the screens, a PUT", "PUT", "/some/page", {}, 200},
      {"the screens, a GET with a body", "GET", "/some/page", {}, 200},
      {"a new session", "POST", "/app/session", {}, 413},
  };
  for (const auto& c : cases) {
    int fd = testing::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    std::string head = c.method + " " + c.target +
                       " HTTP/1.1\r\nHost: h\r\nContent-Length: " + big +
                       "\r\nContent-Type: application/json\r\n";
    for (const auto& h : c.headers) head += h + "\r\n";
    testing::send_all(fd, head + "\r\n");
    // Not a byte of the body follows.
    ::shutdown(fd, SHUT_WR);
    testing::HttpAnswer a = testing::read_answer(fd);
    ::close(fd);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.headers["x-app-version"], "1.1.0") << c.what;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "<!doctype html><p>till") << c.what;
    }
  }
}

TEST_F(PhoneRoutes, TheRoutesOwnAnswersCarryTheVersionToo) {
  std::string token = new_session();
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    long status;
    std::string in_body;
  };
  const std::vector<Case> cases = {
      {"a GET of a command", "GET", "/app/call/list_items", "", 405, ""},
      {"a GET of the session route", "GET", "/app/session", "", 405, ""},
      // Before anyone signs in, a session's calls carry small bodies only.
      {"a body past the bound before signing in", "POST", "/app/call/sign_in",
       std::string(hub::PHONE_SIGNED_OUT_BODY_LIMIT + 1, ' '), 413, ""},
      {"the sign-in", "POST", "/app/call/sign_in",
       Json{{"userId", owner_id}, {"pin", "1234"}}.dump(), 200, owner_id},
      {"a body one byte over 2 MiB", "POST", "/app/call/list_items",
       std::string(hub::PHONE_BODY_LIMIT + 1, ' '), 413, ""},
      {"a body of exactly 2 MiB, read", "POST", "/app/call/sign_out",
       std::string(hub::PHONE_BODY_LIMIT, ' '), 200, "null"},
      {"an empty body runs with {}", "POST", "/app/call/sign_out", "", 200, "null"},
      {"a body that is not JSON runs with null", "POST", "/app/call/get_sale", "{nope", 400,
       "the request wasn't understood: invalid type: null, expected struct A"},
      {"an encoded name", "POST", "/app/call/sign%5Fout", "", 200, "null"},
      {"no name goes to the screens", "POST", "/app/call/", "", 200, "<!doctype html>"},
      {"two segments go to the screens", "POST", "/app/call/a/b", "", 200, "<!doctype html>"},
  };
  for (const auto& c : cases) {
    testing::CurlCall call{.method = c.method, .url = base + c.path, .body = c.body};
    call.headers = {"x-vantolo-session: " + token};
    auto r = client.send(call);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200) << r.error;
    EXPECT_EQ(r.headers["x-app-version"], "1.1.0") << c.what;
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << c.what << ": " << r.body;
  }
}

// A command that throws is a fault of ours: answered 500 "internal" as the till's dispatcher
// answers, and logged once with the command's name, never with its arguments.
TEST_F(PhoneRoutes, ACommandThatThrowsIsAnsweredInternalAndLoggedOnce) {
  auto log = std::make_shared<testing::CaptureSink>();
  core::set_log_sinks({log});
  net::Router router;
  router.merge(hub::phone_routes(
      phones,
      [](const std::shared_ptr<app::App>&, std::string_view, Json,
         bool) -> core::Result<hub::PhoneReply> { throw std::runtime_error("a row went missing"); },
      [this](std::function<void()> work) { pool.post(std::move(work)); }));
  net::HttpServer throwing(std::move(router), net::ServerOptions{.threads = 1});
  auto port = throwing.start();
  ASSERT_TRUE(port) << port.error().message();
  testing::CurlCall call{.method = "POST",
                         .url = "http://127.0.0.1:" + std::to_string(*port) + "/app/call/sign_in",
                         .body = Json{{"userId", owner_id}, {"pin", "1234"}}.dump()};
  call.headers = {"x-vantolo-session: " + new_session()};
  auto r = client.send(call);
  throwing.stop();
  core::set_log_sinks({});
  EXPECT_EQ(r.status, 500) << r.error;
  EXPECT_EQ(body_of(r), Json({{"code", "internal"}, {"message", "something went wrong"}}));
  int faults = 0;
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.text.find("1234"), std::string::npos) << line.text;
    if (line.level == spdlog::level::err &&
        line.text == "phone command sign_in failed: a row went missing")
      ++faults;
  }
  EXPECT_EQ(faults, 1);
}

TEST_F(PhoneRoutes, ScreensAnswerTheFileOrThePageAndCacheOnlyAFoundAsset) {
  struct Case {
    std::string method;
    std::string path;
    std::string body_start;
    std::string type;
    std::string cache;
  };
  const std::string page = "<!doctype html>";
  const std::vector<Case> cases = {
      {"GET", "/", page, "text/html", "no-cache"},
      {"GET", "/?join=ABC", page, "text/html", "no-cache"},
      {"GET", "///", page, "text/html", "no-cache"},
      {"GET", "/index.html", page, "text/html", "no-cache"},
      {"GET", "/assets/app-3f2a.js", "console.log", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"GET", "/assets/app-0000.js", page, "text/html", "no-cache"},
      {"GET", "/sell/cart", page, "text/html", "no-cache"},
      {"POST", "/anything", page, "text/html", "no-cache"},
      {"PUT", "/assets/app-3f2a.js", "console.log", "text/javascript",
       "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    auto r = client.send({.method = c.method, .url = base + c.path});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(r.headers["cache-control"], c.cache) << c.method << " " << c.path;
    EXPECT_EQ(r.headers["x-app-version"], "1.1.0") << c.path;
  }
}

TEST_F(PhoneRoutes, WithoutAPageAMissIsNotFound) {
  server->stop();
  serve(fake_assets(/*with_index=*/false));
  auto r = client.send({.method = "GET", .url = base + "/"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  EXPECT_EQ(r.headers["x-app-version"], "1.1.0");
}

TEST_F(PhoneRoutes, AFloodOfNewSessionsLeavesSignedInPhonesSignedIn) {
  std::vector<std::string> working;
  for (int i = 0; i < 3; ++i) {
    working.push_back(new_session());
    call_ok(working.back(), "sign_in", {{"userId", owner_id}, {"pin", "1234"}});
  }
  for (int i = 0; i < 2000; ++i) new_session();
  // The phones signed in, and as many sessions no one is signed in to as the table holds.
  EXPECT_EQ(phones->session_count(), hub::MAX_PHONE_SESSIONS + working.size());
  for (const auto& token : working) {
    EXPECT_EQ(call_ok(token, "list_items", Json::object())[0]["id"], "rice");
  }
}

// Anyone on the Wi-Fi can make sessions and guess: however many sessions they use, phones get
// five tries before a lock-out, and the till's own sign-in and approvals stay open to the right
// PIN.
TEST_F(PhoneRoutes, WrongPinsFromPhonesLockPhonesOnlyAndNeverTheTill) {
  const std::string cashier = add_cashier("Kofi", "5678");
  auto discounted_sale = [this](const std::string& owner_pin) {
    Json sale = cart(new_id(), {line("rice", 1, 1250)});
    sale["discount"] = 100;
    sale["tendered"] = 5000;
    sale["owner_pin"] = owner_pin;
    return Json{{"sale", sale}};
  };
  struct Case {
    const char* what;
    std::string phone_user;  // signed in on each guessing session first; empty: nobody
    std::function<Json(const std::string& pin)> phone_try;  // the command and its arguments
    std::function<void()> till_right_pin;                   // must succeed
    std::string audit_actions;
  };
  const std::vector<Case> cases = {
      {"the owner's sign-in", "",
       [&](const std::string& pin) {
         return Json{{"cmd", "sign_in"}, {"args", {{"userId", owner_id}, {"pin", pin}}}};
       },
       [&] { sign_in(owner_id, "1234"); }, "'pin.wrong', 'pin.locked_out'"},
      {"the owner's approval of a cashier's discount", cashier,
       [&](const std::string& pin) {
         return Json{{"cmd", "complete_sale"}, {"args", discounted_sale(pin)}};
       },
       [&] {
         sign_in(cashier, "5678");
         ok("complete_sale", discounted_sale("1234"));
         sign_in(owner_id, "1234");
       },
       "'approval.wrong_pin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto guess = [&](const std::string& pin) {
      std::string token = new_session();
      if (!c.phone_user.empty())
        call_ok(token, "sign_in", {{"userId", c.phone_user}, {"pin", "5678"}});
      Json t = c.phone_try(pin);
      return call_refused(token, t["cmd"], t["args"]);
    };
    for (int i = 0; i < 12; ++i) {
      Json refused = guess("0000");
      if (i < 4) {
        EXPECT_EQ(refused["code"], "wrong_pin") << "try " << i + 1 << ": " << refused;
        EXPECT_EQ(refused["tries_left"], 4 - i) << "try " << i + 1;
      } else {
        EXPECT_EQ(refused["code"], "pin_locked") << "try " << i + 1 << ": " << refused;
      }
    }
    EXPECT_EQ(guess("1234")["code"], "pin_locked") << "the right PIN opened a locked phone";
    EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action IN (" + c.audit_actions + ")"),
              5);
    c.till_right_pin();
  }
}

// New sessions from one device, or from a crowd of devices that never make a call, cannot drop a
// phone whose owner is still typing the PIN. The session table's clock stands still, so no
// allowance comes back during the test.
TEST_F(PhoneRoutes, SessionChurnLeavesAPhoneAtItsPinScreen) {
  // Each look at the clock moves it on 1 ms: the test's few thousand calls move it a few seconds
  // at most, whatever the machine's speed.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  server->stop();
  serve(fake_assets(), [ticks] {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1000) +
           std::chrono::milliseconds(ticks->fetch_add(1));
  });
  struct Flood {
    const char* what;
    int addresses;
    int sessions_each;
    bool call;  // each new session makes a call at once
  };
  const std::vector<Flood> floods = {
      {"one device's new sessions", 1, 200, false},
      {"one device's new sessions that each make a call", 1, 200, true},
      {"sessions that never make a call, two from each of 60 devices", 60, 2, false},
  };
  for (size_t n = 0; n < floods.size(); ++n) {
    const Flood& f = floods[n];
    SCOPED_TRACE(f.what);
    // A new phone each round, from an address of its own: on this clock one address taking a
    // session each round would be an address that keeps taking them, which gives way first.
    auto made = client.send({.method = "POST",
                             .url = base + "/app/session",
                             .from = "127.0.9." + std::to_string(n + 1)});
    ASSERT_EQ(made.status, 200) << made.error;
    std::string phone = Json::parse(made.body).value("token", "");
    call_ok(phone, "app_status", Json::object());  // the PIN screen is showing
    int refused = 0;
    for (int a = 0; a < f.addresses; ++a) {
      testing::CurlClient device;
      const std::string from =
          "127.0." + std::to_string(1 + a / 200) + "." + std::to_string(2 + a % 200);
      for (int i = 0; i < f.sessions_each; ++i) {
        auto made = device.send({.method = "POST", .url = base + "/app/session", .from = from});
        if (made.status == 429) {
          ++refused;
          continue;
        }
        ASSERT_EQ(made.status, 200) << made.error;
        if (!f.call) continue;
        std::string token = Json::parse(made.body).value("token", "");
        auto called = device.send({.method = "POST",
                                   .url = base + "/app/call/app_status",
                                   .headers = {"content-type: application/json",
                                               std::string(hub::SESSION_HEADER) + ": " + token},
                                   .body = "{}",
                                   .from = from});
        EXPECT_EQ(called.status, 200) << called.body << called.error;
      }
    }
    EXPECT_EQ(refused, 0) << "a device with sessions of its own to give up was refused";
    EXPECT_EQ(phones->session_count(), hub::MAX_PHONE_SESSIONS);
    auto session = call_ok(phone, "sign_in", {{"userId", owner_id}, {"pin", "1234"}});
    EXPECT_EQ(session["user_id"], owner_id);
    call_ok(phone, "sign_out", Json::object());
  }
}

}  // namespace
}  // namespace vantolo::selling_test
