// The HTTP server: binds or takes its listening socket, accepts within the connection cap (which
// the descriptor limit may lower), holds bodies within their budgets, and stops by draining what
// is in flight up to a bound. Which connection gives way at a cap is in connection_cap.cpp, the
// router in router.cpp, a connection's life in session.cpp, and the two protocols in
// http1_codec.cpp and http2_codec.cpp.
#include "net/http_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "exec/runtime.hpp"
#include "net/detail/session.hpp"
#include "net/detail/tls_context.hpp"
#include "net/detail/tls_gate.hpp"
#include "net/tls.hpp"

namespace vantolo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Session;

namespace {

// Descriptors kept free for the rest of the program (database, logs, pipes) when the
// connection cap is derived from the process's descriptor limit.
constexpr std::size_t DESCRIPTOR_RESERVE = 32;

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// How many connections the descriptor limit leaves room for, at most `wanted`.
std::size_t connection_cap(std::size_t wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return std::max<std::size_t>(wanted, 1);
  }
  std::size_t used = open_descriptors() + DESCRIPTOR_RESERVE;
  std::size_t room = rl.rlim_cur > used ? static_cast<std::size_t>(rl.rlim_cur) - used : 1;
  return std::max<std::size_t>(std::min(wanted, room), 1);
}

}  // namespace

void detail::Door::accept(const std::shared_ptr<Door>& self,
                          const std::shared_ptr<ServerCore>& core) {
  self->acceptor.async_accept(
      asio::make_strand(self->ioc), [self, core](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec == asio::error::no_descriptors ||
            ec == beast::error_code(ENFILE, boost::system::system_category())) {
          return out_of_descriptors(self, core);
        }
        if (!ec) {
          // A spare lost to another thread's open at the last shortage is taken again.
          if (self->spare_fd < 0) self->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          core->admit(core, std::move(socket));
          return accept(self, core);
        }
        // Any other failure of accept: try again shortly rather than spin on it.
        self->backoff.expires_after(std::chrono::milliseconds(50));
        self->backoff.async_wait([self, core](beast::error_code wec) {
          if (wec || !self->acceptor.is_open()) return;
          accept(self, core);
        });
      });
}

namespace {

// Freed body bytes after which the heap's free pages are handed back, whatever is still held.
constexpr std::size_t GIVE_BACK_AFTER = std::size_t{32} * 1024 * 1024;
// Less than this freed since the last time is not worth the trim, even once nothing is held.
constexpr std::size_t GIVE_BACK_AT_LEAST = std::size_t{1} * 1024 * 1024;
// Connections closed since the last time, at the least, before their buffers are worth a trim.
constexpr std::size_t GIVE_BACK_CONNECTIONS = 16;

}  // namespace

