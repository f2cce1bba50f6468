// Structured events: a level, a target and named fields, handed to the one sink that start-up
// attaches (the maker's agent's report layer). Error-level log records reach it through the
// forwarding log output below.
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantolo::core {

struct LogEvent {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value as text
};

using EventSink = std::function<void(const LogEvent&)>;

// Replaces the sink (an empty function detaches it). Events emitted meanwhile may still reach
// the old one.
void set_event_sink(EventSink sink);

// Hands the event to the sink, on the calling thread; nothing when no sink is attached.
void emit_event(const LogEvent& event);

// A log output that passes every error-level record on as an event with the logger's name as
// its target and the record's text as its "message" field.
spdlog::sink_ptr event_forwarding_sink();

// Logs `message` at error level under `target`; the event the forwarding output makes of the
// record carries `fields` after its "message".
void log_error_with_fields(std::string_view target, std::string_view message,
                           std::vector<std::pair<std::string, std::string>> fields);

// The fields given with the record being logged on this thread (by log_error_with_fields), for
// an output that makes its own event of it; empty otherwise.
std::vector<std::pair<std::string, std::string>> record_fields();

}  // namespace vantolo::core
