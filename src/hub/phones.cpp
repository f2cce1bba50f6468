// Phone sessions and the phone routes: making, finding and listing sessions, running a command
// on a blocking worker, and the screens with their caching.
#include "hub/phones.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "app/people/session.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/gzip.hpp"
#include "platform/random.hpp"

namespace vantolo::hub {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view CALL_PREFIX = "/app/call/";
constexpr std::string_view IMMUTABLE = "public, max-age=31536000, immutable";

net::Response json_reply(int status, const core::Json& body) {
  return net::Response::bytes(status, "application/json", core::dump(body));
}

net::Response error_reply(const core::AppError& e) {
  return json_reply(400, core::sorted(core::error_body(e)));
}

// A call the phone commands' queue holds as much of as it takes.
net::Response busy_reply() {
  net::Response busy = json_reply(
      503, {{"code", "busy"}, {"message", "the main computer is busy; try again shortly"}});
  busy.turned_away = true;
  return busy;
}

// A phone command that threw: a fault of ours, answered and logged as the till's dispatcher
// does (the command's name, never its arguments, which carry PINs).
net::Response command_fault(const std::string& cmd, const char* what) {
  core::log_for("vantolo_lib::commands").error("phone command {} failed: {}", cmd, what);
  return json_reply(500, core::sorted(core::error_body(core::AppError::internal())));
}

// The header's value when every byte is visible ASCII or a tab; else the empty token, which no
// session has.
std::string_view session_token(const net::Request& req) {
  auto value = req.first_header(SESSION_HEADER);
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

// An empty body is an empty object; a body that is not JSON is null, which a command that needs
// arguments refuses through its reader.
core::Json argument_value(const std::string& body) {
  if (body.empty()) return core::Json::object();
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : core::Json();
}

// A GET or HEAD whose head announces no body. Every other request is taken to carry one.
bool fetches_without_body(const net::Request& head) {
  if (head.method != "GET" && head.method != "HEAD") return false;
  if (head.first_header("transfer-encoding")) return false;
  auto length = head.first_header("content-length");
  return !length || *length == "0";
}

// Whether someone is signed in to `app`'s session now, not past the shop's idle lock, as its last
// check left it; no use renewed. `wait`: for the session's lock; else a session whose lock is held
// right now counts as signed in.
bool signed_in_to(app::App& app, bool wait) {
  auto& slot = app.session_slot();
  std::unique_lock lock(slot.mu, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return true;
  }
  const int64_t now = app.clock().now_unix();
  return slot.value.has_value() &&
         (slot.idle_seconds <= 0 || now - slot.value->last_seen < slot.idle_seconds);
}

// The length a request's head declares, when it is one decimal number that fits.
std::optional<uint64_t> declared_length(const net::Request& head) {
  auto text = head.first_header("content-length");
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

std::string random_hex(std::size_t n) { return core::hex_encode(platform::random_bytes(n)); }

PhoneState::PhoneState(std::shared_ptr<app::AppShared> shared,
                       std::shared_ptr<app::SyncTransport> transport, app::AssetLookup assets,
                       MonoClock mono)
    : shared_(shared), transport_(std::move(transport)), assets_(std::move(assets)),
      mono_(std::move(mono)) {
  // The places stored before this start: a restart must not make a person's own phone share the
  // one tally a stranger may be locking. Unread, each place is the person's again at her next
  // sign-in there, and meanwhile counts on her one tally, which never lets anyone guess more.
  if (!shared) return;
  auto g = shared->lock();
  if (auto loaded = places_->load(g.conn(), shared->clock().now_unix()); !loaded) {
    core::log_for("vantolo_lib::commands")
        .warn("the phones' sign-in places were not read: {}", loaded.error().message());
  }
}

Clock::time_point PhoneState::now() const { return mono_ ? mono_() : Clock::now(); }

bool PhoneState::make_room_locked(Clock::time_point t, std::string_view address, bool own_only) {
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
  // Sessions no one is signed in to have room of their own beside the phones signed in: however
  // many of those there are, a new phone gets a session to sign in on, and however many of these
  // anyone makes, they never hold a place a right PIN needs.
  const auto waiting = static_cast<std::size_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [&](const auto& e) { return !signed_in(e.second); }));
  if (waiting < MAX_PHONE_SESSIONS && sessions_.size() < PHONE_SESSIONS_HELD) return true;
  // One whose sign-in has been sent and waits its turn goes last: it is a phone whose PIN was
  // just typed. Of the others, one that made no call in the time its page's first call takes
  // goes first. A new phone's
  // session has made none until that call, so it is not told from a session made a moment ago
  // and called at once: newcomers arriving together must not push out each other's. Then, among
  // alike, the session of the address that has taken the most sessions of late (how many it took
  // within PHONE_SESSION_TAKEN_STEP each), so that addresses that keep taking sessions push out
  // their own and their like, never a phone that has taken one and is typing its PIN; then the
  // least recently used. Whole steps, not time, and one at the least: an address that took its only
  // session a moment ago is as new as one that took it a while back, and the older of the two goes.
  // A session younger than PHONE_CALL_GRACE that has made no call yet, of an address whose
  // sessions make calls, does not count itself: a page takes a session as it opens and calls on
  // it, then another for its sign-in as the PIN is sent, and the second must not stand out from
  // the sessions of addresses that took one. An address whose sessions never call gets no such
  // grace.
  auto spent = [&](const PhoneSession& s) -> int64_t {
    auto it = taken_.find(s.address);
    if (it == taken_.end() || it->second <= t) return 1;
    const Clock::duration step = PHONE_SESSION_TAKEN_STEP;
    return std::max<int64_t>(1, (it->second - t + step - Clock::duration(1)) / step);
  };
  auto paged = [&](std::string_view a) {
    auto it = paged_.find(a);
    return it != paged_.end() && it->second > t;
  };
  auto chosen = sessions_.end();
  int64_t chosen_spent = 0;
  bool chosen_silent = false;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const PhoneSession& s = it->second;
    if (own_only && s.address != address) continue;
    int64_t sp = spent(s);
    if (!s.called && t - s.last_used < PHONE_CALL_GRACE && paged(s.address)) {
      sp = std::max<int64_t>(1, sp - 1);
    }
    const bool silent = !s.called && t - s.last_used >= PHONE_FIRST_CALL_WAIT;
    if (chosen != sessions_.end()) {
      const PhoneSession& c = chosen->second;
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

std::optional<std::string> PhoneState::start_phone_session(std::string_view address) {
  std::string token = random_hex(16);
  std::lock_guard lock(mu_);
  Clock::time_point t = now();
  bool own_only = !address.empty() && !within_rate_locked(t, address);
  // Counted before the room is made: an address asking for more gives up its own first.
  if (!address.empty()) note_taken_locked(t, address);
  if (!make_room_locked(t, address, own_only)) return std::nullopt;
  auto shared = shared_.lock();
  if (!shared) return std::string();  // the till is closing: no new session
  std::shared_ptr<app::App> app = app::App::create(std::move(shared), transport_);
  app->for_phone(places_, std::string(address));
  sessions_[token] = PhoneSession{random_hex(4), t, std::move(app), std::string(address), false};
  return token;
}

void PhoneState::signed_in(std::string_view token) {
  std::lock_guard seating(seating_mu_);
  struct Seat {
    std::string token;
    Clock::time_point last_used;
    std::shared_ptr<app::App> app;
    bool checking;
  };
  std::vector<Seat> others;
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(token)) return;
    for (const auto& [t, s] : sessions_) {
      if (t != token) others.push_back(Seat{t, s.last_used, s.app, s.checking > 0});
    }
  }
  // Counted outside mu_, waiting for each App's own lock (held only for a moment by a command),
  // so a busy phone is judged by who is signed in to it, not by being busy.
  std::erase_if(others, [](const Seat& s) { return !signed_in_to(*s.app, true); });
  if (others.size() < MAX_PHONE_SESSIONS) return;
  std::size_t over = others.size() - MAX_PHONE_SESSIONS + 1;
  // One whose sign-in is being checked counts, but keeps its place: its 200 must find it signed
  // in.
  std::erase_if(others, [](const Seat& s) { return s.checking; });
  std::sort(others.begin(), others.end(),
            [](const Seat& a, const Seat& b) { return a.last_used < b.last_used; });
  over = std::min(over, others.size());
  std::vector<std::shared_ptr<app::App>> given_up;  // let go of after mu_
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < over; ++i) {
    auto it = sessions_.find(others[i].token);
    if (it == sessions_.end() || it->second.checking > 0) continue;
    given_up.push_back(std::move(it->second.app));
    sessions_.erase(it);
  }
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
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  ++it->second.checking;
  return it->second.app;
}

