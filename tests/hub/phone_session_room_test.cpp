// Which session a full phone session table gives up, on a monotonic clock the test moves: never
// one someone is signed in to or whose sign-in is being checked (the newcomer is refused
// instead), one whose phone has passed the shop's idle lock, and first those of the address that
// has taken the most of late.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "phone_fixture.hpp"

namespace vantolo::selling_test::session_room {
namespace {

using namespace std::chrono_literals;

using PhoneSessionRoom = PhoneSessionTable;

// Every session signed in; the one whose phone has passed the idle lock goes, though it was used
// more recently than all the others, and once none has, a newcomer is refused.
TEST_F(PhoneSessionRoom, ASessionPastTheIdleLockGoesBeforeALiveSignedInOne) {
  std::string locked = table->start_phone_session();
  sign_in_phone(locked);
  const int64_t idle = ok("get_settings")["idle_lock_minutes"].get<int64_t>() * 60;
  clock->set_unix(kNow + idle);
  std::vector<std::string> live;
  for (size_t i = 1; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 1s;
    live.push_back(table->start_phone_session());
    sign_in_phone(live.back());
  }
  mono += 1s;
  ASSERT_TRUE(alive(locked));  // its last use is now the latest of all
  mono += 1s;
  live.push_back(table->start_phone_session());
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
  EXPECT_FALSE(alive(locked));
  for (const auto& t : live) EXPECT_TRUE(alive(t));
  sign_in_phone(live.back());
  mono += 1s;
  EXPECT_EQ(table->start_phone_session("10.0.0.9"), std::nullopt);
  for (const auto& t : live) EXPECT_TRUE(alive(t));
}

// A table full of sessions that never made a call: a phone's, the oldest, stays while an address
// that has taken nine gives up its own to a newcomer from a third address.
TEST_F(PhoneSessionRoom, AmongSessionsNeverCalledTheBusiestAddressGivesWayFirst) {
  auto phone = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(phone && !phone->empty());
  std::vector<std::string> churned;
  for (size_t i = 1; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 10ms;
    // Nine within the address's allowance, the rest by addresses of their own.
    std::string from = i <= 9 ? "10.0.0.3" : "10.0.1." + std::to_string(i);
    auto t = table->start_phone_session(from);
    ASSERT_TRUE(t && !t->empty()) << i;
    churned.push_back(*t);
  }
  mono += 10ms;
  ASSERT_TRUE(table->start_phone_session("10.0.0.4"));
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
  EXPECT_FALSE(alive(churned[0])) << "the busiest address's oldest";
  EXPECT_TRUE(alive(*phone));
}

// Addresses that have each taken a single session are as new as a new phone: the oldest of them
// goes first, so a phone that has just taken its session keeps it while its PIN is typed, and an
// address taking its second gives up its own before anyone else's.
TEST_F(PhoneSessionRoom, AmongAddressesOfOneSessionEachTheOldestGivesWayFirst) {
  std::vector<std::string> before;
  for (size_t i = 0; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 100ms;
    auto t = table->start_phone_session("10.0.2." + std::to_string(i + 1));
    ASSERT_TRUE(t && !t->empty()) << i;
    before.push_back(*t);
  }
  mono += 100ms;
  auto phone = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(phone && !phone->empty());
  std::vector<std::string> after;
  for (int i = 0; i < 5; ++i) {
    mono += 400ms;
    auto t = table->start_phone_session("10.0.3." + std::to_string(i + 1));
    ASSERT_TRUE(t && !t->empty()) << i;
  }
  mono += 400ms;
  ASSERT_TRUE(table->start_phone_session("10.0.2.30"));  // its second
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
  EXPECT_FALSE(alive(before.back())) << "the address's own first session";
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(alive(before[i])) << "one of the oldest, " << i;
  EXPECT_TRUE(alive(before[6]));
  EXPECT_TRUE(alive(*phone));
}

// A phone signed in, and one whose sign-in is being checked, from an address that then takes
// sessions past its allowance, called on, while another address does the same: each address
// gives up its own sessions no one signed in to, and once none is left is refused; the two
// phones keep theirs.
TEST_F(PhoneSessionRoom, PhonesSignedInOrSigningInKeepTheirSessionsAndNewcomersAreRefused) {
  std::vector<std::string> others;
  for (size_t i = 0; i + 2 < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 10ms;
    others.push_back(*table->start_phone_session("10.0.4." + std::to_string(i + 1)));
    ASSERT_TRUE(alive(others.back()));
  }
  auto phone = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(phone && !phone->empty());
  sign_in_phone(*phone);
  auto signing = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(signing && !signing->empty());
  ASSERT_TRUE(table->begin_sign_in_check(*signing));
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    mono += 100ms;
    for (const char* from : {"10.0.0.3", "10.0.0.2"}) {
      auto t = table->start_phone_session(from);
      if (!t) {
        ++refused;
        continue;
      }
      ASSERT_TRUE(alive(*t));
    }
    ASSERT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
    ASSERT_TRUE(alive(*phone)) << "round " << round;
    ASSERT_TRUE(alive(*signing)) << "round " << round;
  }
  EXPECT_GT(refused, 0);
  // Its check ended with no one signed in, the second session is one like any other.
  table->end_sign_in_check(*signing);
  for (int i = 0; i < 40 && table->has_session(*signing); ++i) {
    mono += 7s;
    auto t = table->start_phone_session("10.0.5." + std::to_string(i + 1));
    ASSERT_TRUE(t && alive(*t));
  }
  EXPECT_FALSE(alive(*signing));
  EXPECT_TRUE(alive(*phone));
}

}  // namespace
}  // namespace vantolo::selling_test::session_room
