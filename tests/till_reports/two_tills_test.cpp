// Two real programs on data folders of their own: till B, joined to main computer A, hands its
// errors to A after its next background round, and they show in A's log as B's. The suite runs
// in a network namespace of its own, so the main computer's fixed ports are the test's alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/program.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using testing::Program;
using testing::Reply;

// Each till's agent is pointed at a closed port: neither talks to the maker's service.
const testing::ProgramOptions TILL{VANTOLO_BINARY, {"VANTOLO_POST_OFFICE=http://127.0.0.1:9"}};

TEST(TwoTills, AnErrorOnTillBShowsInTheMainComputersLogAsBsAfterItsNextRound) {
  testing::TempDir a_home, b_home;
  Program a(a_home.path(), TILL);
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
}

}  // namespace
}  // namespace vantolo
