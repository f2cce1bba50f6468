// The state one server shares with its connections and with the work they hand to other threads:
// the connection and request counts, the body budget, the drain and the connections held for that
// work, all behind one mutex. It holds nothing of the I/O context, so the work that keeps it
// alive may end after the context is gone; the acceptor is the door's, apart.
#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/cut_backoff.hpp"
#include "net/handshake_rate.hpp"
#include "net/http_server.hpp"

namespace vantolo::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;

// After answering a request whose body was left unread, at least this much of the body (all of a
// declared length up to this much past what the route takes) is read and thrown away before the
// connection is closed, so that the client is not reset before it reads the answer; the drain is
// bounded in time too.
inline constexpr std::size_t LINGER_BYTES = std::size_t{1024} * 1024;

// How long after a connection that carried a signed-in call closes its address's handshakes are
// held to their own rate alone (see HandshakeRate::vouch): a phone idle on the counter for a
// while, its connection closed, still finds its way back at once.
inline constexpr std::chrono::minutes SIGNED_IN_HANDSHAKES_FOR{60};

// Uses of one session ticket: a phone uses each once (twice after a retry request at most); a
// copy of it replayed gets no more than one more every ten seconds.
inline constexpr double TICKET_USE_BURST = 2;
inline constexpr double TICKET_USES_PER_SECOND = 0.1;

// How long an address one of whose connections gave way at the connection cap is remembered as
// such, and how many such addresses are remembered at most.
inline constexpr std::chrono::seconds GAVE_WAY_FOR{60};
// The least time between two hand-backs of the heap's free memory.
inline constexpr std::chrono::seconds GIVE_BACK_GAP{1};
inline constexpr std::size_t GAVE_WAY_ADDRESSES = 4096;

