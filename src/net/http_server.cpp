// The HTTP/1.1 server on Boost.Beast. This is the one translation unit that includes Beast for
// serving: the rest of the program sees only http_server.hpp.
#include "net/http_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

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
  std::size_t in_flight = 0;  // requests handed to a handler and not yet written; guarded by mu
  std::size_t open = 0;       // connections not yet closed or chosen to be; guarded by mu
  std::size_t cap = 1;        // the connection cap, fixed at start
  std::size_t body_held = 0;  // bytes reserved by bodies being read or handled; guarded by mu
  std::size_t calling = 0;    // guards and handlers running now; guarded by mu
  bool draining = false;      // guarded by mu: finish what is in flight, take nothing new
  bool closed = false;        // guarded by mu: answers are dropped from now on
  bool started = false;
  bool stopped = false;

  void accept(const std::shared_ptr<detail::ServerCore>& self);
  void admit(const std::shared_ptr<detail::ServerCore>& self, tcp::socket socket);
  void out_of_descriptors(const std::shared_ptr<detail::ServerCore>& self);
  std::shared_ptr<Session> pick_waiting_locked();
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
  void request_done() {
    std::lock_guard lock(mu);
    if (in_flight > 0) --in_flight;
    if (in_flight == 0) idle_cv.notify_all();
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
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(id_);
    impl_->body_held -= reserved_;
    if (!evicted_) --impl_->open;
  }

  // Guarded by the server's mu: the connection waits for a request's head and holds nothing.
  bool waiting_ = false;
  // Guarded by the server's mu: chosen to make room for a newer connection.
  bool evicted_ = false;

  // On the session's strand: closes the connection if it is still only waiting.
  void evict() {
    bool still_waiting = false;
    {
      std::lock_guard lock(impl_->mu);
      still_waiting = waiting_;
    }
    if (still_waiting && !busy_) close();
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->stream_.secure()) return self->handshake();
      self->read_head();
    });
  }

  // Called on the session's strand during a stop: an idle connection closes now, a busy one
  // after its answer is written.
  void drain() {
    closing_ = true;
    if (!busy_) close();
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();  // also cancels the stream's timer, so nothing keeps the workers running
  }

  auto executor() { return stream_.get_executor(); }

  void answer(Response r) {
    // Posting under the lock means nothing is queued once stop() has marked the server closed.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    asio::post(stream_.get_executor(), [self = shared_from_this(), r = std::move(r)]() mutable {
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
                                    if (ec) return self->close();
                                    self->read_head();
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
      auto refused = impl_->options.front(req_);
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
    // The route's guard sees the head alone: a refused caller never gets a byte of its body read.
    if (match.guard && *match.guard) {
      if (!impl_->enter()) return close();
      auto refused = (*match.guard)(req_);
      impl_->leave();
      if (refused) {
        return fail_early(refused->status, std::move(refused->body), std::move(refused->headers),
                          true);
      }
    }
    // A declared length over the limit is refused before a byte of the body is read.
    auto len = head_->content_length();
    if (len && *len > match.body_limit) {
      return fail_early(413, "request body too large");
    }
    // The body takes its share of the server's budget as its bytes arrive, never from what
    // the head declares: a head alone holds nothing.
    body_.emplace(std::move(*head_));
    body_->body_limit(match.body_limit);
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
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->draining) {
        closing_ = true;
      } else {
        ++impl_->calling;
      }
      ++impl_->in_flight;
    }
    busy_ = true;
    if (closing_) {
      // The server is stopping: refuse rather than start work that may outlive it.
      return write(Response::text(503, "the server is stopping"));
    }
    (*handler_)(std::move(req_), make_responder());
    impl_->leave();
  }

  Responder make_responder();

  // Answers a request whose body was not read: the connection cannot be reused.
  // `whole` is an answer already made (a guard's), sent as it is.
  void fail_early(int status, std::string text,
                  std::vector<std::pair<std::string, std::string>> extra = {}, bool whole = false) {
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->in_flight;
    }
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
  bool linger_ = false;  // the answer left the body unread: drain a little before closing
  std::size_t lingered_ = 0;
  std::unique_ptr<std::array<char, 16384>> sink_;
  std::size_t reserved_ = 0;  // bytes of the server's body budget this request holds
  uint64_t id_;
};

namespace {

// Holds one request's answer channel. A handler that drops it without answering still gets its
// client an answer (500), so the connection and the stop never wait for nothing.
class Answer {
 public:
  explicit Answer(std::shared_ptr<Session> s) : session_(std::move(s)) {}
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
  std::atomic<bool> fired_{false};
};

}  // namespace

Responder Session::make_responder() {
  auto answer = std::make_shared<Answer>(shared_from_this());
  return [answer](Response r) { answer->fire(std::move(r)); };
}

namespace {
void Answer::send(Response r) { session_->answer(std::move(r)); }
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

std::shared_ptr<Session> detail::ServerCore::pick_waiting_locked() {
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
    // At the cap a newcomer displaces the connection that has waited longest without asking
    // anything, so silent connections can never lock callers out; when every connection is busy
    // the newcomer is the one closed.
    if (open >= cap) {
      victim = pick_waiting_locked();
      if (!victim) return;
    }
    uint64_t id = next_id++;
    session = options.tls ? std::make_shared<Session>(self, std::move(socket), id,
                                                      options.tls->context().ssl)
                          : std::make_shared<Session>(self, std::move(socket), id);
    sessions[id] = session;
    ++open;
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
    s.idle_cv.wait_for(lock, s.options.stop_timeout, [&] { return s.in_flight == 0; });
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
