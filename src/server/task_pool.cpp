// Worker threads for the service's handlers and the asynchronous lock of a shop.
#include "server/task_pool.hpp"

#include <algorithm>
#include <utility>

namespace vantolo::server {

// Workers take tasks from one queue in order until stop() has been called and the queue is empty.
// An AsyncLock passes its hold along inside the posted task as a shared pointer: when the last
// copy goes, release() posts the longest waiting task to that task's own pool, or marks the lock
// free.
TaskPool::TaskPool(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
    threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { stop(); }

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
  }
  task();
}

void TaskPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // With nothing queued the wait ends only when stopping, so tasks queued before stop() still
      // run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void AsyncLock::acquire(TaskPool& pool, std::function<void(Held)> task) {
  {
    std::lock_guard lock(mu_);
    if (held_) {
      waiting_.emplace_back(&pool, std::move(task));
      return;
    }
    held_ = true;
  }
  // The pointer is null but its deleter still runs; `self` keeps the lock alive until then.
  Held held(nullptr, [self = shared_from_this()](void*) { self->release(); });
  pool.post([task = std::move(task), held = std::move(held)]() mutable { task(std::move(held)); });
}

void AsyncLock::release() {
  std::pair<TaskPool*, std::function<void(Held)>> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays true here, so a newcomer in acquire() queues behind the others.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  Held held(nullptr, [self = shared_from_this()](void*) { self->release(); });
  next.first->post(
      [task = std::move(next.second), held = std::move(held)]() mutable { task(std::move(held)); });
}

}  // namespace vantolo::server
