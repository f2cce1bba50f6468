// The real program as the shop's main computer against devices on the shop's Wi-Fi that try to
// hold what the phones need: HTTP/2 connections whose answers wait on windows their client keeps
// shut, filling the phone port from many addresses, and new sessions asked for from many
// addresses, filling the session table. New phones go on signing in and selling beside them. The
// suite runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::phone_hold_test {
namespace {

using testing::H2Client;
using testing::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::PHONE_PORT;
using testing::SANITIZED;
using testing::token_of;
namespace h2 = testing::h2;

// One device's HTTP/2 connections to the phone port, `per_address` from each of its addresses,
// each asking for "/" with every stream window at zero so that its answer waits. Half of them
// open the window a byte every `trickle`, the others never; one the server closes is opened
// again after half a second.
class WindowHolders {
 public:
  WindowHolders(std::vector<std::string> from, int per_address, std::chrono::milliseconds trickle)
      : from_(std::move(from)), trickle_(trickle) {
    for (std::size_t a = 0; a < from_.size(); ++a)
      for (int i = 0; i < per_address; ++i) slots_.push_back(Slot{a, i % 2 == 0});
    constexpr std::size_t THREADS = 3;
    for (std::size_t t = 0; t < THREADS; ++t) threads_.emplace_back([this, t] { run(t, THREADS); });
  }
  ~WindowHolders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  WindowHolders(const WindowHolders&) = delete;
  WindowHolders& operator=(const WindowHolders&) = delete;