bool detail::ServerCore::hold_body(Session& s, std::size_t& reserved, std::size_t more) {
  std::shared_ptr<Session> victim;
  Passed passed;  // let go of after mu
  {
    std::lock_guard lock(mu);
    body_held += more;
    s.body_bytes_ += more;
    reserved += more;
    AddressShare& mine = addresses[s.address_];
    mine.body_held += more;
    const std::size_t own = options.body_budget_per_address;
    if (own != 0 && mine.body_held > own) return false;
    const bool anonymous = !s.proven();
    // What anonymous connections' bodies hold together, and per address, counted only when it
    // may matter: a connection is proven at any moment, so the figure is not kept running. The
    // bytes of connections already chosen to give way count as gone, for they are on their way
    // back: so a burst of callers at the budget does not take every body of one address in turn.
    std::map<std::string_view, std::size_t> anonymous_of, leaving_of;
    std::size_t anonymous_held = 0;
    std::size_t leaving = 0;
    if (body_held > options.body_budget ||
        (anonymous && body_held > options.anonymous_body_budget)) {
      for (auto& [id, weak] : sessions) {
        auto other = weak.lock();
        if (!other) continue;
        if (other->giving_way_) {
          leaving += other->body_bytes_;
          leaving_of[other->address_] += other->body_bytes_;
        } else if (!other->proven() && other->body_bytes_ > 0) {
          anonymous_held += other->body_bytes_;
          anonymous_of[other->address_] += other->body_bytes_;
        }
        passed.push_back(std::move(other));
      }
    }
    const bool all_over = body_held - std::min(body_held, leaving) > options.body_budget;
    const bool anonymous_over = anonymous && anonymous_held > options.anonymous_body_budget;
    if (!all_over && !anonymous_over) return true;
    auto arriving = [](const Session& o) {
      return !o.giving_way_ && (o.body_arriving_ || o.streams_arriving_ > 0);
    };
    // Of the address holding the most, a body may give way while it arrives, or once complete
    // while its handler keeps it waiting for work that has not begun.
    auto may_go = [&](const Session& o) {
      return arriving(o) || (!o.giving_way_ && o.call_waiting_locked());
    };
    if (!anonymous && anonymous_held > 0) {
      // A body of a signed-in phone's connection at the budget: the biggest body still arriving
      // on a connection that never carried a signed-in call gives way, whatever its address. One
      // complete is left to its address's turn: a new phone's sign-in waiting for its PIN check
      // is not cut for a device's bodies.
      for (auto& [id, weak] : sessions) {
        auto other = weak.lock();
        if (!other) continue;
        if (!other->proven() && arriving(*other) &&
            (!victim || other->body_bytes_ > victim->body_bytes_)) {
          if (victim) passed.push_back(std::move(victim));
          victim = std::move(other);
        } else {
          passed.push_back(std::move(other));
        }
      }
      // Only one that makes the room: a new phone's sign-in caught between its head and its few
      // bytes frees nothing worth its cut.
      const std::size_t over_by = body_held - std::min(body_held, leaving) - options.body_budget;
      if (victim && victim->body_bytes_ < over_by) passed.push_back(std::move(victim));
    }
    if (!victim) {
      // At the budget the address that holds the most gives way, when it holds more than this
      // one: its biggest body that may go is cut, so that one device on many addresses cannot
      // keep every other caller's body out. An anonymous body past the anonymous bound counts
      // only what anonymous connections hold, and makes only one of them give way; one that finds
      // only the whole budget full (signed-in phones' bodies hold it) weighs every address alike,
      // so a device holding tens of MiB does not keep a new phone's sign-in out. Its bytes come
      // back once that connection has let go.
      auto held_by = [&](const std::string& address, const AddressShare& share) {
        if (!anonymous_over) {
          auto it = leaving_of.find(address);
          return share.body_held -
                 std::min(share.body_held, it == leaving_of.end() ? std::size_t{0} : it->second);
        }
        auto it = anonymous_of.find(address);
        return it == anonymous_of.end() ? std::size_t{0} : it->second;
      };
      const std::size_t mine_held = held_by(s.address_, mine);
      const std::string* heaviest = nullptr;
      std::size_t theirs = 0;
      for (const auto& [address, share] : addresses) {
        const std::size_t held = held_by(address, share);
        if (held > mine_held && held > theirs) {
          heaviest = &address;
          theirs = held;
        }
      }
      if (heaviest == nullptr) return false;
      for (auto& [id, weak] : sessions) {
        auto other = weak.lock();
        if (!other) continue;
        if (other->address_ == *heaviest && may_go(*other) &&
            (!anonymous_over || !other->proven()) &&
            (!victim || other->body_bytes_ > victim->body_bytes_)) {
          if (victim) passed.push_back(std::move(victim));
          victim = std::move(other);
        } else {
          passed.push_back(std::move(other));
        }
      }
      // Only while it would still hold as much as this one once that body is gone: addresses
      // that hold alike never cut each other's bodies in turn.
      if (!victim || victim->body_bytes_ > theirs || theirs - victim->body_bytes_ < mine_held) {
        return false;
      }
    }
    victim->giving_way_ = true;
  }
  asio::post(victim->executor(), [victim] { victim->give_way(); });
  return true;
}

