// Start-up: logging, and the set-up hook that prepares everything a command needs (data
// folder, crash hook, waiting restore, key, database and schema, device id, the till's App).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "core/error.hpp"

namespace vantolo::commands {

class AppState;

// The log file "vantolo.log" in `log_dir` (2,000,000 bytes, three set aside), the error-report
// output, level info. Answers false when the log folder cannot be made (the file output is
// then left out and records still reach the error-report output).
bool configure_logging(const std::filesystem::path& log_dir);

struct SetupOptions {
  std::filesystem::path data_dir;
  app::AssetLookup assets;
  std::shared_ptr<app::Clock> clock;  // the system clock when empty
};

// The set-up hook, in start-up's order. Registers the till's App with `state` and starts the
// background thread. Any error ends the program.
core::Status setup_app(const SetupOptions& options, AppState& state);

// Nothing to resume until this till can be the main computer.
core::Status resume_hosting(app::App& app);

// The background loop: one tick of the link's supervisor per pause, for the rest of the
// process; the pause follows the stored sync address (10 s for "http://", 30 s otherwise).
void spawn_background_thread(std::shared_ptr<app::App> app);

}  // namespace vantolo::commands
