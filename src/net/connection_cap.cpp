// Which connection gives way when the server is full: the connection cap, an address's own bound
// and the handshake cap. A connection that never carried a signed-in call holds nothing a phone
// needs: at every cap it goes before any that has, whatever it is doing, and one that has goes
// only while it holds no work (idle, or its answers held back by windows its client keeps shut)
// or with an HTTP/1.1 body arriving. At the connection cap a newcomer from an address where
// someone signed in, or from one holding no connection, outranks every anonymous connection of
// any address; any other newcomer takes places only from addresses holding more than its own.
// Among those that may go, the address holding the most goes first, then an address whose
// connections gave way of late, then the oldest; connections a signed-in address's newcomers
// opened go last. A proven connection gives way only to a newcomer that outranks anonymous ones,
// never to its own address's, and only when no anonymous one may go. Past its own bound, an
// address makes room among its own connections alone, anonymous ones first. The table of what a
// client may hold, above `ServerOptions` in http_server.hpp, says the same beside every other
// bound.
#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/detail/server_core.hpp"
#include "net/detail/session.hpp"

namespace vantolo::net {

using detail::Session;

// Marks a connection chosen to make room: it no longer counts as open, for the server or for its
// address, unless it turns out busy (or, chosen as anonymous, proven) by the time it is closed.
void detail::ServerCore::evicting_locked(Session& s, Eviction why) {
  s.evicted_ = true;
  s.evicted_mid_body_ = why == Eviction::MidBody;
  s.evicted_anonymous_ = why == Eviction::Anonymous;
  --open;
  if (auto it = addresses.find(s.address_); it != addresses.end() && it->second.connections > 0)
    --it->second.connections;
}

namespace {

std::size_t connections_of(const detail::ServerCore& core, const std::string& address) {
  auto it = core.addresses.find(address);
  return it == core.addresses.end() ? 0 : it->second.connections;
}

std::size_t handshakes_of(const detail::ServerCore& core, const std::string& address) {
  auto it = core.addresses.find(address);
  return it == core.addresses.end() ? 0 : it->second.handshakes;
}

// How soon a connection gives way to make room, lower first; NEVER: not at all. A connection that
// has never carried a signed-in call holds nothing a phone needs, whatever it is doing: it goes
// before any that has, which goes only while it holds no work (idle, or its answers held back by
// windows its client keeps shut) or, when `bodies`, while an HTTP/1.1 body is arriving.
enum Rank { ANON_IDLE, ANON_HANDSHAKE, ANON_BUSY, PROVEN_IDLE, PROVEN_BODY, NEVER };

Rank rank_of(const detail::Session& s, bool bodies) {
  if (s.evicted_) return NEVER;
  const bool idle = s.waiting_ || s.stalled_;
  if (!s.proven()) return idle ? ANON_IDLE : s.handshaking_ ? ANON_HANDSHAKE : ANON_BUSY;
  if (idle) return PROVEN_IDLE;
  if (bodies && s.body_arriving_) return PROVEN_BODY;
  return NEVER;
}

detail::ServerCore::Eviction eviction_of(Rank r) {
  using E = detail::ServerCore::Eviction;
  if (r <= ANON_BUSY) return E::Anonymous;
  return r == PROVEN_BODY ? E::MidBody : E::Idle;
}

}  // namespace

void detail::ServerCore::note_gave_way_locked(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  if (auto it = gave_way.find(address); it != gave_way.end()) {
    it->second = now;
    return;
  }
  // A full table lets go of what is past, at most once a second, so that newcomers cannot make
  // every pick walk the whole table.
  if (gave_way.size() >= GAVE_WAY_ADDRESSES && now - gave_way_swept >= std::chrono::seconds(1)) {
    gave_way_swept = now;
    std::erase_if(gave_way, [&](const auto& entry) { return now - entry.second >= GAVE_WAY_FOR; });
  }
  if (gave_way.size() < GAVE_WAY_ADDRESSES) gave_way.emplace(address, now);
}

bool detail::ServerCore::gave_way_lately_locked(const std::string& address,
                                                std::chrono::steady_clock::time_point now) const {
  auto it = gave_way.find(address);
  return it != gave_way.end() && now - it->second < GAVE_WAY_FOR;
}

// Fair to every address, and signed-in phones first: a device that opens many connections from
// many addresses without signing in only ever displaces its own kind, never a phone's connection,
// and whatever it holds goes before what any signed-in phone holds. A phone's newcomer (from an
// address where someone signed in, or from one holding nothing yet, as a new phone's is) takes
// the place of one of the device's connections however few each of its addresses holds; the
// device's own newcomers take places only from addresses holding more than theirs, and never one
// that carried a signed-in call.
std::shared_ptr<Session> detail::ServerCore::pick_fair_locked(const std::string& address,
                                                              bool bodies, bool signed_in_here,
                                                              Passed& passed, bool* sheltered) {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t mine = connections_of(*this, address);
  bool own = true;  // no address holds more than the newcomer's: only its own may give way
  for (const auto& [a, share] : addresses) own = own && share.connections <= mine;
  // Per address: its connections that never carried a signed-in call, and whether one open now
  // has carried one.
  struct Held {
    std::size_t anonymous = 0;
    bool proven = false;
  };
  std::map<std::string_view, Held> held;
  std::vector<std::shared_ptr<Session>> live;
  live.reserve(sessions.size());
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    if (!s->evicted_) {
      Held& h = held[s->address_];
      if (s->proven()) {
        h.proven = true;
      } else {
        ++h.anonymous;
      }
    }
    live.push_back(std::move(s));
  }
  auto held_of = [&](const std::string& a) {
    auto it = held.find(a);
    return it == held.end() ? Held{} : it->second;
  };
  signed_in_here = signed_in_here || held_of(address).proven;
  if (sheltered) *sheltered = signed_in_here;
  const bool outranks = signed_in_here || mine == 0;

