// The report route's agent slot.
#include "app/agent_slot.hpp"

#include <mutex>

namespace vantolo::app {

namespace {
std::mutex g_slot_lock;
std::shared_ptr<ReportRouteAgent> g_slot;
}  // namespace

void set_report_route_agent(std::shared_ptr<ReportRouteAgent> agent) {
  std::shared_ptr<ReportRouteAgent> old;
  {
    std::lock_guard lock(g_slot_lock);
    // The old handle leaves through `old`, which outlives the lock, so an agent whose last
    // reference this was is destroyed with the lock released.
    old = std::exchange(g_slot, std::move(agent));
  }
}

std::shared_ptr<ReportRouteAgent> report_route_agent() {
  std::lock_guard lock(g_slot_lock);
  // The caller's copy keeps the agent alive even if the slot is replaced meanwhile.
  return g_slot;
}

}  // namespace vantolo::app
