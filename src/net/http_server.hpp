// The shared HTTP server (HTTP/1.1, and HTTP/2 over TLS): routes by method and path, per-route
// body limits, handlers that answer later from any thread, and a stop that waits for answers in
// flight up to a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/listener.hpp"

namespace vantolo::exec {
class Runtime;
}

namespace vantolo::net {

namespace detail {
struct ServerCore;  // the connections and their counts; in server_core.hpp
struct Door;        // the acceptor, on the I/O context
}  // namespace detail
class TlsServerConfig;

// Shared by a connection and every request it carries. A handler that finds a request to be a call
// of someone signed in sets it (from any thread): the connection has then carried a signed-in call
// and, at every cap (see "What a client may hold" below), gives way only after every connection
// that never has.
//
// `place` names the phone's place (an id of the handler's, never a secret, at most 64 bytes): the
// connection's TLS session is then resumed as that place's, and a new connection that resumes it
// is counted in the place's own share of every limit rather than its address's (see "Known
// phones" below).
class SignedInMark {
 public:
  void set() { on_.store(true, std::memory_order_relaxed); }
  void set(std::string place) {
    if (place.size() > 64) place.clear();
    {
      std::lock_guard lock(mu_);
      place_ = std::move(place);
    }
    on_.store(true, std::memory_order_release);
  }
  bool is_set() const { return on_.load(std::memory_order_relaxed); }
  std::string place() const {
    std::lock_guard lock(mu_);
    return place_;
  }

 private:
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  std::string place_;  // guarded by mu_
};

// What becomes of a request its handler holds, shared by the handler and the connection. A handler
// that keeps it waiting (in a queue) says so; until its work begins it may be given up: by its
// client (its HTTP/2 stream reset, or its connection gone), or by its connection, whose body then
// gives its memory back at the server's body budget and is answered 503. Whichever comes first
// holds: work begun is never given up, and work given up never begins.
class RequestFate {
 public:
  // The handler's: the request waits for its work, and may be given up meanwhile. `let_go`, when
  // given, is called once by whoever gives it up, on their thread and under none of the server's
  // locks, so the handler lets go of it (and of its body's memory) at once rather than at its turn.
  void wait(std::function<void()> let_go = {}) {
    let_go_ = std::move(let_go);
    int was = HANDLED;
    state_.compare_exchange_strong(was, WAITING);
  }
  // The handler's, as the request's work is about to begin: false when it was given up first, and
  // the work must then not begin.
  bool begin() {
    int was = state_.load();
    while (was != GIVEN_UP && was != BEGUN && !state_.compare_exchange_weak(was, BEGUN)) {
    }
    return was != GIVEN_UP;
  }
  bool given_up() const { return state_.load(std::memory_order_relaxed) == GIVEN_UP; }
  bool waiting() const { return state_.load(std::memory_order_relaxed) == WAITING; }
  // The connection's: the client is gone before the answer, so work not yet begun is not worth
  // doing.
  void client_gone() {
    int was = state_.load();
    while (was != GIVEN_UP && was != BEGUN && !state_.compare_exchange_weak(was, GIVEN_UP)) {
    }
    if (was == WAITING) let_go();
  }
  // The connection's: gives the request up when its handler keeps it waiting and its work has not
  // begun; true when it did, and the connection then answers it.
  bool give_way() {
    int was = WAITING;
    if (!state_.compare_exchange_strong(was, GIVEN_UP)) return false;
    let_go();
    return true;
  }

 private:
  // Only the one that moved the request from WAITING to GIVEN_UP gets here, after wait() set it.
  void let_go() {
    if (auto f = std::exchange(let_go_, nullptr)) f();
  }
  // HANDLED: with its handler, which may be at work on it, and never given way.
  enum : int { HANDLED, WAITING, BEGUN, GIVEN_UP };
  std::atomic<int> state_{HANDLED};
  std::function<void()> let_go_;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", …
  std::string target;  // the request target as sent, query included
  std::string path;    // the target up to "?", not decoded
  std::string query;   // after "?", not decoded; empty when absent
  std::map<std::string, std::string>
      headers;  // names lower-cased; a repeated header keeps the last
  // Every header field in arrival order, names lower-cased, repeats included.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string remote_address;
  uint16_t remote_port = 0;
  // Came over TLS: only then may its answer carry a secret a client keeps (a Secure cookie).
  bool secure = false;
  // What becomes of it with its handler (above). Null: a request made by hand.
  std::shared_ptr<RequestFate> fate;
  // The mark of the connection it came on. Null: no connection (a request made by hand).
  std::shared_ptr<SignedInMark> connection;
  // The place its connection's TLS session was resumed as (see SignedInMark): the share its
  // handler counts it in instead of its address's. Empty: its address's.
  std::string known_place;

