// The event sink slot and the log output that feeds it.
#include "core/events.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace vantolo::core {

namespace {

std::mutex g_sink_lock;
std::shared_ptr<const EventSink> g_sink;

class ForwardingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::err) return;
    LogEvent e;
    e.level = msg.level;
    e.target.assign(msg.logger_name.data(), msg.logger_name.size());
    e.fields.emplace_back("message", std::string(msg.payload.data(), msg.payload.size()));
    emit_event(e);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

}  // namespace

void set_event_sink(EventSink sink) {
  auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_lock);
  g_sink = std::move(next);
}

void emit_event(const LogEvent& event) {
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(g_sink_lock);
    sink = g_sink;
  }
  if (sink) (*sink)(event);
}

spdlog::sink_ptr event_forwarding_sink() { return std::make_shared<ForwardingSink>(); }

}  // namespace vantolo::core
