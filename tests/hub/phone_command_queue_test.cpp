// The phone commands' queue onto a real worker pool: addresses take turns, one address is held
// to its share, a command whose client gave up before its turn never runs, and one session's
// commands run one at a time in the order they came, whatever their address or class. Calls of
// someone signed in go first; those of sessions no one signed in to hold one worker at most and a
// bounded part of the queue, sign-ins before the rest; stopped workers let go of every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
             std::shared_ptr<net::RequestFate> given_up = nullptr,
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
  auto gone = std::make_shared<net::RequestFate>();
  EXPECT_TRUE(offer("127.0.0.3", "phone given up", gone));
  gone->client_gone();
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
  int overlapped = 0;                  // guarded by mu
  std::promise<void> first_may_end;
  std::shared_future<void> release = first_may_end.get_future().share();
  std::atomic<int> ended{0};
  auto offer = [&](const std::string& session, const std::string& name, bool held) {
    std::function<void()> work = [&, session, name, held] {
      {
        std::lock_guard lock(mu);
        if (running[session]++ > 0) ++overlapped;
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
  // Until the other session's three have ended and the sale has begun: on a busy machine the
  // sale's worker may start after all three.
  auto noted = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (ended < 3 || noted() < 4) && std::chrono::steady_clock::now() < until;)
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
  // The other session's three ended while the sale was still held: they never waited for it.
  const int ended_while_held = ended.load();
  first_may_end.set_value();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (ended < 6 || queue->held() > 0) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  pool.stop();
  pool.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(overlapped, 0) << "a session's commands ran side by side";
  EXPECT_EQ(ended_while_held, 3) << "the other session waited for the first";
  std::vector<std::string> of_a;
  for (const auto& e : events)
    if (e.starts_with("a ")) of_a.push_back(e);
  EXPECT_EQ(of_a, (std::vector<std::string>{"a complete_sale", "a get_sale", "a list_items"}));
}

// Work held on its worker until released, and calls that note their names as they run, on a pool
// of two workers with the classes' bounds small.
class PhoneCallClasses : public ::testing::Test {
 protected:
  using Class = PhoneCallClass;
  void TearDown() override {
    for (auto& [name, gate] : gates) gate.set_value();
    if (pool) {
      pool->stop();
      pool->join();
    }
  }

  // Offers a call that notes `name` as it starts, then waits for `name`'s gate when it has one.
  bool offer(Class kind, const std::string& address, const std::string& name,
             const std::string& session = "", bool held = false,
             std::shared_ptr<net::RequestFate> given_up = nullptr) {
    std::shared_future<void> gate;
    if (held) gate = gates[name].get_future().share();
    PhoneCall call{address,
                   session,
                   kind,
                   std::move(given_up),
                   [this, name, gate] {
                     {
                       std::lock_guard lock(mu);
                       ran.push_back(name);
                     }
                     if (gate.valid()) gate.wait();
                   },
                   [this, name] {
                     std::lock_guard lock(mu);
                     turned_away.push_back(name);
                   }};
    return queue->offer(call);
  }
  void release(const std::string& name) {
    gates.at(name).set_value();
    gates.erase(name);
  }
  // Waits (within a bound) until `names` have all started.
  bool started(const std::vector<std::string>& names) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      std::lock_guard lock(mu);
      if (std::all_of(names.begin(), names.end(), [&](const std::string& n) {
            return std::find(ran.begin(), ran.end(), n) != ran.end();
          }))
        return true;
    }
    return false;
  }
  bool drained() {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms))
      if (queue->held() == 0) return true;
    return false;
  }
  std::vector<std::string> ran_now() {
    std::lock_guard lock(mu);
    return ran;
  }

  std::unique_ptr<exec::BlockingPool> pool =
      std::make_unique<exec::BlockingPool>("phone-classes-test", 2);
  std::shared_ptr<PhoneCommandQueue> queue = std::make_shared<PhoneCommandQueue>(
      [this](std::function<void()> w) { pool->post(std::move(w)); },
      PhoneQueueBounds{.running = 2,
                       .per_address = 32,
                       .pinless_running = 1,
                       .sign_ins_waiting = 2,
                       .pinless_waiting = 4,
                       .turn_step = 1s});
  std::map<std::string, std::promise<void>> gates;
  std::mutex mu;
  std::vector<std::string> ran;          // guarded by mu
  std::vector<std::string> turned_away;  // guarded by mu
};

