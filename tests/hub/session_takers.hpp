// Someone without a PIN taking sessions on the main computer from each of its addresses in turn,
// and calling on each at once as a page makes its first call. It goes through the till port, so
// its connections take none of the phone port's places.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::testing {

struct SessionTaking {
  // Each address's time between its sessions (the addresses spread over it); zero: as fast as
  // they are answered.
  std::chrono::milliseconds period{0};
  // Sessions asked for in all before it stops by itself.
  int most = INT_MAX;
  // Whether each session is called on at once, as a page's first call; else it is only taken.
  bool calls = true;
  // Threads taking sessions at once, sharing the addresses when there are fewer (0: five, each
  // with addresses of its own).
  std::size_t threads = 0;
};

class SessionTakers {
 public:
  SessionTakers(std::vector<std::string> from, SessionTaking how)
      : from_(std::move(from)), how_(how) {
    const std::size_t threads = how_.threads > 0 ? how_.threads : 5;
    for (std::size_t t = 0; t < threads; ++t)
      threads_.emplace_back([this, t, threads] { run(t, threads); });
  }
  ~SessionTakers() { stop(); }
  SessionTakers(const SessionTakers&) = delete;
  SessionTakers& operator=(const SessionTakers&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int made() const { return made_; }
  // Waits, within a bound, until `n` sessions were made.
  bool wait_made(int n, std::chrono::seconds bound) const {
    using Clock = std::chrono::steady_clock;
    for (auto until = Clock::now() + bound; Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (made_ >= n) return true;
    return false;
  }
  // Waits, within a bound, until each address has taken `rounds` sessions.
  bool wait_rounds(int rounds, std::chrono::seconds bound) const {
    return wait_made(rounds * static_cast<int>(from_.size()), bound);
  }

 private:
  void run(std::size_t first, std::size_t step) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::size_t> mine;
    for (std::size_t a = first; a < from_.size(); a += step) mine.push_back(a);
    // More threads than addresses: each takes the address of its turn.
    if (mine.empty() && how_.threads > 0 && !from_.empty()) mine.push_back(first % from_.size());
    if (mine.empty()) return;
    std::vector<std::unique_ptr<CurlClient>> clients;
    for (std::size_t i = 0; i < mine.size(); ++i) clients.push_back(std::make_unique<CurlClient>());
    const bool paced = how_.period.count() > 0;
    const auto every = how_.period / mine.size();
    auto next = Clock::now() + how_.period * first / from_.size();
    const std::string base = "http://127.0.0.1:" + std::to_string(TILL_PORT);
    for (std::size_t k = 0; !stop_ && asked_++ < how_.most; k = (k + 1) % mine.size()) {
      if (paced) {
        std::this_thread::sleep_until(next);
        next += every;
        if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();  // no catching up
      }
      const std::string& from = from_[mine[k]];
      auto made = clients[k]->send(
          {.method = "POST", .url = base + "/app/session", .timeout_ms = 5'000, .from = from});
      const std::string token = token_of(made);
      if (token.empty()) {
        if (!paced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ++made_;
      if (!how_.calls) continue;
      clients[k]->send(
          {.method = "POST",
           .url = base + "/app/call/app_status",
           .headers = {"content-type: application/json", "x-vantolo-session: " + token},
           .body = "{}",
           .timeout_ms = 5'000,
           .from = from});
    }
  }

  std::vector<std::string> from_;
  const SessionTaking how_;
  std::atomic<int> asked_{0};
  std::atomic<int> made_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vantolo::testing