void PhoneState::end_sign_in_check(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end() && it->second.checking > 0)
    --it->second.checking;
}

std::shared_ptr<app::App> PhoneState::use_session(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  const Clock::time_point t = now();
  it->second.last_used = t;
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

 private:
  std::shared_ptr<PhoneState> state_;
};

}  // namespace

std::unique_ptr<app::PhoneServerHandle> phone_server_handle(std::shared_ptr<PhoneState> state) {
  return std::make_unique<SharedPhoneServer>(std::move(state));
}

net::Response serve_screens(const PhoneState& state, std::string_view path) {
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  std::optional<app::Asset> file;
  if (!name.empty() && state.assets()) file = state.assets()(name);
  bool found = file.has_value();
  if (!found && state.assets()) file = state.assets()("index.html");
  if (!file) return net::Response::text(404, "not found");
  // A year's caching only for a file found under its hashed name: a page answered for a missing
  // asset must not stick in the phone's cache once the file exists.
  bool immutable = found && name.starts_with("assets/");
  // The files are built into the program: answered from its own bytes, never copied.
  net::Response r = net::Response::lasting(200, file->content_type, file->bytes);
  r.with_header("cache-control", std::string(immutable ? IMMUTABLE : "no-cache"));
  return r;
}

namespace {

// The screens' answer given from a request's head: a head's answer goes out as a text of its own,
// so the file is copied.
net::Response screens_from_head(const PhoneState& state, std::string_view path) {
  net::Response page = serve_screens(state, path);
  page.body = std::string(page.lasting_body);
  page.lasting_body = {};
  return page;
}

}  // namespace

