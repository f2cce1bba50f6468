// The maker's agent: the running agent with its check-in thread, the records and interfaces it
// shares with the program, its schedule, the instructions it follows and its error reports.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/identity.hpp"
#include "core/error.hpp"
#include "core/events.hpp"

namespace vantolo::agent {

using Seconds = std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// The agent's two clocks, injectable so tests never wait out an interval.
struct AgentClock {
  std::function<SteadyTime()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<int64_t()> unix_seconds = [] {
    return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

struct AgentConfig {
  std::string product = "vantolo";
  std::string version = "1.1.0";
  std::filesystem::path data_dir;
  Seconds first_check_in{30};
  Seconds check_in_interval{900};
  Seconds min_check_in_gap{300};
  std::array<Seconds, 4> check_in_retry{Seconds{900}, Seconds{1800}, Seconds{3600}, Seconds{7200}};
  std::chrono::milliseconds request_limit{45'000};
  AgentClock clock;
  // Off only in tests, which run the passes themselves with run_pass().
  bool start_thread = true;
  // The update public key the program was built with; none: the agent takes no updates.
  std::optional<std::string> update_key;
  std::array<Seconds, 4> update_retry{Seconds{60}, Seconds{300}, Seconds{900}, Seconds{3600}};
  Seconds update_wake{3600};
  // A download stops rather than leave less than this free on the data folder's disk.
  uint64_t update_min_free = 536'870'912;
  // Whether each pass reads the crash file itself; off where the program's supervisor feeds
  // the crash records in, so that one reader takes them.
  bool take_crash_file = true;
  // Where error events wait for this agent and reach it while it runs; none: they reach no
  // agent.
  std::shared_ptr<class ReportLayer> reports;
  // The one reader at a time of the crash file in the data folder; one of the agent's own when
  // none is given.
  std::shared_ptr<class CrashFileGate> crash_gate;
  // Called on the check-in thread while a check-in is built, its items read and not yet
  // written out; none in the program. Tests hold a check-in there.
  std::function<void()> on_building;
};

struct HealthSnapshot {
  std::optional<std::string> last_backup_at;
  std::optional<uint64_t> db_bytes;
  std::optional<uint64_t> disk_free_bytes;
  std::optional<uint64_t> devices_today;
  std::optional<uint64_t> errors_24h;
};

struct Instruction {
  std::string id;
  std::string kind;
  nlohmann::json data;  // null when absent
  std::optional<int64_t> expires_at;
};

struct InstructionOutcome {
  enum class Kind { Done, Refused, Ignored } kind = Kind::Done;
  std::string reason;
  static InstructionOutcome done() { return {}; }
  static InstructionOutcome refused(std::string r) { return {Kind::Refused, std::move(r)}; }
  static InstructionOutcome ignored() { return {Kind::Ignored, {}}; }
};

// What the program answers to the agent. Called from the agent's threads without its lock held;
// none of these may call back into the agent.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  virtual HealthSnapshot health_snapshot() = 0;
  virtual std::string shop_identity() = 0;
  virtual InstructionOutcome apply_instruction(const Instruction& instruction) = 0;
  virtual bool enabled() = 0;
  virtual std::string post_office_base() = 0;
  // A check-in failed with `text`, another text than the failure before it (the agent's
  // last_error): the program keeps it in its log, once for each change.
  virtual void check_in_failed(const std::string& text) { (void)text; }
};

struct OutboxRow {
  int64_t id = 0;
  std::string kind;
  std::string data;
  std::string at;
};
struct OutboxSize {
  int64_t id = 0;
  std::string at;
  uint64_t size = 0;
};

// Why the outbox could not do what was asked.
struct OutboxError {
  enum class Kind {
    Closing,   // the till that holds the outbox is closing
    Database,  // its database failed; `detail` holds the database's own words
  } kind = Kind::Database;
  std::string detail;
  // Database: the database's own error, where the outbox has one, so its kind reaches the edge.
  std::optional<core::AppError> cause;
  bool operator==(const OutboxError&) const = default;
};
// The sentence logged or shown for an outbox failure.
std::string describe(const OutboxError& error);
template <typename T = void> using OutboxResult = std::expected<T, OutboxError>;

// The durable queue of items waiting for the next check-in.
class AgentOutbox {
 public:
  virtual ~AgentOutbox() = default;
  virtual OutboxResult<> append(const std::string& kind, const std::string& data,
                                const std::string& at) = 0;
  virtual OutboxResult<std::vector<OutboxRow>> oldest(size_t n) = 0;
  virtual OutboxResult<> remove(const std::vector<int64_t>& ids) = 0;
  virtual OutboxResult<std::vector<OutboxSize>> sizes() = 0;
  virtual OutboxResult<uint64_t> count() = 0;
  virtual OutboxResult<> clear() = 0;
  // Makes every appended item durable; an outbox that keeps items in memory first writes them
  // here. What reads a file into the outbox deletes the file only after this succeeded.
  virtual OutboxResult<> flush() { return {}; }
};

struct ConnectionState {
  enum class Kind {
    Off,
    NeverConnected,
    Connected,
    Offline,
    Disconnected
  } kind = Kind::NeverConnected;
  std::string since;   // Offline
  std::string reason;  // Disconnected
  std::string_view name() const;
};

struct AgentStatus {
  ConnectionState connection;
  std::string install_id;
  std::optional<std::string> last_checkin;
  std::optional<std::string> last_error;
  uint64_t waiting = 0;
  uint64_t check_in_now_in = 0;
};

// Lets a key through at most once an hour.
class ErrorThrottle {
 public:
  bool allow(const std::string& key, int64_t now);
  size_t size() const { return last_.size(); }

 private:
  std::unordered_map<std::string, int64_t> last_;
};

// The schedule as pure functions of the state and the time.
namespace schedule {
// One interval: the service's when set, else the configured one; never below the minimum gap.
Seconds interval(const AgentConfig& config, std::optional<uint64_t> interval_secs);
// The wait after the given number of failures in a row (at least 1).
Seconds after_failures(const AgentConfig& config, uint32_t failures);
// The wait after a 429 to a check-in: retry_after clamped to 1..3600 (300 when missing), +1 s.
Seconds after_busy(const nlohmann::json& reply);
inline constexpr Seconds DISCONNECTED{31'536'000};
inline constexpr Seconds REGISTRATION_BUSY{3'600};
// The time left before a check-in may be asked for.
std::chrono::nanoseconds check_in_wait(const AgentConfig& config,
                                       const std::optional<std::string>& last_checkin,
                                       std::chrono::system_clock::time_point now);
}  // namespace schedule

// RFC 3339 in UTC, whole seconds, "Z".
std::string rfc3339_z(int64_t unix_seconds);
// The Unix time (with nanoseconds) of an RFC 3339 text, or none.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Reads the elements of a reply's "instructions"; malformed ones are dropped.
std::vector<Instruction> read_instructions(const nlohmann::json& reply);

// The interval in seconds that a "checkin.interval" instruction's data asks for, or none.
std::optional<uint64_t> interval_from_data(const nlohmann::json& data);

// Why a check-in cannot be asked for now.
struct CheckInRefusal {
  enum class Kind { SwitchedOff, Disconnected, TooSoon } kind = Kind::TooSoon;
  int64_t minutes = 0;  // TooSoon: the whole minutes, rounded up, until one may be asked for
};
// The sentence shown for a refusal.
std::string describe(const CheckInRefusal& refusal);

// Why an installation did not start.
struct InstallRefusal {
  enum class Kind { NoUpdates, NotNoted, NotStarted } kind = Kind::NotStarted;
  std::string detail;  // NotNoted: why the note failed; NotStarted: the launcher's sentence
};
// The sentence shown for a refusal.
std::string describe(const InstallRefusal& refusal);

namespace detail {
struct AgentCore;
}
class UpdateWorker;
struct UpdateStage;

class Agent {
 public:
  static core::Result<Agent> start(AgentConfig config, std::shared_ptr<AgentHost> host,
                                   std::shared_ptr<AgentOutbox> outbox);
  // Ends the check-in thread (waiting for a pass in progress) and leaves its report layer.
  void stop();
  AgentStatus status();
  std::expected<void, CheckInRefusal> check_in_now();
  void settings_changed();
  void reconnect();

  // One pass of the check-in loop on the calling thread (the thread runs the same).
  void run_pass();

  // The update worker, or none when the agent was started without an update key.
  std::shared_ptr<UpdateWorker> update_worker() const;
  UpdateStage update_status() const;
  // Notes the installation and starts exactly `installer` (already checked by the caller).
  std::expected<void, InstallRefusal> install_update(const std::string& version,
                                                     const std::filesystem::path& installer);
  // Copies under the state lock, for the help request and for tests.
  std::vector<std::string> recent_errors() const;
  Identity identity() const;
  std::optional<std::string> last_error() const;
  ConnectionState connection() const;
  // How long from now the next pass is due, by the agent's clock.
  std::chrono::nanoseconds next_check_in_in() const;

  const std::shared_ptr<detail::AgentCore>& core() const { return core_; }
  static Agent from_core(std::shared_ptr<detail::AgentCore> core) { return Agent(std::move(core)); }

 private:
  explicit Agent(std::shared_ptr<detail::AgentCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AgentCore> core_;
};

// Appends a "crash" or "error" item with the object as its data and now as its time.
void queue_item(AgentOutbox& outbox, bool crash, const nlohmann::json& object, int64_t unix_now);

// Counts an error, keeps its line, and queues it at most once an hour.
void report_error(const Agent& agent, const std::string& target, const std::string& message,
                  const std::optional<std::string>& screen);

// The event sink that start-up attaches, made once per program and handed to each agent it
// starts: error events become reports of the running agent, or wait (at most 50) for the next
// one to start.
class ReportLayer {
 public:
  void handle(const core::LogEvent& event);

  // Makes the agent the one that error events reach, and hands it the errors that waited.
  void attach(const Agent& agent);
  // Leaves the slot when this agent holds it.
  void detach(const Agent& agent);

 private:
  struct Pending {
    std::string target;
    std::string message;
    std::optional<std::string> screen;
  };
  // Two leaves: neither is taken under the other, and neither is held while a report goes out.
  std::mutex current_lock_;
  std::shared_ptr<detail::AgentCore> current_;
  std::mutex pending_lock_;
  std::vector<Pending> pending_;
};

}  // namespace vantolo::agent
