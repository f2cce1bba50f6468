// The link's agent slot, made on first use for each App, and the reach to what it keeps.
#include "orrinde/running_agent.hpp"

#include <mutex>

namespace vantolo::orrinde {

// Holds the agent slot that the App's services share and hands out what it keeps. Callers go
// through agent_slot, which makes the slot once even when threads race, then take settings_mu for
// the hook and report outputs or mu for the running agent.
RunningAgent::~RunningAgent() {
  if (!stopped) agent.stop();
}

app::LinkAgentSlot& agent_slot(app::App& app) {
  auto& services = app.shared().services();
  std::call_once(services.link_agent_once,
                 [&] { services.link_agent = std::make_shared<app::LinkAgentSlot>(); });
  return *services.link_agent;
}

void set_agent_config_hook(app::App& app, std::function<void(agent::AgentConfig&)> hook) {
  auto& slot = agent_slot(app);
  std::lock_guard lock(slot.settings_mu);
  slot.config_hook = std::move(hook);
}

void use_report_outputs(app::App& app, const ReportOutputs& outputs) {
  auto& slot = agent_slot(app);
  std::lock_guard lock(slot.settings_mu);
  slot.reports = outputs;
}

std::shared_ptr<PendingReports> pending_reports(app::App& app) {
  auto& slot = agent_slot(app);
  std::lock_guard lock(slot.settings_mu);
  return slot.reports.pending;
}

std::optional<AgentRef> agent_handle(app::App& app) {
  auto& slot = agent_slot(app);
  std::lock_guard lock(slot.mu);
  if (!slot.running) return std::nullopt;
  // The copied shared_ptr keeps the outbox alive after the supervisor empties the slot, so the
  // caller can use it without holding mu.
  return AgentRef{slot.running->agent, slot.running->outbox};
}

}  // namespace vantolo::orrinde
