// The HTTP/1.1 server on Boost.Beast, and HTTP/2 by libnghttp2 on a TLS connection that asks for
// it. This is the one translation unit that includes Beast for serving: the rest of the program
// sees only http_server.hpp.
#include "net/http_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "core/log.hpp"
#include "core/text.hpp"
#include "exec/runtime.hpp"
#include "net/detail/tls_context.hpp"
#include "net/tls.hpp"

namespace vantolo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

// Descriptors kept free for the rest of the program (database, logs, pipes) when the
// connection cap is derived from the process's descriptor limit.
constexpr std::size_t DESCRIPTOR_RESERVE = 32;
// After answering a request whose body was left unread, this much of the body is read and thrown
// away before the connection is closed, so that the client is not reset before it reads the
// answer; then it is cut off.
constexpr std::size_t LINGER_BYTES = std::size_t{1024} * 1024;
constexpr std::chrono::seconds LINGER_TIME{2};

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

// The sentence answered with 400 for a request head the parser refused.
std::string malformed_text(const beast::error_code& ec) {
  if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length) {
    return "The request's Content-Length is not one valid length.";
  }
  if (ec == http::error::bad_transfer_encoding) {
    return "The request's Transfer-Encoding conflicts with its length or is not chunked.";
  }
  if (ec == http::error::bad_field || ec == http::error::bad_value) {
    return "The request has a malformed header field.";
  }
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return "The request's chunked body is malformed.";
  }
  return "The request is not well-formed HTTP/1.1.";
}

// Parser errors that mean the client sent something wrong (as opposed to leaving early).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::header_limit &&
         ec != http::error::body_limit;
}

void log_call_fault(const char* what) {
  try {
    core::log_for("vantolo_lib::net").error("a request's handler failed: {}", what);
  } catch (...) {
  }
}

// The one boundary around a guard: one that throws refuses its request with a 500.
std::optional<Response> call_guard(const Guard& guard, const Request& head) {
  try {
    return guard(head);
  } catch (const std::exception& e) {
    log_call_fault(e.what());
  } catch (...) {
    log_call_fault("not a standard exception");
  }
  return Response::text(500, "something went wrong");
}

// The one boundary around a handler: what it throws is logged, and its responder, dropped
// unanswered, answers 500.
void call_handler(const Handler& handler, Request req, Responder done) {
  try {
    handler(std::move(req), std::move(done));
  } catch (const std::exception& e) {
    log_call_fault(e.what());
  } catch (...) {
    log_call_fault("not a standard exception");
  }
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string_view{} : std::string_view{it->second};
}

std::optional<std::string_view> Request::first_header(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return std::string_view{value};
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body) {
  return bytes(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::bytes(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::lasting(int status, std::string content_type, std::string_view bytes) {
  Response r = Response::bytes(status, std::move(content_type), {});
  r.lasting_body = bytes;
  return r;
}

Response Response::shared(int status, std::string content_type,
                          std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) return Response::bytes(status, std::move(content_type), {});
  Response r = Response::lasting(status, std::move(content_type), *bytes);
  r.keeper = std::move(bytes);
  return r;
}

Response Response::no_answer() {
  Response r;
  r.status = 0;
  return r;
}

Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response& Response::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Router& Router::add(std::string method, std::string path, Handler handler, std::size_t body_limit,
                    Guard guard) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler), body_limit,
                     std::move(guard), nullptr});
  return *this;
}

Router& Router::add_prefix(std::string method, std::string prefix, Handler handler,
                           std::size_t body_limit, Guard guard) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler), body_limit,
                     std::move(guard), nullptr});
  return *this;
}

Router& Router::merge(Router group, Headers headers, std::size_t body_limit) {
  // A group merged into a group keeps its own headers ahead of the outer group's.
  auto with_group = [&](const std::shared_ptr<const Headers>& own) {
    if (headers.empty()) return own;
    auto all = std::make_shared<Headers>(own ? *own : Headers{});
    all->insert(all->end(), headers.begin(), headers.end());
    return std::shared_ptr<const Headers>(std::move(all));
  };
  for (Route& r : group.routes_) {
    r.headers = with_group(r.headers);
    if (body_limit != 0) r.body_limit = std::min(r.body_limit, body_limit);
    routes_.push_back(std::move(r));
  }
  if (!fallback_ && group.fallback_) {
    fallback_ = std::move(group.fallback_);
    fallback_->headers = with_group(fallback_->headers);
  }
  return *this;
}

Router& Router::fallback(Handler handler, std::size_t body_limit, Guard guard) {
  fallback_ = Route{"", "", true, std::move(handler), body_limit, std::move(guard), nullptr};
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  // Exact routes win over prefixes; among prefixes the longest one that fits decides the path.
  std::string_view chosen;
  bool exact = false;
  bool any = false;
  for (const Route& r : routes_) {
    if (!r.prefix && r.path == path) {
      chosen = r.path;
      exact = true;
      any = true;
      break;
    }
  }
  if (!exact) {
    for (const Route& r : routes_) {
      if (r.prefix && path.starts_with(r.path) && (!any || r.path.size() > chosen.size())) {
        chosen = r.path;
        any = true;
      }
    }
  }
  Match m;
  auto found = [&m](const Route& r) {
    m.kind = Match::Kind::Found;
    m.allow.clear();
    m.handler = &r.handler;
    m.guard = &r.guard;
    m.body_limit = r.body_limit;
    m.headers = r.headers.get();
    return m;
  };
  if (!any) {
    if (fallback_) return found(*fallback_);
    return m;
  }
  for (const Route& r : routes_) {
    if (r.prefix == exact || r.path != chosen) continue;
    if (!m.headers) m.headers = r.headers.get();
    if (r.method == method) return found(r);
    if (m.allow.find(r.method) == std::string::npos) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += r.method;
    }
  }
  m.kind = Match::Kind::MethodNotAllowed;
  return m;
}

// A string body that grows as bytes arrive. The stock string body reserves the declared length
// before a byte is read, which lets a head alone claim memory.
struct growing_string_body {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A connection's stream: plain TCP, or TLS over it (the phone port). Reads and writes go to the
// one in use; time limits and closing act on the TCP stream beneath.
class AnyStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit AnyStream(tcp::socket socket) : v_(std::in_place_index<0>, std::move(socket)) {}
  AnyStream(tcp::socket socket, asio::ssl::context& tls)
      : v_(std::in_place_index<1>, std::move(socket), tls) {}

