// The phone commands' queue onto a real worker pool: addresses take turns, one address is held
// to its share, and a command whose client gave up before its turn never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exec/runtime.hpp"
#include "hub/phones.hpp"

namespace vantolo::hub::command_queue_test {
namespace {

using namespace std::chrono_literals;

class PhoneCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    pool.stop();
    pool.join();
  }

  // Queues a command of `address` that notes its name when it runs.
  bool offer(const std::string& address, const std::string& name,
             std::shared_ptr<const std::atomic<bool>> given_up = nullptr) {
    std::function<void()> work = [this, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
    return queue->offer(address, std::move(given_up), work);
  }
  // Holds the one worker until `release` is set.
  void hold_the_worker() {
    std::function<void()> work = [this] { release.get_future().wait(); };
    ASSERT_TRUE(queue->offer("127.0.0.9", nullptr, work));
  }
  bool wait_for(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu);
      if (ran.size() >= n && queue->held() == 0) return true;
    }
    return false;
  }

  exec::BlockingPool pool{"phone-commands-test", 2};
  std::shared_ptr<PhoneCommandQueue> queue = std::make_shared<PhoneCommandQueue>(
      [this](std::function<void()> w) { pool.post(std::move(w)); }, 1, 3);
  std::promise<void> release;
  std::mutex mu;
  std::vector<std::string> ran;  // guarded by mu
};

TEST_F(PhoneCommands, AddressesTakeTurnsWithinTheirShareAndCommandsGivenUpOnNeverRun) {
  hold_the_worker();
  // The device fills its share at once; the phone's commands come after, and take every other
  // turn.
  EXPECT_TRUE(offer("127.0.0.2", "device 1"));
  EXPECT_TRUE(offer("127.0.0.2", "device 2"));
  EXPECT_TRUE(offer("127.0.0.2", "device 3"));
  EXPECT_FALSE(offer("127.0.0.2", "device 4")) << "past its share";
  EXPECT_TRUE(offer("127.0.0.3", "phone 1"));
  EXPECT_TRUE(offer("127.0.0.3", "phone 2"));
  // A command given up on leaves its place to the address's next one.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(offer("127.0.0.3", "phone given up", gone));
  gone->store(true);
  EXPECT_TRUE(offer("127.0.0.3", "phone 3"));
  EXPECT_EQ(queue->held(), 7u);
  release.set_value();
  ASSERT_TRUE(wait_for(6));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"device 1", "phone 1", "device 2", "phone 2", "device 3",
                                           "phone 3"}));
}

}  // namespace
}  // namespace vantolo::hub::command_queue_test
