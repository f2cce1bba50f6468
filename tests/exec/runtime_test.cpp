// The one executor: its threads, a blocking pool's bound, the stop that drops queued work and
// waits for running work, and work that throws, which ends only itself.
#include "exec/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace vantolo;

std::size_t own_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, MakesItsThreadsAtStartAndEndsThemAtShutdown) {
  // ThreadSanitizer starts a thread of its own with the process's first thread: made here, before
  // the count, it is not taken for one of the runtime's.
  std::thread([] {}).join();
  const std::size_t before = own_threads();
  {
    exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 3, .io_threads = 2});
    runtime.blocking_pool("hashes", 2);
    EXPECT_EQ(runtime.thread_count(), 7u);
    EXPECT_EQ(own_threads(), before + 7);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) boost::asio::post(runtime.executor(), [&] { ++ran; });
    boost::asio::post(runtime.io(), [&] { ++ran; });
    while (ran < 21) std::this_thread::yield();
    EXPECT_EQ(own_threads(), before + 7) << "work makes no threads";
    runtime.shutdown();
    EXPECT_EQ(own_threads(), before);
  }
  EXPECT_EQ(own_threads(), before);
}

TEST(Runtime, ABlockingPoolRunsAtMostItsThreadsAtOnce) {
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 1, .io_threads = 0});
  exec::BlockingPool& pool = runtime.blocking_pool("hashes", 2);
  std::atomic<int> now{0}, most{0}, done{0};
  for (int i = 0; i < 12; ++i)
    pool.post([&] {
      int n = ++now;
      for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --now;
      ++done;
    });
  while (done < 12) std::this_thread::yield();
  EXPECT_EQ(most.load(), 2);
}

TEST(Runtime, ShutdownWaitsForRunningWorkAndDropsQueuedWork) {
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 1, .io_threads = 1});
  std::promise<void> release;
  std::atomic<bool> running{false}, finished{false}, queued_ran{false};
  boost::asio::post(runtime.executor(), [&] {
    running = true;
    release.get_future().wait();
    finished = true;
  });
  boost::asio::post(runtime.executor(), [&] { queued_ran = true; });
  // A timer on the I/O context far in the future must not hold the stop up.
  boost::asio::steady_timer timer(runtime.io(), std::chrono::hours(1));
  timer.async_wait([](const boost::system::error_code&) {});
  while (!running) std::this_thread::yield();
  runtime.stop();
  release.set_value();
  runtime.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
}

// Work that throws on an I/O thread, the task pool or a blocking pool ends only itself, whether
// posted through the pool or straight onto its executor: the thread goes on serving the work that
// follows, and a thread body that throws ends only that thread.
TEST(Runtime, AnExceptionEndsOnlyThePieceOfWorkThatThrewIt) {
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 1, .io_threads = 1});
  exec::BlockingPool& pool = runtime.blocking_pool("hashes", 1);
  auto task_strand = boost::asio::make_strand(runtime.executor());
  struct Place {
    const char* what;
    std::function<void(std::function<void()>)> post;
  };
  const std::vector<Place> places = {
      {"an I/O thread", [&](std::function<void()> w) { boost::asio::post(runtime.io(), w); }},
      {"a blocking pool", [&](std::function<void()> w) { pool.post(std::move(w)); }},
      // Straight onto the executors, with no boundary of the work's own.
      {"the task pool's executor",
       [&](std::function<void()> w) { boost::asio::post(runtime.executor(), w); }},
      {"a blocking pool's executor",
       [&](std::function<void()> w) { boost::asio::post(pool.executor(), w); }},
      {"a strand on the task pool",
       [&](std::function<void()> w) { boost::asio::post(task_strand, w); }},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.what);
    for (int i = 0; i < 3; ++i) {
      p.post([] { throw std::runtime_error("broken"); });
      p.post([] { throw 7; });
    }
    std::promise<void> after;
    p.post([&] { after.set_value(); });
    after.get_future().get();  // the one thread of each kind lived to run it
  }
  std::atomic<bool> ran{false};
  exec::Thread t = exec::start_thread({}, "thrower", [&] {
    ran = true;
    throw std::logic_error("out of its body");
  });
  t.join();
  EXPECT_TRUE(ran.load());
  runtime.shutdown();
}

}  // namespace
