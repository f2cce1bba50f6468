// The slot of the maker's agent running on this device, as the main computer's report route
// reaches it: empty until the link starts the agent, emptied when it stops it.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/json.hpp"

namespace vantolo::app {

// What the report route may do with the running agent: queue one report in its outbox. An
// outbox that refuses it is the agent's to log; the caller goes on.
class ReportQueue {
 public:
  virtual ~ReportQueue() = default;
  // `kind` is "crash" or "error"; the report is taken over.
  virtual void queue_item(std::string_view kind, core::Json report) = 0;
};

class AgentReportSlot {
 public:
  // Fills the slot (or empties it with null); a handle already there is let go.
  void set(std::shared_ptr<ReportQueue> agent);
  // A copy of the handle in the slot, or null. The slot's lock is held only for the copy, so the
  // caller queues without holding it.
  std::shared_ptr<ReportQueue> get() const;

 private:
  mutable std::mutex mu_;  // a leaf
  std::shared_ptr<ReportQueue> agent_;
};

}  // namespace vantolo::app
