// The supervisor's tick and the agent slot.
#include "orrinde/supervisor.hpp"

#include <mutex>

#include "agent/crash_file.hpp"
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

agent::AgentConfig agent_config(app::LinkAgentSlot& slot, const fs::path& data_dir) {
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
  c.crash_gate = slot.crash_gate;
  std::function<void(agent::AgentConfig&)> hook;
  {
    std::lock_guard lock(slot.settings_mu);
    c.reports = slot.reports.layer;
    hook = slot.config_hook;
  }
  if (hook) hook(c);
  return c;
}

// The crash file's records into the agent's outbox. The file goes only once the flush that
// wrote them has committed: until then they live in memory only, and a crash would lose them.
void feed_crash_file(app::App& app, agent::CrashFileGate& gate, RunningAgent& running) {
  if (!running.crash_records_pending) {
    if (auto file = agent::TakenCrashFile::take(gate, running.data_dir)) {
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
    agent::TakenCrashFile::discard(gate, running.data_dir);
    running.crash_records_pending = false;
  }
}

// Stops an agent already taken out of the slot, outside the slot's lock: its check-in thread is
// joined and its items written. The caller holds the slot's turn.
void stop_taken(app::App& app, app::LinkAgentSlot& slot, std::unique_ptr<RunningAgent> taken) {
  RunningAgent* running = taken.get();
  if (!running->stopped) {
    running->agent.stop();
    running->stopped = true;
    // What was appended since the last tick (a help request, an error) is written rather than
    // dropped with the outbox; the next agent on this device sends it.
    if (auto flushed = running->outbox->flush(); !flushed) {
      core::log_for(TARGET).warn("Orrinde: items not written yet: {}",
                                 agent::describe(flushed.error()));
    } else if (running->crash_records_pending) {
      agent::TakenCrashFile::discard(*slot.crash_gate, running->data_dir);
    }
  }
  app.shared().services().agent_reports->set(nullptr);
  core::log_for(TARGET).info("Orrinde connection stopped on this device");
  taken.reset();
}

}  // namespace

bool agent_should_run(app::App& app) {
  if (!app.data_dir()) return false;
  return app::is_hosting(app.shared()) || !sync_link_stored(app.shared());
}

namespace {

// What a tick leaves to do once the turn is given back: the ready update to keep for the other
// tills.
struct ReadyToKeep {
  fs::path data_dir;
  agent::UpdateStage stage;
};

// The tick's work under the turn: the agent started, stopped or fed.
std::optional<ReadyToKeep> tend_agent(app::App& app, app::LinkAgentSlot& slot) {
  const bool should_run = agent_should_run(app);
  const bool hosting = app::is_hosting(app.shared());
  auto& services = app.shared().services();
  std::lock_guard turn(slot.turn);
  RunningAgent* running = nullptr;
  std::unique_ptr<RunningAgent> taken;
  {
    std::lock_guard lock(slot.mu);
    running = slot.running.get();
    if (running && (!should_run || running->hosting != hosting)) {
      taken = std::move(slot.running);
      running = nullptr;
    }
  }
  if (taken) stop_taken(app, slot, std::move(taken));
  if (!running && should_run) {
    const fs::path dir = *app.data_dir();
    auto host = std::make_shared<OrrindeHost>(dir, app.shared_ptr(), services.phones, hosting);
    auto outbox = std::make_shared<OrrindeOutbox>(app.shared_ptr());
    auto started = agent::Agent::start(agent_config(slot, dir), host, outbox);
    if (!started) {
      core::log_for(TARGET).warn("the Orrinde connection didn't start: {}",
                                 started.error().message());
      return std::nullopt;
    }
    services.agent_reports->set(std::make_shared<RouteHandle>(outbox, app.shared().clock_ptr()));
    auto made = std::make_unique<RunningAgent>(dir, *started, outbox, hosting);
    running = made.get();
    {
      std::lock_guard lock(slot.mu);
      slot.running = std::move(made);
    }
    core::log_for(TARGET).info("Orrinde connection started on this device");
  }
  // The slot changes only under the turn held here, so `running` stays valid without its lock.
  if (!running) return std::nullopt;
  feed_crash_file(app, *slot.crash_gate, *running);
  return ReadyToKeep{running->data_dir, running->agent.update_status()};
}

}  // namespace

void supervise_orrinde_agent(app::App& app) {
  auto& slot = agent_slot(app);
  auto ready = tend_agent(app, slot);
  if (!ready) return;
  // The other tills' copy of a ready update: up to 1 GiB checked and copied, so never under the
  // turn that the owner's commands wait on. A tick that finds another keeping it leaves the
  // work to that one.
  std::unique_lock keeping(slot.keeping, std::try_to_lock);
  if (keeping.owns_lock()) keep_ready_installer_for_tills(ready->data_dir, ready->stage);
}

void stop_orrinde_agent(app::App& app) {
  auto& slot = agent_slot(app);
  std::lock_guard turn(slot.turn);
  std::unique_ptr<RunningAgent> taken;
  {
    std::lock_guard lock(slot.mu);
    taken = std::move(slot.running);
  }
  if (taken) stop_taken(app, slot, std::move(taken));
}

}  // namespace vantolo::orrinde
