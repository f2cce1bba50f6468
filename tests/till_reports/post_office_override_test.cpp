// The maker's address from the environment (VANTOLO_POST_OFFICE) is taken only by a program built
// to take it (the test programs): the release program, given it, still names and tries its
// built-in address and never reaches the one given. The suite runs in a network namespace of its
// own, so the release program's try at the built-in address ends there.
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

// Asks `done` every 100 ms until it answers true or a minute has passed; answers the last answer.
bool office_test_poll(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

TEST(PostOfficeOverride, OnlyTheTestProgramTakesTheAddressFromTheEnvironment) {
  struct Case {
    const char* what;
    const char* binary;
    bool takes_it;
  };
  const Case cases[] = {
      {"the release program", VANTOLO_BINARY, false},
      {"the test program", VANTOLO_TEST_BINARY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home;
    testing::FakePostOffice office;
    Program till(home.path(), {c.binary, {"VANTOLO_POST_OFFICE=" + office.base()}});
    ASSERT_TRUE(till.ready()) << till.output();
    ASSERT_EQ(till.set_up_shop().status, 200);

    Reply status = till.call("orrinde_status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.value["defaultUrl"], c.takes_it ? office.base() : "post.orrinde.com");

    // The agent tries its address now; its try has ended once it names an error or the office
    // has seen it register.
    Reply now = till.call("orrinde_check_in");
    EXPECT_EQ(now.status, 200) << now.body;
    std::string last_status;
    auto tried = [&] {
      if (!office.seen().empty()) return true;
      Reply st = till.call("orrinde_status");
      last_status = st.body;
      const auto& agent = st.value["agent"];
      return agent.is_object() && agent.contains("last_error") && agent["last_error"].is_string();
    };
    ASSERT_TRUE(office_test_poll(tried))
        << "the agent never tried to reach the maker: " << last_status;
    if (c.takes_it) {
      EXPECT_TRUE(office_test_poll([&] { return !office.seen("/v1/register").empty(); }))
          << "the test program never registered at the address given";
    } else {
      EXPECT_TRUE(office.seen().empty()) << "the release program reached the address given";
      // Its try went to the built-in address.
      EXPECT_NE(last_status.find("post.orrinde.com"), std::string::npos) << last_status;
      EXPECT_EQ(till.call("orrinde_status").value["defaultUrl"], "post.orrinde.com");
    }
  }
}

}  // namespace
}  // namespace vantolo
