// The handshake rate's buckets: a burst, then tokens back with time, one bucket per address, and a
// full table whose newcomers share one bucket until idle addresses are let go.
#include "net/handshake_rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using vantolo::net::HandshakeRate;
using namespace std::chrono_literals;

int taken_of(HandshakeRate& rate, const std::string& address, int tries,
             HandshakeRate::Clock::time_point at) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += rate.take(address, at) ? 1 : 0;
  return taken;
}

TEST(HandshakeRate, EachAddressHasItsBurstThenItsRate) {
  const auto t0 = HandshakeRate::Clock::now();
  HandshakeRate rate(2, 5);
  EXPECT_FALSE(rate.spent("10.0.0.1", t0));
  EXPECT_EQ(taken_of(rate, "10.0.0.1", 20, t0), 5);
  EXPECT_TRUE(rate.spent("10.0.0.1", t0));
  EXPECT_FALSE(rate.spent("10.0.0.1", t0 + 500ms));
  // Another address has a bucket of its own.
  EXPECT_EQ(taken_of(rate, "10.0.0.2", 20, t0), 5);
  // Two tokens a second come back, never more than the burst.
  EXPECT_EQ(taken_of(rate, "10.0.0.1", 20, t0 + 1500ms), 3);
  EXPECT_EQ(taken_of(rate, "10.0.0.2", 20, t0 + 1h), 5);
  // A clock that seems to go back gives nothing.
  EXPECT_EQ(taken_of(rate, "10.0.0.1", 20, t0), 0);

  HandshakeRate unlimited(0, 1);
  EXPECT_EQ(taken_of(unlimited, "10.0.0.1", 1000, t0), 1000);
}

TEST(HandshakeRate, AFullTableSharesOneBucketAmongNewcomersUntilIdleAddressesGo) {
  const auto t0 = HandshakeRate::Clock::now();
  HandshakeRate rate(1, 2, 3);
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) EXPECT_TRUE(rate.take(a, t0));
  // Past the table's size every new address draws on the one shared bucket.
  EXPECT_EQ(taken_of(rate, "10.0.0.4", 5, t0), 2);
  EXPECT_EQ(taken_of(rate, "10.0.0.5", 5, t0), 0);
  EXPECT_EQ(rate.addresses(), 3u);
  // Once the first three are full again their buckets go, and newcomers get their own.
  EXPECT_EQ(taken_of(rate, "10.0.0.6", 5, t0 + 10s), 2);
  EXPECT_EQ(taken_of(rate, "10.0.0.7", 5, t0 + 10s), 2);
  EXPECT_EQ(rate.addresses(), 2u);
}

}  // namespace

namespace {

// Past the server's own bucket an address begins only its own few, which come back at a few a
// minute: many addresses that each keep under their own rate pass the share by no more than
// those few.
TEST(HandshakeRate, PastTheServersShareAnAddressBeginsOnlyAFewOfItsOwnAMinute) {
  const auto t0 = HandshakeRate::Clock::now();
  HandshakeRate rate(16, 48, 4096, 10, 20);
  // Flooding addresses spend the server's 20 between them.
  int flood = 0;
  for (int a = 1; a <= 4; ++a) flood += taken_of(rate, "10.0.1." + std::to_string(a), 10, t0);
  // The server's 20 went to the first two; the two after them began their own four each.
  EXPECT_EQ(flood, 20 + 2 * 4);
  // A phone that has made none begins its four.
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 6, t0), 4);
  // 64 addresses, each paced at 15 a second (under its own 16), for 20 seconds.
  std::vector<int> per_second(20, 0);
  for (int tick = 1; tick < 20 * 15; ++tick) {
    const auto at = t0 + std::chrono::microseconds(tick * 1'000'000 / 15);
    for (int a = 0; a < 64; ++a) {
      per_second[tick / 15] += rate.take("10.0.2." + std::to_string(a), at) ? 1 : 0;
    }
  }
  // Once the addresses' own few are spent, the share and what comes back of those few a minute:
  // one each in the 19 seconds after the first.
  int after_first = 0;
  for (int second = 1; second < 20; ++second) after_first += per_second[second];
  EXPECT_LE(after_first, 19 * 10 + 64 * 1 + 2);
  EXPECT_GE(after_first, 19 * 10 - 2);
  // The phone, quiet for 20 seconds, has one of its own back while the share is spent.
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 3, t0 + 20s), 1);
}

}  // namespace

namespace {

// An address where someone signed in is held to its own rate alone, for as long as it is vouched
// for, while the server's share is spent; then it is back to its few a minute like the rest.
TEST(HandshakeRate, AnAddressWhereSomeoneSignedInNeedsNoneOfTheServersShare) {
  const auto t0 = HandshakeRate::Clock::now();
  HandshakeRate rate(16, 48, 4096, 10, 20);
  for (int a = 1; a <= 8; ++a) taken_of(rate, "10.0.1." + std::to_string(a), 48, t0);
  // The share is spent: a newcomer begins its four, no more.
  EXPECT_EQ(taken_of(rate, "10.0.0.8", 10, t0), 4);
  EXPECT_FALSE(rate.vouched("10.0.0.9", t0));
  rate.vouch("10.0.0.9", 1h, t0);
  EXPECT_TRUE(rate.vouched("10.0.0.9", t0 + 59min));
  // Its own burst, then its own rate.
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 60, t0), 48);
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 60, t0 + 1s), 16);
  // The flood's addresses still find the share spent.
  EXPECT_EQ(taken_of(rate, "10.0.1.1", 10, t0 + 1s), 0);
  // Past the hour, with the share spent again, the few a minute of everyone else.
  const auto later = t0 + 1h + 1s;
  for (int a = 1; a <= 8; ++a) taken_of(rate, "10.0.1." + std::to_string(a), 48, later);
  EXPECT_FALSE(rate.vouched("10.0.0.9", later));
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 60, later), 4);
}

}  // namespace
