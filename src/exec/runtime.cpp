// The runtime's threads: named, started at construction, stopped in one fixed order.
#include "exec/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/log.hpp"

namespace vantolo::exec {

namespace {

void default_name(const std::string& name) {
  char sys[16];
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  std::memcpy(sys, name.data(), n);
  sys[n] = '\0';
  pthread_setname_np(pthread_self(), sys);
}

struct Start {
  std::string name;
  std::function<void(const std::string&)> name_thread;
  std::function<void()> body;
};

void log_fault(const std::string& thread, const char* what) {
  try {
    core::log_for("vantolo_lib::exec")
        .error("an error escaped a piece of work on thread {}: {}", thread, what);
  } catch (...) {
    // The log itself failed: the thread still goes on.
  }
}

// What escapes a thread's body is logged and ends only the thread.
void* run_start(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  try {
    if (start->name_thread) {
      start->name_thread(start->name);
    } else {
      default_name(start->name);
    }
    start->body();
  } catch (const std::exception& e) {
    log_fault(start->name, e.what());
  } catch (...) {
    log_fault(start->name, "not a standard exception");
  }
  return nullptr;
}

// Runs an io_context until it returns by itself (it is stopped). A handler that throws ends only
// its own piece of work: the fault is logged and the thread goes back to serving, which Asio
// allows without a restart. Every run loop of the runtime, I/O, task and blocking pool, runs
// inside one.
template <typename F> void serve_work(const std::string& name, F serve) {
  for (;;) {
    try {
      serve();
      return;
    } catch (const std::exception& e) {
      log_fault(name, e.what());
    } catch (...) {
      log_fault(name, "not a standard exception");
    }
  }
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(id_), nullptr);
}

Thread start_thread(const ThreadSetup& setup, std::string name, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (setup.stack_size != 0) pthread_attr_setstacksize(&attr, setup.stack_size);
  auto start = std::make_unique<Start>(Start{std::move(name), setup.name_thread, std::move(body)});
  pthread_t id{};
  int rc = pthread_create(&id, &attr, run_start, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "could not start a thread");
  start.release();
  Thread t;
  t.id_ = static_cast<unsigned long>(id);
  t.joinable_ = true;
  return t;
}

BlockingPool::BlockingPool(std::string name, unsigned threads, const ThreadSetup& setup)
    : name_(std::move(name)), threads_(threads == 0 ? 1 : threads) {
  work_.emplace(boost::asio::make_work_guard(pool_));
  for (unsigned i = 0; i < threads_; ++i)
    own_.push_back(
        start_thread(setup, name_, [this] { serve_work(name_, [this] { pool_.run(); }); }));
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::stop() {
  work_.reset();
  pool_.stop();
}

void BlockingPool::join() {
  for (Thread& t : own_) t.join();
}

// Each piece of work also carries a boundary of its own, so what it throws is logged under the
// pool's name without unwinding the thread's run loop.
void BlockingPool::post(std::function<void()> work) {
  boost::asio::post(pool_.get_executor(), [name = &name_, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log_fault(*name, e.what());
    } catch (...) {
      log_fault(*name, "not a standard exception");
    }
  });
}

Runtime::Runtime(RuntimeOptions options, RuntimeThreads threads)
    : options_(options), threads_(std::move(threads)) {
  tasks_work_.emplace(boost::asio::make_work_guard(tasks_));
  for (unsigned i = 0; i < options_.task_threads; ++i)
    task_threads_.push_back(start_thread(threads_.setup, threads_.task_name, [this] {
      serve_work(threads_.task_name, [this] { tasks_.run(); });
    }));
  if (options_.io_threads == 0) return;
  io_work_.emplace(boost::asio::make_work_guard(io_));
  for (unsigned i = 0; i < options_.io_threads; ++i)
    io_threads_.push_back(start_thread(threads_.setup, threads_.io_name, [this] {
      serve_work(threads_.io_name, [this] { io_.run(); });
    }));
}

Runtime::~Runtime() { shutdown(); }

BlockingPool& Runtime::blocking_pool(std::string name, unsigned threads) {
  std::lock_guard lock(pools_mu_);
  return pools_.emplace_back(std::move(name), threads, threads_.setup);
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
  tasks_work_.reset();
  tasks_.stop();
  std::lock_guard lock(pools_mu_);
  for (BlockingPool& p : pools_) p.stop();
}

void Runtime::join() {
  for (auto& t : io_threads_) t.join();
  for (auto& t : task_threads_) t.join();
  std::lock_guard lock(pools_mu_);
  for (BlockingPool& p : pools_) p.join();
}

}  // namespace vantolo::exec
