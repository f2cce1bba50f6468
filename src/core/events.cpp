// The event sink slot and the log output that feeds it.
#include "core/events.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace vantolo::core {

namespace {

// The core module's two locks, this and the log registry's, are leaves: each is taken with the
// other not held, and neither is held while an event or a log line goes out.
std::mutex g_sink_lock;
std::shared_ptr<const EventSink> g_sink;
// The extra fields of the record this thread is logging now, for the forwarding output.
thread_local const std::vector<std::pair<std::string, std::string>>* t_fields = nullptr;

class ForwardingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::err) return;
    LogEvent e;
    e.level = msg.level;
    e.target.assign(msg.logger_name.data(), msg.logger_name.size());
    e.fields.emplace_back("message", std::string(msg.payload.data(), msg.payload.size()));
    // Taken off the thread first: a record the event sink logs in turn carries none of them.
    if (const auto* extra = std::exchange(t_fields, nullptr)) {
      e.fields.insert(e.fields.end(), extra->begin(), extra->end());
    }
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

std::vector<std::pair<std::string, std::string>> record_fields() {
  return t_fields ? *t_fields : std::vector<std::pair<std::string, std::string>>{};
}

void log_error_with_fields(std::string_view target, std::string_view message,
                           std::vector<std::pair<std::string, std::string>> fields) {
  // The outputs run on the logging thread, so the fields reach the forwarding output of this
  // record alone.
  t_fields = &fields;
  try {
    log_for(target).error("{}", message);
  } catch (...) {
    t_fields = nullptr;
    throw;
  }
  t_fields = nullptr;
}

}  // namespace vantolo::core
