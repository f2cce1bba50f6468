// Problem reports: the one check every report passes, the error logger's queue and throttle,
// and the forwarding of reports and crash records to a main computer on loopback.
#include "orrinde/reports.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/link/report_item.hpp"
#include "link_fixture.hpp"
#include "net/http_server.hpp"
#include "orrinde/forward.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LinkTill;

// Each row goes through app::report_item with its kind and source. A row with no expected members
// must be refused outright. The others are compared as whole JSON objects, so an extra member
// fails the test as surely as a wrong value.
TEST(ReportItem, KeepsOnlyWhatTheCheckAllows) {
  // One character over the 300 that a message may keep: the matching row expects 300 of them
  // followed by an ellipsis, which comes on top of the 300.
  const std::string long301(301, 'm');
  struct Case {
    const char* name;
    std::string kind;
    json source;
    std::optional<json> expect;  // the members that differ from the all-null report
  } cases[] = {
      {"crash with every member",
       "crash",
       {{"message", " boom "},
        {"location", "a.cpp:1"},
        {"version", "1.1.0"},
        {"thread", "t"},
        {"at", "2026-01-01T00:00:00+00:00"},
        {"screen", "Sell"},
        {"target", "x"}},
       json{{"message", "boom"},
            {"location", "a.cpp:1"},
            {"version", "1.1.0"},
            {"at", "2026-01-01T00:00:00+00:00"},
            {"screen", "Sell"},
            {"target", "x"}}},
      {"kind in capitals", "Error", {{"message", "m"}}, std::nullopt},
      {"other kind", "help", {{"message", "m"}}, std::nullopt},
      {"array source", "error", json::array({"m"}), std::nullopt},
      {"blank message", "error", {{"message", "   "}}, std::nullopt},
      {"message not text", "error", {{"message", 3}}, std::nullopt},
      {"long message",
       "error",
       {{"message", long301}},
       json{{"message", long301.substr(0, 300) + "…"}}},
      {"version with a letter",
       "error",
       {{"message", "m"}, {"version", "1.1a"}},
       json{{"message", "m"}}},
      {"version with a hyphen",
       "error",
       {{"message", "m"}, {"version", "1-1"}},
       json{{"message", "m"}}},
      {"version of 21 digits",
       "error",
       {{"message", "m"}, {"version", std::string(21, '1')}},
       json{{"message", "m"}}},
      {"target a number, empty screen",
       "error",
       {{"message", "m"}, {"target", 5}, {"screen", ""}},
       json{{"message", "m"}}},
  };
  for (const auto& c : cases) {
    auto got = app::report_item(c.kind, c.source);
    if (!c.expect) {
      EXPECT_FALSE(got) << c.name;
      // A refused row has no expected members, so it must not reach the dereference of c.expect
      // below.
      continue;
    }
    // The full shape of an accepted report: members without a usable value are present as null,
    // not left out.
    json want = {{"at", nullptr},      {"kind", c.kind},    {"location", nullptr},
                 {"message", nullptr}, {"screen", nullptr}, {"target", nullptr},
                 {"version", nullptr}};
    // Rows overlay only what they change. For the version "1.1a" the row names just the message,
    // so version stays null: a bad optional member costs that member, not the report.
    for (auto& [k, v] : c.expect->items()) want[k] = v;
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, want) << c.name;
    EXPECT_EQ(got->dump().find("thread"), std::string::npos) << c.name;
  }
}

// The second "paper out" repeats the first from the same logger and is held back, and the warning
// is below the level that is queued, so three log calls leave one report.
TEST_F(LinkTill, TheLoggerQueuesEachErrorOnceAnHourAndKeepsTheNewestFifty) {
  auto& log = core::log_for("vantolo_lib::printing");
  log.error("paper out");
  log.error("paper out");
  log.warn("not an error");
  auto queued = reports_.pending->copy(50);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].report["target"], "vantolo_lib::printing");
  EXPECT_EQ(queued[0].report["message"], "paper out");
  EXPECT_EQ(queued[0].report["version"], "1.1.0");
  EXPECT_EQ(queued[0].report["kind"], "error");

  // The number makes each text different, so the throttle holds none back. With "paper out" that
  // is 52 reports for 50 places: "paper out" and "fault 0" drop out, leaving "fault 1" at the
  // front.
  for (int i = 0; i < 51; ++i) log.error("fault {}", i);
  // Asking for 100 shows that the limit of 50 comes from the queue and not from the argument.
  queued = reports_.pending->copy(100);
  ASSERT_EQ(queued.size(), 50u);
  EXPECT_EQ(queued.front().report["message"], "fault 1");
  EXPECT_EQ(queued.back().report["message"], "fault 50");
}

// A line of bad bytes is queued as valid text, U+FFFD for each bad byte, and the errors after
// it on the same thread are queued as before.
TEST_F(LinkTill, AnErrorLineOfBadBytesIsQueuedAsValidTextAndLaterErrorsStillAre) {
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that the space after it cannot
  // complete. Each becomes one U+FFFD, and the space is kept.
  core::log_for("vantolo_lib::\xffprinting").error("paper \xc3 out");
  core::log_for("vantolo_lib::printing").error("paper jam");
  auto queued = reports_.pending->copy(50);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].report["target"], "vantolo_lib::\uFFFDprinting");
  EXPECT_EQ(queued[0].report["message"], "paper \uFFFD out");
  EXPECT_EQ(queued[1].report["message"], "paper jam");
}