PhoneCommandQueue::PhoneCommandQueue(BlockingRunner run, PhoneQueueBounds bounds)
    : run_(std::move(run)), bounds_{
                                std::max<std::size_t>(bounds.running, 1),
                                std::max<std::size_t>(bounds.per_address, 1),
                                std::clamp<std::size_t>(bounds.pinless_running, 1,
                                                        std::max<std::size_t>(bounds.running, 1)),
                                std::max<std::size_t>(bounds.sign_ins_waiting, 1),
                                std::max<std::size_t>(bounds.pinless_waiting, 1),
                                bounds.pinless_rest} {
  lanes_[static_cast<std::size_t>(PhoneCallClass::sign_in)].limit = bounds_.sign_ins_waiting;
  lanes_[static_cast<std::size_t>(PhoneCallClass::pinless)].limit = bounds_.pinless_waiting;
}

PhoneCommandQueue::PhoneCommandQueue(BlockingRunner run, std::size_t running,
                                     std::size_t per_address)
    : PhoneCommandQueue(std::move(run),
                        PhoneQueueBounds{.running = running, .per_address = per_address}) {}

std::deque<PhoneCommandQueue::Job>::iterator PhoneCommandQueue::startable_locked(Share& share) {
  for (auto next = share.waiting.begin(); next != share.waiting.end(); ++next) {
    if (next->session.empty()) return next;
    auto order = sessions_.find(next->session);
    if (order != sessions_.end() && !order->second.running &&
        order->second.waiting.begin()->first == next->seq)
      return next;
  }
  return share.waiting.end();
}

void PhoneCommandQueue::ready_locked(std::size_t lane, const std::string& address) {
  auto it = lanes_[lane].shares.find(address);
  if (it == lanes_[lane].shares.end() || it->second.in_turn) return;
  if (startable_locked(it->second) == it->second.waiting.end()) return;
  it->second.in_turn = true;
  lanes_[lane].turns.push_back(address);
}

