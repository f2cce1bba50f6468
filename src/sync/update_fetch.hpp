// A till's fetch of the update its main computer keeps: the offer asked for, judged against
// this program's version, the installer downloaded with resume into the till's own
// "shop-update", checked against the built-in key and kept there for the install command.
// One fetch at a time per fetcher, on its own thread "vantolo-update".
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/link/update_side.hpp"

namespace vantolo::sync {

using app::TillFetchSettings;
using app::TillUpdateFailure;
using app::TillUpdateProgress;

// The program makes one and keeps it in the App's services; each holds its own records, thread
// and pauses. The sync module's locks are leaves: the progress, failure and thread locks here and
// the statement cache's in apply.cpp (taken under the database lock while rows are applied) are
// each taken with no other lock of this module held, and none is taken under them. The thread
// lock joins only a fetch that has already ended; pause and join wait for a running one outside
// it.
class UpdateFetcher final : public app::TillUpdateFetch {
 public:
  // What a fetch runs: the real one, or a test's stand-in (one that throws).
  using FetchStep = std::function<void(const TillFetchSettings&)>;
  UpdateFetcher() = default;
  explicit UpdateFetcher(FetchStep step) : step_(std::move(step)) {}
  // Waits for a running fetch.
  ~UpdateFetcher() override;
  UpdateFetcher(const UpdateFetcher&) = delete;
  UpdateFetcher& operator=(const UpdateFetcher&) = delete;

  std::optional<TillUpdateProgress> progress() const override;
  std::optional<TillUpdateFailure> failure() const override;
  bool start(TillFetchSettings settings) override;
  void join() override;
  void pause() override;
  void resume() override;

  // One fetch, on the calling thread. Returns when it has kept the update, found nothing to do,
  // or failed (logged under "vantolo_lib::orrinde::updates"); a cut download resumes next time.
  void fetch_now(const TillFetchSettings& settings);
  bool running() const { return running_.load(); }

 private:
  void fetch(const TillFetchSettings& s);
  void set_progress(std::optional<TillUpdateProgress> p);
  void set_failure(std::optional<TillUpdateFailure> f);

  mutable std::mutex progress_lock_;
  std::optional<TillUpdateProgress> progress_;
  mutable std::mutex failure_lock_;
  std::optional<TillUpdateFailure> failure_;

  FetchStep step_;
  std::mutex thread_lock_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> paused_{0};
};

}  // namespace vantolo::sync
