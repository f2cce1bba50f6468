#include "net/handshake_rate.hpp"

#include <algorithm>

namespace vantolo::net {

namespace {
// Past the server's share an address may still begin a few handshakes of its own (a phone
// opening the page while others flood): this many at once, then this many a minute. Paced
// under its own rate or not, an address gets no more than that past the share, so many
// addresses together stay within the share and a few a minute each.
constexpr double QUIET_BURST = 4;
constexpr double QUIET_PER_SECOND = 4.0 / 60;
}  // namespace

HandshakeRate::HandshakeRate(double per_second, double burst, std::size_t max_addresses,
                             double total_per_second, double total_burst)
    : per_second_(per_second), burst_(std::max(burst, 1.0)),
      max_addresses_(std::max<std::size_t>(max_addresses, 1)), total_per_second_(total_per_second),
      total_burst_(std::max(total_burst, 1.0)), shared_{burst_, QUIET_BURST, Clock::now()},
      total_{total_burst_, 0, Clock::now()} {}

void HandshakeRate::refill_total(Clock::time_point now) {
  if (now <= total_.at) return;
  const double seconds = std::chrono::duration<double>(now - total_.at).count();
  total_.tokens = std::min(total_burst_, total_.tokens + seconds * total_per_second_);
  total_.at = now;
}

void HandshakeRate::refill(Bucket& b, Clock::time_point now) const {
  if (now <= b.at) return;
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  b.tokens = std::min(burst_, b.tokens + seconds * per_second_);
  b.quiet = std::min(QUIET_BURST, b.quiet + seconds * QUIET_PER_SECOND);
  b.at = now;
}

bool HandshakeRate::take(const std::string& address, Clock::time_point now) {
  if (per_second_ <= 0) return true;
  std::lock_guard lock(mu_);
  Bucket* bucket = nullptr;
  if (auto it = buckets_.find(address); it != buckets_.end()) {
    bucket = &it->second;
  } else {
    // A full table lets go of the buckets that are full again (they remember nothing), at most
    // once a second so that newcomers cannot make every call walk the whole table.
    if (buckets_.size() >= max_addresses_ && now - swept_ >= std::chrono::seconds(1)) {
      swept_ = now;
      std::erase_if(buckets_, [&](const auto& entry) {
        Bucket b = entry.second;
        refill(b, now);
        return b.tokens >= burst_ && b.quiet >= QUIET_BURST && b.vouched_until <= now;
      });
    }
    if (buckets_.size() < max_addresses_) {
      bucket = &buckets_.emplace(address, Bucket{burst_, QUIET_BURST, now}).first->second;
    } else {
      bucket = &shared_;
    }
  }
  refill(*bucket, now);
  if (bucket->tokens < 1) return false;
  if (total_per_second_ > 0) {
    refill_total(now);
    if (total_.tokens >= 1) {
      total_.tokens -= 1;
    } else if (bucket->vouched_until > now) {
      // A phone that signed in here: its own rate bounds it.
    } else if (bucket->quiet >= 1) {
      bucket->quiet -= 1;
    } else {
      // The refusal costs it a token too, so an address that keeps trying is soon refused
      // before any work.
      bucket->tokens -= 1;
      return false;
    }
  }
  bucket->tokens -= 1;
  return true;
}

void HandshakeRate::vouch(const std::string& address, Clock::duration how_long,
                          Clock::time_point now) {
  if (per_second_ <= 0) return;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) return;
    it = buckets_.emplace(address, Bucket{burst_, QUIET_BURST, now}).first;
  }
  it->second.vouched_until = std::max(it->second.vouched_until, now + how_long);
}

bool HandshakeRate::vouched(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(address);
  return it != buckets_.end() && it->second.vouched_until > now;
}

bool HandshakeRate::spent(const std::string& address, Clock::time_point now) const {
  if (per_second_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) return false;
  Bucket b = it->second;
  refill(b, now);
  return b.tokens < 1;
}

std::size_t HandshakeRate::addresses() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace vantolo::net
