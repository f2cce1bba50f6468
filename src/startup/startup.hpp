// Start-up: logging, and the set-up hook that prepares everything a command needs (data
// folder, crash hook, waiting restore, key, database and schema, device id, the till's App),
// and the background loop that runs until shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "core/error.hpp"
#include "exec/runtime.hpp"
#include "orrinde/reports.hpp"

namespace vantolo::startup {

// The log file "vantolo.log" in `log_dir` (2,000,000 bytes, three set aside), the error-report
// output into `reports`, level info; `reports.layer` becomes the event sink. Every record reaches
// the file as it is logged, so a killed program leaves its last records behind; the folder is made
// 0700 and the files 0600 whatever the umask. Answers false when the log folder cannot be made (the
// file output is then left out and records still reach the error-report output).
bool configure_logging(const std::filesystem::path& log_dir,
                       const orrinde::ReportOutputs& reports = {});

// The background loop: after each pause a sync round when this till is linked, one tick of the
// link's supervisor per pause; the pause follows the stored sync address (10 s for "http://",
// 30 s otherwise). A timer on the runtime's task pool,
// not a thread of its own: between ticks it holds no thread. Stops when stopped or destroyed.
class BackgroundLoop {
 public:
  // On the task pool of `runtime`, which must outlive the loop.
  explicit BackgroundLoop(exec::Runtime& runtime);
  // On a one-worker runtime of its own (tests).
  BackgroundLoop();
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  void start(std::shared_ptr<app::App> app);
  // At shutdown: cancels the pending pause, cuts short a round's transfer in flight (the App's
  // transport then refuses every later call), waits for the tick under way and lets go of the
  // App.
  void stop();
  // Every pause this long instead of the address's (tests); takes effect at the next start.
  void set_pause(std::chrono::milliseconds pause) { pause_override_ = pause; }
  bool running() const;

  struct Ticker;  // the timer and the App it ticks for (startup.cpp)

 private:
  void halt(bool cut_transfers);

  std::optional<std::chrono::milliseconds> pause_override_;
  std::unique_ptr<exec::Runtime> own_runtime_;
  exec::Runtime& runtime_;
  std::shared_ptr<Ticker> ticker_;
};

struct SetupOptions {
  std::filesystem::path data_dir;
  app::AssetLookup assets;
  std::shared_ptr<app::Clock> clock;     // the system clock when empty
  BackgroundLoop* background = nullptr;  // started on the App when given; owned by the caller
  std::function<void()> installer_quit;  // how an install ends the program; empty: it doesn't
  // Where the program's logging sends error records (see configure_logging); the till's App
  // forwards and reports them. None: the App's own, which nothing fills.
  std::optional<orrinde::ReportOutputs> reports;
  // Called once the records are found older than this program, before they are copied and
  // upgraded (which can take a minute or more at a big shop): the window or page says so.
  std::function<void()> on_upgrade;
};

// The set-up hook, in start-up's order. Registers the till's App with `state` and starts the
// background loop. Any error ends the program.
core::Status setup_app(const SetupOptions& options, commands::AppState& state);

// The process's one HTTP sync transport, made on first use; the till's App and every phone
// session's App hold it.
std::shared_ptr<app::SyncTransport> process_sync_transport();

// On the main computer: its servers started again and the till's own sync address moved to this
// run's till port, before the first round. A failure is the caller's to log; start-up goes on.
core::Status resume_hosting(app::App& app);

}  // namespace vantolo::startup
