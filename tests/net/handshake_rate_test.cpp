// The handshake rate's buckets: a burst, then tokens back with time, one bucket per address, and a
// full table whose newcomers share one bucket until idle addresses are let go.
#include "net/handshake_rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

// Past the server's own bucket only a quiet address (at most two handshakes of late) begins one;
// an address that goes on trying spends its own tokens on the refusals and never turns quiet.
TEST(HandshakeRate, PastTheServersShareOnlyAQuietAddressBeginsAHandshake) {
  const auto t0 = HandshakeRate::Clock::now();
  HandshakeRate rate(16, 48, 4096, 10, 20);
  // Flooding addresses spend the server's 20 between them.
  int flood = 0;
  for (int a = 1; a <= 4; ++a) flood += taken_of(rate, "10.0.1." + std::to_string(a), 10, t0);
  // The server's 20 went to the first two; the two after them began two each as quiet ones.
  EXPECT_EQ(flood, 20 + 2 * 2);
  // A phone that has made none begins its two.
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 5, t0), 2);
  // A flooder that goes on trying takes what the server gets back and spends its own tokens on
  // the rest, so it never turns quiet: past the server's share it is refused, while the phone's
  // address, quiet again, begins one.
  int kept_on = 0;
  for (int i = 0; i < 40; ++i) {
    kept_on += rate.take("10.0.1.1", t0 + std::chrono::milliseconds(25 * i)) ? 1 : 0;
  }
  EXPECT_LE(kept_on, 10);
  EXPECT_EQ(taken_of(rate, "10.0.1.1", 30, t0 + 990ms), 0);
  EXPECT_EQ(taken_of(rate, "10.0.0.9", 1, t0 + 990ms), 1);
}

}  // namespace