  std::size_t open() const { return open_; }
  bool wait_open(std::size_t n, std::chrono::seconds bound) const {
    for (auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (open_ >= n) return true;
    return false;
  }

 private:
  struct Slot {
    std::size_t address;
    bool trickles;
    std::unique_ptr<H2Client> conn;
    Clock::time_point next{};
  };

  void run(std::size_t first, std::size_t step) {
    auto trickled = Clock::now();
    while (!stop_) {
      const bool trickle = Clock::now() - trickled >= trickle_;
      if (trickle) trickled = Clock::now();
      for (std::size_t i = first; i < slots_.size() && !stop_; i += step) {
        Slot& s = slots_[i];
        if (s.conn) {
          while (s.conn->read_frame(0ms)) {
          }
          if (trickle && s.trickles) {
            const std::string one("\0\0\0\1", 4);
            s.conn->send(h2::frame(h2::WINDOW_UPDATE, 0, 1, one));
          }
          if (!s.conn->closed()) continue;
          s.conn.reset();
          --open_;
          s.next = Clock::now() + 500ms;
          continue;
        }
        if (Clock::now() < s.next) continue;
        auto c =
            std::make_unique<H2Client>(PHONE_PORT, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0),
                                       true, from_[s.address].c_str());
        if (!c->ok() || !c->headers(1, h2::request_block("GET", "/"), true)) {
          s.next = Clock::now() + 500ms;
          continue;
        }
        s.conn = std::move(c);
        ++open_;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<std::string> from_;
  std::chrono::milliseconds trickle_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The real program as the shop's main computer, with an item in stock for the phones to sell.
class PhoneHold : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  using Visit = PhoneVisit;
  // A new phone, on a connection of its own from `from`.
  Visit new_phone(const std::string& from, std::vector<std::string>& failures,
                  std::chrono::milliseconds typing = 0ms) {
    testing::CurlClient client;
    return phone_visit(client, from, &failures, typing);
  }

  struct Served {
    int sign_ins = 0;
    int sales = 0;
    std::vector<std::string> failures;
  };
  // `visits` new phones, each from an address of its own in 127.0.`block`.0/24.
  Served new_phones(int block, int visits) {
    Served s;
    for (int i = 0; i < visits; ++i) {
      Visit v =
          new_phone("127.0." + std::to_string(block) + "." + std::to_string(i + 1), s.failures);
      s.sign_ins += v.signed_in;
      s.sales += v.sold;
    }
    return s;
  }

  // The same, `visits` new phones at once, each taking `typing` to sign in.
  Served new_phones_at_once(int block, int visits, std::chrono::milliseconds typing) {
    Served s;
    std::mutex mu;
    std::vector<std::thread> phones;
    for (int i = 0; i < visits; ++i) {
      phones.emplace_back([&, i] {
        std::vector<std::string> failures;
        Visit v = new_phone("127.0." + std::to_string(block) + "." + std::to_string(i + 1),
                            failures, typing);
        std::lock_guard lock(mu);
        s.sign_ins += v.signed_in;
        s.sales += v.sold;
        s.failures.insert(s.failures.end(), failures.begin(), failures.end());
      });
    }
    for (auto& t : phones) t.join();
    return s;
  }

  static std::string listed(const std::vector<std::string>& failures) {
    std::string out;
    for (const auto& f : failures) out += "\n  " + f;
    return out;
  }
};

// Nine addresses with 32 connections each (more than the port's 256 together), every one asking
// for the page with its windows shut, some opening them a byte a second: an answer that cannot
// move keeps no place, so new phones still get one and sign in and sell.
TEST_F(PhoneHold, ConnectionsWhoseWindowsStayShutNeverShutOutNewPhones) {
  ASSERT_EQ(new_phones(70, 2).sales, 2);
  WindowHolders holders(addresses(71, 9), 32, 1s);
  // The port full of them before the phones come (their handshakes take longer under a
  // sanitizer).
  EXPECT_TRUE(holders.wait_open(250, SANITIZED ? 90s : 30s)) << holders.open();
  std::this_thread::sleep_for(1s);
  Served s = new_phones(72, 20);
  RecordProperty("new phones' sign-ins, sales of 20",
                 std::to_string(s.sign_ins) + ", " + std::to_string(s.sales));
  EXPECT_GE(s.sign_ins, 20 * 95 / 100) << "of 20" << listed(s.failures);
  EXPECT_GE(s.sales, 20 * 95 / 100) << "of 20" << listed(s.failures);
}

// 64 addresses asking for new sessions as fast as they are answered keep the 30-session table
// full: every new phone, from an address of its own, keeps its session while its PIN is typed,
// through its sign-in and its sale.
TEST_F(PhoneHold, SessionChurnFromManyAddressesNeverPushesOutNewPhones) {
  ASSERT_EQ(new_phones(80, 2).sales, 2);
  const auto from = addresses(81, 64);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> churners;
  constexpr std::size_t THREADS = 8;
  for (std::size_t t = 0; t < THREADS; ++t) {
    churners.emplace_back([&, t] {
      std::vector<std::unique_ptr<testing::CurlClient>> clients;
      for (std::size_t a = t; a < from.size(); a += THREADS)
        clients.push_back(std::make_unique<testing::CurlClient>());
      while (!stop) {
        std::size_t k = 0;
        for (std::size_t a = t; a < from.size() && !stop; a += THREADS, ++k) {
          if (!token_of(phone_post(*clients[k], from[a], "/app/session", "", "")).empty()) ++made;
        }
      }
    });
  }
  // The table full of theirs before the phones come.
  for (auto until = Clock::now() + 20s; made < 60 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  Served s;
  for (int round = 0; round < 2; ++round) {
    Served r = new_phones_at_once(82 + round, 10, 2s);
    s.sign_ins += r.sign_ins;
    s.sales += r.sales;
    s.failures.insert(s.failures.end(), r.failures.begin(), r.failures.end());
  }
  stop = true;
  for (auto& t : churners) t.join();
  RecordProperty("sessions made by the churn; new phones' sign-ins, sales of 20",
                 std::to_string(made) + "; " + std::to_string(s.sign_ins) + ", " +
                     std::to_string(s.sales));
  EXPECT_GE(made, 60);
  EXPECT_EQ(s.sign_ins, 20) << listed(s.failures);
  EXPECT_EQ(s.sales, 20) << listed(s.failures);
}

}  // namespace
}  // namespace vantolo::phone_hold_test
