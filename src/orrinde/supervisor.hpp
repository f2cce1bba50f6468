// The supervisor: runs the agent on the one device of the shop that talks to the maker's
// service (the main computer, else a till linked to nobody), stops it elsewhere, and while it
// runs feeds it the crash records and writes its pending items.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "app/app.hpp"
#include "orrinde/outbox.hpp"

namespace vantolo::orrinde {

// The running agent as the App's agent slot keeps it.
class RunningAgent final : public app::AgentHandle {
 public:
  RunningAgent(std::filesystem::path dir, agent::Agent a, std::shared_ptr<OrrindeOutbox> o,
               bool hosting_flag)
      : data_dir(std::move(dir)), agent(std::move(a)), outbox(std::move(o)), hosting(hosting_flag) {
  }
  ~RunningAgent() override;

  std::filesystem::path data_dir;
  agent::Agent agent;
  std::shared_ptr<OrrindeOutbox> outbox;
  bool hosting;
  // The taken crash file's records wait in the outbox's memory: the file goes after they are
  // written, and is not read again meanwhile.
  bool crash_records_pending = false;
  bool stopped = false;
};

// A copy of the running agent's handle and its outbox.
struct AgentRef {
  agent::Agent agent;
  std::shared_ptr<OrrindeOutbox> outbox;
};

// The App has a data folder, and this till is the main computer or is linked to no sync
// service.
bool agent_should_run(app::App& app);

// One tick. Holds the agent's turn (then the database lock inside it) across starting, stopping
// and feeding the agent; the agent lock only while it swaps the slot.
void supervise_orrinde_agent(app::App& app);

// Stops the running agent, if any, and empties the slot (shutdown).
void stop_orrinde_agent(app::App& app);

std::optional<AgentRef> agent_handle(app::App& app);

// Changes the configuration of every agent the supervisor starts from now on (tests: no wait
// before the first check-in).
void set_agent_config_hook(std::function<void(agent::AgentConfig&)> hook);

}  // namespace vantolo::orrinde
