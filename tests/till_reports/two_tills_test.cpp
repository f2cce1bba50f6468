// Two real programs on data folders of their own: till B, joined to main computer A, hands its
// errors to A after its next background round; they show in A's log as B's and reach the maker's
// service (a fake) in A's next check-in as B wrote them. The suite runs in a network namespace of
// its own, so the main computer's fixed ports are the test's alone.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/program.hpp"
#include "support/test_db.hpp"
// After the shared test support: the fake maker's service takes its TempDir.
#include "agent/fakes.hpp"

namespace vantolo {
namespace {

using testing::Program;
using testing::Reply;

// Each till's agent is pointed at a closed port: neither talks to the maker's service.
const testing::ProgramOptions TILL{VANTOLO_TEST_BINARY, {"VANTOLO_POST_OFFICE=http://127.0.0.1:9"}};

TEST(TwoTills, AnErrorOnTillBShowsInTheMainComputersLogAndReachesTheMakerAsBWroteIt) {
  testing::TempDir a_home, b_home;
  testing::FakePostOffice office;
  // A runs the next version, so that B's own version is told apart from A's.
  for (int i = 0; i < 300; ++i) office.script_checkin({429, R"({"retry_after":1})"});
  Program a(a_home.path(), {VANTOLO_TESTKEY_NEXT_BINARY, {"VANTOLO_POST_OFFICE=" + office.base()}});
  ASSERT_TRUE(a.ready());
  ASSERT_EQ(a.set_up_shop().status, 200);
  Reply made = a.call("become_main_computer");
  ASSERT_EQ(made.status, 200) << made.value.dump();
  Reply code = a.call("new_pairing_code", {{"pin", "1234"}});
  ASSERT_EQ(code.status, 200) << code.value.dump();

  Program b(b_home.path(), TILL);
  ASSERT_TRUE(b.ready());
  Reply joined =
      b.call("join_shop",
             {{"url", "127.0.0.1:8787"}, {"code", code.value["code"]}, {"deviceName", "Till 2"}});
  ASSERT_EQ(joined.status, 200) << joined.value.dump();
  Reply people = b.call("app_status");
  for (const auto& p : people.value["people"])
    if (p["name"] == "Ama")
      ASSERT_EQ(b.call("sign_in", {{"userId", p["id"]}, {"pin", "1234"}}).status, 200);

  // B is linked to A: it does not talk to the maker's service itself.
  Reply status = b.call("orrinde_status");
  ASSERT_EQ(status.status, 200) << status.value.dump();
  EXPECT_EQ(status.value["thisDeviceTalks"], false);

  ASSERT_EQ(b.call("orrinde_test", {{"kind", "error"}}).status, 200);
  // B's next round (10 s after the last, for a main computer on the shop's network) forwards it.
  const std::string expected = "till B (1.1.0): test error from Settings → Orrinde connection";
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = a.log().find(expected) != std::string::npos;
  }
  EXPECT_TRUE(seen) << a.log();
  EXPECT_NE(a.log().find("vantolo::other_till"), std::string::npos);

  // A's next check-in carries B's report as an item of its own kind, with B's version, target,
  // time and message, under A's version. (The service answers A's check-ins "busy, again in a
  // second" meanwhile, so that A keeps offering what it holds.)
  const int64_t logged_by = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  nlohmann::json carried, body;
  for (int i = 0; i < 900 && carried.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& post : office.seen("/v1/checkin")) {
      auto j = nlohmann::json::parse(post.body);
      for (const auto& item : j["items"])
        if (item["data"].value("message", "") == "test error from Settings → Orrinde connection") {
          carried = item;
          body = j;
        }
    }
  }
  ASSERT_FALSE(carried.is_null()) << "no check-in of A carried B's error";
  EXPECT_EQ(body["version"], "1.2.0");
  EXPECT_EQ(carried["kind"], "error");
  const auto& data = carried["data"];
  std::vector<std::string> members;
  for (const auto& [k, v] : data.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"at", "kind", "location", "message", "screen",
                                               "target", "version"}));
  EXPECT_EQ(data["version"], "1.1.0");
  EXPECT_EQ(data["target"], "vantolo_lib::orrinde::connection");
  EXPECT_EQ(data["kind"], "error");
  // B's own time, written when B logged it.
  ASSERT_TRUE(data["at"].is_string());
  auto at = agent::parse_rfc3339(data["at"].get<std::string>());
  ASSERT_TRUE(at) << data["at"];
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count(),
            logged_by);
}

}  // namespace
}  // namespace vantolo
