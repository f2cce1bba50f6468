// The phone commands' queue onto a real worker pool: addresses take turns, one address is held
// to its share, a command whose client gave up before its turn never runs, and one session's
// commands run one at a time in the order they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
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
             std::shared_ptr<const std::atomic<bool>> given_up = nullptr,
             const std::string& session = "") {
    std::function<void()> work = [this, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
    return queue->offer(address, session, std::move(given_up), work);
  }
  // Holds the one worker until `release` is set.
  void hold_the_worker() {
    std::function<void()> work = [this] { release.get_future().wait(); };
    ASSERT_TRUE(queue->offer("127.0.0.9", "", nullptr, work));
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

// Four workers, and one address with two sessions: each session's next command starts only once
// its previous one has ended, while the other session's go on beside it.
TEST(PhoneCommandOrder, OneSessionsCommandsRunOneAtATimeInTheOrderTheyCame) {
  exec::BlockingPool pool{"phone-commands-order", 4};
  auto queue = std::make_shared<PhoneCommandQueue>(
      [&pool](std::function<void()> w) { pool.post(std::move(w)); }, 4, 32);
  std::mutex mu;
  std::vector<std::string> events;     // guarded by mu
  std::map<std::string, int> running;  // per session; guarded by mu
  int overlapped = 0, beside = 0;      // guarded by mu
  std::promise<void> first_may_end;
  std::shared_future<void> release = first_may_end.get_future().share();
  std::atomic<int> ended{0};
  auto offer = [&](const std::string& session, const std::string& name, bool held) {
    std::function<void()> work = [&, session, name, held] {
      {
        std::lock_guard lock(mu);
        if (running[session]++ > 0) ++overlapped;
        for (const auto& [other, n] : running)
          if (other != session && n > 0) ++beside;
        events.push_back(name);
      }
      if (held) release.wait();
      std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(mu);
        --running[session];
      }
      ++ended;
    };
    return queue->offer("127.0.0.2", session, nullptr, work);
  };
  // The sale held on its worker: the same session's read of it waits, the other session's calls
  // run meanwhile.
  ASSERT_TRUE(offer("a", "a complete_sale", true));
  ASSERT_TRUE(offer("a", "a get_sale", false));
  ASSERT_TRUE(offer("a", "a list_items", false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(offer("b", "b call " + std::to_string(i), false));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       ended < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  {
    // The sale and the other session's first call start on two workers at once: either may note
    // itself first.
    std::lock_guard lock(mu);
    std::vector<std::string> b_calls;
    for (const auto& e : events)
      if (e.starts_with("b ")) b_calls.push_back(e);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_NE(std::find(events.begin(), events.end(), "a complete_sale"), events.end());
    EXPECT_EQ(b_calls, (std::vector<std::string>{"b call 0", "b call 1", "b call 2"}));
  }
  first_may_end.set_value();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (ended < 6 || queue->held() > 0) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  pool.stop();
  pool.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(overlapped, 0) << "a session's commands ran side by side";
  EXPECT_GT(beside, 0) << "the other session waited for the first";
  std::vector<std::string> of_a;
  for (const auto& e : events)
    if (e.starts_with("a ")) of_a.push_back(e);
  EXPECT_EQ(of_a, (std::vector<std::string>{"a complete_sale", "a get_sale", "a list_items"}));
}

}  // namespace
}  // namespace vantolo::hub::command_queue_test
