// The agent's update worker: the offer it holds, its download thread ("orrinde-updates") with
// resume and retries, the check of the installer, the state file that outlives the program,
// and the install marker that tells the next start whether an installation finished.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "core/update.hpp"

namespace vantolo::agent {

struct UpdateFailure {
  std::string version;
  std::string reason;
};

struct UpdateState {
  std::optional<core::Offer> pending;
  std::optional<std::string> last_error;
  std::optional<UpdateFailure> failed;
  SteadyTime next_try{};
  uint64_t generation = 0;
  uint64_t done = 0;
  uint32_t failures = 0;
  bool ready = false;
  bool stop = false;
  bool try_now = false;
};

// Where the agent stands with updates, for the status command.
struct UpdateStage {
  enum class Kind { None, Downloading, Ready, Failed } kind = Kind::None;
  std::string version;
  std::string notes;
  bool rollback = false;
  bool changes_database = false;
  uint64_t done = 0;
  uint64_t total = 0;
  std::optional<std::string> reason;
};

class UpdateWorker {
 public:
  UpdateWorker(std::string key, const AgentConfig& config, std::shared_ptr<AgentHost> host,
               std::shared_ptr<AgentOutbox> outbox);

  const std::string key;
  const std::array<Seconds, 4> retry;
  const Seconds wake_after;
  const uint64_t min_free;
  const std::string product;
  const std::string running;
  const std::filesystem::path folder;  // "updates" in the data folder
  const AgentClock clock;
  const std::shared_ptr<AgentHost> host;
  const std::shared_ptr<AgentOutbox> outbox;

  // Held across writing the state file, taken before `lock` and never under it: the writes land
  // in the order their copies of the state were taken, so the last one holds the newest, while
  // `lock` itself is held only to read or change the state.
  std::mutex save_lock;
  std::mutex lock;
  std::condition_variable wake;
  UpdateState state;

  std::mutex thread_lock;
  std::thread thread;

  std::filesystem::path part_path(std::string_view version) const;
  std::filesystem::path setup_path(std::string_view version) const;
};

inline constexpr std::string_view LINK_OFF = "Connect to Orrinde is switched off";

// Takes the offer of an "update.available" (rollback false) or "update.rollback" instruction.
InstructionOutcome receive_offer(UpdateWorker& w, const nlohmann::json& data, bool rollback);

// One pass of the update thread's loop: an attempt when one is due. Returns false once `stop`
// is set. With `wait` false it never sleeps (tests drive it pass by pass).
bool update_pass(UpdateWorker& w, bool wait);
// The thread's body: passes until stopped.
void update_loop(UpdateWorker& w);

// Ends version `version` for good: drops it when pending, records why, deletes its files and
// tells the maker's service.
void fail_update(UpdateWorker& w, const std::string& version, const std::string& reason);

void save_update_state(const std::filesystem::path& folder, const std::optional<core::Offer>& offer,
                       bool ready);
// Saves the state as it stands now; the caller holds neither of the worker's locks.
void save_update_state(UpdateWorker& w);
void remove_other_installers(UpdateWorker& w, const std::optional<std::string>& keep);
void push_update_result(UpdateWorker& w, std::string_view stage, std::string_view version,
                        const nlohmann::json& extra);

// At start, before the thread: the install marker's verdict, then the saved offer restored
// while it still applies to the running version.
void restore_update_state(UpdateWorker& w);

UpdateStage update_stage(UpdateWorker& w);

// Why no offer is ready to install.
struct NoReadyUpdate {
  enum class Kind { NoneWaiting, StillDownloading } kind = Kind::NoneWaiting;
  std::string version;  // StillDownloading: the version being downloaded
};
// The pending offer whose installer is downloaded and checked, read under the worker's lock.
std::expected<core::Offer, NoReadyUpdate> ready_offer(UpdateWorker& w);

// Notes the installation in "installing.json" and starts exactly `installer`.
std::expected<void, InstallRefusal> install_with_marker(UpdateWorker& w, const std::string& version,
                                                        const std::filesystem::path& installer);

}  // namespace vantolo::agent
