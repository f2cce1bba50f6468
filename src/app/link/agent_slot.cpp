// The one process-wide agent slot.
#include "app/link/agent_slot.hpp"

#include <mutex>
#include <utility>

namespace vantolo::app {

namespace {
std::mutex g_slot_mu;
std::shared_ptr<ReportQueue> g_slot;
}  // namespace

void set_agent_slot(std::shared_ptr<ReportQueue> agent) {
  std::shared_ptr<ReportQueue> old;
  {
    std::lock_guard lock(g_slot_mu);
    old = std::exchange(g_slot, std::move(agent));
  }
  // The old handle goes after the lock is released: its last release may stop an agent.
}

std::shared_ptr<ReportQueue> agent_in_slot() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

}  // namespace vantolo::app
