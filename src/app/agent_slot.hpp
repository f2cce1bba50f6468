// The process-wide slot of the running agent as the main computer's report route reaches it:
// one operation, queue an item. The link's supervisor fills it while its agent runs.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

namespace vantolo::app {

class ReportRouteAgent {
 public:
  virtual ~ReportRouteAgent() = default;
  // Queues one checked report ("crash" when `crash`, else "error") for the next check-in.
  virtual void queue_item(bool crash, const nlohmann::json& report) = 0;
};

// Replaces the slot's handle (empty: no agent runs).
void set_report_route_agent(std::shared_ptr<ReportRouteAgent> agent);
// A copy of the handle; the slot's lock is held only to copy it.
std::shared_ptr<ReportRouteAgent> report_route_agent();

}  // namespace vantolo::app
