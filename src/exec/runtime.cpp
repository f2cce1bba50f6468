// The runtime's threads: named, started at construction, stopped in one fixed order.
#include "exec/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace vantolo::exec {

BlockingPool::BlockingPool(std::string name, unsigned threads)
    : name_(std::move(name)), threads_(threads == 0 ? 1 : threads), pool_(threads_) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

void BlockingPool::post(std::function<void()> work) {
  boost::asio::post(pool_.get_executor(), std::move(work));
}

Runtime::Runtime(RuntimeOptions options) : options_(options), tasks_(options.task_threads) {
  if (options_.io_threads == 0) return;
  io_work_.emplace(boost::asio::make_work_guard(io_));
  for (unsigned i = 0; i < options_.io_threads; ++i) {
    io_threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vantolo-io");
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

BlockingPool& Runtime::blocking_pool(std::string name, unsigned threads) {
  std::lock_guard lock(pools_mu_);
  return pools_.emplace_back(std::move(name), threads);
}

std::size_t Runtime::thread_count() const {
  std::lock_guard lock(pools_mu_);
  std::size_t n = io_threads_.size() + options_.task_threads;
  for (const BlockingPool& p : pools_) n += p.threads();
  return n;
}

void Runtime::stop() {
  io_work_.reset();
  io_.stop();
  tasks_.stop();
  std::lock_guard lock(pools_mu_);
  for (BlockingPool& p : pools_) p.stop();
}

void Runtime::join() {
  for (auto& t : io_threads_)
    if (t.joinable()) t.join();
  tasks_.join();
  std::lock_guard lock(pools_mu_);
  for (BlockingPool& p : pools_) p.join();
}

}  // namespace vantolo::exec
