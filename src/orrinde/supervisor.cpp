// The supervisor's tick and the agent slot.
#include "orrinde/supervisor.hpp"

#include <mutex>

#include "agent/crash_file.hpp"
#include "app/link/agent_slot.hpp"
#include "app/link/report_item.hpp"
#include "app/sync_state.hpp"
#include "core/log.hpp"
#include "core/product.hpp"
#include "core/update.hpp"
#include "orrinde/host.hpp"
#include "orrinde/reports.hpp"
#include "orrinde/updates.hpp"

namespace vantolo::orrinde {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view TARGET = "vantolo_lib::orrinde::connection";

std::mutex g_hook_lock;
std::function<void(agent::AgentConfig&)> g_config_hook;

// What the main computer's report route reaches: the running agent's outbox.
class RouteHandle final : public app::ReportQueue {
 public:
  RouteHandle(std::shared_ptr<OrrindeOutbox> outbox, std::shared_ptr<app::Clock> clock)
      : outbox_(std::move(outbox)), clock_(std::move(clock)) {}
  void queue_item(std::string_view kind, core::Json report) override {
    agent::queue_item(*outbox_, kind == "crash", report, clock_->now_unix());
  }

 private:
  std::shared_ptr<OrrindeOutbox> outbox_;
  std::shared_ptr<app::Clock> clock_;
};

bool sync_link_stored(app::AppShared& shared) {
  auto g = shared.lock();
  auto url = app::get_sync_state(g.conn(), "server_url");
  auto token = app::get_sync_state(g.conn(), "token");
  return url && *url && token && *token;
}

agent::AgentConfig agent_config(const fs::path& data_dir) {
  agent::AgentConfig c;
  c.product = "vantolo";
  c.version = std::string(core::product_version());
  c.data_dir = data_dir;
  c.first_check_in = agent::Seconds{30};
  c.check_in_interval = agent::Seconds{900};
  c.min_check_in_gap = agent::Seconds{300};
  c.check_in_retry = {agent::Seconds{900}, agent::Seconds{1800}, agent::Seconds{3600},
                      agent::Seconds{7200}};
  // The supervisor feeds the crash file in itself, at every tick.
  c.take_crash_file = false;
  // A build without the maker's key has no update worker.
  c.update_key = core::updater_public_key();
  std::lock_guard lock(g_hook_lock);
  if (g_config_hook) g_config_hook(c);
  return c;
}

// The crash file's records into the agent's outbox. The file goes only once the flush that
// wrote them has committed: until then they live in memory only, and a crash would lose them.
void feed_crash_file(app::App& app, RunningAgent& running) {
  if (!running.crash_records_pending) {
    if (auto file = agent::TakenCrashFile::take(running.data_dir)) {
      bool any_record = false;
      for (const auto& line : file->lines()) {
        auto value = json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        auto report = app::report_item("crash", value);
        if (!report) continue;
        agent::queue_item(*running.outbox, true, *report, app.clock().now_unix());
        any_record = true;
      }
      if (any_record)
        running.crash_records_pending = true;
      else
        file->give_back();
    }
  }
  auto flushed = running.outbox->flush();
  if (!flushed) {
    core::log_for(TARGET).warn("Orrinde: items not written yet: {}",
                               agent::describe(flushed.error()));
    return;
  }
  if (running.crash_records_pending) {
    agent::TakenCrashFile::discard(running.data_dir);
    running.crash_records_pending = false;
  }
}

// Stops an agent already taken out of the slot, outside the agent lock: its check-in thread is
// joined and its items written. The caller holds the agent's turn.
void stop_taken(std::unique_ptr<app::AgentHandle> taken) {
  auto* running = dynamic_cast<RunningAgent*>(taken.get());
  if (running && !running->stopped) {
    running->agent.stop();
    running->stopped = true;
    // What was appended since the last tick (a help request, an error) is written rather than
    // dropped with the outbox; the next agent on this device sends it.
    if (auto flushed = running->outbox->flush(); !flushed) {
      core::log_for(TARGET).warn("Orrinde: items not written yet: {}",
                                 agent::describe(flushed.error()));
    } else if (running->crash_records_pending) {
      agent::TakenCrashFile::discard(running->data_dir);
    }
  }
  app::set_agent_slot(nullptr);
  core::log_for(TARGET).info("Orrinde connection stopped on this device");
  taken.reset();
}

}  // namespace

RunningAgent::~RunningAgent() {
  if (!stopped) agent.stop();
}

void set_agent_config_hook(std::function<void(agent::AgentConfig&)> hook) {
  std::lock_guard lock(g_hook_lock);
  g_config_hook = std::move(hook);
}

bool agent_should_run(app::App& app) {
  if (!app.data_dir()) return false;
  return app::is_hosting(app.shared()) || !sync_link_stored(app.shared());
}

void supervise_orrinde_agent(app::App& app) {
  const bool should_run = agent_should_run(app);
  const bool hosting = app::is_hosting(app.shared());
  auto& services = app.shared().services();
  std::lock_guard turn(services.agent_turn_mu);
  RunningAgent* running = nullptr;
  std::unique_ptr<app::AgentHandle> taken;
  {
    std::lock_guard lock(services.agent_mu);
    running = dynamic_cast<RunningAgent*>(services.agent.get());
    if (services.agent && (!should_run || !running || running->hosting != hosting)) {
      taken = std::move(services.agent);
      running = nullptr;
    }
  }
  if (taken) stop_taken(std::move(taken));
  if (!running && should_run) {
    const fs::path dir = *app.data_dir();
    auto host = std::make_shared<OrrindeHost>(dir, app.shared_ptr(), services.phones, hosting);
    auto outbox = std::make_shared<OrrindeOutbox>(app.shared_ptr());
    auto started = agent::Agent::start(agent_config(dir), host, outbox);
    if (!started) {
      core::log_for(TARGET).warn("the Orrinde connection didn't start: {}",
                                 started.error().message());
      return;
    }
    app::set_agent_slot(std::make_shared<RouteHandle>(outbox, app.shared().clock_ptr()));
    auto made = std::make_unique<RunningAgent>(dir, *started, outbox, hosting);
    running = made.get();
    {
      std::lock_guard lock(services.agent_mu);
      services.agent = std::move(made);
    }
    core::log_for(TARGET).info("Orrinde connection started on this device");
  }
  // The slot changes only under the turn held here, so `running` stays valid without agent_mu.
  if (running) {
    feed_crash_file(app, *running);
    // The other tills' copy of a ready update.
    keep_ready_installer_for_tills(running->data_dir, running->agent.update_status());
  }
}

void stop_orrinde_agent(app::App& app) {
  auto& services = app.shared().services();
  std::lock_guard turn(services.agent_turn_mu);
  std::unique_ptr<app::AgentHandle> taken;
  {
    std::lock_guard lock(services.agent_mu);
    taken = std::move(services.agent);
  }
  if (taken) stop_taken(std::move(taken));
}

std::optional<AgentRef> agent_handle(app::App& app) {
  auto& services = app.shared().services();
  std::lock_guard lock(services.agent_mu);
  auto* running = dynamic_cast<RunningAgent*>(services.agent.get());
  if (!running) return std::nullopt;
  return AgentRef{running->agent, running->outbox};
}

}  // namespace vantolo::orrinde