void PhoneCommandQueue::unwait_locked(const Job& job, bool starts) {
  if (job.session.empty()) return;
  auto order = sessions_.find(job.session);
  if (order == sessions_.end()) return;
  order->second.waiting.erase(job.seq);
  if (starts) {
    order->second.running = true;
  } else if (!order->second.running) {
    ended_locked(job.session);
  }
}

void PhoneCommandQueue::ended_locked(const std::string& session) {
  auto order = sessions_.find(session);
  if (order == sessions_.end()) return;
  order->second.running = false;
  if (order->second.waiting.empty()) {
    sessions_.erase(order);
    return;
  }
  // The session's next command, wherever it waits, may go now.
  const Where& next = order->second.waiting.begin()->second;
  ready_locked(next.lane, next.address);
}

void PhoneCommandQueue::drop_given_up_locked(Lane& lane, Share& share, std::vector<Job>& into) {
  for (auto j = share.waiting.begin(); j != share.waiting.end();) {
    if (!j->gone()) {
      ++j;
      continue;
    }
    into.push_back(std::move(*j));
    j = share.waiting.erase(j);
    --lane.held;
    unwait_locked(into.back(), false);
  }
}

bool PhoneCommandQueue::make_room_locked(Lane& lane, Share& share, std::vector<Job>& into) {
  for (auto& [address, other] : lane.shares) drop_given_up_locked(lane, other, into);
  if (lane.held < lane.limit) return true;
  auto most = lane.shares.end();
  for (auto it = lane.shares.begin(); it != lane.shares.end(); ++it) {
    if (it->second.waiting.empty()) continue;
    if (most == lane.shares.end() || it->second.held() > most->second.held()) most = it;
  }
  if (most == lane.shares.end() || most->second.held() <= share.held()) return false;
  into.push_back(std::move(most->second.waiting.back()));
  most->second.waiting.pop_back();
  --lane.held;
  unwait_locked(into.back(), false);
  // Its turn, if it has one, passes by itself when it has nothing left that may start; the
  // addresses left with nothing are let go of.
  std::erase_if(lane.shares, [&](const auto& e) {
    return &e.second != &share && e.second.waiting.empty() && e.second.running == 0 &&
           !e.second.in_turn;
  });
  return true;
}

std::size_t PhoneCommandQueue::wanted_locked() {
  const Lane& signed_in = lanes_[static_cast<std::size_t>(PhoneCallClass::signed_in)];
  std::size_t want = signed_in.turns.size();
  if (pinless_busy_ < bounds_.pinless_running) {
    want += std::min(bounds_.pinless_running - pinless_busy_,
                     lanes_[static_cast<std::size_t>(PhoneCallClass::sign_in)].turns.size() +
                         lanes_[static_cast<std::size_t>(PhoneCallClass::pinless)].turns.size());
  }
  // Workers taken and yet to pick take their part of it.
  if (want <= posted_) return 0;
  const std::size_t taken = posted_ + busy_;
  const std::size_t room = bounds_.running > taken ? bounds_.running - taken : 0;
  const std::size_t n = std::min(want - posted_, room);
  posted_ += n;
  return n;
}

bool PhoneCommandQueue::offer(PhoneCall& call) {
  std::vector<Job> dropped;  // let go of after mu_: each answers its connection
  std::size_t workers = 0;
  {
    std::lock_guard lock(mu_);
    const auto lane_of = static_cast<std::size_t>(call.kind);
    Lane& lane = lanes_[lane_of];
    auto it = lane.shares.find(call.address);
    if (it == lane.shares.end()) it = lane.shares.emplace(std::string(call.address), Share{}).first;
    Share& share = it->second;
    drop_given_up_locked(lane, share, dropped);
    if (share.held() >= bounds_.per_address ||
        (lane.limit != 0 && lane.held >= lane.limit && !make_room_locked(lane, share, dropped))) {
      forget_if_empty_locked(lane.shares, it);
      return false;
    }
    const std::uint64_t seq = next_seq_++;
    share.waiting.push_back(Job{seq, std::string(call.session), std::move(call.given_up),
                                std::move(call.work), std::move(call.turned_away)});
    ++lane.held;
    if (!call.session.empty()) {
      sessions_[std::string(call.session)].waiting.emplace(seq, Where{lane_of, it->first});
    }
    ready_locked(lane_of, it->first);
    workers = wanted_locked();
  }
  // A call that gave way to this one is answered busy; one given up on, by its dropping.
  for (auto& job : dropped) {
    if (!job.gone() && job.turned_away) job.turned_away();
  }
  dropped.clear();
  take_workers(workers);
  return true;
}