struct ServerCore {
  ServerCore(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)), options(std::move(o)) {}

  std::shared_ptr<const Router> router;
  ServerOptions options;
  uint16_t port = 0;

  // The server's only lock, and a leaf: no other lock of ours is taken while it is held (a
  // session's own state lives on its strand, not behind a lock), and no guard or handler runs
  // under it. A session's destructor takes it, so no last reference to a session is let go
  // while it is held. The handshake rate's own lock is taken without it.
  std::mutex mu;
  std::condition_variable idle_cv;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  // Connections with work out on other threads, each held once however many links it has out,
  // so that the work holds none of them; guarded by mu. Once the server has closed, stop() lets
  // go of them while the I/O context still stands.
  struct Pin {
    std::shared_ptr<Session> session;
    std::size_t links = 0;
  };
  std::map<uint64_t, Pin> pinned;
  uint64_t next_id = 0;       // guarded by mu
  std::size_t in_flight = 0;  // requests handed to a handler and not yet written; guarded by mu
  std::size_t open = 0;       // connections not yet closed or chosen to be; guarded by mu
  std::size_t cap = 1;        // the connection cap, fixed at start
  // Handshakes begun per client address (TLS only).
  HandshakeRate handshake_rate{
      options.handshakes_per_second, static_cast<double>(options.handshake_burst), 4096,
      options.handshakes_per_second_total, static_cast<double>(options.handshake_burst_total)};
  // Known phones' tickets opened (see tls.cpp), each ticket at a few uses of its own (a phone
  // uses one once) and all of them within the server's share.
  HandshakeRate ticket_rate{TICKET_USES_PER_SECOND, TICKET_USE_BURST, 4096,
                            options.handshakes_per_second_total,
                            static_cast<double>(options.handshake_burst_total)};
  // Addresses (and known phones' places) whose connection was cut for abuse, and how long they
  // wait before the next.
  CutBackoff cut_backoff;
  std::size_t body_held = 0;  // bytes reserved by bodies being read or handled; guarded by mu
  // What each client address holds now; guarded by mu. An address goes once it holds nothing.
  struct AddressShare {
    std::size_t connections = 0;
    std::size_t body_held = 0;
    std::size_t handshakes = 0;  // its connections in their TLS handshake
  };
  std::map<std::string, AddressShare, std::less<>> addresses;
  // Addresses one of whose connections gave way at the connection cap, and when; guarded by mu.
  // Among addresses holding as many, theirs give way again first, so a device whose many
  // addresses keep coming back takes its places from itself rather than from a phone just come.
  // Bounded: a full table forgets what is past GAVE_WAY_FOR, and else remembers no more.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> gave_way;
  std::chrono::steady_clock::time_point gave_way_swept{};  // guarded by mu
  void note_gave_way_locked(const std::string& address);
  bool gave_way_lately_locked(const std::string& address,
                              std::chrono::steady_clock::time_point now) const;
  std::size_t calling = 0;      // guards and handlers running now; guarded by mu
  std::size_t handshaking = 0;  // connections in their TLS handshake; guarded by mu
  // Requests whose head has come and whose body is still arriving; guarded by mu. A stop waits
  // for them as for answers in flight.
  std::size_t receiving = 0;
  bool draining = false;  // guarded by mu: finish what is in flight, take nothing new
  bool closed = false;    // guarded by mu: answers are dropped from now on
  bool started = false;
  bool stopped = false;

  void admit(const std::shared_ptr<ServerCore>& self, tcp::socket socket);
  // Whether a connection from `address` open now has carried a signed-in call. Takes mu.
  bool holds_signed_in(const std::string& address);
  // Frees a descriptor held by a connection that is only waiting; false when none is. Runs on
  // the accept strand.
  bool evict_one_waiting();
  // Runs `fn` on connection `id`'s strand and lets go of one of its links; false, with `fn`
  // dropped on the calling thread, once the server has closed. In session.cpp.
  bool come_back(uint64_t id, std::function<void(Session&)> fn);
  // The pickers run under mu. A connection looked at and not chosen is handed to `passed`,
  // which the caller lets go of only after mu is released: should that be the last reference,
  // the connection's destructor takes mu itself.
  using Passed = std::vector<std::shared_ptr<Session>>;
  // The connection that makes room for a newcomer from `address` at the connection cap. A
  // newcomer from an address where someone signed in (`signed_in_here`: a connection from it that
  // carried a signed-in call closed of late; or one open now has carried one), or from an address
  // holding no connection, outranks every connection that never carried a signed-in call: one of
  // those gives way, whatever its address. Any other newcomer is matched only against addresses
  // holding more of them than its own holds connections (when no address holds more connections,
  // its own). Of those that never carried a signed-in call the address holding the most goes
  // first, an address whose connections gave way of late before one whose did not, then the
  // oldest; ones a signed-in address's newcomer opened go last, and only as a proven one would.
  // Only when none may go, and only for a newcomer that outranks them, one that did carry a
  // signed-in call, of an address holding more connections than the newcomer's (idle, then, when
  // `bodies`, an HTTP/1.1 body arriving), never the newcomer's address's own. None: the newcomer
  // is refused. The address of the one chosen is noted as having given way. Sets `*sheltered`,
  // when given, to whether the newcomer comes from a signed-in address.
  std::shared_ptr<Session> pick_fair_locked(const std::string& address, bool bodies,
                                            bool signed_in_here, Passed& passed,
                                            bool* sheltered = nullptr);
  // The same at the handshake cap, among connections in their handshake, by how many each
  // address has in its handshake: a signed-in address's newcomers last, then the address with
  // the most, an address whose connections gave way of late first, the oldest.
  std::shared_ptr<Session> pick_handshaking_locked(const std::string& address, Passed& passed);
  // Why a connection was chosen, which decides whether it is still to close once its turn comes:
  // Idle, if it still holds no work; MidBody, if its body is still arriving too; Anonymous, if it
  // has still carried no signed-in call, whatever it does.
  enum class Eviction { Idle, MidBody, Anonymous };
  void evicting_locked(Session& s, Eviction why);
  // A connection of `address`: one that never carried a signed-in call, whatever it does (with
  // known phones, one still in its TLS handshake after the others), else one waiting or with a
  // body arriving; the oldest of each.
  std::shared_ptr<Session> pick_own_locked(const std::string& address, Passed& passed);
  // Counts `more` bytes of memory taken by a body of `s`, added to `reserved` (what that body
  // holds, given back with release_body_locked); false when the body must be refused instead:
  // it passes its address's share of the budget, or the server's budget with no address
  // holding more than its own, which otherwise gives way: its biggest body still arriving is
  // cut, if it would still hold as much as this body's address without it. Takes mu.
  bool hold_body(Session& s, std::size_t& reserved, std::size_t more);
  // Gives back `n` bytes held by a body of `s`; under mu.
  void release_body_locked(Session& s, std::size_t n);
  // Lets go of `address`'s entry once it holds nothing; under mu.
  void forget_if_empty_locked(const std::string& address);
  // Whether freed bodies or closed connections have left enough free memory in the heap that it
  // is worth handing back: after every so many bytes freed, once no body is held, and once as
  // many connections have closed as are still open. Handing it back stalls every thread of the
  // program a moment (each range given back is flushed from every core's tables), so it is done
  // at most once a GIVE_BACK_GAP, however fast connections come and go: Now, or Later, when the
  // gap has still to pass (the caller then sets a timer for the gap's end, once for the gap), or
  // Not. Under mu.
  enum class GiveBack { Not, Now, Later };
  GiveBack heap_to_give_back_locked(std::chrono::steady_clock::time_point now);
  // Notes a hand-back made now; under mu.
  void gave_back_locked(std::chrono::steady_clock::time_point now);
  std::size_t freed_since_trim = 0;                       // guarded by mu
  std::size_t closed_since_trim = 0;                      // connections closed since; guarded by mu
  std::chrono::steady_clock::time_point given_back_at{};  // guarded by mu
  bool give_back_waits = false;  // a hand-back waits for the gap to pass; guarded by mu
  void receiving_changed(bool more) {
    std::lock_guard lock(mu);
    if (more) {
      ++receiving;
    } else if (receiving > 0 && --receiving == 0) {
      idle_cv.notify_all();
    }
  }
  // Brackets a call into the router's guards and handlers: once the server drains, none starts,
  // and stop() waits for the ones running, so their owners may go when it returns.
  bool enter() {
    std::lock_guard lock(mu);
    if (draining) return false;
    ++calling;
    return true;
  }
  // Enters a guard handed to another thread, when it comes to run: it may still start while the
  // server drains, up to the stop's bound, but never once the server has closed. A stop never
  // waits for such work to come to its turn.
  bool enter_unless_closed() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++calling;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--calling == 0) idle_cv.notify_all();
  }
  void request_done() { requests_done(1); }
  void requests_done(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mu);
    in_flight -= std::min(in_flight, n);
    if (in_flight == 0) idle_cv.notify_all();
  }
};

