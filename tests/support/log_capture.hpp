// A log output that keeps every line written to it, with its target and level, for a test to
// read back.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantolo::testing {

struct LogLine {
  std::string target;
  std::string text;
  spdlog::level::level_enum level;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size()), msg.level});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

}  // namespace vantolo::testing
