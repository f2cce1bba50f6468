// The phones' session room: making, finding, seating and listing sessions.
//
// A pass counts once. What the room knows of passes is the live places as the records keep them,
// by place: each place its newest pass and the one its phone brought to that right PIN, nothing
// older (a renewed place's earlier passes are forgotten at once), and no more places than the
// records keep (8 a person, 4,096 in all, past which the oldest of whoever holds the most goes),
// so one person's sign-ins, however many, replace only their own places. A place's sessions are
// held to a rate of their own and PHONE_PLACE_SESSIONS seats among the known phones' room, where
// a newcomer of the place gives up one of its own place's, of its own address first: a copy of a
// pass looping from elsewhere spends its place's turns and ends the sessions it took, never one
// of another place's, and never one whose sign-in is on its way. A session asked for on a
// connection that resumed the TLS session issued to the place's phone is that phone's own
// (proven): it takes turns by a rate apart from the pass's, and a newcomer with the pass alone,
// even from the phone's own address, never takes its seat. Past its place's rate a newcomer is
// no known phone's and takes its turn with everyone else's.
#include "hub/phone_room.hpp"

#include <algorithm>

#include "app/people/pins.hpp"
#include "app/people/session.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"

namespace vantolo::hub {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Whether someone is signed in to `app`'s session now, not past the shop's idle lock, as its last
// check left it. Under the session's lock.
bool live_locked(app::App& app) {
  const auto& slot = app.session_slot();
  const int64_t now = app.clock().now_unix();
  return slot.value.has_value() &&
         (slot.idle_seconds <= 0 || now - slot.value->last_seen < slot.idle_seconds);
}

// The person signed in to `app`'s session now, waiting for the session's lock; empty when no one
// is.
std::string person_signed_in(app::App& app) {
  auto& slot = app.session_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.value || !live_locked(app)) return {};
  return slot.value->user_id;
}

}  // namespace

bool signed_in_to(app::App& app, bool wait) {
  auto& slot = app.session_slot();
  std::unique_lock lock(slot.mu, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return true;
  }
  return live_locked(app);
}

std::string signed_in_person(app::App& app) { return person_signed_in(app); }

std::string random_hex(std::size_t n) { return core::hex_encode(platform::random_bytes(n)); }

PhoneState::PhoneState(std::shared_ptr<app::AppShared> shared,
                       std::shared_ptr<app::SyncTransport> transport, app::AssetLookup assets,
                       MonoClock mono)
    : shared_(shared), transport_(std::move(transport)), assets_(std::move(assets)),
      mono_(std::move(mono)) {
  // The places phones hold from before: their phones are known from their first session.
  if (!shared) return;
  auto g = shared->lock();
  auto passes = app::known_place_passes(g.conn(), shared->clock().now_unix());
  if (!passes) {
    core::log_for("vantolo_lib::hub").warn("phone places not read: {}", passes.error().message());
    return;
  }
  know_places_locked(std::nullopt, *passes);
}

Clock::time_point PhoneState::now() const { return mono_ ? mono_() : Clock::now(); }