bool PhoneCommandQueue::offer(std::string_view address, std::string_view session,
                              std::shared_ptr<const std::atomic<bool>> given_up,
                              std::function<void()>& work) {
  PhoneCall call{address,         session, PhoneCallClass::signed_in, std::move(given_up),
                 std::move(work), {}};
  if (offer(call)) return true;
  work = std::move(call.work);
  return false;
}

std::size_t PhoneCommandQueue::held() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& lane : lanes_) n += lane.held;
  return n;
}

void PhoneCommandQueue::forget_if_empty_locked(Shares& shares, Shares::iterator it) {
  if (it->second.waiting.empty() && it->second.running == 0 && !it->second.in_turn) {
    shares.erase(it);
  }
}

void PhoneCommandQueue::run_next() {
  std::vector<Job> dropped;  // let go of after mu_
  Job job;
  std::string address;
  std::size_t lane_of = 0;
  std::size_t workers = 0;
  {
    std::lock_guard lock(mu_);
    --posted_;
    // Calls of someone signed in first; then, within the share of those of no one, sign-ins
    // before other calls.
    for (lane_of = 0; lane_of < CLASSES && !job.work; ++lane_of) {
      if (lane_of != 0 && pinless_busy_ >= bounds_.pinless_running) break;
      Lane& lane = lanes_[lane_of];
      while (!lane.turns.empty() && !job.work) {
        address = std::move(lane.turns.front());
        lane.turns.pop_front();
        auto it = lane.shares.find(address);
        if (it == lane.shares.end()) continue;
        Share& share = it->second;
        share.in_turn = false;
        drop_given_up_locked(lane, share, dropped);
        // The address's turn passes when each of its commands waits behind one of its session's,
        // and comes back as that one ends.
        auto next = startable_locked(share);
        if (next == share.waiting.end()) {
          forget_if_empty_locked(lane.shares, it);
          continue;
        }
        job = std::move(*next);
        share.waiting.erase(next);
        ++share.running;
        unwait_locked(job, true);
        ready_locked(lane_of, address);
      }
      if (job.work) break;
    }
    if (job.work) {
      ++busy_;
      if (lane_of != 0) ++pinless_busy_;
      // What else may start now (another session of the same address) has workers of its own.
      workers = wanted_locked();
    }
  }
  dropped.clear();
  if (!job.work) return;
  take_workers(workers);
  const auto began = Clock::now();
  job.work();
  const auto ran_for = Clock::now() - began;
  const std::string session = std::move(job.session);
  job = Job{};
  Clock::duration rest{};
  {
    std::lock_guard lock(mu_);
    --busy_;
    Lane& lane = lanes_[lane_of];
    --lane.held;
    if (auto it = lane.shares.find(address); it != lane.shares.end()) {
      --it->second.running;
      forget_if_empty_locked(lane.shares, it);
    }
    if (!session.empty()) ended_locked(session);
    if (lane_of != 0) {
      // While more of them wait, the calls of no one's rest as long as their last one ran times
      // the bound's factor: of the one worker they may hold, they take that share of its time,
      // and the database lock and the processor are free for the rest of it.
      const bool more = !lanes_[1].turns.empty() || !lanes_[2].turns.empty();
      if (more)
        rest = std::min<Clock::duration>(ran_for * bounds_.pinless_rest, PHONE_PINLESS_REST_MOST);
      if (rest <= Clock::duration::zero()) --pinless_busy_;
    }
    workers = wanted_locked();
  }
  // The worker goes back to the pool between commands, so work queued there meanwhile (a
  // till's sync round) runs before the next.
  take_workers(workers);
  if (rest <= Clock::duration::zero()) return;
  // The rest holds this thread, but no worker's place: calls of someone signed in take the
  // workers meanwhile.
  std::this_thread::sleep_for(rest);
  {
    std::lock_guard lock(mu_);
    --pinless_busy_;
    workers = wanted_locked();
  }
  take_workers(workers);
}

