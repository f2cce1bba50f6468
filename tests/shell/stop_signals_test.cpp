#include "shell/stop_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vantolo::shell {
namespace {

void (*handler_of(int signal))(int) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// Each stop signal asks for the stop instead of ending the process; a hold taken inside another
// begins asked when that one was and passes its stop back at its end; the signals are given back
// as they were.
TEST(StopSignals, EachSignalAsksForTheStopAndANestedHoldLosesNone) {
  const auto before = handler_of(SIGTERM);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    StopSignals outer;
    ASSERT_TRUE(outer.ok());
    EXPECT_FALSE(outer.asked());
    {
      StopSignals inner;
      EXPECT_FALSE(inner.asked());
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(inner.asked());
      EXPECT_FALSE(outer.asked()) << "the signal went past the hold taken last";
      inner.wait();  // asked: returns at once
    }
    EXPECT_TRUE(outer.asked()) << "the stop seen inside was lost";
    StopSignals again;
    EXPECT_TRUE(again.asked()) << "a hold taken after the stop did not begin asked";
  }
  EXPECT_EQ(handler_of(SIGTERM), before);
}

// ask() from another thread ends a wait, as a signal does.
TEST(StopSignals, AskFromAnotherThreadEndsAWait) {
  StopSignals signals;
  ASSERT_TRUE(signals.ok());
  std::thread asker([&signals] { signals.ask(); });
  signals.wait();
  asker.join();
  EXPECT_TRUE(signals.asked());
}

}  // namespace
}  // namespace vantolo::shell
