#include "db/wal_checkpoints.hpp"

#include <sqlcipher/sqlite3.h>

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
  bool due = false;   // a commit left the log past its size
  bool stop = false;  // the owner is going
  std::atomic<uint64_t> runs{0};
  std::function<void()> before_each;
};

namespace {

// Called by the writer's commit, under its write lock: only notes that a checkpoint is due.
int on_commit(void* arg, sqlite3*, const char*, int log_pages) {
  if (log_pages < WalCheckpoints::LOG_PAGES) return SQLITE_OK;
  auto* state = static_cast<WalCheckpoints::State*>(arg);
  {
    std::lock_guard lock(state->mu);
    state->due = true;
  }
  state->cv.notify_one();
  return SQLITE_OK;
}

void run_checkpoints(WalCheckpoints::State& state) {
  bool warned = false;
  std::unique_lock lock(state.mu);
  for (;;) {
    state.cv.wait(lock, [&] { return state.due || state.stop; });
    if (state.stop) return;
    state.due = false;
    lock.unlock();
    if (state.before_each) state.before_each();
    // Passive: copies what no reader still needs, waiting for no one and keeping no one
    // waiting; what a long read holds back is copied by a later one.
    const int rc = sqlite3_wal_checkpoint_v2(state.conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, nullptr);
    state.runs.fetch_add(1);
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
  // Replaces the writer's own checkpoints (which are this same hook, the engine's).
  sqlite3_wal_hook(writer.raw(), on_commit, state.get());
  return out;
}

WalCheckpoints::~WalCheckpoints() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_one();
  if (thread_.joinable()) thread_.join();
}

uint64_t WalCheckpoints::runs() const { return state_->runs.load(); }

}  // namespace vantolo::db