bool PhoneState::make_room_locked(Clock::time_point t, std::string_view address, bool own_only,
                                  const KnownPhone& known) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.checking == 0 &&
           whole_seconds(t - entry.second.last_used) >=
               static_cast<uint64_t>(PHONE_SESSION_IDLE_LIMIT.count());
  });
  if (sessions_.size() < MAX_PHONE_SESSIONS) return true;
  // Anyone on the shop's Wi-Fi may ask for sessions, and a newcomer is one no one is signed in
  // to: it may take the place only of another such, never of a phone someone is working on
  // (signed in and within the shop's idle lock, or its PIN being checked). A session whose App
  // is busy right now counts as signed in; its lock is only tried, never waited for.
  auto shared = shared_.lock();
  const int64_t unix_now = shared ? shared->clock().now_unix() : 0;
  auto signed_in = [&](const PhoneSession& s) {
    if (s.checking > 0) return true;
    auto& slot = s.app->session_slot();
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return slot.value.has_value() &&
           (slot.idle_seconds <= 0 || unix_now - slot.value->last_seen < slot.idle_seconds);
  };
  // Known phones no one is signed in to have room of their own: only another known phone takes
  // one's place. A place holds PHONE_PLACE_SESSIONS of it: past that its newcomer takes the place
  // of its own place's least recently used, of its own address first, so a copy of its pass
  // taking sessions elsewhere ends those it took; in a full room, of the place holding the most.
  // Never one whose sign-in is on its way: that is a phone whose PIN was just typed.
  std::map<std::string_view, std::size_t, std::less<>> of_place;
  std::size_t known_waiting = 0;
  for (const auto& [token, s] : sessions_) {
    if (!s.known || signed_in(s)) continue;
    ++known_waiting;
    ++of_place[s.place];
  }
  if (!known.empty()) {
    const std::size_t own = of_place.contains(known.place) ? of_place[known.place] : 0;
    if (own < PHONE_PLACE_SESSIONS && known_waiting < PHONE_KNOWN_SESSIONS) return true;
    const bool among_own = own >= PHONE_PLACE_SESSIONS;
    // Among its own place's, those asked for with the pass alone go first, and a newcomer with
    // the pass alone never ends a proven one: a copy of the pass, wherever it loops from, takes
    // only the places of what it took.
    auto chosen = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const PhoneSession& s = it->second;
      if (!s.known || s.signing > 0 || signed_in(s) || (among_own && s.place != known.place))
        continue;
      if (among_own && s.proven && !known.proven) continue;
      if (chosen != sessions_.end()) {
        const PhoneSession& c = chosen->second;
        const std::size_t a = of_place[s.place], b = of_place[c.place];
        const bool here = s.address == address, c_here = c.address == address;
        const bool before =
            among_own ? (s.proven != c.proven ? !s.proven
                                              : (here != c_here ? here : s.last_used < c.last_used))
                      : (a != b ? a > b : s.last_used < c.last_used);
        if (!before) continue;
      }
      chosen = it;
    }
    if (chosen == sessions_.end()) return false;
    sessions_.erase(chosen);
    return true;
  }
  // Sessions no one is signed in to have room of their own beside the phones signed in: however
  // many of those there are, a new phone gets a session to sign in on, and however many of these
  // anyone makes, they never hold a place a right PIN needs.
  const auto waiting = static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(),
                    [&](const auto& e) { return !e.second.known && !signed_in(e.second); }));
  if (waiting < MAX_PHONE_SESSIONS && sessions_.size() - known_waiting < PHONE_SESSIONS_HELD)
    return true;
  // One that made no call in the time its page's first call takes goes first. A new phone's
  // session has made none until that call, so it is not told from a session made a moment ago
  // and called at once: newcomers arriving together must not push out each other's. Then, among
  // alike, the session of the address that has taken the most sessions of late (how many it took
  // within PHONE_SESSION_TAKEN_STEP each), so that addresses that keep taking sessions push out
  // their own and their like, never a phone that has taken one and is typing its PIN; then the
  // least recently used. Whole steps, not time, and one at the least: an address that took its only
  // session a moment ago is as new as one that took it a while back, and the older of the two goes.
  auto spent = [&](const PhoneSession& s) -> int64_t {
    auto it = taken_.find(s.address);
    if (it == taken_.end() || it->second <= t) return 1;
    const Clock::duration step = PHONE_SESSION_TAKEN_STEP;
    return std::max<int64_t>(1, (it->second - t + step - Clock::duration(1)) / step);
  };
  // An address whose sessions make calls and that holds a session younger than PHONE_CALL_GRACE
  // that has made none yet counts one session fewer, all of its sessions alike: a page takes a
  // session as it opens and calls on it, then another for its sign-in as the PIN is sent, and the
  // second must not stand out from the sessions of addresses that took one. Counted for the
  // address, never for the young session alone, which would leave the address's session in use
  // weighing the most of its own. An address whose sessions never call gets no such grace.
  auto paged = [&](std::string_view a) {
    auto it = paged_.find(a);
    return it != paged_.end() && it->second > t;
  };
  std::vector<std::string_view> graced;
  for (const auto& [token, s] : sessions_) {
    if (!s.called && t - s.last_used < PHONE_CALL_GRACE && paged(s.address) &&
        std::ranges::find(graced, std::string_view(s.address)) == graced.end())
      graced.push_back(s.address);
  }
  auto chosen = sessions_.end();
  int64_t chosen_spent = 0;
  bool chosen_silent = false;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const PhoneSession& s = it->second;
    if (own_only && s.address != address) continue;
    if (s.known) continue;  // a known phone's place is not a newcomer's to take
    int64_t sp = spent(s);
    if (std::ranges::find(graced, std::string_view(s.address)) != graced.end()) {
      sp = std::max<int64_t>(1, sp - 1);
    }
    const bool silent = !s.called && t - s.last_used >= PHONE_FIRST_CALL_WAIT;
    if (chosen != sessions_.end()) {
      const PhoneSession& c = chosen->second;
      // One whose sign-in has been sent and waits its turn goes last: it is a phone whose PIN
      // was just typed.
      const bool signing = s.signing > 0;
      const bool before = signing != (c.signing > 0) ? !signing
                          : silent != chosen_silent  ? silent
                          : sp != chosen_spent       ? sp > chosen_spent
                                                     : s.last_used < c.last_used;
      if (!before) continue;
    }
    if (signed_in(s)) continue;
    chosen = it;
    chosen_spent = sp;
    chosen_silent = silent;
  }
  // Of the address chosen, a session that made a call stays while one of that address that never
  // made one is left: that one goes instead, the least recently used of them. Not one younger
  // than PHONE_CALL_GRACE while the one chosen has been quiet past PHONE_FIRST_CALL_WAIT: that
  // one's page has left it, this one's first call is on its way, and a phone behind a shared
  // address would otherwise lose each new session to the next phone's there before using it.
  if (chosen != sessions_.end() && chosen->second.called && chosen->second.signing == 0) {
    const bool chosen_quiet = t - chosen->second.last_used >= PHONE_FIRST_CALL_WAIT;
    auto instead = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const PhoneSession& s = it->second;
      if (s.called || s.known || s.address != chosen->second.address || signed_in(s) ||
          (chosen_quiet && t - s.last_used < PHONE_CALL_GRACE))
        continue;
      if (instead == sessions_.end() || s.last_used < instead->second.last_used) instead = it;
    }
    if (instead != sessions_.end()) chosen = instead;
  }
  if (chosen == sessions_.end()) return false;
  sessions_.erase(chosen);
  return true;
}

