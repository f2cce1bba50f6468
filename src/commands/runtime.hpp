// The asynchronous runtime: one pool of worker threads for the task commands (and the servers
// and loops that later join it), stopped in a fixed order at shutdown.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vantolo::commands {

class Runtime {
 public:
  explicit Runtime(unsigned threads) : pool_(threads) {}
  // Shuts down if nobody has yet.
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Takes no new work, drops work not yet started (its handlers are destroyed unrun) and waits
  // for the work that is running. Everything the work reads must outlive this call.
  void shutdown() {
    stop();
    join();
  }
  // The two halves of shutdown: stop returns at once, join waits for the running work.
  void stop() { pool_.stop(); }
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace vantolo::commands
