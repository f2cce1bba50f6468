// How often each client address may begin a TLS handshake: a token bucket per address, in a
// table of bounded size. Addresses that find the table full share one bucket, so a client with
// many addresses is held to one rate for all of them. A bucket for the whole server holds all
// addresses together to a share of the I/O threads' time: past it, an address begins only a few
// of its own allowance (a phone opening the page), which comes back at a few a minute, so no
// pacing of many addresses passes the share. An address where someone signed in a moment ago (a
// phone that sells) is held to its own rate alone: however the rest spend the share, a phone
// whose connection went can make its next.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantolo::net {

class HandshakeRate {
 public:
  using Clock = std::chrono::steady_clock;
  // Each address starts with `burst` tokens and gets `per_second` back each second, up to
  // `burst`; 0 a second means no limit. The server as a whole gets `total_per_second` back up
  // to `total_burst` (0 a second: no limit for the whole).
  HandshakeRate(double per_second, double burst, std::size_t max_addresses = 4096,
                double total_per_second = 0, double total_burst = 0);
  HandshakeRate(const HandshakeRate&) = delete;
  HandshakeRate& operator=(const HandshakeRate&) = delete;

  // Takes a token for `address`; false when it has none left.
  bool take(const std::string& address, Clock::time_point now = Clock::now());
  // Someone signed in on a connection from `address`, which has just closed: for `how_long` from
  // `now` its handshakes need none of the server's share, only its own tokens. An address the
  // full table has no room for is not remembered.
  void vouch(const std::string& address, Clock::duration how_long,
             Clock::time_point now = Clock::now());
  // Whether someone signed in from `address` within the time vouch() was last given for it.
  bool vouched(const std::string& address, Clock::time_point now = Clock::now()) const;
  // Whether `address` has no token now (it would be refused); takes nothing.
  bool spent(const std::string& address, Clock::time_point now = Clock::now()) const;
  // Addresses with a bucket of their own.
  std::size_t addresses() const;

 private:
  struct Bucket {
    double tokens = 0;
    double quiet = 0;  // handshakes it may still begin past the server's share
    Clock::time_point at;
    Clock::time_point vouched_until{};  // someone signed in from it; see vouch()
  };
  void refill(Bucket& b, Clock::time_point now) const;
  void refill_total(Clock::time_point now);

  const double per_second_;
  const double burst_;
  const std::size_t max_addresses_;
  const double total_per_second_;
  const double total_burst_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
  Bucket shared_;                                    // guarded by mu_
  Bucket total_;                                     // guarded by mu_
  Clock::time_point swept_;                          // guarded by mu_
};

}  // namespace vantolo::net
