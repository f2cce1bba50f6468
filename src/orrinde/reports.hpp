// Problem reports on a till: the process's queue of reports waiting for the main computer, and
// the log output that turns error records into reports (each through app::report_item).
#pragma once

#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace vantolo::orrinde {

// One queued report and the number it was queued under, by which a forward that delivered it
// removes exactly it.
struct QueuedReport {
  uint64_t id = 0;
  nlohmann::json report;
};

inline constexpr size_t MAX_PENDING_REPORTS = 50;

// Adds a report, dropping the oldest when 50 wait.
void queue_report(nlohmann::json report);
// Copies of the oldest reports, at most `n`.
std::vector<QueuedReport> copy_pending_reports(size_t n);
// Removes the reports with these numbers, wherever they now stand.
void remove_pending_reports(const std::vector<uint64_t>& ids);
// Empties the queue and the logger's throttle (tests).
void reset_pending_reports();

// The log output behind the error-level filter: re-emits each record as an error event (target
// "vantolo") for the agent's report layer and queues it as a report, at most once an hour per
// target and message. Touches no file, database or network.
spdlog::sink_ptr orrinde_error_logger();

}  // namespace vantolo::orrinde