void PhoneCommandQueue::take_workers(std::size_t n) {
  struct Turn {
    std::shared_ptr<PhoneCommandQueue> queue;
    bool ran = false;
    ~Turn() {
      if (!ran) queue->drop_all();
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto turn = std::make_shared<Turn>();
    turn->queue = shared_from_this();
    run_([turn] {
      turn->ran = true;
      turn->queue->run_next();
    });
  }
}

void PhoneCommandQueue::drop_all() {
  std::vector<Job> dropped;  // let go of after mu_
  {
    std::lock_guard lock(mu_);
    if (posted_ > 0) --posted_;
    for (auto& lane : lanes_) {
      for (auto& [address, share] : lane.shares) {
        lane.held -= share.waiting.size();
        for (auto& job : share.waiting) dropped.push_back(std::move(job));
        share.waiting.clear();
        share.in_turn = false;
      }
      lane.turns.clear();
      std::erase_if(lane.shares, [](const auto& e) { return e.second.running == 0; });
    }
    for (auto& [session, order] : sessions_) order.waiting.clear();
    std::erase_if(sessions_, [](const auto& e) { return !e.second.running; });
  }
}

net::Router phone_routes(std::shared_ptr<PhoneState> state, PhoneDispatch dispatch,
                         BlockingRunner blocking) {
  net::Router router;
  auto commands = std::make_shared<PhoneCommandQueue>(std::move(blocking), PhoneQueueBounds{});

  router.add(
      "POST", "/app/session",
      [state](net::Request req, net::Responder done) {
        auto token = state->start_phone_session(req.remote_address);
        if (!token) {
          return done(json_reply(
              429, {{"code", "busy"}, {"message", "too many new sessions; try again shortly"}}));
        }
        done(json_reply(200, core::Json{{"token", *token}}));
      },
      PHONE_SESSION_BODY_LIMIT);

  // Anyone on the Wi-Fi reaches this route: a call is refused from its head unless it names a
  // command and a live session, so no one without a session gets a byte of a body read here.
  auto call_head = [state](const net::Request& head) -> std::optional<net::Response> {
    std::string_view segment = std::string_view(head.path).substr(CALL_PREFIX.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) {
      return screens_from_head(*state, head.path);
    }
    if (!core::is_valid_utf8(core::decode_hex_escapes(segment, "%"))) {
      return net::Response::text(400, "the command name is not valid text");
    }
    const std::string_view token = session_token(head);
    if (!state->has_session(token)) {
      return json_reply(401, {{"code", "no_session"}, {"message", "start again"}});
    }
    // Before anyone signs in, a session's calls are small: a large or unmeasured body is refused
    // before a byte of it is read, so no one without a PIN holds the server's memory or a
    // connection's time with bodies.
    if (!state->session_signed_in(token)) {
      auto length = declared_length(head);
      if (!length) return net::Response::text(411, "a call before signing in declares its length");
      if (*length > PHONE_SIGNED_OUT_BODY_LIMIT) {
        return net::Response::text(413, "request body too large");
      }
    }
    return std::nullopt;
  };
  router.add_prefix(
      "POST", std::string(CALL_PREFIX),
      [state, dispatch, commands](net::Request req, net::Responder done) {
        std::string_view segment = std::string_view(req.path).substr(CALL_PREFIX.size());
        // No name, or more than one segment: not a command path, so the screens answer.
        if (segment.empty() || segment.find('/') != std::string_view::npos) {
          return done(serve_screens(*state, req.path));
        }
        std::string cmd = core::decode_hex_escapes(segment, "%");
        if (!core::is_valid_utf8(cmd)) {
          return done(net::Response::text(400, "the command name is not valid text"));
        }
        std::string token(session_token(req));
        std::shared_ptr<app::App> app = state->use_session(token);
        if (!app) {
          return done(json_reply(401, {{"code", "no_session"}, {"message", "start again"}}));
        }
        auto accept = req.first_header("accept-encoding");
        const bool takes_gzip = accept && net::accepts_gzip(*accept);
        // The body (up to 2 MiB) is parsed on the worker that runs the command, not on the I/O
        // thread that carries every till's sync traffic.
        auto answer = std::make_shared<net::Responder>(std::move(done));
        const bool cmd_is_sign_in = cmd == SIGN_IN_COMMAND;
        // A sign-in's session gives way after others while the sign-in waits its turn, until it
        // has answered or been dropped unrun.
        std::shared_ptr<void> sent;
        if (cmd_is_sign_in && state->sign_in_sent(token)) {
          sent =
              std::shared_ptr<void>(nullptr, [state, token](void*) { state->sign_in_left(token); });
        }
        std::function<void()> work = [state, token, app = std::move(app), cmd = std::move(cmd),
                                      body = std::move(req.body), dispatch, takes_gzip, answer,
                                      connection = std::move(req.connection),
                                      sent = std::move(sent)]() mutable {
          // A sign-in keeps its session from the moment its PIN check starts until it has
          // answered, so a 200 always leaves a session signed in. One whose session was given up
          // while it waited for its turn is answered as any call on a session gone.
          const bool signing_in = cmd == SIGN_IN_COMMAND;
          if (signing_in) {
            app = state->begin_sign_in_check(token);
            if (!app) {
              return (*answer)(
                  json_reply(401, {{"code", "no_session"}, {"message", "start again"}}));
            }
          }
          net::Response reply;
          try {
            auto result = dispatch(app, cmd, argument_value(body), takes_gzip);
            // A right PIN past the phones signed in makes the one idle the longest give way.
            if (signing_in && result) state->signed_in(token);
            // A call of someone signed in (the sign-in itself included, once it has passed): its
            // connection carries a phone in use from now on, and gives way only after those that
            // never carried one.
            if (connection && signed_in_to(*app, true)) connection->set();
            if (!result) {
              reply = error_reply(result.error());
            } else if (result->gzip) {
              reply = net::Response::shared(200, "application/json", std::move(result->gzip));
              reply.with_header("content-encoding", "gzip");
            } else {
              reply = net::Response::shared(200, "application/json", std::move(result->text));
            }
            // Whether an answer is compressed depends on what the phone said it takes.
            if (result) reply.with_header("vary", "accept-encoding");
          } catch (const std::exception& e) {
            reply = command_fault(cmd, e.what());
          } catch (...) {
            reply = command_fault(cmd, "not a standard exception");
          }
          if (signing_in) state->end_sign_in_check(token);
          sent.reset();
          (*answer)(std::move(reply));
        };
        // Its class is taken now: a session signed in to (or out of) while its calls wait keeps
        // them where they were offered, and each session's calls still run in their order.
        PhoneCall call{req.remote_address,
                       token,
                       state->session_signed_in(token) ? PhoneCallClass::signed_in
                       : cmd_is_sign_in                ? PhoneCallClass::sign_in
                                                       : PhoneCallClass::pinless,
                       req.given_up,
                       std::move(work),
                       [answer] { (*answer)(busy_reply()); }};
        if (!commands->offer(call)) (*answer)(busy_reply());
      },
      PHONE_BODY_LIMIT, call_head);

  auto screens = [state](net::Request req, net::Responder done) {
    done(serve_screens(*state, req.path));
  };
  // Any method gets the screens, which need no body: a request that may carry one is answered
  // from its head, and what it sends is dropped unread; a head that promises more than the phone
  // routes take is refused 413, as on those routes. A plain fetch goes on to the handler, which
  // sends the built-in bytes without a copy and keeps the connection open (an HTTP/2 fetch that
  // names no length but sends a body all the same is held to that limit).
  auto screens_head = [state](const net::Request& head) -> std::optional<net::Response> {
    if (fetches_without_body(head)) return std::nullopt;
    return screens_from_head(*state, head.path);
  };
  router.fallback(screens, PHONE_BODY_LIMIT, screens_head);

  net::Router group;
  group.merge(std::move(router), {{std::string(APP_VERSION_HEADER), std::string(APP_VERSION)}});
  return group;
}

}  // namespace vantolo::hub
