// The injectable clock: every operation reads time through it, so tests can set the time and
// sessions, lock-outs and stored time texts follow the same reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vantolo::app {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual int64_t now_ms() const = 0;
  // Whole seconds since the epoch, fractions dropped (sessions and lock-outs count in these).
  int64_t now_unix() const;
  // The stored time text "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC).
  std::string now_iso() const;
  // Today's UTC date "YYYY-MM-DD".
  std::string today_iso() const;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
};

// A clock that stands still until a test moves it; safe to move from another thread.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds = 1'767'225'600) : ms_(unix_seconds * 1000) {}
  int64_t now_ms() const override { return ms_.load(); }
  void set_unix(int64_t seconds) { ms_.store(seconds * 1000); }
  void set_ms(int64_t ms) { ms_.store(ms); }
  void advance(int64_t seconds) { ms_.fetch_add(seconds * 1000); }

 private:
  std::atomic<int64_t> ms_;
};

std::shared_ptr<Clock> system_clock();

}  // namespace vantolo::app