namespace {

// Adds `address` to a table of times by address kept to PHONE_SESSION_ADDRESSES entries: when it
// is full, the entries whose time has passed go, and if none has, the one with the earliest.
using AddressTimes = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;
AddressTimes::iterator add_address(AddressTimes& times, std::chrono::steady_clock::time_point t,
                                   std::string_view address) {
  if (times.size() >= PHONE_SESSION_ADDRESSES) {
    std::erase_if(times, [&](const auto& entry) { return entry.second <= t; });
    if (times.size() >= PHONE_SESSION_ADDRESSES) {
      times.erase(std::min_element(times.begin(), times.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      }));
    }
  }
  return times.emplace(std::string(address), t).first;
}

}  // namespace

bool PhoneState::within_rate_locked(Clock::time_point t, std::string_view address) {
  // Each new session moves the address's "whole again" time one step on; the address is over
  // its rate once that time is more than a burst's worth of steps ahead.
  const Clock::duration step = PHONE_SESSION_EVERY;
  auto it = rates_.find(address);
  Clock::time_point whole = it == rates_.end() ? t : std::max(it->second, t);
  if (whole - t > step * static_cast<int64_t>(PHONE_SESSION_BURST - 1)) return false;
  if (it == rates_.end()) it = add_address(rates_, t, address);
  it->second = whole + step;
  return true;
}

void PhoneState::note_taken_locked(Clock::time_point t, std::string_view address) {
  auto it = taken_.find(address);
  if (it == taken_.end()) it = add_address(taken_, t, address);
  it->second = std::max(it->second, t) + PHONE_SESSION_TAKEN_STEP;
}

std::string PhoneState::start_phone_session() { return start_phone_session("").value_or(""); }

std::optional<std::string> PhoneState::start_phone_session(std::string_view address,
                                                           const KnownPhone& known_phone) {
  std::string token = random_hex(16);
  std::lock_guard lock(mu_);
  Clock::time_point t = now();
  // A known phone is held to its place's rate, not its address's: whoever else is behind that
  // address, its sessions take only known phones' places. Past its place's rate, or with no room
  // among known phones, it is a newcomer like any other.
  KnownPhone known;
  if (!known_phone.empty() && places_.contains(known_phone.place) &&
      within_place_rate_locked(t, known_phone.place, known_phone.proven))
    known = known_phone;
  if (!known.empty() && !make_room_locked(t, address, false, known)) known = {};
  if (known.empty()) {
    const bool own_only = !address.empty() && !within_rate_locked(t, address);
    // Counted before the room is made: an address asking for more gives up its own first.
    if (!address.empty()) note_taken_locked(t, address);
    if (!make_room_locked(t, address, own_only, known)) return std::nullopt;
  }
  auto shared = shared_.lock();
  if (!shared) return std::string();  // the till is closing: no new session
  std::shared_ptr<app::App> app = app::App::create(std::move(shared), transport_);
  app->for_phone();
  PhoneSession s{.id = random_hex(4),
                 .last_used = t,
                 .app = std::move(app),
                 .address = std::string(address),
                 .known = !known.empty(),
                 .person = known.person,
                 .place = known.place,
                 .proven = known.proven};
  sessions_[token] = std::move(s);
  return token;
}

