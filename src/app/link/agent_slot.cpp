// The agent report slot.
#include "app/link/agent_slot.hpp"

#include <utility>

namespace vantolo::app {

void AgentReportSlot::set(std::shared_ptr<ReportQueue> agent) {
  std::shared_ptr<ReportQueue> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(agent_, std::move(agent));
  }
  // The old handle goes after the lock is released: its last release may stop an agent.
}

std::shared_ptr<ReportQueue> AgentReportSlot::get() const {
  std::lock_guard lock(mu_);
  return agent_;
}

}  // namespace vantolo::app