// The main computer's report route as a till sees it: records every body, answers as told.
class FakeMainComputer {
 public:
  FakeMainComputer() {
    net::Router router;
    router.add("POST", "/orrinde/report", [this](net::Request r, net::Responder done) {
      // The lock covers both the record and the status, which the tests read or change while the
      // server is up.
      std::lock_guard lock(m_);
      // Recorded before answering, so a request refused with 404 is counted too.
      bodies.push_back({std::string(r.header("authorization")), r.body});
      done(net::Response::text(status, ""));
    });
    server_ = std::make_unique<net::HttpServer>(std::move(router), net::ServerOptions{});
    port_ = *server_->start();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> bodies;
  int status = 204;

 private:
  // Declared after the members its handler uses, so it is destroyed before them.
  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(LinkTill, SuccessiveForwardsDeliverEveryReportAndCrashLineOnceFromAFullQueue) {
  FakeMainComputer main;
  const orrinde::ForwardLink link{main.base(), "till-token"};
  // Exactly fills the queue. The differing numbers keep the throttle from merging the errors.
  for (int i = 0; i < 50; ++i) core::log_for("vantolo_lib::db").error("queued {}", i);
  {
    std::ofstream f(dir_.path() / "hub-agent-crash.json");
    for (int i = 0; i < 60; ++i)
      f << json{{"at", "2026-01-01T00:00:00+00:00"},
                {"location", "c.cpp:1"},
                {"message", "crash " + std::to_string(i)},
                {"thread", nullptr},
                {"version", "1.1.0"}}
               .dump()
        << "\n";
    // An unusable line among good ones must neither hold them back nor keep the file alive at the
    // end.
    f << "not json\n";
  }

  // The main computer is away: nothing leaves.
  main.status = 404;
  orrinde::forward_reports_to_main_computer(*till_, link);
  EXPECT_NE(log().find("errors for Orrinde wait for the main computer: "), std::string::npos);
  // The refused request took nothing out of the queue.
  EXPECT_EQ(reports_.pending->copy(100).size(), 50u);
  {
    std::lock_guard lock(main.m_);
    ASSERT_EQ(main.bodies.size(), 1u);
    main.bodies.clear();
    main.status = 204;
  }

  // A multiset, so that a report delivered twice shows up as a count of 2.
  std::multiset<std::string> delivered;
  // Three rounds are enough to empty everything; the two further ones show that nothing is sent
  // again.
  for (int round = 0; round < 5; ++round) {
    orrinde::forward_reports_to_main_computer(*till_, link);
    // An error logged between two forwards goes with a later one.
    if (round == 0) core::log_for("vantolo_lib::db").error("late");
  }
  std::lock_guard lock(main.m_);
  // Three requests: the 50 queued; "late" and 49 crash lines; the last 11; then none.
  ASSERT_EQ(main.bodies.size(), 3u);
  for (size_t i = 0; i < main.bodies.size(); ++i) {
    EXPECT_EQ(main.bodies[i].first, "Bearer till-token");
    auto items = json::parse(main.bodies[i].second)["items"];
    EXPECT_LE(items.size(), 50u);
    for (auto& it : items) delivered.insert(it["message"].get<std::string>());
  }
  // The total of 111 rules out strays, and the counts below then pin each message to a single
  // delivery.
  EXPECT_EQ(delivered.size(), 50u + 60u + 1u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(delivered.count("queued " + std::to_string(i)), 1u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(delivered.count("crash " + std::to_string(i)), 1u);
  EXPECT_EQ(delivered.count("late"), 1u);
  // Matching by prefix also catches a leftover "hub-agent-crash.json.taken".
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("hub-agent-crash")) << e.path();
}

TEST_F(LinkTill, ACrashFileWithNoUsableLineSendsNothingAndStaysForTheNextCrash) {
  FakeMainComputer main;
  const orrinde::ForwardLink link{main.base(), "till-token"};
  const fs::path live = dir_.path() / "hub-agent-crash.json";
  // Three ways for a line to be unusable: not JSON at all, JSON that is not an object, and an
  // object whose message is blank once trimmed.
  const std::string cases[] = {"not json\n{broken\r\n", "[1,2]\n\"text\"\n",
                               R"({"message":"   "})"
                               "\n"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // forward reads it. Opening it replaces the previous case's text, and binary mode keeps "\r\n"
    // as written for the comparison below.
    std::ofstream(live, std::ios::binary) << text;
    orrinde::forward_reports_to_main_computer(*till_, link);
    {
      std::lock_guard lock(main.m_);
      EXPECT_TRUE(main.bodies.empty());
    }
    EXPECT_EQ(testing::read_file(live), text);
    // No set-aside copy may remain beside the live file.
    EXPECT_FALSE(fs::exists(dir_.path() / "hub-agent-crash.json.taken"));
  }
  // The crash handler adds a record to the same file: it goes, and the file with it.
  std::ofstream(live, std::ios::app)
      << json{{"message", "late"}, {"version", "1.1.0"}}.dump() << "\n";
  // The file now holds the last case's blank-message line and the new record. Only the record is
  // sent, and the blank line goes away with the file.
  orrinde::forward_reports_to_main_computer(*till_, link);
  std::lock_guard lock(main.m_);
  ASSERT_EQ(main.bodies.size(), 1u);
  auto items = json::parse(main.bodies[0].second)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["message"], "late");
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace vantolo