void detail::ServerCore::release_body_locked(Session& s, std::size_t n) {
  if (n == 0) return;
  body_held -= std::min(body_held, n);
  s.body_bytes_ -= std::min(s.body_bytes_, n);
  freed_since_trim += n;
  auto it = addresses.find(s.address_);
  if (it == addresses.end()) return;
  it->second.body_held -= std::min(it->second.body_held, n);
  forget_if_empty_locked(s.address_);
}

void detail::ServerCore::forget_if_empty_locked(const std::string& address) {
  auto it = addresses.find(address);
  if (it != addresses.end() && it->second.connections == 0 && it->second.body_held == 0 &&
      it->second.handshakes == 0) {
    addresses.erase(it);
  }
}

detail::ServerCore::GiveBack
detail::ServerCore::heap_to_give_back_locked(std::chrono::steady_clock::time_point now) {
  // Each connection leaves its buffers (TLS records, HTTP/2 state) free in the heap when it
  // closes: once as many have closed as are still open, the load has dropped by half and the
  // heap is handed back, so an attack's connections leave no memory behind them.
  const bool connections_gone =
      closed_since_trim >= std::max<std::size_t>(GIVE_BACK_CONNECTIONS, open);
  if (!connections_gone && freed_since_trim < GIVE_BACK_AFTER &&
      (body_held != 0 || freed_since_trim < GIVE_BACK_AT_LEAST)) {
    return GiveBack::Not;
  }
  // One already waiting for its time does it.
  if (give_back_waits) return GiveBack::Not;
  if (now - given_back_at >= GIVE_BACK_GAP) {
    gave_back_locked(now);
    return GiveBack::Now;
  }
  // A device whose connections come and go many times a second is given back for once a gap.
  if (closed) return GiveBack::Not;
  give_back_waits = true;
  return GiveBack::Later;
}

void detail::ServerCore::gave_back_locked(std::chrono::steady_clock::time_point now) {
  freed_since_trim = 0;
  closed_since_trim = 0;
  given_back_at = now;
}

void detail::ServerCore::admit(const std::shared_ptr<detail::ServerCore>& self,
                               tcp::socket socket) {
  // An answer leaves as several writes (TLS records, a streamed file's pieces): with Nagle's
  // algorithm on, the last small one waits for the client's delayed acknowledgement.
  // An address already past its handshake rate is closed at once, before any work for it.
  std::string address;
  {
    beast::error_code rec;
    auto peer = socket.remote_endpoint(rec);
    if (!rec) address = peer.address().to_string();
  }
  // With known phones it waits for its ClientHello instead: a phone behind that address that
  // resumes its place's session is not the address's (tls.cpp).
  const bool known_phones = options.tls && options.place_live;
  if (!known_phones && options.tls && !address.empty() && handshake_rate.spent(address)) return;
  // So is one whose connection was cut for abuse a moment ago, until its wait is over.
  if (!known_phones && !address.empty() && cut_backoff.knock(address)) return;
  // Whether a phone signed in from it of late: its newcomer outranks connections that never
  // carried a signed-in call at the cap. Asked before mu, which is a leaf.
  const bool signed_in_here = !address.empty() && handshake_rate.vouched(address);
  beast::error_code no_delay;
  socket.set_option(tcp::no_delay(true), no_delay);
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> victim;
  Passed passed;  // let go of after mu
  bool sheltered = signed_in_here;
  {
    std::lock_guard lock(mu);
    if (draining) return;
    // At the cap a newcomer displaces a connection of an address that holds more than its own,
    // so silent connections, from one address or many, can never lock callers out; when none
    // does, the newcomer is the one closed. Handshakes have a smaller cap of their own, where
    // they give way alike.
    // One address past its own bound makes room only among its own connections, so one
    // device never holds the slots that every till and phone share.
    const std::size_t own_cap = options.max_connections_per_address;
    auto known = addresses.find(address);
    if (own_cap != 0 && known != addresses.end() && known->second.connections >= own_cap) {
      victim = pick_own_locked(address, passed);
      if (!victim) return;
    } else if (open >= cap) {
      victim = pick_fair_locked(address, own_cap != 0, signed_in_here, passed, &sheltered);
      if (!victim) return;
    } else if (options.tls && handshaking >= std::max<std::size_t>(options.max_handshakes, 1)) {
      victim = pick_handshaking_locked(address, passed);
    }
    if (!sheltered && known != addresses.end() && known->second.connections > 0) {
      for (auto& [id, weak] : sessions) {
        auto s = weak.lock();
        if (s && s->address_ == address && !s->evicted_ && s->proven()) sheltered = true;
        passed.push_back(std::move(s));
        if (sheltered) break;
      }
    }
    uint64_t id = next_id++;
    session = options.tls ? std::make_shared<Session>(self, std::move(socket), id,
                                                      options.tls->context().ssl)
                          : std::make_shared<Session>(self, std::move(socket), id);
    session->address_ = address;
    session->peer_ = address;
    session->sheltered_ = sheltered;
    ++addresses[address].connections;
    sessions[id] = session;
    ++open;
    if (options.tls) {
      session->handshaking_ = true;
      ++handshaking;
      ++addresses[address].handshakes;
    }
  }
  if (victim) asio::post(victim->executor(), [victim] { victim->evict(); });
  session->start();
}