// Calls of someone signed in run on a worker left free while a call of no one's holds the other,
// and the calls of no one's offered before them wait for it; once the workers are all held, what
// waits goes as a worker frees: signed in first, then the classes of no one's taking turns.
TEST_F(PhoneCallClasses, SignedInCallsGoFirstAndNoOnesCallsHoldOneWorkerAtMost) {
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.2", "pinless held", "", true));
  ASSERT_TRUE(started({"pinless held"}));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.3", "pinless 1"));
  ASSERT_TRUE(offer(Class::sign_in, "127.0.0.4", "sign-in 1"));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.5", "sale 1"));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.6", "sale 2"));
  // The sales pass the calls of no one's waiting before them, on the worker left free; those
  // wait while one of their class runs, whatever workers are free.
  ASSERT_TRUE(started({"sale 1", "sale 2"}));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       queue->held() > 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(queue->held(), 3u);
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"pinless held", "sale 1", "sale 2"}));

  // Both workers held by sales: calls of every class wait, offered the rest first.
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.5", "sale held", "", true));
  ASSERT_TRUE(started({"sale held"}));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.3", "pinless 2"));
  ASSERT_TRUE(offer(Class::sign_in, "127.0.0.7", "sign-in 2"));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.6", "sale 3"));
  release("pinless held");
  ASSERT_TRUE(started({"sale 3", "sign-in 1", "sign-in 2", "pinless 1", "pinless 2"}));
  release("sale held");
  ASSERT_TRUE(drained());
  EXPECT_EQ(ran_now(),
            (std::vector<std::string>{"pinless held", "sale 1", "sale 2", "sale held", "sale 3",
                                      "sign-in 1", "pinless 1", "sign-in 2", "pinless 2"}));
}

// Past its class's bound, a call of no one's takes the newest waiting call of the address holding
// the most of that class when it holds more, which is answered busy and never runs; else it is
// refused. Sign-ins have a bound of their own, and calls of someone signed in none of these.
// Calls given up on leave their places without an answer.
TEST_F(PhoneCallClasses, NoOnesCallsAreBoundedAsAClassAndTheAddressHoldingTheMostGivesWay) {
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "sale held 1", "", true));
  ASSERT_TRUE(started({"sale held 1"}));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "sale held 2", "", true));
  ASSERT_TRUE(started({"sale held 2"}));
  auto gone = std::make_shared<net::RequestFate>();
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.2", "flood 1"));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.2", "flood 2", "", false, gone));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.2", "flood 3"));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.2", "flood 4"));
  // The class is full: the flood's address gives way to a newcomer while it holds more.
  EXPECT_TRUE(offer(Class::pinless, "127.0.0.3", "phone 1"));
  EXPECT_TRUE(offer(Class::pinless, "127.0.0.3", "phone 2"));
  EXPECT_FALSE(offer(Class::pinless, "127.0.0.3", "phone 3")) << "holding as many as the flood";
  EXPECT_FALSE(offer(Class::pinless, "127.0.0.2", "flood 5")) << "holding the most";
  // One given up on leaves its place to its own address's next.
  gone->client_gone();
  EXPECT_TRUE(offer(Class::pinless, "127.0.0.2", "flood 6"));
  // Sign-ins are counted apart: the flood's full class leaves them their places, and theirs is
  // bounded alike.
  EXPECT_TRUE(offer(Class::sign_in, "127.0.0.2", "flood sign-in 1"));
  EXPECT_TRUE(offer(Class::sign_in, "127.0.0.2", "flood sign-in 2"));
  EXPECT_FALSE(offer(Class::sign_in, "127.0.0.2", "flood sign-in 3"));
  EXPECT_TRUE(offer(Class::sign_in, "127.0.0.4", "right PIN"));
  // Calls of someone signed in are held to their address's share alone.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(offer(Class::signed_in, "127.0.0.3", "sale " + std::to_string(i)));
  EXPECT_EQ(queue->held(), 2u + 4u + 2u + 8u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(turned_away, (std::vector<std::string>{"flood 4", "flood 3", "flood sign-in 2"}));
  }
  // One worker drains them, in the order it picks them.
  release("sale held 1");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       queue->held() > 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  release("sale held 2");
  ASSERT_TRUE(drained());
  std::vector<std::string> expected{"sale held 1", "sale held 2"};
  for (int i = 0; i < 8; ++i) expected.push_back("sale " + std::to_string(i));
  // Then the sign-ins and the rest taking turns, and within each class the addresses.
  for (const char* n : {"flood sign-in 1", "flood 1", "right PIN", "phone 1", "flood 6", "phone 2"})
    expected.push_back(n);
  auto got = ran_now();
  EXPECT_EQ(got, expected);
  std::lock_guard lock(mu);
  EXPECT_EQ(turned_away.size(), 3u) << "a call given up on is not answered busy";
}

