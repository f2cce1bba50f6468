// Problem reports on a till: the queue of reports waiting for the main computer, and the log
// output that turns error records into reports (each through app::report_item).
#pragma once

#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"

namespace vantolo::orrinde {

// One queued report and the number it was queued under, by which a forward that delivered it
// removes exactly it.
struct QueuedReport {
  uint64_t id = 0;
  nlohmann::json report;
};

inline constexpr size_t MAX_PENDING_REPORTS = 50;

// The reports waiting for the main computer: filled by the error logger, read and emptied by
// the forward to the main computer.
class PendingReports {
 public:
  // Adds a report, dropping the oldest when 50 wait.
  void queue(nlohmann::json report);
  // Copies of the oldest reports, at most `n`.
  std::vector<QueuedReport> copy(size_t n) const;
  // Removes the reports with these numbers, wherever they now stand.
  void remove(const std::vector<uint64_t>& ids);

 private:
  // A leaf: taken with no other lock of this module held, and nothing is called under it.
  mutable std::mutex lock_;
  std::deque<QueuedReport> queue_;
  uint64_t next_id_ = 1;
};

// The log output behind the error-level filter: re-emits each record as an error event (target
// "vantolo") for the agent's report layer and queues it in `reports`, at most once an hour per
// target and message (the output keeps its own throttle). Touches no file, database or network.
spdlog::sink_ptr orrinde_error_logger(std::shared_ptr<PendingReports> reports);

// Where a program's error records go, made once per program beside its logging and handed to
// its till's App: the agents' report layer (the event sink) and the queue the error logger fills.
struct ReportOutputs {
  std::shared_ptr<agent::ReportLayer> layer = std::make_shared<agent::ReportLayer>();
  std::shared_ptr<PendingReports> pending = std::make_shared<PendingReports>();
};

}  // namespace vantolo::orrinde
