// The wait after a cut, per client address.
#include "net/cut_backoff.hpp"

#include <algorithm>

namespace vantolo::net {

CutBackoff::CutBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                       std::chrono::milliseconds forget, std::size_t max_addresses)
    : first_(first), longest_(std::max(first, longest)), forget_(forget),
      max_addresses_(std::max<std::size_t>(max_addresses, 1)) {}

void CutBackoff::cut(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it != entries_.end() && now >= it->second.until + forget_) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // A full table lets go of the addresses it has forgotten, at most once a second; one still
    // full takes no newcomer, whose cut is then only the cut itself.
    if (entries_.size() >= max_addresses_ && now - swept_ >= std::chrono::seconds(1)) {
      swept_ = now;
      std::erase_if(entries_, [&](const auto& e) { return now >= e.second.until + forget_; });
    }
    if (entries_.size() >= max_addresses_) return;
    entries_.emplace(address, Entry{now + first_, first_});
    return;
  }
  // Cuts of connections opened before the wait began count once.
  Entry& e = it->second;
  if (now < e.until) return;
  e.wait = std::min(longest_, e.wait * 2);
  e.until = now + e.wait;
}

bool CutBackoff::waiting(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.until;
}

bool CutBackoff::knock(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.until;
}

}  // namespace vantolo::net