  bool secure() const { return v_.index() == 1; }
  beast::ssl_stream<beast::tcp_stream>& tls() { return std::get<1>(v_); }
  beast::tcp_stream& lowest() {
    return v_.index() == 0 ? std::get<0>(v_) : beast::get_lowest_layer(std::get<1>(v_));
  }
  executor_type get_executor() { return lowest().get_executor(); }
  tcp::socket& socket() { return lowest().socket(); }
  void close() { lowest().close(); }
  template <typename T> void expires_after(T t) { lowest().expires_after(t); }
  template <typename T> void expires_at(T t) { lowest().expires_at(t); }
  void expires_never() { lowest().expires_never(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (v_.index() == 0) {
      std::get<0>(v_).async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      std::get<1>(v_).async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (v_.index() == 0) {
      std::get<0>(v_).async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      std::get<1>(v_).async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> v_;
};

class Session;

struct detail::ServerCore {
  ServerCore(std::shared_ptr<const Router> r, ServerOptions o, asio::io_context& io)
      : router(std::move(r)), options(std::move(o)), ioc(io) {}
  ~ServerCore() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  std::shared_ptr<const Router> router;
  ServerOptions options;
  Listener listener;      // a socket handed in, taken over at start
  asio::io_context& ioc;  // the runtime's; it outlives every socket below
  // The acceptor and its back-off timer share one strand: stop() closes the acceptor through it.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer backoff{accept_strand};
  // Held open so that, when the process runs out of descriptors, one can be freed to take a
  // pending connection off the backlog and close it instead of failing accept in a loop.
  int spare_fd = -1;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable idle_cv;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  uint64_t next_id = 0;                                 // guarded by mu
  std::size_t in_flight = 0;    // requests handed to a handler and not yet written; guarded by mu
  std::size_t open = 0;         // connections not yet closed or chosen to be; guarded by mu
  std::size_t cap = 1;          // the connection cap, fixed at start
  std::size_t body_held = 0;    // bytes reserved by bodies being read or handled; guarded by mu
  std::size_t calling = 0;      // guards and handlers running now; guarded by mu
  std::size_t handshaking = 0;  // connections in their TLS handshake; guarded by mu
  // Requests whose head has come and whose body is still arriving; guarded by mu. A stop waits
  // for them as for answers in flight.
  std::size_t receiving = 0;
  bool draining = false;  // guarded by mu: finish what is in flight, take nothing new
  bool closed = false;    // guarded by mu: answers are dropped from now on
  bool started = false;
  bool stopped = false;

  void accept(const std::shared_ptr<detail::ServerCore>& self);
  void admit(const std::shared_ptr<detail::ServerCore>& self, tcp::socket socket);
  void out_of_descriptors(const std::shared_ptr<detail::ServerCore>& self);
  std::shared_ptr<Session> pick_waiting_locked();
  std::shared_ptr<Session> pick_handshaking_locked();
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

// HTTP/2: a client that chose "h2" by ALPN, or opens with this preface, is served by nghttp2.
constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint32_t H2_MAX_STREAMS = 100;
// Receive windows: a phone's upload need not wait for a window update every 64 KiB, while 100
// streams together stay within the server's body budget's order of size.
constexpr int32_t H2_STREAM_WINDOW = 256 * 1024;
constexpr int32_t H2_CONNECTION_WINDOW = 1024 * 1024;
// Frames gathered before a write; one write carries many small answers.
constexpr std::size_t H2_WRITE_BATCH = std::size_t{64} * 1024;
// The header table the client may make the server keep: small, so one byte that refers to an
// entry never stands for more than this.
constexpr uint32_t H2_HEADER_TABLE = 1024;
// Header bytes (name, value and 32 for each field) a connection may have the server decode: this
// much, then this many for each byte it has sent. A phone's requests, whose repeated headers come
// as short references, stay well inside it; a stream of references to one large entry does not.
constexpr std::uint64_t H2_HEADER_ALLOWANCE = std::uint64_t{256} * 1024;
constexpr std::uint64_t H2_HEADER_RATIO = 64;
// Answer bytes one connection may hold that the client has not taken yet; an answer that would
// pass it (unless it is the only one held) is replaced by 503. Files built into the program are
// sent from the program's own bytes and hold nothing here.
constexpr std::size_t H2_UNSENT_LIMIT = std::size_t{8} * 1024 * 1024;

// A streamed answer's current piece, shared with the blocking worker that fills it.
struct H2Piece {
  std::shared_ptr<StreamBody> source;
  std::uint64_t left = 0;
  std::vector<char> data;
  std::size_t off = 0;
  std::size_t len = 0;
  bool reading = false;
  bool failed = false;
};

// One request on an HTTP/2 connection, from its first HEADERS frame until its stream closes.
struct H2Stream {
  Request req;
  std::string method;     // kept once the request is handed on
  std::string authority;  // ":authority"
  std::size_t header_bytes = 0;
  bool head_too_large = false;
  const Handler* handler = nullptr;
  const Headers* route_headers = nullptr;  // the router's, which outlives every connection
  std::size_t body_limit = 0;
  bool refused = false;  // answered from its head or a limit: the rest of its body is dropped
  bool ended = false;    // the client has sent the whole request
  bool counted = false;  // counted in the server's requests in flight
  bool answered = false;
  std::size_t dropped = 0;  // bytes of a refused body read and thrown away
  bool stop_sent = false;
  std::size_t reserved = 0;  // bytes of the server's body budget its body holds
  std::string body;          // the answer's body when held by the stream
  std::string_view view;     // the answer's body when not streamed: `body`, or lasting bytes
  std::shared_ptr<const void> keeper;  // keeps lasting bytes alive while they are sent
  bool owns_body = false;              // `view` is `body`, counted in the connection's unsent bytes
  std::size_t sent = 0;
  std::shared_ptr<H2Piece> piece;  // the answer's body when streamed
  bool receiving = false;          // counted in the server's bodies arriving

  // The answer has bytes that wait for the client's flow-control windows.
  bool held_back() const { return answered && (sent < view.size() || (piece && piece->left > 0)); }
};

struct H2Connection {
  nghttp2_session* ng = nullptr;
  std::map<int32_t, H2Stream> streams;
  std::string out;  // frames being written
  bool writing = false;
  bool reading = false;
  bool ended = false;
  // Streams closed whose last frames are not yet on the wire; counted done once they are.
  std::size_t unsettled = 0;
  std::array<uint8_t, 16384> in{};
  std::string remote_address;
  uint16_t remote_port = 0;
  std::chrono::steady_clock::time_point last_read;
  std::chrono::steady_clock::time_point write_started;
  // When an answer's bytes last went out, or when none was waiting.
  std::chrono::steady_clock::time_point last_progress;
  std::uint64_t received = 0;  // bytes read from the client
  std::uint64_t decoded = 0;   // header bytes decoded for it
  std::size_t unsent = 0;      // bytes of answers held by streams and not yet sent
  std::optional<asio::steady_timer> watch;
  ~H2Connection() {
    if (ng) nghttp2_session_del(ng);
  }
};

// One connection: reads a request's head, routes it, reads the body within the route's limit,
// hands it to the handler and writes the answer when the handler gives it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<detail::ServerCore> impl, tcp::socket socket, uint64_t id)
      : impl_(std::move(impl)), stream_(std::move(socket)), id_(id) {}
  Session(std::shared_ptr<detail::ServerCore> impl, tcp::socket socket, uint64_t id,
          asio::ssl::context& tls)
      : impl_(std::move(impl)), stream_(std::move(socket), tls), id_(id) {}

  ~Session() {
    if (h2_ && !h2_->ended) h2_end();
    set_receiving(false);
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(id_);
    impl_->body_held -= reserved_;
    if (handshaking_) --impl_->handshaking;
    if (!evicted_) --impl_->open;
  }

  // Guarded by the server's mu: the connection waits for a request's head and holds nothing.
  bool waiting_ = false;
  // Guarded by the server's mu: the TLS handshake has not finished.
  bool handshaking_ = false;
  // Guarded by the server's mu: chosen to make room for a newer connection.
  bool evicted_ = false;

  // On the session's strand: closes the connection if it is still only waiting or still in its
  // handshake. One that has since begun a request stays, and counts as open again.
  void evict() {
    bool still_idle = false;
    {
      std::lock_guard lock(impl_->mu);
      still_idle = (waiting_ || handshaking_) && !busy_;
      if (!still_idle && evicted_) {
        evicted_ = false;
        ++impl_->open;
      }
    }
    if (still_idle) close();
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->stream_.secure()) return self->handshake();
      self->read_head();
    });
  }

  // Called on the session's strand during a stop: an idle connection closes now; one whose
  // request head has come finishes its body and gets its answer, then closes.
  void drain() {
    closing_ = true;
    if (h2_) return h2_goaway();
    if (!busy_ && !receiving_) close();
  }

  void close() {
    if (h2_ && !h2_->ended) h2_end();
    set_receiving(false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();  // also cancels the stream's timer, so nothing keeps the workers running
  }

  auto executor() { return stream_.get_executor(); }

  // `h2_stream` 0: the answer to the HTTP/1.1 request in progress.
  void answer(Response r, int32_t h2_stream) {
    // Posting under the lock means nothing is queued once stop() has marked the server closed.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), r = std::move(r), h2_stream]() mutable {
                 if (h2_stream != 0) return self->h2_respond(h2_stream, std::move(r));
                 self->write(std::move(r));
               });
  }

