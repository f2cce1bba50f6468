#include "db/wal_checkpoints.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "core/log.hpp"
#include "db/keystore.hpp"
#include "platform/threads.hpp"

namespace vantolo::db {

struct WalCheckpoints::State {
  Db conn;
  std::mutex mu;
  std::condition_variable cv;
  bool due = false;              // a commit left the log past its size
  bool copying_now = false;      // the thread copies the log
  bool stop = false;             // the owner is going
  std::condition_variable idle;  // the thread has run a copy
  std::atomic<uint64_t> runs{0};
  std::atomic<uint64_t> writer_runs{0};
  std::function<void()> before_each;
  std::mutex copying;               // held by whoever copies the log, the thread or the writer
  std::atomic<bool> bounded{true};  // false: the writer never copies (benches compare)
  // Read and set by the writer's commits only, under its write lock.
  int last_pages = 0;  // the log's size after the last commit
  int retry_at = 0;    // the size from which the writer tries again after a copy of its own
  int big_pages = 0;   // of the log's pages, those brought by commits of LOG_PAGES or more
};

namespace {

// The writer copies what is left of the log itself, under its write lock, after the thread's
// copy under way if any: nothing is added to the log meanwhile, so when all of it is copied the
// next write starts it over.
void copy_rest(WalCheckpoints::State& state, sqlite3* writer, const char* name, int log_pages) {
  {
    std::lock_guard copying(state.copying);
    (void)sqlite3_wal_checkpoint_v2(writer, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  state.writer_runs.fetch_add(1);
  // Either the log starts over at the next write, and this is forgotten, or a read's snapshot
  // held the copy or the start back: then not at every commit until the read ends.
  state.retry_at = log_pages + WalCheckpoints::LOG_PAGES / 4;
}

// Called by the writer's commit, under its write lock: notes that a checkpoint is due, and past
// the hard size copies the rest itself. The hard size counts the small commits' pages only: what
// a big commit (an import's, a catch-up's) brought is the thread's to copy, so neither that
// commit nor the sale after it copies those pages or waits for the thread's copy of them; with
// them the log still stops at twice the hard size.
int on_commit(void* arg, sqlite3* writer, const char* name, int log_pages) {
  auto* state = static_cast<WalCheckpoints::State*>(arg);
  const bool started_over = log_pages < state->last_pages;
  const int added = started_over ? log_pages : log_pages - state->last_pages;
  state->last_pages = log_pages;
  if (started_over) {
    state->retry_at = 0;
    state->big_pages = 0;
  }
  if (added >= WalCheckpoints::LOG_PAGES) state->big_pages += added;
  if (log_pages < WalCheckpoints::LOG_PAGES) return SQLITE_OK;
  {
    std::lock_guard lock(state->mu);
    state->due = true;
  }
  state->cv.notify_one();
  if (!state->bounded.load()) return SQLITE_OK;
  const int hard =
      std::min(WalCheckpoints::HARD_PAGES + state->big_pages, 2 * WalCheckpoints::HARD_PAGES);
  if (log_pages >= std::max(hard, state->retry_at)) copy_rest(*state, writer, name, log_pages);
  return SQLITE_OK;
}

void run_checkpoints(WalCheckpoints::State& state) {
  bool warned = false;
  std::unique_lock lock(state.mu);
  for (;;) {
    state.cv.wait(lock, [&] { return state.due || state.stop; });
    if (state.stop) return;
    state.due = false;
    state.copying_now = true;
    lock.unlock();
    if (state.before_each) state.before_each();
    // Passive: copies what no reader still needs, waiting for no one and keeping no one
    // waiting; what a long read holds back is copied by a later one.
    int rc = SQLITE_OK;
    {
      std::lock_guard copying(state.copying);
      rc = sqlite3_wal_checkpoint_v2(state.conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr);
    }
    state.runs.fetch_add(1);
    {
      std::lock_guard done(state.mu);
      state.copying_now = false;
    }
    state.idle.notify_all();
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && !warned) {
      core::log_for("vantolo_lib::db")
          .warn("the write-ahead log could not be copied into the database file: {}",
                sqlite3_errstr(rc));
      warned = true;
    }
    lock.lock();
  }
}

}  // namespace

Result<std::unique_ptr<WalCheckpoints>> WalCheckpoints::start(Db& writer,
                                                              std::function<void()> before_each) {
  auto state = std::make_shared<State>();
  state->before_each = std::move(before_each);
  state->conn = VANTOLO_TRY(open_beside(writer));
  std::unique_ptr<WalCheckpoints> out(new WalCheckpoints(state));
  try {
    out->thread_ =
        platform::spawn_named_thread("vantolo-checkpoint", [s = state] { run_checkpoints(*s); });
  } catch (const std::system_error&) {
    return core::fail(AppError::internal());
  }
  // The log's file is cut back to its limit whenever the log starts over.
  VANTOLO_TRY(out->bound_log(writer, true));
  // Replaces the writer's own checkpoints (which are this same hook, the engine's).
  sqlite3_wal_hook(writer.raw(), on_commit, state.get());
  return out;
}

Status WalCheckpoints::bound_log(Db& writer, bool on) {
  state_->bounded.store(on);
  return writer.exec(fmt::format("PRAGMA journal_size_limit = {};", on ? FILE_LIMIT : -1));
}

WalCheckpoints::~WalCheckpoints() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_one();
  state_->idle.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpoints::wait_for_copy(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mu);
  state_->idle.wait_for(lock, bound,
                        [&] { return state_->stop || (!state_->due && !state_->copying_now); });
}

uint64_t WalCheckpoints::runs() const { return state_->runs.load(); }

uint64_t WalCheckpoints::writer_runs() const { return state_->writer_runs.load(); }

}  // namespace vantolo::db