bool PhoneState::within_place_rate_locked(Clock::time_point t, std::string_view place,
                                          bool proven) {
  auto it = places_.find(place);
  if (it == places_.end()) return false;
  const Clock::duration step = PHONE_PLACE_SESSION_EVERY;
  Clock::time_point& allowance = proven ? it->second.whole_proven : it->second.whole;
  Clock::time_point whole = std::max(allowance, t);
  if (whole - t > step * static_cast<int64_t>(PHONE_PLACE_SESSION_BURST - 1)) return false;
  allowance = whole + step;
  return true;
}

KnownPhone PhoneState::known_phone(const std::vector<std::string>& passes, bool secure,
                                   std::string_view resumed) {
  std::lock_guard lock(mu_);
  const int64_t now = unix_now();
  // A phone two people share holds a pass of each one's place: the place its connection resumed
  // as is the one it is, proven; else the first valid pass's.
  auto by_ticket = resumed.empty() ? places_.end() : places_.find(resumed);
  KnownPhone first;
  for (const auto& pass : passes) {
    auto d = digests_.find(app::phone_pass_digest(pass));
    if (d == digests_.end()) continue;
    auto it = places_.find(d->second);
    if (it == places_.end() || it->second.plain != !secure || it->second.until <= now) continue;
    if (by_ticket != places_.end() && by_ticket->first == it->first)
      return KnownPhone{.person = it->second.person, .place = it->first, .proven = true};
    if (first.empty()) first = KnownPhone{.person = it->second.person, .place = it->first};
  }
  return first;
}

bool PhoneState::place_live(std::string_view place) {
  std::lock_guard lock(mu_);
  auto it = places_.find(place);
  return it != places_.end() && it->second.until > unix_now();
}

