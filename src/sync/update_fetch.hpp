// A till's fetch of the update its main computer keeps: the offer asked for, judged against
// this program's version, the installer downloaded with resume into the till's own
// "shop-update", checked against the built-in key and kept there for the install command.
// One fetch at a time, on its own thread "vantolo-update".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantolo::sync {

struct TillUpdateProgress {
  std::string version;
  uint64_t done = 0;
  uint64_t total = 0;
};
struct TillUpdateFailure {
  std::string version;
  std::string reason;
};

// Copies of the process-wide records, each taken under its own lock.
std::optional<TillUpdateProgress> till_update_progress();
std::optional<TillUpdateFailure> till_update_failure();
// Forgets both (tests).
void clear_till_update_records();

struct FetchSettings {
  std::string server;  // the main computer's address, e.g. "http://127.0.0.1:8787/"
  std::string token;   // this till's device token
  std::filesystem::path data_dir;
  std::string running;             // this program's version
  std::optional<std::string> key;  // the update public key; none: no request at all
};

// One fetch, on the calling thread. Returns when it has kept the update, found nothing to do,
// or failed (logged under "vantolo_lib::orrinde::updates"); a cut download resumes next time.
void fetch_update_from_main_computer(const FetchSettings& settings);

// Starts a fetch on the thread "vantolo-update" unless one is running; the background loop
// calls it each round. join_update_fetch waits for a running one (at shutdown).
bool start_update_fetch(FetchSettings settings);
void join_update_fetch();
bool update_fetch_running();
// While paused (an install under way) no fetch starts.
void pause_update_fetches(bool paused);

}  // namespace vantolo::sync