// One session's calls run one at a time in the order they came, though they came from two
// addresses and in two classes (offered before and after its sign-in): its later call waits for
// its earlier one with a worker free, while another session's runs.
TEST_F(PhoneCallClasses, OneSessionsCallsKeepTheirOrderAcrossAddressesAndClasses) {
  ASSERT_TRUE(offer(Class::sign_in, "127.0.0.2", "S sign-in", "S", true));
  ASSERT_TRUE(started({"S sign-in"}));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale", "S"));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.4", "S status", "S"));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "T sale", "T"));
  ASSERT_TRUE(started({"T sale"}));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       queue->held() > 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"S sign-in", "T sale"}));
  release("S sign-in");
  ASSERT_TRUE(drained());
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"S sign-in", "T sale", "S sale", "S status"}));
}

// Sign-ins that never end (each offers the next as it runs, from two addresses) beside a new
// phone's first call and another call of no one's: the classes of no one's take turns, so each of
// those waits behind one sign-in at most, and the sign-ins go on after them.
TEST_F(PhoneCallClasses, NoOnesClassesTakeTurnsAndNoneWaitsBehindAnEndlessLineOfAnother) {
  // One after the other, so that they note themselves in that order.
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "sale held 1", "", true));
  ASSERT_TRUE(started({"sale held 1"}));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "sale held 2", "", true));
  ASSERT_TRUE(started({"sale held 2"}));
  std::atomic<int> sign_ins{0};
  std::function<void()> next_sign_in = [&] {
    const int n = sign_ins++;
    const std::string address = n % 2 ? "127.0.0.2" : "127.0.0.3";
    PhoneCall call{address,
                   "",
                   Class::sign_in,
                   nullptr,
                   [this, n, &next_sign_in] {
                     {
                       std::lock_guard lock(mu);
                       ran.push_back("sign-in " + std::to_string(n));
                     }
                     if (n < 11) next_sign_in();
                   },
                   {}};
    EXPECT_TRUE(queue->offer(call)) << n;
  };
  next_sign_in();
  ASSERT_TRUE(offer(Class::first_call, "127.0.0.4", "first call", "F"));
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.5", "other call", "O"));
  release("sale held 1");
  release("sale held 2");
  ASSERT_TRUE(started({"sign-in 11"}));
  ASSERT_TRUE(drained());
  std::vector<std::string> expected{"sale held 1", "sale held 2", "sign-in 0", "first call",
                                    "other call"};
  for (int i = 1; i <= 11; ++i) expected.push_back("sign-in " + std::to_string(i));
  EXPECT_EQ(ran_now(), expected);
}

