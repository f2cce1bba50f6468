// The one executor of a program: the I/O threads every server runs on, the task pool of the
// task commands and loops, bounded pools for blocking work, and the order they stop in.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantolo::exec {

// How a runtime makes its threads: a stack of a chosen size (0: the system's default) and a call
// that names each thread as it starts (the whole name may be longer than the system keeps).
struct ThreadSetup {
  std::size_t stack_size = 0;
  std::function<void(const std::string& name)> name_thread;
};

// A joinable thread made with a chosen stack size. Dropping a thread that was not joined joins it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : id_(other.id_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { join(); }
  bool joinable() const { return joinable_; }
  void join();

 private:
  friend Thread start_thread(const ThreadSetup&, std::string, std::function<void()>);
  unsigned long id_ = 0;  // the pthread_t
  bool joinable_ = false;
};

// Starts `body` on a new thread made as `setup` says; it is named `name` before `body` runs.
// Throws std::system_error when the system cannot make the thread.
Thread start_thread(const ThreadSetup& setup, std::string name, std::function<void()> body);

// A fixed number of threads for one kind of blocking work (password hashes, file reads), so
// that work of that kind waits its turn instead of taking the threads everything else needs.
class BlockingPool {
 public:
  BlockingPool(std::string name, unsigned threads, const ThreadSetup& setup = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::io_context::executor_type executor() { return pool_.get_executor(); }
  void post(std::function<void()> work);
  const std::string& name() const { return name_; }
  unsigned threads() const { return threads_; }

  void stop();
  void join();

 private:
  std::string name_;
  unsigned threads_;
  // Served by threads of the pool's own, each inside one boundary that logs what a piece of
  // work throws and goes on serving.
  boost::asio::io_context pool_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<Thread> own_;
};

struct RuntimeOptions {
  unsigned task_threads = 4;  // task commands, loops and handlers that may block briefly; 0: none
  unsigned io_threads = 1;    // every server's sockets and timers; 0: no I/O context runs
};

// Names of a runtime's I/O and task threads, and how every thread of it (its blocking pools'
// too) is made.
struct RuntimeThreads {
  std::string io_name = "vantolo-io";
  std::string task_name = "vantolo-task";
  ThreadSetup setup;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options, RuntimeThreads threads = {});
  // A runtime of `task_threads` task workers and no I/O threads.
  explicit Runtime(unsigned task_threads)
      : Runtime(RuntimeOptions{.task_threads = task_threads, .io_threads = 0}) {}
  // Shuts down if nobody has yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The task pool.
  boost::asio::io_context::executor_type executor() { return tasks_.get_executor(); }
  // The I/O context, run by the I/O threads until shutdown. Servers and timers live on it;
  // nothing that blocks may run here.
  boost::asio::io_context& io() { return io_; }
  // A pool of its own for one kind of blocking work, owned by the runtime and stopped with it.
  BlockingPool& blocking_pool(std::string name, unsigned threads);

  // The threads this runtime runs, for tests and the start-up line's bookkeeping.
  std::size_t thread_count() const;

  // Takes no new work, drops work not yet started (its handlers are destroyed unrun) and waits
  // for the work that is running. Everything the work reads must outlive this call. The order:
  // I/O first (no new request reaches a pool), then the task pool, then the blocking pools.
  void shutdown() {
    stop();
    join();
  }
  // The two halves of shutdown: stop returns at once, join waits for the running work.
  void stop();
  void join();

 private:
  RuntimeOptions options_;
  RuntimeThreads threads_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::vector<Thread> io_threads_;
  boost::asio::io_context tasks_;  // served by the task threads as the I/O context is by its own
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      tasks_work_;
  std::vector<Thread> task_threads_;
  mutable std::mutex pools_mu_;
  std::list<BlockingPool> pools_;  // a list: references handed out stay valid
};

}  // namespace vantolo::exec