bool detail::ServerCore::holds_signed_in(const std::string& address) {
  Passed passed;  // let go of after mu
  std::lock_guard lock(mu);
  auto known = addresses.find(address);
  if (known == addresses.end() || known->second.connections == 0) return false;
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    const bool proven = s && s->address_ == address && !s->evicted_ && s->proven();
    passed.push_back(std::move(s));
    if (proven) return true;
  }
  return false;
}

bool detail::ServerCore::evict_one_waiting() {
  std::shared_ptr<Session> victim;
  Passed passed;  // let go of after mu
  {
    std::lock_guard lock(mu);
    // As if for a newcomer that holds nothing: the heaviest address's idle connection goes.
    victim = pick_fair_locked(std::string(), false, false, passed);
  }
  if (victim) asio::post(victim->executor(), [victim] { victim->evict(); });
  return victim != nullptr;
}

void detail::Door::out_of_descriptors(const std::shared_ptr<Door>& self,
                                      const std::shared_ptr<ServerCore>& core) {
  // Accepting again at once would fail again at once and spin. Free a descriptor held by a
  // connection that is only waiting, or else take one pending connection off the backlog with
  // the spare descriptor and close it; then wait a moment before accepting again.
  bool evicted = core->evict_one_waiting();
  if (!evicted && self->spare_fd >= 0) {
    ::close(self->spare_fd);
    int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    self->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  self->backoff.expires_after(evicted ? std::chrono::milliseconds(5)
                                      : std::chrono::milliseconds(100));
  self->backoff.async_wait([self, core](beast::error_code ec) {
    if (ec || !self->acceptor.is_open()) return;
    accept(self, core);
  });
}

HttpServer::HttpServer(Router router, ServerOptions options, exec::Runtime& runtime)
    : impl_(std::make_shared<detail::ServerCore>(std::make_shared<const Router>(std::move(router)),
                                                 std::move(options))),
      door_(std::make_shared<detail::Door>(runtime.io())) {}

HttpServer::HttpServer(Router router, ServerOptions options)
    : own_runtime_(std::make_unique<exec::Runtime>(exec::RuntimeOptions{
          .task_threads = 0,
          .io_threads = static_cast<unsigned>(std::max<std::size_t>(1, options.threads))})),
      impl_(std::make_shared<detail::ServerCore>(std::make_shared<const Router>(std::move(router)),
                                                 std::move(options))),
      door_(std::make_shared<detail::Door>(own_runtime_->io())) {}

HttpServer::HttpServer(std::shared_ptr<const Router> router, Listener listener,
                       ServerOptions options, exec::Runtime& runtime)
    : impl_(std::make_shared<detail::ServerCore>(std::move(router), std::move(options))),
      door_(std::make_shared<detail::Door>(runtime.io())) {
  door_->listener = std::move(listener);
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

core::Result<uint16_t> HttpServer::start() {
  detail::ServerCore& s = *impl_;
  detail::Door& d = *door_;
  if (s.started) return s.port;
  if (s.options.tls) detail::watch_hellos(s.options.tls->context().ssl.native_handle());
  if (s.options.tls && s.options.place_live)
    detail::arm_known_phones(s.options.tls->context().ssl.native_handle());
  beast::error_code ec;
  if (d.listener.valid()) {
    uint16_t handed = d.listener.port();
    d.acceptor.assign(tcp::v4(), d.listener.fd(), ec);
    if (ec) {
      return core::fail(
          core::AppError::io(fmt::format("could not listen on port {}: {}", handed, ec.message())));
    }
    d.listener.release();  // the acceptor closes it from now on
    s.port = d.acceptor.local_endpoint(ec).port();
    d.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.cap = connection_cap(s.options.max_connections);
    s.started = true;
    detail::Door::accept(door_, impl_);
    return s.port;
  }
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec)
    return core::fail(core::AppError::io(fmt::format("bad listen address {}", s.options.address)));
  tcp::endpoint endpoint{address, s.options.port};
  auto failed = [&](std::string_view what) {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    return core::fail(core::AppError::io(fmt::format(
        "could not {} {}:{}: {}", what, s.options.address, s.options.port, ec.message())));
  };
  d.acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("open a socket for");
  // Without it a restarted program would find its old port held in TIME_WAIT.
  d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("set SO_REUSEADDR on");
  d.acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen on");
  s.port = d.acceptor.local_endpoint().port();
  d.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  s.cap = connection_cap(s.options.max_connections);
  s.started = true;
  detail::Door::accept(door_, impl_);
  return s.port;
}

void HttpServer::stop() {
  detail::ServerCore& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;

  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s.mu);
    s.draining = true;
    for (auto& [id, weak] : s.sessions) {
      if (auto p = weak.lock()) live.push_back(std::move(p));
    }
  }
  // The acceptor closes on its strand; the caller waits for it, so a connection made after
  // stop() returns is refused.
  auto acceptor_closed = std::make_shared<std::promise<void>>();
  asio::post(door_->strand, [door = door_, acceptor_closed] {
    beast::error_code ec;
    door->acceptor.close(ec);
    door->backoff.cancel();
    if (door->spare_fd >= 0) {
      ::close(door->spare_fd);
      door->spare_fd = -1;
    }
    acceptor_closed->set_value();
  });
  acceptor_closed->get_future().wait_for(s.options.stop_timeout);
  for (auto& session : live) {
    asio::post(session->executor(), [session] { session->drain(); });
  }
  {
    std::unique_lock lock(s.mu);
    s.idle_cv.wait_for(lock, s.options.stop_timeout,
                       [&] { return s.in_flight == 0 && s.receiving == 0; });
    s.closed = true;
    // Guards and handlers hand work on and return; none starts from now on.
    s.idle_cv.wait(lock, [&] { return s.calling == 0; });
  }
  // Whatever is still open after the bound is cut off, before this returns: a responder kept
  // past the stop must not keep its client waiting.
  auto left = std::make_shared<std::atomic<std::size_t>>(live.size());
  auto all_closed = std::make_shared<std::promise<void>>();
  if (live.empty()) all_closed->set_value();
  for (auto& session : live) {
    asio::post(session->executor(), [session, left, all_closed] {
      session->close();
      if (left->fetch_sub(1) == 1) all_closed->set_value();
    });
  }
  live.clear();
  all_closed->get_future().wait_for(s.options.stop_timeout);
  // The connections held for work still out on other threads are let go here, while the I/O
  // context stands: that work finds the server closed and holds none of them.
  std::map<uint64_t, detail::ServerCore::Pin> held;
  {
    std::lock_guard lock(s.mu);
    held.swap(s.pinned);
  }
  held.clear();
  // A server on a runtime of its own takes its threads down with it.
  if (own_runtime_) own_runtime_->shutdown();
}

}  // namespace vantolo::net
