// The wait after a cut: it begins at the first cut, doubles with each cut after a wait has
// ended, stops growing at its longest, runs from the cut however often the address comes back
// within it, is forgotten after a quiet time, and a full table takes no newcomer until forgotten
// addresses are let go.
#include "net/cut_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vantolo::net::CutBackoff;
using namespace std::chrono_literals;

TEST(CutBackoff, EachCutAfterAWaitDoublesTheNextUpToTheLongest) {
  const auto t0 = CutBackoff::Clock::now();
  CutBackoff backoff(1s, 4s, 60s);
  EXPECT_FALSE(backoff.waiting("10.0.0.1", t0));
  backoff.cut("10.0.0.1", t0);
  // Cuts of connections it already had open, within the wait, make it no longer.
  backoff.cut("10.0.0.1", t0 + 500ms);
  struct Step {
    std::chrono::milliseconds at;  // from t0
    bool cut_here;                 // a cut at this moment, before the look
    bool waiting;
  } steps[] = {
      {999ms, false, true},   {1000ms, false, false},  // the first wait: 1 s
      {2000ms, true, true},   {3999ms, false, true},   // the second: 2 s
      {4000ms, false, false}, {5000ms, true, true},    // the third: 4 s, the longest
      {9000ms, true, true},   {12999ms, false, true}, {13000ms, false, false},  // still 4 s
      {73000ms, true, true},  {73999ms, false, true}, {74000ms, false, false},  // quiet 60 s: 1 s
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    if (s.cut_here) backoff.cut("10.0.0.1", t0 + s.at);
    EXPECT_EQ(backoff.waiting("10.0.0.1", t0 + s.at), s.waiting);
  }
  // Another address was never cut.
  EXPECT_FALSE(backoff.waiting("10.0.0.2", t0 + 5000ms));
}

TEST(CutBackoff, AnAddressThatComesBackWithinItsWaitIsLetInWhenTheWaitFromTheCutEnds) {
  const auto t0 = CutBackoff::Clock::now();
  CutBackoff backoff(1s, 4s, 60s);
  EXPECT_FALSE(backoff.knock("10.0.0.1", t0)) << "an address never cut was refused";
  backoff.cut("10.0.0.1", t0);
  // A phone behind the address retrying every 100 ms is refused until the wait the cut began is
  // over, and let in then: its refusals do not start the wait again.
  for (auto at = 100ms; at < 1000ms; at += 100ms) {
    SCOPED_TRACE(at.count());
    EXPECT_TRUE(backoff.knock("10.0.0.1", t0 + at));
  }
  EXPECT_FALSE(backoff.knock("10.0.0.1", t0 + 1000ms));
  EXPECT_FALSE(backoff.waiting("10.0.0.1", t0 + 1000ms));
  // Cut again once let in, it waits twice as long, from that cut.
  backoff.cut("10.0.0.1", t0 + 1500ms);
  for (auto at = 1600ms; at < 3500ms; at += 100ms) EXPECT_TRUE(backoff.knock("10.0.0.1", t0 + at));
  EXPECT_FALSE(backoff.knock("10.0.0.1", t0 + 3500ms));
  EXPECT_FALSE(backoff.knock("10.0.0.2", t0 + 1600ms));
}

TEST(CutBackoff, AFullTableTakesNewcomersOnceItsForgottenAddressesGo) {
  const auto t0 = CutBackoff::Clock::now();
  CutBackoff backoff(1s, 4s, 10s, 2);
  backoff.cut("10.0.0.1", t0);
  backoff.cut("10.0.0.2", t0);
  backoff.cut("10.0.0.3", t0);
  EXPECT_TRUE(backoff.waiting("10.0.0.1", t0));
  EXPECT_TRUE(backoff.waiting("10.0.0.2", t0));
  EXPECT_FALSE(backoff.waiting("10.0.0.3", t0)) << "a full table took a newcomer";
  // Both are forgotten 1 s + 10 s on: the newcomer then has its wait.
  backoff.cut("10.0.0.3", t0 + 11s);
  EXPECT_TRUE(backoff.waiting("10.0.0.3", t0 + 11s));
}

}  // namespace