  // The header's value, or an empty text when absent. `name` must be lower-case.
  std::string_view header(std::string_view name) const;
  // The first value of a repeated header, or none when absent. `name` must be lower-case.
  std::optional<std::string_view> first_header(std::string_view name) const;
};

// A body sent a bounded piece at a time as the connection takes it, so a large file is never
// held whole in memory. The answer declares `length` bytes; each piece is read by `read`, which
// blocks and so runs through `run` (a blocking pool), never on an I/O thread.
struct StreamBody {
  std::uint64_t length = 0;
  // Fills the front of the buffer with the next bytes and answers how many; 0 means the source
  // ended before `length`, and the connection is then cut, since the head is already sent.
  std::function<std::size_t(std::span<char>)> read;
  std::function<void(std::function<void()>)> run;
};

// The piece a streamed body is read and written in; also all it holds per connection.
inline constexpr std::size_t STREAM_CHUNK = std::size_t{64} * 1024;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // When set, the body is read from here instead of `body`.
  std::shared_ptr<StreamBody> stream;
  // When not empty, the body is these bytes, which outlive the server (a file built into the
  // program) or are kept alive by `keeper` until sent: every request served them points at the
  // same bytes, none holds a copy.
  std::string_view lasting_body;
  std::shared_ptr<const void> keeper;
  // Set by a handler that turns the request away because it already holds as much of the
  // client's work as it takes (503 "busy"): on HTTP/2 such a request earns its connection
  // nothing, and one that keeps sending them is cut as for frames nobody asked for.
  bool turned_away = false;

  static Response text(int status, std::string body);
  static Response bytes(int status, std::string content_type, std::string body);
  static Response lasting(int status, std::string content_type, std::string_view bytes);
  // The bytes of a shared text, sent without a copy and kept alive until sent.
  static Response shared(int status, std::string content_type,
                         std::shared_ptr<const std::string> bytes);
  // Status 0: the connection is closed without any answer.
  static Response no_answer();
  Response& with_header(std::string name, std::string value);
  // Sets a header, replacing every field of that name (compared without regard to case).
  Response& set_header(std::string name, std::string value);
};

// Answers a request; call it once, from any thread. A server that has stopped drops the answer.
using Responder = std::function<void(Response)>;
using Handler = std::function<void(Request, Responder)>;
// Looks at a request's head (its body is still unread and empty) and answers it at once, or lets
// it through with nullopt. A refused request's body is never read into memory.
using Guard = std::function<std::optional<Response>(const Request& head)>;
// Where a guard that may block (a store behind its lock) runs instead of the I/O thread: it is
// handed the work and runs it once, on a thread of its own choosing. Empty: on the I/O thread.
using GuardPlace = std::function<void(std::function<void()>)>;

inline constexpr std::size_t DEFAULT_BODY_LIMIT = std::size_t{1024} * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Routes by exact path, or by path prefix (the longest prefix wins), then by method. A path that
// some route serves under another method is answered 405 with "Allow"; no route at all is the
// fallback's, or 404 without one.
class Router {
 public:
  Router& add(std::string method, std::string path, Handler handler,
              std::size_t body_limit = DEFAULT_BODY_LIMIT, Guard guard = {},
              GuardPlace guard_place = {});
  Router& add_prefix(std::string method, std::string prefix, Handler handler,
                     std::size_t body_limit = DEFAULT_BODY_LIMIT, Guard guard = {});
  // Takes every route of `group` as a row of this table. `headers` go on every answer given on
  // those routes' paths, the server's own refusals there included (405, 413, a guard's), unless
  // the answer sets the header itself; a nonzero `body_limit` caps each of the group's limits.
  // The group's fallback becomes this table's when this one has none.
  Router& merge(Router group, Headers headers = {}, std::size_t body_limit = 0);
  // Answers any method on a path that no route serves.
  Router& fallback(Handler handler, std::size_t body_limit = DEFAULT_BODY_LIMIT, Guard guard = {});