 private:
  // A client that never finishes its handshake is cut at the time limit; a failed handshake
  // (an untrusted authority, plain HTTP on this port) ends the connection without a word.
  void handshake() {
    stream_.expires_after(impl_->options.handshake_timeout);
    stream_.tls().async_handshake(asio::ssl::stream_base::server,
                                  [self = shared_from_this()](beast::error_code ec) {
                                    self->handshake_over();
                                    if (ec) return self->close();
                                    if (self->alpn_chose_h2()) return self->h2_start({});
                                    self->sniff_preface();
                                  });
  }

  // A TLS client may speak HTTP/2 without having said so by ALPN: its first bytes tell, read
  // until they either leave the preface or are the whole of it. The head parser refuses any
  // version above 1.1, so the preface never reaches it.
  void sniff_preface() {
    if (closing_) return close();
    auto got = static_cast<const char*>(buffer_.data().data());
    std::string_view have(got, buffer_.size());
    std::size_t n = std::min(have.size(), H2_PREFACE.size());
    if (have.substr(0, n) != H2_PREFACE.substr(0, n)) return read_head();
    if (n == H2_PREFACE.size()) {
      std::string first(have);
      buffer_.consume(buffer_.size());
      return h2_start(std::move(first));
    }
    {
      std::lock_guard lock(impl_->mu);
      waiting_ = true;
    }
    stream_.expires_after(impl_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->sniff_preface();
                            });
  }

  void read_head() {
    if (closing_) return close();
    route_headers_ = nullptr;
    {
      std::lock_guard lock(impl_->mu);
      waiting_ = true;
    }
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(impl_->options.header_limit));
    // The route decides the body limit once the path is known; the head parser must not apply
    // its own default to the declared length first.
    head_->body_limit(boost::none);
    stream_.expires_after(impl_->options.idle_timeout);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    {
      std::lock_guard lock(impl_->mu);
      waiting_ = false;
    }
    if (ec == http::error::header_limit) return fail_early(431, "request header too large");
    if (is_malformed(ec)) return fail_early(400, malformed_text(ec));
    if (ec) return close();
    const auto& h = head_->get();
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    auto q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    for (const auto& field : h) {
      req_.headers[core::ascii_lower(field.name_string())] = std::string(field.value());
      req_.fields.emplace_back(core::ascii_lower(field.name_string()), std::string(field.value()));
    }
    beast::error_code rec;
    auto remote = stream_.socket().remote_endpoint(rec);
    if (!rec) {
      req_.remote_address = remote.address().to_string();
      req_.remote_port = remote.port();
    }

    // A length the body's framing does not decide (a coding other than chunked, or both framings)
    // is how requests are smuggled past a proxy: refused, whatever the route.
    if (h.find(http::field::transfer_encoding) != h.end() &&
        (!head_->chunked() || h.find(http::field::content_length) != h.end())) {
      return fail_early(400, malformed_text(http::error::bad_transfer_encoding));
    }

    if (impl_->options.front) {
      if (!impl_->enter()) return close();
      auto refused = call_guard(impl_->options.front, req_);
      impl_->leave();
      if (refused) {
        return fail_early(refused->status, std::move(refused->body), std::move(refused->headers),
                          true);
      }
    }
    auto match = impl_->router->match(req_.method, req_.path);
    route_headers_ = match.headers;
    if (match.kind == Router::Match::Kind::NotFound) return fail_early(404, "not found");
    if (match.kind == Router::Match::Kind::MethodNotAllowed) {
      return fail_early(405, "method not allowed", {{"Allow", match.allow}});
    }
    handler_ = match.handler;
    // A declared length over the limit is refused before a byte of the body is read.
    auto len = head_->content_length();
    if (len && *len > match.body_limit) {
      return fail_early(413, "request body too large");
    }
    // The route's guard sees the head alone: a refused caller never gets a byte of its body read.
    if (match.guard && *match.guard) {
      if (!impl_->enter()) return close();
      auto refused = call_guard(*match.guard, req_);
      impl_->leave();
      if (refused) {
        return fail_early(refused->status, std::move(refused->body), std::move(refused->headers),
                          true);
      }
    }
    // The body takes its share of the server's budget as its bytes arrive, never from what
    // the head declares: a head alone holds nothing.
    body_.emplace(std::move(*head_));
    body_->body_limit(match.body_limit);
    set_receiving(true);
    if (iequals(req_.header("expect"), "100-continue")) {
      auto cont =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    body_started_ = std::chrono::steady_clock::now();
    read_body_some();
  }

  // Reads what has come of the body. Each read has until the earlier of the idle deadline and
  // the rate deadline: after a grace period the body must keep up `min_body_rate` on average,
  // so a body that trickles in a byte at a time is cut instead of holding its connection.
  void read_body_some() {
    if (body_->is_done()) return on_body({});
    const ServerOptions& o = impl_->options;
    auto now = std::chrono::steady_clock::now();
    auto by_rate =
        body_started_ + o.body_grace +
        std::chrono::milliseconds(reserved_ * 1000 / std::max<std::size_t>(1, o.min_body_rate));
    stream_.expires_at(std::min(now + o.idle_timeout, by_rate));
    http::async_read_some(
        stream_, buffer_, *body_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body_some(ec); });
  }

  void on_body_some(beast::error_code ec) {
    // What arrived joins the budget; a body that would pass it is refused with what it holds.
    std::size_t size = body_->get().body().size();
    if (size > reserved_) {
      bool over_budget = false;
      {
        std::lock_guard lock(impl_->mu);
        std::size_t more = size - reserved_;
        over_budget = impl_->body_held + more > impl_->options.body_budget;
        impl_->body_held += more;
        reserved_ += more;
      }
      if (over_budget) return fail_early(503, "the server is busy; try again shortly");
    }
    if (ec) return on_body(ec);
    read_body_some();
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return fail_early(413, "request body too large");
    if (is_malformed(ec)) return fail_early(400, malformed_text(ec));
    if (ec) return close();
    req_.body = std::move(body_->get().body());
    body_.reset();
    stream_.expires_never();
    // A body that completes while the server stops is still handled and answered, until the
    // stop's bound has passed and the server has closed.
    bool too_late = false;
    {
      std::lock_guard lock(impl_->mu);
      too_late = impl_->closed;
      if (!too_late) {
        ++impl_->calling;
        ++impl_->in_flight;
      }
    }
    set_receiving(false);
    if (too_late) return close();
    busy_ = true;
    call_handler(*handler_, std::move(req_), make_responder());
    impl_->leave();
  }

  Responder make_responder(int32_t h2_stream = 0);

  // Answers a request whose body was not read: the connection cannot be reused.
  // `whole` is an answer already made (a guard's), sent as it is.
  void fail_early(int status, std::string text,
                  std::vector<std::pair<std::string, std::string>> extra = {}, bool whole = false) {
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->in_flight;
    }
    set_receiving(false);
    busy_ = true;
    keep_alive_ = false;
    linger_ = true;
    head_.reset();
    body_.reset();
    if (version_ == 0) version_ = 11;
    Response r;
    if (whole) {
      r.status = status;
      r.body = std::move(text);
    } else {
      r = Response::text(status, std::move(text));
    }
    for (auto& [k, v] : extra) r.with_header(std::move(k), std::move(v));
    write(std::move(r));
  }

  void write(Response r) {
    if (r.status == 0) {
      // No answer at all: the request is over and so is the connection.
      busy_ = false;
      {
        std::lock_guard lock(impl_->mu);
        impl_->body_held -= reserved_;
        reserved_ = 0;
      }
      impl_->request_done();
      return close();
    }
    if (r.stream) return write_stream(std::move(r));
    if (!r.lasting_body.empty()) return write_lasting(std::move(r));
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_ ? version_ : 11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res->insert(name, value);
    if (route_headers_) {
      for (const auto& [name, value] : *route_headers_) {
        if (res->find(name) == res->end()) res->insert(name, value);
      }
    }
    for (const auto& [name, value] : impl_->options.default_headers) {
      if (res->find(name) == res->end()) res->insert(name, value);
    }
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive_ && !closing_);
    res->prepare_payload();
    stream_.expires_after(impl_->options.idle_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        self->on_write(ec, res->keep_alive());
                      });
  }

  // Lasting bytes are written from where they stand; the response holds their keeper until the
  // write ends.
  void write_lasting(Response r) {
    using Body = http::span_body<const char>;
    struct Held {
      http::response<Body> res;
      std::shared_ptr<const void> keeper;
    };
    auto held = std::make_shared<Held>();
    http::response<Body>& res = held->res;
    held->keeper = std::move(r.keeper);
    res.version(version_ ? version_ : 11);
    res.result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res.insert(name, value);
    if (route_headers_) {
      for (const auto& [name, value] : *route_headers_) {
        if (res.find(name) == res.end()) res.insert(name, value);
      }
    }
    for (const auto& [name, value] : impl_->options.default_headers) {
      if (res.find(name) == res.end()) res.insert(name, value);
    }
    res.body() = Body::value_type(r.lasting_body.data(), r.lasting_body.size());
    res.keep_alive(keep_alive_ && !closing_);
    res.prepare_payload();
    stream_.expires_after(impl_->options.idle_timeout);
    http::async_write(stream_, res,
                      [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
                        self->on_write(ec, held->res.keep_alive());
                      });
  }

  // The head, then the body a piece at a time: each piece is read on the stream's own runner
  // and written before the next is read, so the connection holds one piece at most.
  void write_stream(Response r) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(version_ ? version_ : 11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res->insert(name, value);
    if (route_headers_) {
      for (const auto& [name, value] : *route_headers_) {
        if (res->find(name) == res->end()) res->insert(name, value);
      }
    }
    for (const auto& [name, value] : impl_->options.default_headers) {
      if (res->find(name) == res->end()) res->insert(name, value);
    }
    res->content_length(r.stream->length);
    res->keep_alive(keep_alive_ && !closing_);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    auto out = std::make_shared<Outgoing>();
    out->left = r.stream->length;
    out->source = std::move(r.stream);
    stream_.expires_after(impl_->options.idle_timeout);
    http::async_write_header(
        stream_, *sr, [self = shared_from_this(), res, sr, out](beast::error_code ec, std::size_t) {
          if (ec) return self->on_write(ec, false);
          self->send_piece(out, res->keep_alive());
        });
  }

  struct Outgoing {
    std::shared_ptr<StreamBody> source;
    std::uint64_t left = 0;
    std::vector<char> piece;
  };

  void send_piece(const std::shared_ptr<Outgoing>& out, bool keep) {
    if (out->left == 0) return on_write({}, keep);
    auto work = [self = shared_from_this(), out, keep] {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out->left, STREAM_CHUNK));
      out->piece.resize(want);
      std::size_t got = 0;
      try {
        got = out->source->read(std::span<char>(out->piece.data(), want));
      } catch (const std::exception&) {
        got = 0;
      }
      asio::post(self->stream_.get_executor(), [self, out, keep, got] {
        // A source that ends early cannot be answered any other way: the length is promised.
        if (got == 0 || got > out->left) return self->on_write(asio::error::eof, false);
        self->stream_.expires_after(self->impl_->options.idle_timeout);
        asio::async_write(self->stream_, asio::buffer(out->piece.data(), got),
                          [self, out, keep](beast::error_code ec, std::size_t n) {
                            if (ec) return self->on_write(ec, false);
                            out->left -= n;
                            self->send_piece(out, keep);
                          });
      });
    };
    if (out->source->run) {
      out->source->run(std::move(work));
    } else {
      work();
    }
  }

  void on_write(beast::error_code ec, bool keep) {
    busy_ = false;
    {
      std::lock_guard lock(impl_->mu);
      impl_->body_held -= reserved_;
      reserved_ = 0;
    }
    impl_->request_done();
    if (ec || !keep) {
      beast::error_code sec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
      if (!ec && linger_ && !closing_) return linger();
      return close();
    }
    read_head();
  }

  // Reads and drops what the client still sends, up to a bound, then closes.
  void linger() {
    if (!sink_) sink_ = std::make_unique<std::array<char, 16384>>();
    stream_.expires_after(LINGER_TIME);
    stream_.async_read_some(asio::buffer(*sink_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->closing_ || self->lingered_ >= LINGER_BYTES) {
                                return self->close();
                              }
                              self->linger();
                            });
  }

  void handshake_over() {
    std::lock_guard lock(impl_->mu);
    if (std::exchange(handshaking_, false)) --impl_->handshaking;
  }

  // A request's body is arriving (its head has come): a stop lets it finish.
  void set_receiving(bool on) {
    if (receiving_ == on) return;
    receiving_ = on;
    impl_->receiving_changed(on);
  }

  bool alpn_chose_h2() {
    const unsigned char* name = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.tls().native_handle(), &name, &len);
    return len == 2 && std::memcmp(name, "h2", 2) == 0;
  }

  // ---- HTTP/2 ----
  // nghttp2 frames the connection; each stream's request goes through the same front guard,
  // router, route guard and limits as an HTTP/1.1 request, and its answer goes back as HEADERS
  // and DATA within the client's flow-control windows. Everything here runs on the session's
  // strand; nghttp2's callbacks only run inside mem_recv and mem_send called from here.

  static Session& of(void* user) { return *static_cast<Session*>(user); }

  void h2_start(std::string first_bytes) {
    h2_ = std::make_unique<H2Connection>();
    H2Connection& h = *h2_;
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::h2_on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Session::h2_on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::h2_on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::h2_on_data);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Session::h2_on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::h2_on_stream_close);
    int rv = nghttp2_session_server_new(&h.ng, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
      h.ng = nullptr;
      return close();
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(H2_STREAM_WINDOW)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(impl_->options.header_limit)},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, H2_HEADER_TABLE},
    };
    nghttp2_submit_settings(h.ng, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(h.ng, NGHTTP2_FLAG_NONE, 0, H2_CONNECTION_WINDOW);

    beast::error_code rec;
    auto remote = stream_.socket().remote_endpoint(rec);
    if (!rec) {
      h.remote_address = remote.address().to_string();
      h.remote_port = remote.port();
    }
    // Idleness and stalled writes are watched here rather than by the stream's own deadlines,
    // since a read stays pending for as long as the connection lives.
    stream_.expires_never();
    h.last_read = std::chrono::steady_clock::now();
    h.last_progress = h.last_read;
    h.watch.emplace(stream_.get_executor());
    h2_set_waiting();
    h2_watch();
    h.received += first_bytes.size();
    if (!first_bytes.empty()) {
      auto n = nghttp2_session_mem_recv(h.ng, reinterpret_cast<const uint8_t*>(first_bytes.data()),
                                        first_bytes.size());
      if (n < 0) return close();
    }
    h2_read();
    h2_flush();
  }

  void h2_read() {
    H2Connection& h = *h2_;
    if (h.ended || h.reading || !nghttp2_session_want_read(h.ng)) return;
    h.reading = true;
    stream_.async_read_some(asio::buffer(h.in),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              H2Connection& h = *self->h2_;
                              h.reading = false;
                              if (h.ended) return;
                              if (ec) return self->close();
                              h.last_read = std::chrono::steady_clock::now();
                              h.received += n;
                              if (nghttp2_session_mem_recv(h.ng, h.in.data(), n) < 0)
                                return self->close();
                              // The next read is pending before any write starts, so the two run
                              // side by side.
                              self->h2_read();
                              self->h2_flush();
                            });
  }

  void h2_flush() {
    H2Connection& h = *h2_;
    if (h.ended || h.writing) return;
    while (h.out.size() < H2_WRITE_BATCH) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(h.ng, &data);
      if (n < 0) return close();
      if (n == 0) break;
      h.out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    std::size_t settled = std::exchange(h.unsettled, 0);
    if (h.out.empty()) {
      impl_->requests_done(settled);
      // Nothing more to say and nothing more to hear (after a GOAWAY, the last stream done).
      if (!nghttp2_session_want_read(h.ng) && !nghttp2_session_want_write(h.ng)) close();
      return;
    }
    h.writing = true;
    h.write_started = std::chrono::steady_clock::now();
    asio::async_write(stream_, asio::buffer(h.out),
                      [self = shared_from_this(), settled](beast::error_code ec, std::size_t) {
                        H2Connection& h = *self->h2_;
                        h.writing = false;
                        h.out.clear();
                        self->impl_->requests_done(settled);
                        if (h.ended) return;
                        if (ec) return self->close();
                        self->h2_read();
                        self->h2_flush();
                      });
  }

  // Closes a connection that has nothing in progress and has said nothing for the idle time, one
  // whose client has stopped taking what is written to it, and one whose answers have waited on
  // its flow-control windows that long without a byte going out, whatever else it sends.
  void h2_watch() {
    H2Connection& h = *h2_;
    auto idle = impl_->options.idle_timeout;
    auto period = std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(10));
    h.watch->expires_after(period);
    h.watch->async_wait([self = shared_from_this(), idle](beast::error_code ec) {
      H2Connection& h = *self->h2_;
      if (ec || h.ended) return;
      auto now = std::chrono::steady_clock::now();
      bool awaited = std::any_of(h.streams.begin(), h.streams.end(), [](const auto& s) {
        return s.second.counted && !s.second.answered;
      });
      if (h.writing && now - h.write_started >= idle) return self->close();
      if (!h.writing && !awaited && now - h.last_read >= idle) return self->close();
      if (!self->h2_held_back()) {
        h.last_progress = now;
      } else if (now - h.last_progress >= idle) {
        return self->close();
      }
      self->h2_watch();
    });
  }

  // Takes no new streams and lets the open ones finish; the connection closes after the last.
  void h2_goaway() {
    H2Connection& h = *h2_;
    if (h.ended) return;
    nghttp2_submit_goaway(h.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h.ng),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    h2_flush();
  }

  // The connection is over: every stream gives back its share of the budget and its count.
  void h2_end() {
    H2Connection& h = *h2_;
    h.ended = true;
    if (h.watch) h.watch->cancel();
    std::size_t done = std::exchange(h.unsettled, 0);
    for (auto& [id, st] : h.streams) done += h2_release(st);
    h.streams.clear();
    impl_->requests_done(done);
  }

  bool h2_held_back() const {
    return std::any_of(h2_->streams.begin(), h2_->streams.end(),
                       [](const auto& s) { return s.second.held_back(); });
  }

  void h2_receiving(H2Stream& st, bool on) {
    if (st.receiving == on) return;
    st.receiving = on;
    impl_->receiving_changed(on);
  }

  // Answers how many requests in flight the stream held (0 or 1).
  std::size_t h2_release(H2Stream& st) {
    h2_receiving(st, false);
    if (st.owns_body) {
      h2_->unsent -= std::min(h2_->unsent, st.view.size() - st.sent);
      st.owns_body = false;
    }
    if (st.reserved != 0) {
      std::lock_guard lock(impl_->mu);
      impl_->body_held -= st.reserved;
      st.reserved = 0;
    }
    return std::exchange(st.counted, false) ? 1 : 0;
  }

  void h2_set_waiting() {
    busy_ = !h2_->streams.empty();
    std::lock_guard lock(impl_->mu);
    waiting_ = !busy_;
  }

  H2Stream* h2_find(int32_t id) {
    auto it = h2_->streams.find(id);
    return it == h2_->streams.end() ? nullptr : &it->second;
  }

  static int h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& s = of(user);
    H2Stream& st = s.h2_->streams[frame->hd.stream_id];
    st.req.remote_address = s.h2_->remote_address;
    st.req.remote_port = s.h2_->remote_port;
    s.h2_set_waiting();
    return 0;
  }

  static int h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user) {
    Session& s = of(user);
    // Every decoded field counts against the connection's budget, trailers included: one that
    // passes it is cut.
    H2Connection& h = *s.h2_;
    h.decoded += namelen + valuelen + 32;
    if (h.decoded > H2_HEADER_ALLOWANCE + H2_HEADER_RATIO * h.received) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Trailers are not read, as the HTTP/1.1 side reads none.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* st = s.h2_find(frame->hd.stream_id);
    if (st == nullptr || st->head_too_large) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.impl_->options.header_limit) {
      st->head_too_large = true;
      return 0;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->req.method = std::move(v);
    } else if (n == ":path") {
      st->req.target = std::move(v);
    } else if (n == ":authority") {
      st->authority = std::move(v);
    } else if (!n.starts_with(':')) {
      st->req.headers[n] = v;
      st->req.fields.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int h2_on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& s = of(user);
    int32_t id = frame->hd.stream_id;
    H2Stream* st = s.h2_find(id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s.h2_on_head(id, *st);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->ended = true;
      s.h2_on_request(id, *st);
    }
    return 0;
  }

  static int h2_on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                        void* user) {
    Session& s = of(user);
    H2Stream* st = s.h2_find(id);
    if (st == nullptr) return 0;
    if (st->refused) {
      // The rest of a refused body is read and dropped, so the client, still sending, reads its
      // answer (as the HTTP/1.1 side lingers); a client that sends well past what the route
      // takes is told to stop.
      st->dropped += len;
      if (st->dropped > st->body_limit + LINGER_BYTES && !st->stop_sent) {
        st->stop_sent = true;
        nghttp2_submit_rst_stream(s.h2_->ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    if (st->req.body.size() + len > st->body_limit) {
      s.h2_refuse(id, *st, Response::text(413, "request body too large"));
      return 0;
    }
    bool over_budget = false;
    {
      std::lock_guard lock(s.impl_->mu);
      over_budget = s.impl_->body_held + len > s.impl_->options.body_budget;
      s.impl_->body_held += len;
      st->reserved += len;
    }
    if (over_budget) {
      s.h2_refuse(id, *st, Response::text(503, "the server is busy; try again shortly"));
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // The answer's last frame is out: the request no longer holds up a stop, even while the
  // client still sends a body that was refused.
  static int h2_on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_DATA)
      of(user).h2_->last_progress = std::chrono::steady_clock::now();
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Session& s = of(user);
    H2Stream* st = s.h2_find(frame->hd.stream_id);
    if (st != nullptr && std::exchange(st->counted, false)) ++s.h2_->unsettled;
    return 0;
  }

  static int h2_on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Session& s = of(user);
    auto it = s.h2_->streams.find(id);
    if (it == s.h2_->streams.end()) return 0;
    s.h2_->unsettled += s.h2_release(it->second);
    s.h2_->streams.erase(it);
    s.h2_set_waiting();
    return 0;
  }

  // The head is complete: the same checks, in the same order, as an HTTP/1.1 request's head.
  void h2_on_head(int32_t id, H2Stream& st) {
    Request& req = st.req;
    st.method = req.method;
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // HTTP/2 names the host in ":authority"; routes and guards read it as "host".
    if (!st.authority.empty() && !req.headers.contains("host")) {
      req.headers["host"] = st.authority;
      req.fields.emplace_back("host", st.authority);
    }
    if (st.head_too_large)
      return h2_refuse(id, st, Response::text(431, "request header too large"));
    if (impl_->options.front) {
      if (!impl_->enter()) return h2_refuse(id, st, Response::text(503, "the server is stopping"));
      auto refused = call_guard(impl_->options.front, req);
      impl_->leave();
      if (refused) return h2_refuse(id, st, std::move(*refused));
    }
    auto match = impl_->router->match(req.method, req.path);
    st.route_headers = match.headers;
    if (match.kind == Router::Match::Kind::NotFound) {
      return h2_refuse(id, st, Response::text(404, "not found"));
    }
    if (match.kind == Router::Match::Kind::MethodNotAllowed) {
      return h2_refuse(
          id, st,
          std::move(Response::text(405, "method not allowed").with_header("Allow", match.allow)));
    }
    st.handler = match.handler;
    st.body_limit = match.body_limit;
    // A declared length over the limit is refused before a byte of the body is taken.
    auto declared = req.header("content-length");
    if (!declared.empty() && declared.size() <= 19 &&
        std::all_of(declared.begin(), declared.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        std::stoull(std::string(declared)) > st.body_limit) {
      return h2_refuse(id, st, Response::text(413, "request body too large"));
    }
    if (match.guard && *match.guard) {
      if (!impl_->enter()) return h2_refuse(id, st, Response::text(503, "the server is stopping"));
      auto refused = call_guard(*match.guard, req);
      impl_->leave();
      if (refused) return h2_refuse(id, st, std::move(*refused));
    }
    // Its body is on the way: a stop lets it finish.
    h2_receiving(st, true);
  }

  // The whole request has come: handed to its route as an HTTP/1.1 request is.
  void h2_on_request(int32_t id, H2Stream& st) {
    h2_receiving(st, false);
    if (st.refused || st.counted || st.handler == nullptr) return;
    // A request that completes while the server stops is still handled, until the stop's bound
    // has passed and the server has closed.
    bool too_late = false;
    {
      std::lock_guard lock(impl_->mu);
      too_late = impl_->closed;
      if (!too_late) ++impl_->calling;
      ++impl_->in_flight;
    }
    st.counted = true;
    if (too_late) return h2_respond(id, Response::text(503, "the server is stopping"));
    call_handler(*st.handler, std::move(st.req), make_responder(id));
    impl_->leave();
  }

  // Answers a stream before (or instead of) its handler; what else comes of its body is dropped.
  void h2_refuse(int32_t id, H2Stream& st, Response r) {
    h2_receiving(st, false);
    st.refused = true;
    st.req.body.clear();
    st.req.body.shrink_to_fit();
    if (st.reserved != 0) {
      std::lock_guard lock(impl_->mu);
      impl_->body_held -= st.reserved;
      st.reserved = 0;
    }
    if (!st.counted) {
      std::lock_guard lock(impl_->mu);
      ++impl_->in_flight;
      st.counted = true;
    }
    h2_respond(id, std::move(r));
  }

  void h2_respond(int32_t id, Response r) {
    if (!h2_ || h2_->ended) return;
    H2Stream* st = h2_find(id);
    if (st == nullptr || st->answered) return;  // the client gave up on it, or it was refused
    st->answered = true;
    H2Connection& h = *h2_;
    if (r.status == 0) {
      nghttp2_submit_rst_stream(h.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return h2_flush();
    }
    // What the connection holds for a client that does not take it stays bounded.
    if (!r.stream && r.lasting_body.empty() && h.unsent > 0 &&
        h.unsent + r.body.size() > H2_UNSENT_LIMIT) {
      r = Response::text(503, "the server is busy; try again shortly");
    }
    if (!h2_held_back()) h.last_progress = std::chrono::steady_clock::now();
    // Field names go lower-case on HTTP/2; the fields that only frame an HTTP/1.1 connection
    // have no place on it, and the length is the body's own.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    auto has = [&](std::string_view name) {
      return std::any_of(fields.begin(), fields.end(),
                         [&](const auto& f) { return f.first == name; });
    };
    auto add = [&](const std::string& name, const std::string& value, bool unless_set) {
      std::string n = core::ascii_lower(name);
      if (n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
          n == "transfer-encoding" || n == "upgrade" || n == "content-length") {
        return;
      }
      if (unless_set && has(n)) return;
      fields.emplace_back(std::move(n), value);
    };
    for (const auto& [name, value] : r.headers) add(name, value, false);
    if (st->route_headers) {
      for (const auto& [name, value] : *st->route_headers) add(name, value, true);
    }
    for (const auto& [name, value] : impl_->options.default_headers) add(name, value, true);
    std::uint64_t length = r.stream                  ? r.stream->length
                           : !r.lasting_body.empty() ? r.lasting_body.size()
                                                     : r.body.size();
    fields.emplace_back("content-length", std::to_string(length));
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(name.data()),
                    reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    bool with_body = length > 0 && st->method != "HEAD";
    nghttp2_data_provider provider{};
    provider.read_callback = &Session::h2_read_body;
    if (with_body) {
      if (r.stream) {
        st->piece = std::make_shared<H2Piece>();
        st->piece->left = r.stream->length;
        st->piece->source = std::move(r.stream);
      } else if (!r.lasting_body.empty()) {
        st->view = r.lasting_body;
        st->keeper = std::move(r.keeper);
      } else {
        st->body = std::move(r.body);
        st->view = st->body;
        st->owns_body = true;
        h.unsent += st->view.size();
      }
    }
    if (nghttp2_submit_response(h.ng, id, nv.data(), nv.size(), with_body ? &provider : nullptr) !=
        0) {
      nghttp2_submit_rst_stream(h.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    h2_flush();
  }

  static ssize_t h2_read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* user) {
    Session& s = of(user);
    H2Stream* st = s.h2_find(id);
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!st->piece) {
      std::size_t n = std::min(length, st->view.size() - st->sent);
      std::memcpy(buf, st->view.data() + st->sent, n);
      st->sent += n;
      if (st->owns_body) s.h2_->unsent -= std::min(s.h2_->unsent, n);
      if (st->sent == st->view.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    H2Piece& p = *st->piece;
    if (p.len > p.off) {
      std::size_t n = std::min(length, p.len - p.off);
      std::memcpy(buf, p.data.data() + p.off, n);
      p.off += n;
      p.left -= n;
      if (p.left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    // A source that ends early: the length is promised, so the stream is reset.
    if (p.failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!p.reading) s.h2_fetch(id, st->piece);
    return NGHTTP2_ERR_DEFERRED;
  }

  // Reads a streamed body's next piece on the source's own runner, then lets nghttp2 send it.
  void h2_fetch(int32_t id, std::shared_ptr<H2Piece> p) {
    p->reading = true;
    auto work = [self = shared_from_this(), id, p] {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(p->left, STREAM_CHUNK));
      p->data.resize(want);
      std::size_t got = 0;
      try {
        got = p->source->read(std::span<char>(p->data.data(), want));
      } catch (const std::exception&) {
        got = 0;
      }
      asio::post(self->stream_.get_executor(), [self, id, p, got] {
        p->reading = false;
        p->off = 0;
        p->len = got;
        if (got == 0 || got > p->left) {
          p->failed = true;
          p->len = 0;
        }
        if (self->h2_->ended) return;
        if (self->h2_find(id) != nullptr) nghttp2_session_resume_data(self->h2_->ng, id);
        self->h2_flush();
      });
    };
    if (p->source->run) {
      p->source->run(std::move(work));
    } else {
      work();
    }
  }

  std::shared_ptr<detail::ServerCore> impl_;  // first: the io_context outlives the socket below
  AnyStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<growing_string_body>> body_;
  std::chrono::steady_clock::time_point body_started_;
  const Handler* handler_ = nullptr;
  const Headers* route_headers_ = nullptr;  // the router's, which outlives every session
  Request req_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool busy_ = false;
  bool closing_ = false;
  bool linger_ = false;     // the answer left the body unread: drain a little before closing
  bool receiving_ = false;  // counted in the server's bodies arriving
  std::size_t lingered_ = 0;
  std::unique_ptr<std::array<char, 16384>> sink_;
  std::size_t reserved_ = 0;  // bytes of the server's body budget this request holds
  uint64_t id_;
  std::unique_ptr<H2Connection> h2_;  // set once the connection speaks HTTP/2
};

namespace {

// Holds one request's answer channel. A handler that drops it without answering still gets its
// client an answer (500), so the connection and the stop never wait for nothing.
class Answer {
 public:
  Answer(std::shared_ptr<Session> s, int32_t h2_stream)
      : session_(std::move(s)), h2_stream_(h2_stream) {}
  ~Answer() {
    if (!fired_.exchange(true)) send(Response::text(500, "the request was not answered"));
  }
  void fire(Response r) {
    if (fired_.exchange(true)) return;
    send(std::move(r));
  }

 private:
  void send(Response r);
  std::shared_ptr<Session> session_;
  int32_t h2_stream_;
  std::atomic<bool> fired_{false};
};

}  // namespace

Responder Session::make_responder(int32_t h2_stream) {
  auto answer = std::make_shared<Answer>(shared_from_this(), h2_stream);
  return [answer](Response r) { answer->fire(std::move(r)); };
}

namespace {
void Answer::send(Response r) { session_->answer(std::move(r), h2_stream_); }
}  // namespace

void detail::ServerCore::accept(const std::shared_ptr<detail::ServerCore>& self) {
  acceptor.async_accept(asio::make_strand(ioc), [self](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors ||
        ec == beast::error_code(ENFILE, boost::system::system_category())) {
      return self->out_of_descriptors(self);
    }
    if (!ec) {
      self->admit(self, std::move(socket));
      return self->accept(self);
    }
    // Any other failure of accept: try again shortly rather than spin on it.
    self->backoff.expires_after(std::chrono::milliseconds(50));
    self->backoff.async_wait([self](beast::error_code wec) {
      if (wec || !self->acceptor.is_open()) return;
      self->accept(self);
    });
  });
}

std::shared_ptr<Session> detail::ServerCore::pick_handshaking_locked() {
  // The map is ordered by id, so the first one found is the oldest.
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (s && s->handshaking_ && !s->evicted_) {
      s->evicted_ = true;
      --open;
      return s;
    }
  }
  return nullptr;
}

std::shared_ptr<Session> detail::ServerCore::pick_waiting_locked() {
  // A connection that has not finished its handshake has never been a caller: it goes first.
  if (auto s = pick_handshaking_locked()) return s;
  // The map is ordered by id, so the first one found is the one that has waited longest.
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (s && s->waiting_ && !s->evicted_) {
      s->evicted_ = true;
      --open;
      return s;
    }
  }
  return nullptr;
}

void detail::ServerCore::admit(const std::shared_ptr<detail::ServerCore>& self,
                               tcp::socket socket) {
  // An answer leaves as several writes (TLS records, a streamed file's pieces): with Nagle's
  // algorithm on, the last small one waits for the client's delayed acknowledgement.
  beast::error_code no_delay;
  socket.set_option(tcp::no_delay(true), no_delay);
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    if (draining) return;
    // At the cap a newcomer displaces a connection still in its handshake, else the one that
    // has waited longest without asking anything, so silent connections can never lock callers
    // out; when every connection is busy the newcomer is the one closed. Handshakes have a
    // smaller cap of their own, where the oldest gives way.
    if (open >= cap) {
      victim = pick_waiting_locked();
      if (!victim) return;
    } else if (options.tls && handshaking >= std::max<std::size_t>(options.max_handshakes, 1)) {
      victim = pick_handshaking_locked();
    }
    uint64_t id = next_id++;
    session = options.tls ? std::make_shared<Session>(self, std::move(socket), id,
                                                      options.tls->context().ssl)
                          : std::make_shared<Session>(self, std::move(socket), id);
    sessions[id] = session;
    ++open;
    if (options.tls) {
      session->handshaking_ = true;
      ++handshaking;
    }
  }
  if (victim) asio::post(victim->executor(), [victim] { victim->evict(); });
  session->start();
}

void detail::ServerCore::out_of_descriptors(const std::shared_ptr<detail::ServerCore>& self) {
  // Accepting again at once would fail again at once and spin. Free a descriptor held by a
  // connection that is only waiting, or else take one pending connection off the backlog with
  // the spare descriptor and close it; then wait a moment before accepting again.
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    victim = pick_waiting_locked();
  }
  if (victim) {
    asio::post(victim->executor(), [victim] { victim->evict(); });
  } else if (spare_fd >= 0) {
    ::close(spare_fd);
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  backoff.expires_after(victim ? std::chrono::milliseconds(5) : std::chrono::milliseconds(100));
  backoff.async_wait([self](beast::error_code ec) {
    if (ec || !self->acceptor.is_open()) return;
    self->accept(self);
  });
}

HttpServer::HttpServer(Router router, ServerOptions options, exec::Runtime& runtime)
    : impl_(std::make_shared<detail::ServerCore>(std::make_shared<const Router>(std::move(router)),
                                                 std::move(options), runtime.io())) {}

HttpServer::HttpServer(Router router, ServerOptions options)
    : own_runtime_(std::make_unique<exec::Runtime>(exec::RuntimeOptions{
          .task_threads = 0,
          .io_threads = static_cast<unsigned>(std::max<std::size_t>(1, options.threads))})),
      impl_(std::make_shared<detail::ServerCore>(std::make_shared<const Router>(std::move(router)),
                                                 std::move(options), own_runtime_->io())) {}

HttpServer::HttpServer(std::shared_ptr<const Router> router, Listener listener,
                       ServerOptions options, exec::Runtime& runtime)
    : impl_(std::make_shared<detail::ServerCore>(std::move(router), std::move(options),
                                                 runtime.io())) {
  impl_->listener = std::move(listener);
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

core::Result<uint16_t> HttpServer::start() {
  detail::ServerCore& s = *impl_;
  if (s.started) return s.port;
  beast::error_code ec;
  if (s.listener.valid()) {
    uint16_t handed = s.listener.port();
    s.acceptor.assign(tcp::v4(), s.listener.fd(), ec);
    if (ec) {
      return core::fail(
          core::AppError::io(fmt::format("could not listen on port {}: {}", handed, ec.message())));
    }
    s.listener.release();  // the acceptor closes it from now on
    s.port = s.acceptor.local_endpoint(ec).port();
    s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.cap = connection_cap(s.options.max_connections);
    s.started = true;
    s.accept(impl_);
    return s.port;
  }
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec)
    return core::fail(core::AppError::io(fmt::format("bad listen address {}", s.options.address)));
  tcp::endpoint endpoint{address, s.options.port};
  auto failed = [&](std::string_view what) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return core::fail(core::AppError::io(fmt::format(
        "could not {} {}:{}: {}", what, s.options.address, s.options.port, ec.message())));
  };
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("open a socket for");
  // Without it a restarted program would find its old port held in TIME_WAIT.
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("set SO_REUSEADDR on");
  s.acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen on");
  s.port = s.acceptor.local_endpoint().port();
  s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  s.cap = connection_cap(s.options.max_connections);
  s.started = true;
  s.accept(impl_);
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
  asio::post(s.accept_strand, [impl = impl_, acceptor_closed] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->backoff.cancel();
    if (impl->spare_fd >= 0) {
      ::close(impl->spare_fd);
      impl->spare_fd = -1;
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
  // A server on a runtime of its own takes its threads down with it.
  if (own_runtime_) own_runtime_->shutdown();
}

}  // namespace vantolo::net