// Leaves the server's calls once, however the guard's work ends.
class GuardLeave {
 public:
  explicit GuardLeave(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  GuardLeave(const GuardLeave&) = delete;
  GuardLeave& operator=(const GuardLeave&) = delete;
  ~GuardLeave() { now(); }
  void now() {
    if (!std::exchange(left_, true)) core_->leave();
  }

 private:
  std::shared_ptr<ServerCore> core_;
  bool left_ = false;
};

// The server's door: the acceptor, its back-off timer and the strand they share, apart from the
// shared state because they belong to the I/O context. Only the server and the accept loop's own
// handlers hold it, so it goes while the context still stands (or with the context's handlers).
struct Door {
  explicit Door(asio::io_context& io) : ioc(io) {}
  ~Door() {
    if (spare_fd >= 0) ::close(spare_fd);
  }
  asio::io_context& ioc;  // the runtime's; it outlives every socket below
  // The acceptor and its back-off timer share one strand: stop() closes the acceptor through it.
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{strand};
  asio::steady_timer backoff{strand};
  // Held open so that, when the process runs out of descriptors, one can be freed to take a
  // pending connection off the backlog and close it instead of failing accept in a loop.
  int spare_fd = -1;
  Listener listener;  // a socket handed in, taken over at start

  static void accept(const std::shared_ptr<Door>& self, const std::shared_ptr<ServerCore>& core);
  static void out_of_descriptors(const std::shared_ptr<Door>& self,
                                 const std::shared_ptr<ServerCore>& core);
};

// The way back to a connection for work it hands to another thread: a guard run elsewhere, a
// handler's answer, a streamed body's next piece. It holds the server's shared state and the
// connection's number, never the connection or its executor: a pool may run or destroy that work
// after the server and its I/O context are gone, and it must touch nothing of that context then.
// While a link is out the server holds the connection; a link dropped unused closes it.
class Link {
 public:
  // Made by Session::link_out, which holds the connection for it; `core` empty: the server had
  // already closed, and the link leads nowhere.
  Link(std::shared_ptr<ServerCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();
  // Runs `fn` on the connection's strand, once; false once the server has closed.
  bool back(std::function<void(Session&)> fn);

 private:
  std::shared_ptr<ServerCore> core_;
  uint64_t id_;
  bool used_ = false;
};

}  // namespace vantolo::net::detail
