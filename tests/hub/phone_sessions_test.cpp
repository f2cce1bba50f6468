// The phone session table on a monotonic clock the test moves: the 12-hour drop at its exact
// edge, a full table's choice of the session to drop, and the listing of signed-in phones,
// which must not keep an idle phone awake.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "phone_fixture.hpp"

namespace vantolo::selling_test {
namespace {

using namespace std::chrono_literals;

using PhoneSessions = PhoneSessionTable;

TEST_F(PhoneSessions, TokensAndIdsAreFreshHex) {
  EXPECT_TRUE(std::regex_match(hub::random_hex(16), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(hub::random_hex(4), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(hub::random_hex(0), "");
  EXPECT_NE(hub::random_hex(16), hub::random_hex(16));
}

TEST_F(PhoneSessions, ASessionIdleTwelveHoursGoesWhenTheNextIsMadeAndNotBefore) {
  std::string edge = table->start_phone_session();
  mono += 100ms;
  std::string short_of_it = table->start_phone_session();
  mono += 43'200s - 100ms;  // `edge` idle exactly 12 h, `short_of_it` 43,199.9 s
  EXPECT_EQ(table->session_count(), 2u);
  table->start_phone_session();
  EXPECT_EQ(table->session_count(), 2u);
  EXPECT_TRUE(alive(short_of_it));
  EXPECT_FALSE(alive(edge));
}

TEST_F(PhoneSessions, AFullTableDropsTheOldestSignedOutSessionAndNeverASignedInOne) {
  // The two least recently used sessions are signed in; the third is the oldest signed-out one,
  // of as many as the table holds beside the phones signed in.
  std::vector<std::string> tokens;
  for (size_t i = 0; i < hub::MAX_PHONE_SESSIONS + 2; ++i) {
    tokens.push_back(table->start_phone_session());
    if (i < 2) sign_in_phone(tokens.back());
    mono += 1s;
  }
  std::string newest = table->start_phone_session();
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS + 2);
  EXPECT_FALSE(alive(tokens[2]));
  for (const auto& t : {tokens[0], tokens[1], tokens[3], newest}) EXPECT_TRUE(alive(t));

  // With every session signed in, none is given up for a newcomer, which gets a session of its
  // own beside them; its right PIN then makes the least recently used of all (`tokens[0]`, since
  // the checks above renewed all four together and `tokens[1]` is used once more now) give way,
  // and only it.
  mono += 1s;
  ASSERT_TRUE(alive(tokens[1]));
  std::vector<std::string> rest(tokens.begin() + 3, tokens.end());
  rest.push_back(newest);
  for (size_t i = 0; i + 2 < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 1s;
    sign_in_phone(rest[i]);
  }
  mono += 1s;
  std::string late = table->start_phone_session();
  ASSERT_FALSE(late.empty());
  EXPECT_TRUE(table->has_session(tokens[0]));
  sign_in_phone(late);
  EXPECT_FALSE(table->has_session(tokens[0]));
  EXPECT_TRUE(alive(tokens[1]));
  for (size_t i = 0; i + 2 < hub::MAX_PHONE_SESSIONS; ++i) EXPECT_TRUE(alive(rest[i])) << i;
}

TEST_F(PhoneSessions, ListingShowsSignedInPhonesAndLeavesAnIdlePhoneToLock) {
  std::string quiet = table->start_phone_session();
  std::string busy = table->start_phone_session();
  table->start_phone_session();  // never signs in: not listed
  EXPECT_TRUE(table->list_phone_sessions().empty());
  sign_in_phone(quiet);
  mono += 150s;
  clock->advance(150);
  sign_in_phone(busy);
  auto listed = table->list_phone_sessions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].minutes, 0u);
  EXPECT_EQ(listed[1].minutes, 2u);
  EXPECT_EQ(listed[0].name, "Ama");
  EXPECT_TRUE(std::regex_match(listed[0].id, std::regex("[0-9a-f]{8}")));

  // The shop's idle lock is some minutes; list often while the quiet phone does nothing.
  auto settings = ok("get_settings");
  int64_t idle = settings["idle_lock_minutes"].get<int64_t>() * 60;
  for (int64_t t = 150; t + 60 < idle; t += 60) {
    clock->advance(60);
    (void)table->list_phone_sessions();
  }
  clock->set_unix(kNow + idle);
  auto r = commands::dispatch_phone_command(table->use_session(quiet), "list_items", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(core::error_body(r.error())["code"], "signed_out");
  // Once locked it is no longer listed; the phone that signed in later still is.
  auto after = table->list_phone_sessions();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, listed[0].id);
}

}  // namespace
}  // namespace vantolo::selling_test
