// The phone routes over loopback HTTP with the real command router and a real database: a phone
// session signs in and sells as on the till, requests without a usable session run nothing,
// the routes' own refusals carry the version, the screens' answers and caching, and the table
// of sessions under a flood of new ones and an idle phone.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "phone_fixture.hpp"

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
  EXPECT_EQ(phones->session_count(), hub::MAX_PHONE_SESSIONS);
  for (const auto& token : working) {
    EXPECT_EQ(call_ok(token, "list_items", Json::object())[0]["id"], "rice");
  }
}

}  // namespace
}  // namespace vantolo::selling_test
