// A device on the shop's Wi-Fi holding HTTP/2 connections to the phone port from many addresses,
// as the suites that load the port share it: `per_address` connections from each address, each
// begun by `begin` and kept up by `keep` every pass, and one the server closes (or that could not
// be begun) opened again after half a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::testing {

class HeldConnections {
 public:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::size_t address;  // its index in the addresses given
    int index;            // among that address's own
    std::unique_ptr<H2Client> conn;
    Clock::time_point next{};
  };
  // Opens `s`'s connection from `from` and sends what holds it; null when that failed.
  using Begin = std::function<std::unique_ptr<H2Client>(const Slot& s, const std::string& from)>;
  // Keeps `s`'s open connection going, after its frames have been read; `beat` once every
  // `every` for each connection.
  using Keep = std::function<void(Slot& s, bool beat)>;

  HeldConnections(std::vector<std::string> from, int per_address, Begin begin, Keep keep,
                  std::chrono::milliseconds every = std::chrono::seconds(1),
                  std::size_t threads = 3,
                  std::chrono::milliseconds pass = std::chrono::milliseconds(50))
      : from_(std::move(from)), begin_(std::move(begin)), keep_(std::move(keep)), every_(every),
        pass_(pass) {
    for (std::size_t a = 0; a < from_.size(); ++a)
      for (int i = 0; i < per_address; ++i) slots_.push_back(Slot{a, i, nullptr});
    for (std::size_t t = 0; t < threads; ++t)
      threads_.emplace_back([this, t, threads] { run(t, threads); });
  }
  ~HeldConnections() { stop(); }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Stops and closes every connection.
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    slots_.clear();
  }
  std::size_t open() const { return open_; }
  std::size_t made() const { return made_; }
  bool wait_open(std::size_t n, std::chrono::seconds bound) const {
    for (auto until = Clock::now() + bound; Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      if (open_ >= n) return true;
    return false;
  }

 private:
  void run(std::size_t first, std::size_t step) {
    auto beaten = Clock::now();
    while (!stop_) {
      const bool beat = Clock::now() - beaten >= every_;
      if (beat) beaten = Clock::now();
      for (std::size_t i = first; i < slots_.size() && !stop_; i += step) {
        Slot& s = slots_[i];
        if (s.conn) {
          while (s.conn->read_frame(std::chrono::milliseconds(0))) {
          }
          if (!s.conn->closed()) keep_(s, beat);
          if (!s.conn->closed()) continue;
          s.conn.reset();
          --open_;
          s.next = Clock::now() + std::chrono::milliseconds(500);
          continue;
        }
        if (Clock::now() < s.next) continue;
        s.conn = begin_(s, from_[s.address]);
        if (!s.conn) {
          s.next = Clock::now() + std::chrono::milliseconds(500);
          continue;
        }
        ++open_;
        ++made_;
      }
      std::this_thread::sleep_for(pass_);
    }
  }

  std::vector<std::string> from_;
  Begin begin_;
  Keep keep_;
  std::chrono::milliseconds every_, pass_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> open_{0}, made_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vantolo::testing