void PhoneState::know_places_of(std::string_view person) {
  auto shared = shared_.lock();
  if (!shared || person.empty()) return;
  // Read and put in place under the database lock, so two right PINs of one person passing
  // together leave what the later of them wrote, never the earlier's reading.
  auto g = shared->lock();
  auto passes = app::known_place_passes(g.conn(), shared->clock().now_unix(), person);
  if (!passes) {
    core::log_for("vantolo_lib::hub").warn("phone places not read: {}", passes.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  know_places_locked(person, *passes);
}

void PhoneState::know_places_locked(std::optional<std::string_view> person,
                                    const std::vector<app::KnownPlacePass>& passes) {
  auto forget = [&](std::map<std::string, KnownPlace, std::less<>>::iterator it) {
    for (const auto& d : it->second.digests) digests_.erase(d);
    return places_.erase(it);
  };
  // What the records no longer hold of the person is gone; what they hold is as they hold it.
  std::map<std::string, KnownPlace, std::less<>> read;
  for (const auto& p : passes) {
    auto& place = read[p.place];
    place.person = p.user_id;
    place.plain = p.plain;
    place.until = p.until;
    place.digests.push_back(p.digest);
  }
  for (auto it = places_.begin(); it != places_.end();) {
    if ((!person || it->second.person == *person) && !read.contains(it->first)) {
      it = forget(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, place] : read) {
    if (auto it = places_.find(id); it != places_.end()) {
      place.whole = it->second.whole;  // a renewed place keeps its turns
      forget(it);
    }
    for (const auto& d : place.digests) digests_[d] = id;
    places_[id] = std::move(place);
  }
  // The records keep these bounds themselves; held here too, the same way, so no reading of one
  // person's places can leave more than they hold: past a person's bound, their oldest; past the
  // bound in all, the places gone by age, then the oldest of whoever holds the most, the signer
  // first among equals.
  const int64_t now = unix_now();
  std::map<std::string, std::size_t, std::less<>> held;
  for (const auto& [id, p] : places_) ++held[p.person];
  auto oldest_of = [&](std::string_view who) {
    auto oldest = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it)
      if (it->second.person == who &&
          (oldest == places_.end() || it->second.until < oldest->second.until))
        oldest = it;
    return oldest;
  };
  for (auto& [who, n] : held) {
    for (; n > app::kPhonePlacesPerPerson; --n) {
      auto oldest = oldest_of(who);
      if (oldest == places_.end()) break;
      forget(oldest);
    }
  }
  if (places_.size() > app::kPhonePlaces) {
    for (auto it = places_.begin(); it != places_.end();) {
      if (it->second.until <= now) {
        --held[it->second.person];
        it = forget(it);
      } else {
        ++it;
      }
    }
  }
  while (places_.size() > app::kPhonePlaces) {
    auto most = std::ranges::max_element(held, [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second < b.second;
      return person && b.first == *person;
    });
    auto oldest = oldest_of(most->first);
    if (oldest == places_.end()) break;
    forget(oldest);
    --most->second;
  }
}

int64_t PhoneState::unix_now() const {
  auto shared = shared_.lock();
  return shared ? shared->clock().now_unix() : 0;
}

void PhoneState::signed_in(std::string_view token) {
  std::lock_guard seating(seating_mu_);
  struct Seat {
    std::string token;
    Clock::time_point last_used;
    std::shared_ptr<app::App> app;
    bool checking;
    std::string person;  // who is signed in to it; empty: no one
  };
  std::shared_ptr<app::App> own;
  std::vector<Seat> others;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    own = it->second.app;
    it->second.unseated = false;
    for (const auto& [t, s] : sessions_) {
      // A sign-in that passed on a session no one was signed in to, not yet seated, is left to
      // its own seating, which makes its own room: counted here too, two sign-ins of one person
      // passing at once would each end another person's session.
      if (t != token && !(s.checking > 0 && s.unseated))
        others.push_back(Seat{t, s.last_used, s.app, s.checking > 0, {}});
    }
  }
  // Counted outside mu_, waiting for each App's own lock (held only for a moment by a command),
  // so a busy phone is judged by who is signed in to it, not by being busy.
  for (auto& seat : others) seat.person = person_signed_in(*seat.app);
  std::erase_if(others, [](const Seat& s) { return s.person.empty(); });
  if (others.size() < MAX_PHONE_SESSIONS) return;
  std::size_t over = others.size() - MAX_PHONE_SESSIONS + 1;
  // One whose sign-in is being checked counts, but keeps its place: its 200 must find it signed
  // in.
  std::erase_if(others, [](const Seat& s) { return s.checking; });
  // The signer's own sessions give way first, the idlest of them; when the signer holds none, the
  // person holding the most, then among equals the idlest: one person signing in again and again
  // ends one other's session at most, and a phone pushed out that signs in again takes its place
  // back from whoever holds two, so a full table settles instead of rolling.
  const std::string signer = person_signed_in(*own);
  std::map<std::string, std::size_t, std::less<>> held;
  for (const auto& seat : others) ++held[seat.person];
  // Among people holding as many, the one whose sign-in last took another person's place goes
  // first: a phone pushed out that signs in again takes its place back from whoever took it, and
  // a person signing in again and again trades places with that one phone alone.
  const Clock::time_point t = now();
  auto took = [&](const std::string& person) -> Clock::duration::rep {
    auto it = took_.find(person);
    if (it == took_.end() || t - it->second >= PHONE_TAKER_MEMORY) return 0;
    return it->second.time_since_epoch().count();
  };
  std::ranges::sort(others, [&](const Seat& a, const Seat& b) {
    const bool a_own = !signer.empty() && a.person == signer;
    const bool b_own = !signer.empty() && b.person == signer;
    if (a_own != b_own) return a_own;
    const std::size_t ha = held[a.person], hb = held[b.person];
    if (ha != hb) return ha > hb;
    const auto ta = took(a.person), tb = took(b.person);
    if (ta != tb) return ta > tb;
    return a.last_used < b.last_used;
  });
  over = std::min(over, others.size());
  std::vector<std::shared_ptr<app::App>> given_up;  // let go of after mu_
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < over; ++i) {
    auto it = sessions_.find(others[i].token);
    if (it == sessions_.end() || it->second.checking > 0) continue;
    if (!signer.empty() && others[i].person != signer) {
      if (took_.size() >= PHONE_TAKERS_REMEMBERED && !took_.contains(signer)) {
        took_.erase(std::ranges::min_element(
            took_, [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
      took_[signer] = t;
    }
    given_up.push_back(std::move(it->second.app));
    // Its phone is told at its next call that another phone took its place. Past the memory's
    // bound the person whose phones fill the most of it forgets their oldest: one person signing
    // in again and again, giving up their own sessions, forgets only their own.
    if (given_up_.size() >= PHONE_TAKEN_REMEMBERED) {
      std::map<std::string_view, std::size_t, std::less<>> by;
      for (const auto& g : given_up_) ++by[g.person];
      const std::string most(std::ranges::max_element(by, [](const auto& a, const auto& b) {
                               return a.second < b.second;
                             })->first);
      given_up_.erase(std::ranges::find(given_up_, most, &GivenUp::person));
    }
    given_up_.push_back(GivenUp{it->first, others[i].person});
    sessions_.erase(it);
  }
}

bool PhoneState::taken_for_another(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(given_up_, token, &GivenUp::token);
  if (it == given_up_.end()) return false;
  given_up_.erase(it);
  return true;
}

bool PhoneState::sign_in_sent(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  ++it->second.signing;
  return true;
}

void PhoneState::sign_in_left(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end() && it->second.signing > 0)
    --it->second.signing;
}

std::shared_ptr<app::App> PhoneState::begin_sign_in_check(std::string_view token) {
  std::shared_ptr<app::App> app;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return nullptr;
    app = it->second.app;
  }
  // Asked outside mu_, waiting for the App's own lock. A session's calls run one at a time, so
  // no other call of it signs in or out meanwhile.
  const bool seated = signed_in_to(*app, true);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  if (it->second.checking++ == 0) it->second.unseated = !seated;
  return it->second.app;
}

void PhoneState::end_sign_in_check(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end() && it->second.checking > 0) {
    if (--it->second.checking == 0) it->second.unseated = false;
  }
}

std::shared_ptr<app::App> PhoneState::use_session(std::string_view token, bool* first) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  const Clock::time_point t = now();
  it->second.last_used = t;
  if (first) *first = !it->second.called;
  it->second.called = true;
  if (const std::string& a = it->second.address; !a.empty()) {
    auto known = paged_.find(a);
    if (known == paged_.end()) known = add_address(paged_, t, a);
    known->second = t + PHONE_SESSION_TAKEN_STEP;
  }
  return it->second.app;
}

