// The system clock and the time texts every clock gives.
#include "app/clock.hpp"

#include <chrono>

#include "core/dates.hpp"

namespace vantolo::app {

int64_t Clock::now_unix() const {
  int64_t ms = now_ms();
  int64_t s = ms / 1000;
  // Division drops towards zero, so a time before 1970 with a part second needs one less: -1500 ms
  // gives -1 with -500 left over, and the answer is -2.
  return (ms % 1000 < 0) ? s - 1 : s;
}

std::string Clock::now_iso() const { return core::format_time_text(now_ms()); }
std::string Clock::today_iso() const { return core::date_text_of(now_ms()); }

int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Clock> system_clock() {
  // Made on the first call, which the language keeps to one thread, and shared by every later
  // caller.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vantolo::app