// The classes of no one's take turns by the time their calls ran: after a sign-in whose PIN
// check ran long, five phones' quick first calls all go before the next sign-in.
TEST_F(PhoneCallClasses, NoOnesClassesTakeTurnsByTheTimeTheirCallsRan) {
  queue = std::make_shared<PhoneCommandQueue>(
      [this](std::function<void()> w) { pool->post(std::move(w)); },
      PhoneQueueBounds{.running = 2,
                       .per_address = 32,
                       .pinless_running = 1,
                       .sign_ins_waiting = 8,
                       .pinless_waiting = 8,
                       .turn_step = 10ms});
  // One after the other, so that they note themselves in that order.
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "sale held 1", "", true));
  ASSERT_TRUE(started({"sale held 1"}));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "sale held 2", "", true));
  ASSERT_TRUE(started({"sale held 2"}));
  PhoneCall slow{"127.0.0.2", "", Class::sign_in, nullptr, [this] {
                   {
                     std::lock_guard lock(mu);
                     ran.push_back("slow sign-in");
                   }
                   std::this_thread::sleep_for(200ms);
                 }};
  ASSERT_TRUE(queue->offer(slow));
  ASSERT_TRUE(offer(Class::sign_in, "127.0.0.3", "sign-in"));
  std::vector<std::string> expected{"sale held 1", "sale held 2", "slow sign-in"};
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "first call " + std::to_string(i);
    ASSERT_TRUE(offer(Class::first_call, "127.0.1." + std::to_string(i), name, name));
    expected.push_back(name);
  }
  expected.push_back("sign-in");
  release("sale held 1");
  release("sale held 2");
  ASSERT_TRUE(started({"sign-in"}));
  ASSERT_TRUE(drained());
  EXPECT_EQ(ran_now(), expected);
}

// A call of session S waits behind a held call of no one's; S's next call, offered once S is
// signed in, waits behind it in turn. The first is given up on and the held call ends: S's next
// call starts without any other call being offered.
TEST_F(PhoneCallClasses, ACallHeldBackByOneGivenUpOnStartsWhenThatOneIsDropped) {
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.2", "held", "", true));
  ASSERT_TRUE(started({"held"}));
  auto gone = std::make_shared<net::RequestFate>();
  ASSERT_TRUE(offer(Class::pinless, "127.0.0.3", "S status", "S", false, gone));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale", "S"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"held"}));
  gone->client_gone();
  release("held");
  ASSERT_TRUE(started({"S sale"})) << "waits for another offer";
  ASSERT_TRUE(drained());
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"held", "S sale"}));
}

// A call's body may give way at the server's budget only while it waits: session S's sale that
// began stays begun, the next one given way while it waits behind it is dropped unrun when the
// first ends, and S's call after it goes.
TEST_F(PhoneCallClasses, ACallGivesWayOnlyUntilItsWorkBegins) {
  auto first = std::make_shared<net::RequestFate>();
  auto second = std::make_shared<net::RequestFate>();
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale 1", "S", true, first));
  ASSERT_TRUE(started({"S sale 1"}));
  EXPECT_FALSE(first->give_way()) << "begun";
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale 2", "S", false, second));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale 3", "S"));
  EXPECT_TRUE(second->give_way()) << "waiting";
  release("S sale 1");
  ASSERT_TRUE(started({"S sale 3"}));
  ASSERT_TRUE(drained());
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"S sale 1", "S sale 3"}));
  EXPECT_FALSE(second->begin());
}

// A call given up while it waits, by its body giving way at the server's budget or by its client
// going, is let go of at once, with what it holds (its body), not when its session's turn comes:
// while S's first call still runs, the queue holds only what is left, and S's call after it goes
// when the first ends.
TEST_F(PhoneCallClasses, ACallGivenUpWhileItWaitsIsLetGoOfAtOnce) {
  for (bool body_gave_way : {true, false}) {
    SCOPED_TRACE(body_gave_way ? "its body gave way" : "its client went");
    const std::string round = body_gave_way ? " (body)" : " (client)";
    ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale 1" + round, "S", true));
    ASSERT_TRUE(started({"S sale 1" + round}));
    auto fate = std::make_shared<net::RequestFate>();
    auto body = std::make_shared<std::string>(std::size_t{2} << 20, 'x');
    PhoneCall call{"127.0.0.3", "S", Class::signed_in, fate, [body] {}, {}};
    ASSERT_TRUE(queue->offer(call));
    ASSERT_TRUE(offer(Class::signed_in, "127.0.0.3", "S sale 3" + round, "S"));
    EXPECT_EQ(queue->held(), 3u);
    EXPECT_EQ(body.use_count(), 2);
    if (body_gave_way) {
      EXPECT_TRUE(fate->give_way());
    } else {
      fate->client_gone();
    }
    EXPECT_EQ(queue->held(), 2u) << "still held";
    EXPECT_EQ(body.use_count(), 1) << "its body still held";
    release("S sale 1" + round);
    ASSERT_TRUE(started({"S sale 3" + round}));
    ASSERT_TRUE(drained());
    EXPECT_FALSE(fate->begin());
  }
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"S sale 1 (body)", "S sale 3 (body)",
                                                 "S sale 1 (client)", "S sale 3 (client)"}));
}