bool PhoneState::has_session(std::string_view token) {
  std::lock_guard lock(mu_);
  return sessions_.contains(token);
}

bool PhoneState::session_signed_in(std::string_view token) {
  std::shared_ptr<app::App> app;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    app = it->second.app;
  }
  return signed_in_to(*app, false);
}

std::size_t PhoneState::session_count() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<app::PhoneListing> PhoneState::list_phone_sessions() {
  auto shared = shared_.lock();
  if (!shared) return {};
  int64_t unix_now = shared->clock().now_unix();
  std::vector<PhoneSession> copies;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, s] : sessions_) copies.push_back(s);
  }
  Clock::time_point t = now();
  std::vector<app::PhoneListing> out;
  for (const auto& s : copies) {
    // A look from outside: it must not renew the phone's last-seen time, or a phone left on a
    // counter would never lock.
    auto info = app::session_info_if_still_signed_in(*s.app, unix_now);
    if (!info) continue;
    out.push_back(app::PhoneListing{s.id, info->name, whole_seconds(t - s.last_used) / 60});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.minutes < b.minutes; });
  return out;
}

namespace {

class SharedPhoneServer final : public app::PhoneServerHandle {
 public:
  explicit SharedPhoneServer(std::shared_ptr<PhoneState> state) : state_(std::move(state)) {}
  std::vector<app::PhoneListing> list_phone_sessions() override {
    return state_->list_phone_sessions();
  }
  // The phones in use: those signed in, as the listing gives them (which renews none).
  size_t session_count() const override { return state_->list_phone_sessions().size(); }
  void forget_places_of(std::string_view person) override { state_->know_places_of(person); }

 private:
  std::shared_ptr<PhoneState> state_;
};

}  // namespace

std::unique_ptr<app::PhoneServerHandle> phone_server_handle(std::shared_ptr<PhoneState> state) {
  return std::make_unique<SharedPhoneServer>(std::move(state));
}

}  // namespace vantolo::hub