  struct Match {
    enum class Kind { Found, MethodNotAllowed, NotFound } kind = Kind::NotFound;
    const Handler* handler = nullptr;
    const Guard* guard = nullptr;             // null or empty: every request is let through
    const GuardPlace* guard_place = nullptr;  // null or empty: the guard runs on the I/O thread
    std::size_t body_limit = 0;
    std::string allow;                 // for MethodNotAllowed: the methods the path does serve
    const Headers* headers = nullptr;  // the route group's answer headers; null: none
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    Guard guard;
    std::shared_ptr<const Headers> headers;
    GuardPlace guard_place;
  };
  std::vector<Route> routes_;
  std::optional<Route> fallback_;
};

// What a client may hold, in one place. Anyone on the shop's Wi-Fi reaches the phone port, and a
// client that has not signed in (no PIN) holds nothing a phone needs: all it holds is bounded as a
// whole, and gives way first, in every resource, to what phones that did sign in hold. "Signed in"
// is the handler's word (Request::connection): a connection that has carried a call of someone
// signed in is "proven"; every other one is "anonymous", its streams and bodies with it.
// Known phones ("place_live" below; the rule at the top of tls.cpp): a connection that resumes a
// TLS session issued to a phone that signed in is that phone's place's, not its address's: in
// every row below where "address" is said, such a connection counts in its place's own share
// (and gives way at the caps as one a signed-in address's newcomer opened), so nothing done at its
// address without that phone's own ticket keeps it out; the ticket grants no right.
//
//  resource          bound                                         who gives way first
//  ----------------  -------------------------------------------- ---------------------------------
//  connection slots  max_connections (or what the descriptor       at the cap, for a newcomer that
//                    limit leaves; out of descriptors, one goes    outranks anonymous connections
//                    as for a newcomer holding none, else a        (from an address holding none,
//                    waiting client is taken off the backlog and   or where someone signed in: a
//                    closed); max_connections_per_address          connection of it carried a
//                                                                  signed-in call and is open or,
//                                                                  on the TLS port, closed within
//                                                                  the hour), an anonymous one of
//                                                                  any address, whatever it does;
//                                                                  for any other, an anonymous one
//                                                                  of an address holding more of
//                                                                  them than the newcomer holds
//                                                                  connections (its own when no
//                                                                  address holds more connections).
//                                                                  Of those, the address holding
//                                                                  the most goes first, then an
//                                                                  address one of whose connections
//                                                                  gave way within a minute, then
//                                                                  the oldest; those a signed-in
//                                                                  address's newcomers opened last,
//                                                                  and only as proven ones. A
//                                                                  proven one goes only when no
//                                                                  anonymous one may, only for a
//                                                                  newcomer that outranks, never of
//                                                                  its own address, of an address
//                                                                  holding more connections than
//                                                                  the newcomer's: while idle or
//                                                                  held back by shut windows, else
//                                                                  (HTTP/1.1, where each address is
//                                                                  bounded) with a body arriving.
//                                                                  None: the newcomer is closed.
//                                                                  Past its own bound, an address's
//                                                                  own go: anonymous ones first,
//                                                                  whatever they do (with known
//                                                                  phones, those still in their
//                                                                  handshake after the others),
//                                                                  then its proven ones idle or
//                                                                  with a body arriving, the
//                                                                  oldest of each;
//                                                                  else the newcomer is closed. One
//                                                                  chosen stays if by its turn it
//                                                                  has taken work (chosen as
//                                                                  anonymous: only if it has
//                                                                  carried a signed-in call).
//  handshakes        max_handshakes at once;                       every handshake is anonymous,
//                    handshakes_per_second (+ burst) per address,  judged at its hello: at the cap
//                    and in total (handshakes_per_second_total)    a silent one (no byte, or part
//                    for addresses where no one signed in of late  of a ClientHello; its bytes not
//                                                                  come meanwhile) of any address,
//                                                                  the oldest (a signed-in
//                                                                  address's last); else one of an
//                                                                  address with more in their
//                                                                  handshake than the newcomer's
//                                                                  (its own when none has more):
//                                                                  one whose hello names a known
//                                                                  place last, a signed-in
//                                                                  address's last, then the
//                                                                  address with the most, one
//                                                                  whose connections gave way of
//                                                                  late first, then the oldest.
//                                                                  Past its rate an address is
//                                                                  closed before any TLS (with
//                                                                  known phones: before a full
//                                                                  handshake's work, and a known
//                                                                  phone's resumption spends its
//                                                                  place's own rate, outside the
//                                                                  total); past the total, an
//                                                                  address begins a few a minute,
//                                                                  unless a connection from it that
//                                                                  carried a signed-in call is open
//                                                                  or closed within the hour
//  streams           H2_MAX_STREAMS per connection; frames nobody  go with their connection; a
//                    asked for and decoded header bytes budgeted   connection past its frame budget
//                    (FrameBudget)                                 is cut, and its address waits
//  request bodies    the route's limit (the phone route: a call    at body_budget, a proven body
//                    on a session no one is signed in to, a small  makes the biggest anonymous body
//                    one, refused from its head); body_budget in   still arriving go, from any
//                    all, anonymous_body_budget for anonymous      address; else, and at the
//                    connections' bodies together,                 anonymous bound, the address
//                    body_budget_per_address; min_body_rate        holding the most bytes (more
//                    than                                          than the body's own) gives way:
//                                                                  a body of it still arriving, or
//                                                                  one its handler keeps waiting
//                                                                  for work not yet begun
//                                                                  (RequestFate: answered 503, the
//                                                                  work never begun); the bytes of
//                                                                  connections already giving way
//                                                                  count as gone
//  answers held      H2_UNSENT_LIMIT per connection;               past it 503; a connection whose
//                    stall_timeout                                 answers do not move is closed;
//                                                                  one whose every answer waits on
//                                                                  windows its client keeps shut
//                                                                  gives way at the cap as an idle
//                                                                  one
//  cut waits         CutBackoff: 1 s, doubling to 64 s, from the   the address cut, alone (a known
//                    cut (refusals meanwhile do not lengthen it)   phone's connection cut: its
//                                                                  place alone, never its address)
//  sessions          the phones' session table                     one someone signed in to gives
//                    (hub/phone_room.hpp: MAX_PHONE_SESSIONS       way only to a right PIN past the
//                    signed in, as many again no one signed in     bound: the signer's own idlest;
//                    to, a rate per address;                       when the signer holds none, the
//                    PHONE_KNOWN_SESSIONS of known phones no one   person holding the most, then
//                    signed in to, held to no rate)                the one whose sign-in last took
//                                                                  another's place, then the
//                                                                  idlest (its phone told so at
//                                                                  its next call); one no one
//                                                                  signed in to, to another such:
//                                                                  of an address, never one that
//                                                                  made a call before one that
//                                                                  made none; a known phone's, to
//                                                                  another known phone's alone
//  commands          the phones' command queue                     calls of a session someone
//                    (hub/phone_calls.hpp:                         signed in to go first; the
//                    PHONE_COMMANDS_RUNNING at once,               others take only a worker none
//                    PHONE_COMMANDS_PER_ADDRESS each per class;    of those waits for, their
//                    of sessions no one signed in to,              classes (sign-ins, first calls,
//                    PHONE_PINLESS_RUNNING at once, a quarter of   the rest) taking turns by the
//                    its time (PHONE_PINLESS_REST), and            time their calls ran
//                    PHONE_SIGN_INS_WAITING,                       (PHONE_TURN_STEP); at a class's
//                    PHONE_FIRST_CALLS_WAITING and                 bound the address holding the
//                    PHONE_PINLESS_WAITING in all)                 most of it gives way; within a
//                                                                  class each address waits in a
//                                                                  queue of its own, the queues
//                                                                  taking turns (a known phone's
//                                                                  calls: its place's share and
//                                                                  queue, never its address's)
//  memory            the heap handed back (malloc_trim) once       -
//                    bodies or connections let go of enough
struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks a free one
  // I/O threads of a server that runs on a runtime of its own (tests, tools); a server given
  // the program's runtime runs on its I/O threads and makes none.
  std::size_t threads = 1;
  std::size_t header_limit = std::size_t{16} * 1024;
  // A connection that sends nothing for this long is closed, so a stalled client holds no slot.
  std::chrono::milliseconds idle_timeout{30'000};
  // Open connections beyond this (or beyond what the descriptor limit leaves) displace one that
  // never carried a signed-in call: for a newcomer from an address where a phone signed in (a
  // connection from it carried a signed-in call and is open, or closed within the hour) or from
  // an address holding no connection, any such one, whatever it does; for any other newcomer,
  // one of an address holding more of them than the newcomer's connections (when no address
  // holds more connections, its own). Of those the address holding the most goes first, then
  // an address one of whose connections gave way of late, then the oldest; ones a signed-in
  // address's newcomers opened go last, and only as a proven one does.
  // Only when none may go does a newcomer that outranks them displace one that has carried a
  // signed-in call, of an address holding more connections than its own, never its own: waiting
  // for a request (or whose HTTP/2 answers are held back by the windows its client keeps shut),
  // else (as `max_connections_per_address` says) with an HTTP/1.1 body still arriving. When none
  // may go, the newcomer is closed.
  std::size_t max_connections = 256;
  // Connections in their TLS handshake at once; one more displaces the oldest whose ClientHello
  // has not all come, of any address, else one of the address with the most in their handshake
  // (as above; those whose hello names a known place and those opened by an address where a
  // phone signed in last, those of addresses whose connections gave way of late first, then the
  // oldest), so clients that never finish a handshake cannot fill the connections left for
  // callers, and connections that never say their hello never end one that has.
  std::size_t max_handshakes = 64;
  // Bytes that bodies being read or handled may hold together, counted as the memory they take
  // when their bytes arrive (a declared length reserves nothing until then, and bounds how far a
  // body grows). Past it the address that holds the most, when it holds more than the body's
  // own, gives way: a body of it still arriving, or one its handler keeps waiting for work not
  // yet begun, is cut. Else the body is answered 503.
  std::size_t body_budget = std::size_t{256} * 1024 * 1024;
  // Of it, what bodies on connections that have never carried a signed-in call may hold together;
  // past it the address holding the most of those (more than the body's own) gives way, else the
  // body is answered 503. At `body_budget` a body on a connection that has carried one makes the
  // biggest of those still arriving give way first, from any address.
  std::size_t anonymous_body_budget = std::size_t{64} * 1024 * 1024;
  // A body has this long from its first byte's turn; from then on each byte earns it
  // 1/`min_body_rate` of a second more, but never more than `body_grace` ahead of now, so the
  // rate is measured over its recent bytes: a fast start buys no time for a trickle after it.
  // One that falls behind has its connection cut.
  std::chrono::milliseconds body_grace{10'000};
  std::size_t min_body_rate = 8 * 1024;
  // What one client address may hold (0: no bound, for a server behind a proxy, where every
  // client has the proxy's address): open connections, one more displacing that address's own
  // oldest idle connection or body still arriving, else refused; and bytes of bodies being read
  // or handled, past which its body is answered 503. At the connection cap a body still arriving
  // may give way too (above).
  std::size_t max_connections_per_address = 0;
  std::size_t body_budget_per_address = 0;
  // How long stop() waits before it closes every connection: for answers in flight, and for
  // bodies whose request head had arrived when the stop began, which are then handled and
  // answered.
  std::chrono::milliseconds stop_timeout{5'000};
  // Serves HTTPS with this configuration when set; a client has `handshake_timeout` to finish
  // its handshake. A client that chose "h2" by ALPN, or opens with the HTTP/2 preface, is served
  // HTTP/2 (at most 100 streams at once), each stream's request going through the same guards,
  // routes and limits; a stop then sends GOAWAY and lets the open streams finish. An HTTP/2
  // connection holds at most a bounded amount of answers not yet sent (beyond it an answer is
  // 503), is closed once answers wait on its flow-control windows for `stall_timeout` without
  // moving (whatever else it sends; see there), and is cut once the header bytes it has made the
  // server decode pass a budget that grows with the header blocks it sent. A connection cut for
  // abuse (that budget, frames nobody asked for past their share, streams reset as soon as begun
  // or turned away by their handler) is told so with GOAWAY (ENHANCE_YOUR_CALM);
  // one that nghttp2 itself ends with an error counts as cut too. The address's new connections are
  // then closed before any handshake for a wait that starts at 1 s and doubles with each cut after
  // one, up to 64 s, counted from the cut: connections refused meanwhile do not lengthen it.
  std::shared_ptr<const TlsServerConfig> tls;
  std::chrono::milliseconds handshake_timeout{10'000};
  // An HTTP/2 connection whose answers wait on the client's flow-control windows has this long
  // to take 16 KiB of them, or the rest of one, each time, or it is closed: a window opened a
  // byte at a time keeps no connection. While every stream it has is answered and held back by
  // shut windows, it is displaced at the connection cap as one only waiting is.
  std::chrono::milliseconds stall_timeout{10'000};
  // TLS handshakes each client address may begin: `handshake_burst` at once, then this many a
  // second (0: no limit). A connection past it is closed when its first byte comes, before any
  // handshake work; one that sends nothing costs no token.
  double handshakes_per_second = 16;
  std::size_t handshake_burst = 48;
  // And all addresses together, so that handshakes never take more than a share of the I/O
  // threads from the work of callers already connected: past this many a second (after a
  // burst), an address begins only a few of its own, which come back at a few a minute (0: no
  // limit). An address from which a connection that carried a signed-in call is open, or closed
  // within the hour, is held to its own rate alone: a phone that sells is never kept out by the
  // share others spend.
  double handshakes_per_second_total = 100;
  std::size_t handshake_burst_total = 100;
  // Known phones (the rule at the top of tls.cpp): whether a place a TLS session was issued for
  // is still one. When set, TLS 1.3 session tickets go only to connections whose phone signed in
  // (or that resumed as a live place), each naming the place; a connection whose handshake ends
  // as a resumption of one is that place's from then on, counted in the place's own share of the
  // wait after a cut, of `max_connections_per_address` and of the body budgets, never its
  // address's, and held to no rate of its place; every other connection (a ticket set aside, a
  // handshake that fails) meets its address's wait and rate just before a full handshake's work,
  // and a ticket's use is held to a few of its own and to the server's share. Empty: no
  // connection is known, and an address's wait and rate are met at its connection's first byte.
  std::function<bool(std::string_view place)> place_live;
  // Headers added to every answer unless the handler set them itself.
  std::vector<std::pair<std::string, std::string>> default_headers;
  // Sees every request's head on this server before the router does, and answers it at once or
  // lets it through with nullopt (a listener's own rule, such as a redirect to another port).
  Guard front;
};

class HttpServer {
 public:
  // On the I/O threads of `runtime`, which must outlive the server.
  HttpServer(Router router, ServerOptions options, exec::Runtime& runtime);
  // On a runtime of its own with `options.threads` I/O threads.
  HttpServer(Router router, ServerOptions options);
  // Serves `router`, which other servers may share, on a socket already bound and listening
  // (`options.address` and `options.port` are then unused), on the I/O threads of `runtime`.
  HttpServer(std::shared_ptr<const Router> router, Listener listener, ServerOptions options,
             exec::Runtime& runtime);
  // Stops. Work the server handed to other threads (a guard run elsewhere, a late answer, a
  // streamed body's next piece) may run or be dropped after this: it finds the server closed and
  // touches nothing of the connection or the I/O context, and no guard of the router runs then.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (SO_REUSEADDR), listens and starts accepting; a server given a listener starts
  // accepting on it. Answers the bound port, or an Io error when the address cannot be bound.
  core::Result<uint16_t> start();
  // Stops accepting and closes idle connections; lets requests whose head has arrived finish
  // (their bodies read, handled and answered) for up to `stop_timeout`, then closes every
  // connection. Once it returns no handler or guard of the router runs again. Safe to call
  // twice, and from any thread but an I/O thread.
  void stop();
  uint16_t port() const;

 private:
  std::unique_ptr<exec::Runtime> own_runtime_;  // first: it outlives the door and the sockets
  std::shared_ptr<detail::ServerCore> impl_;
  std::shared_ptr<detail::Door> door_;
};

}  // namespace vantolo::net