  // Connections that never carried a signed-in call: the one whose key is least goes. `live` is
  // ordered by id, so the first one found of a key is the oldest.
  // A handshake whose ClientHello names a known place goes last of them: it is judged at its
  // hello.
  struct AnonKey {
    bool known;
    bool sheltered;
    std::size_t fewer;  // the address holds fewer of them
    bool kept;          // none of its address's connections gave way of late
    auto operator<=>(const AnonKey&) const = default;
  };
  std::shared_ptr<Session> best;
  std::optional<AnonKey> best_key;
  for (auto& s : live) {
    if (s->evicted_ || s->proven()) continue;
    // A newcomer that does not outrank them is matched against the connections of each address
    // that never carried a signed-in call: a phone's signed-in ones never make its others go.
    if (!outranks && (own ? s->address_ != address : held_of(s->address_).anonymous <= mine))
      continue;
    // One a signed-in address's newcomer opened is on its way to carrying that phone's calls: it
    // goes only for a newcomer that outranks it, of an address holding more than the newcomer's,
    // as a proven one does.
    if (s->sheltered_ &&
        (!outranks || s->address_ == address || connections_of(*this, s->address_) <= mine))
      continue;
    const AnonKey key{s->handshaking_ && s->hello_ == Session::Hello::Known, s->sheltered_,
                      SIZE_MAX - held_of(s->address_).anonymous,
                      !gave_way_lately_locked(s->address_, now)};
    if (!best_key || key < *best_key) {
      best = s;
      best_key = key;
    }
  }
  Rank best_rank = best ? rank_of(*best, bodies && !own) : NEVER;
  if (!best && outranks && !own) {
    // Else one that did carry a signed-in call and holds no work, of the address holding the most.
    std::size_t best_holds = 0;
    for (auto& s : live) {
      const std::size_t holds = connections_of(*this, s->address_);
      if (s->address_ == address || holds <= mine || !s->proven()) continue;
      const Rank r = rank_of(*s, bodies);
      if (r != NEVER && (!best || holds > best_holds || (holds == best_holds && r < best_rank))) {
        best = s;
        best_holds = holds;
        best_rank = r;
      }
    }
  }
  for (auto& s : live) {
    if (s != best) passed.push_back(std::move(s));
  }
  if (best) {
    evicting_locked(*best, eviction_of(best_rank));
    note_gave_way_locked(best->address_);
  }
  return best;
}

