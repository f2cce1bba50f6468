// The running agent and the link's agent slot that keeps it, with the reach to them that the
// supervisor, the connection commands, the forward and the update commands share.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/agent.hpp"
#include "agent/crash_file.hpp"
#include "app/app.hpp"
#include "orrinde/outbox.hpp"
#include "orrinde/reports.hpp"

namespace vantolo::orrinde {

// The running agent as the link's agent slot keeps it.
class RunningAgent final {
 public:
  RunningAgent(std::filesystem::path dir, agent::Agent a, std::shared_ptr<OrrindeOutbox> o,
               bool hosting_flag)
      : data_dir(std::move(dir)), agent(std::move(a)), outbox(std::move(o)), hosting(hosting_flag) {
  }
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  std::filesystem::path data_dir;
  agent::Agent agent;
  std::shared_ptr<OrrindeOutbox> outbox;
  bool hosting;
  // The taken crash file's records wait in the outbox's memory: the file goes after they are
  // written, and is not read again meanwhile.
  bool crash_records_pending = false;
  bool stopped = false;
};

}  // namespace vantolo::orrinde

namespace vantolo::app {

// The link's agent slot, which the App's services hold for every App of the process.
//
// The orrinde module's lock order: turn before the database lock, mu and settings_mu; the
// outbox's pending list after the database lock. mu and settings_mu are taken under nothing but
// turn, and nothing under them. The report queue's lock, the error logger's throttle lock, the
// outbox's pending list and the installer's quitter are leaves, each taken with no other lock of
// this module held (an error logged, or an item appended, under the database lock reaches the
// first three under it), and none is taken under them.
struct LinkAgentSlot {
  // Held by whoever starts, stops or tends the agent, across that slow work; only its holder
  // changes `running`, so it reads it without mu. Commands that only reach the running agent
  // take mu alone.
  std::mutex turn;
  std::mutex mu;
  std::unique_ptr<orrinde::RunningAgent> running;
  // Held, with no other lock, by whoever checks and copies the ready update for the other tills
  // (slow: up to 1 GiB), so that work never holds the turn and runs once at a time.
  std::mutex keeping;
  // What every agent started from now on is made with; guarded by settings_mu.
  std::mutex settings_mu;
  std::function<void(agent::AgentConfig&)> config_hook;
  orrinde::ReportOutputs reports;
  // Every reader of this device's crash file takes it through here.
  const std::shared_ptr<agent::CrashFileGate> crash_gate = std::make_shared<agent::CrashFileGate>();
};

}  // namespace vantolo::app

namespace vantolo::orrinde {

// The App's link agent slot, made on first use.
app::LinkAgentSlot& agent_slot(app::App& app);

// A copy of the running agent's handle and its outbox.
struct AgentRef {
  agent::Agent agent;
  std::shared_ptr<OrrindeOutbox> outbox;
};

std::optional<AgentRef> agent_handle(app::App& app);

// Changes the configuration of every agent the supervisor starts for this App's device from now
// on (tests: no wait before the first check-in).
void set_agent_config_hook(app::App& app, std::function<void(agent::AgentConfig&)> hook);

// The program's report outputs, which the agents started from now on report through and the
// forward to the main computer reads.
void use_report_outputs(app::App& app, const ReportOutputs& outputs);

// The reports waiting for the main computer.
std::shared_ptr<PendingReports> pending_reports(app::App& app);

}  // namespace vantolo::orrinde