// The workers stop while calls of every class wait behind a held one: once the pool is gone, each
// waiting call has been let go of unrun (which answers its connection) and none is held.
TEST_F(PhoneCallClasses, WorkersStoppingLetGoOfEveryWaitingCall) {
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "held 1", "", true));
  ASSERT_TRUE(started({"held 1"}));
  ASSERT_TRUE(offer(Class::signed_in, "127.0.0.9", "held 2", "", true));
  ASSERT_TRUE(started({"held 2"}));
  auto let_go = std::make_shared<std::atomic<int>>(0);
  struct Probe {
    std::shared_ptr<std::atomic<int>> count;
    ~Probe() {
      if (count) ++*count;
    }
  };
  int offered = 0;
  for (Class kind : {Class::signed_in, Class::sign_in, Class::first_call, Class::pinless}) {
    for (int i = 0; i < 2; ++i) {
      auto probe = std::make_shared<Probe>();
      probe->count = let_go;
      // The call names its session by view: the text must outlive the offer.
      const std::string session = "S" + std::to_string(i);
      PhoneCall call{"127.0.0.2",
                     session,
                     kind,
                     nullptr,
                     [this, probe] {
                       std::lock_guard lock(mu);
                       ran.push_back("waiting");
                     },
                     {}};
      probe.reset();
      ASSERT_TRUE(queue->offer(call));
      ++offered;
    }
  }
  pool->stop();
  release("held 1");
  release("held 2");
  pool->join();
  pool.reset();
  EXPECT_EQ(let_go->load(), offered);
  EXPECT_EQ(queue->held(), 0u);
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"held 1", "held 2"}));
}

// While more of them wait, a call of no one's that ran for a while is followed by a rest three
// times as long before the next of its class begins (a lower bound, which a busy machine only
// lengthens).
TEST(PhoneCallRest, NoOnesCallsRestBetweenThemWhileMoreWait) {
  exec::BlockingPool pool{"phone-rest-test", 2};
  auto queue = std::make_shared<PhoneCommandQueue>(
      [&pool](std::function<void()> w) { pool.post(std::move(w)); }, PhoneQueueBounds{});
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  Clock::time_point first_began, first_ended, second_began;  // guarded by mu
  std::atomic<bool> second_ran{false};
  PhoneCall first{"127.0.0.2", "A", PhoneCallClass::pinless, nullptr, [&] {
                    {
                      std::lock_guard lock(mu);
                      first_began = Clock::now();
                    }
                    std::this_thread::sleep_for(30ms);
                    std::lock_guard lock(mu);
                    first_ended = Clock::now();
                  }};
  PhoneCall second{"127.0.0.3", "B", PhoneCallClass::pinless, nullptr, [&] {
                     {
                       std::lock_guard lock(mu);
                       second_began = Clock::now();
                     }
                     second_ran = true;
                   }};
  ASSERT_TRUE(queue->offer(first));
  ASSERT_TRUE(queue->offer(second));
  for (auto until = Clock::now() + 10s; !second_ran && Clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  pool.stop();
  pool.join();
  ASSERT_TRUE(second_ran);
  std::lock_guard lock(mu);
  const auto ran = first_ended - first_began;
  EXPECT_GE(second_began - first_ended, std::min<Clock::duration>(3 * ran, PHONE_PINLESS_REST_MOST))
      << "ran " << std::chrono::duration<double, std::milli>(ran).count() << " ms, then "
      << std::chrono::duration<double, std::milli>(second_began - first_ended).count()
      << " ms before the next";
}

}  // namespace
}  // namespace vantolo::hub::command_queue_test
