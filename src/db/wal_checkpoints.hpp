// WalCheckpoints: the write-ahead log copied back into the database file on a connection and a
// thread of its own, never by a commit under the write lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "db/db.hpp"

namespace vantolo::db {

// The engine copies the log into the file (a checkpoint) on the commit that finds the log past
// its size, under that commit's write lock: a sale that happens to be that commit holds every
// other write up for as long as the copy and its flush take (a fifth of a second after an
// import's thousands of pages). Once started on a writer, the writer's own checkpoints are off;
// its commits only tell this when the log is past the size, and a thread of its own copies the
// log back on a connection of its own, beside the writer's commits, never blocking them.
//
// The log starts over from its beginning only at a write that finds all of it copied. A writer
// that never pauses (a burst of sales, a catch-up sync) always finds the last few commits left
// after each of the thread's copies, so the log would grow for as long as the burst lasts. Past
// HARD_PAGES the writer's commit copies what is left itself, under its write lock, so the next
// write starts the log over (the thread has copied all but the last commits, so this is short);
// the file is then cut back to FILE_LIMIT. The pages of a commit that brought LOG_PAGES or more
// (an import's, a catch-up's) are the thread's to copy: the hard size counts the other commits'
// pages only, so neither that commit nor the sale after it copies them or waits for their copy;
// with them the log still stops at twice the hard size. What a reader's snapshot still needs is
// never copied; after a copy that such a read held back, the writer tries again only once the log
// has grown by a quarter of LOG_PAGES more.
class WalCheckpoints {
 public:
  // The log's size, in pages, from which a checkpoint is run: the engine's own default.
  static constexpr int LOG_PAGES = 1000;
  // The log's size, in pages, past which the writer's commit copies what is left itself.
  static constexpr int HARD_PAGES = 8 * 1024;
  // The size the log's file is cut back to when the log starts over (journal_size_limit).
  static constexpr int64_t FILE_LIMIT = 16 * 1024 * 1024;

  // Opens the checkpoints' connection beside `writer` (same file, same key), hooks the writer's
  // commits and starts the thread. Fails, leaving the writer as it was, when no connection or
  // thread can be had. The writer is touched here only, so call it with nothing else using it;
  // its commits then reach this, so it must be closed before this goes (its owner declares this
  // before the writer).
  // `before_each` runs on the thread before each checkpoint (tests hold it there).
  static Result<std::unique_ptr<WalCheckpoints>> start(Db& writer,
                                                       std::function<void()> before_each = {});

  WalCheckpoints(const WalCheckpoints&) = delete;
  WalCheckpoints& operator=(const WalCheckpoints&) = delete;
  // Stops the thread after the checkpoint it runs, if any, and closes its connection.
  ~WalCheckpoints();

  // How many checkpoints have run (for tests and benches).
  uint64_t runs() const;
  // How many of them the writer ran itself, past the hard size.
  uint64_t writer_runs() const;

  // Waits, `bound` at most, until the thread has no copy due or under way. A long write made of
  // short ones (an import's pages) calls it between them, outside the write lock: its next write
  // then finds the log copied and starts it over, where otherwise the log would grow under its
  // pages to the hard size and the commit that met it (a sale's) would copy it under the lock.
  void wait_for_copy(std::chrono::milliseconds bound);

  // Benches compare with the log left unbounded (as before the hard size and the file's limit):
  // `on` false lets the log grow through a burst. Call with the writer's lock held.
  Status bound_log(Db& writer, bool on);

  struct State;

 private:
  explicit WalCheckpoints(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vantolo::db