// A phone's handshake outlasts the device's, which a server past its share refuses at once: the
// oldest handshake would most often be the phone's. Each is judged at its hello: a silent one (no
// byte, or part of a ClientHello) goes first, whatever its address, the oldest of them (one begun
// for an address where a phone signed in last), so that silent connections from any number of
// addresses only ever displace their own kind and never a hello that has come. Of the others,
// those of an address with more in their handshake than the newcomer's (its own when none has
// more), a hello that names a known place last; handshakes begun for an address where a phone
// signed in go last, then those of the address with the most, those of addresses whose
// connections gave way of late first.
std::shared_ptr<Session> detail::ServerCore::pick_handshaking_locked(const std::string& address,
                                                                     Passed& passed) {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t mine = handshakes_of(*this, address);
  bool own = true;
  for (const auto& [a, share] : addresses) own = own && share.handshakes <= mine;
  struct Key {
    bool heard;         // its whole ClientHello has come
    bool known;         // and names a known place
    bool sheltered;     // begun for an address where a phone signed in
    std::size_t fewer;  // the address has fewer in their handshake
    bool kept;          // none of its address's connections gave way of late
    auto operator<=>(const Key&) const = default;
  };
  std::shared_ptr<Session> best;
  std::optional<Key> best_key;
  // The map is ordered by id, so the first one found of a key is the oldest.
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    const std::size_t holds = handshakes_of(*this, s->address_);
    const bool silent = s->silent_handshake();
    if (s->handshaking_ && !s->evicted_ &&
        (silent || (own ? s->address_ == address : holds > mine))) {
      const Key key = silent ? Key{false, false, s->sheltered_, 0, false}
                             : Key{true, s->hello_ == Session::Hello::Known, s->sheltered_,
                                   SIZE_MAX - holds, !gave_way_lately_locked(s->address_, now)};
      if (!best_key || key < *best_key) {
        if (best) passed.push_back(std::move(best));
        best = std::move(s);
        best_key = key;
        continue;
      }
    }
    passed.push_back(std::move(s));
  }
  if (best) {
    evicting_locked(*best, Eviction::Idle);
    note_gave_way_locked(best->address_);
  }
  return best;
}

// The address's own: anonymous ones first, whatever they do, then its proven ones that are idle
// or have a body arriving; the oldest of each. With known phones, one still in its handshake goes
// after the address's other anonymous ones: its ClientHello may yet make it a place's, and a
// device at the address must not end a known phone's connection in the moment before it says so;
// of those, a silent one first and one whose hello names a known place last.
std::shared_ptr<Session> detail::ServerCore::pick_own_locked(const std::string& address,
                                                             Passed& passed) {
  const bool known_phones = options.tls && options.place_live;
  auto order = [&](Rank r, const Session* s) {
    if (known_phones && r == ANON_HANDSHAKE)
      return 4 * ANON_BUSY + 1 + static_cast<int>(s->hello_ == Session::Hello::Silent ? 0 : 1) +
             static_cast<int>(s->hello_ == Session::Hello::Known);
    return 4 * static_cast<int>(r);
  };
  std::shared_ptr<Session> best;
  Rank best_rank = NEVER;
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    const Rank r = s->address_ == address ? rank_of(*s, true) : NEVER;
    if (order(r, s.get()) < order(best_rank, best.get())) {
      if (best) passed.push_back(std::move(best));
      best = std::move(s);
      best_rank = r;
    } else {
      passed.push_back(std::move(s));
    }
  }
  if (best) evicting_locked(*best, eviction_of(best_rank));
  return best;
}

}  // namespace vantolo::net
