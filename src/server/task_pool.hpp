// A fixed set of worker threads that run posted tasks in order of arrival, and an asynchronous
// lock whose waiters queue as tasks instead of blocking a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantolo::server {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();  // runs what is queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Runs every task queued so far and joins the workers; later posts run on the caller's thread.
  void stop();

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Held by at most one task at a time. A task that finds it held waits in a queue, not on a
// thread, so a shop's long push never ties up the workers that other requests need.
class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
 public:
  // Releases the lock when the last copy goes.
  using Held = std::shared_ptr<void>;

  // Runs `task` on `pool` with the lock held; the lock is released when `task` drops its Held.
  void acquire(TaskPool& pool, std::function<void(Held)> task);

 private:
  void release();
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::pair<TaskPool*, std::function<void(Held)>>> waiting_;
};

}  // namespace vantolo::server
