// The HTTP/1.1 server on Boost.Beast. This is the one translation unit that includes Beast for
// serving: the rest of the program sees only http_server.hpp.
#include "net/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantolo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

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

Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Router& Router::add(std::string method, std::string path, Handler handler, std::size_t body_limit) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler), body_limit});
  return *this;
}

Router& Router::add_prefix(std::string method, std::string prefix, Handler handler,
                           std::size_t body_limit) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler), body_limit});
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
  if (!any) return m;
  for (const Route& r : routes_) {
    if (r.prefix == exact || r.path != chosen) continue;
    if (r.method == method) {
      m.kind = Match::Kind::Found;
      m.allow.clear();
      m.handler = &r.handler;
      m.body_limit = r.body_limit;
      return m;
    }
    if (m.allow.find(r.method) == std::string::npos) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += r.method;
    }
  }
  m.kind = Match::Kind::MethodNotAllowed;
  return m;
}

class Session;

struct detail::ServerCore {
  ServerCore(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {}

  Router router;
  ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable idle_cv;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  uint64_t next_id = 0;                                 // guarded by mu
  std::size_t in_flight = 0;  // requests handed to a handler and not yet written; guarded by mu
  bool draining = false;      // guarded by mu: finish what is in flight, take nothing new
  bool closed = false;        // guarded by mu: answers are dropped from now on
  bool started = false;
  bool stopped = false;

  void accept(const std::shared_ptr<detail::ServerCore>& self);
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

  ~Session() {
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(id_);
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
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
  void read_head() {
    if (closing_) return close();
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
    if (ec == http::error::header_limit) return fail_early(431, "request header too large");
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
      req_.headers[lower(field.name_string())] = std::string(field.value());
      req_.fields.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    beast::error_code rec;
    auto remote = stream_.socket().remote_endpoint(rec);
    if (!rec) {
      req_.remote_address = remote.address().to_string();
      req_.remote_port = remote.port();
    }

    auto match = impl_->router.match(req_.method, req_.path);
    if (match.kind == Router::Match::Kind::NotFound) return fail_early(404, "not found");
    if (match.kind == Router::Match::Kind::MethodNotAllowed) {
      return fail_early(405, "method not allowed", {{"Allow", match.allow}});
    }
    handler_ = match.handler;
    // A declared length over the limit is refused before a byte of the body is read.
    if (auto len = head_->content_length(); len && *len > match.body_limit) {
      return fail_early(413, "request body too large");
    }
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
    stream_.expires_after(impl_->options.idle_timeout);
    http::async_read(
        stream_, buffer_, *body_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return fail_early(413, "request body too large");
    if (ec) return close();
    req_.body = std::move(body_->get().body());
    body_.reset();
    stream_.expires_never();
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->draining) {
        closing_ = true;
      }
      ++impl_->in_flight;
    }
    busy_ = true;
    if (closing_) {
      // The server is stopping: refuse rather than start work that may outlive it.
      return write(Response::text(503, "the server is stopping"));
    }
    (*handler_)(std::move(req_), make_responder());
  }

  Responder make_responder();

  // Answers a request whose body was not read: the connection cannot be reused.
  void fail_early(int status, std::string text,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->in_flight;
    }
    busy_ = true;
    keep_alive_ = false;
    head_.reset();
    body_.reset();
    if (version_ == 0) version_ = 11;
    Response r = Response::text(status, std::move(text));
    for (auto& [k, v] : extra) r.with_header(std::move(k), std::move(v));
    write(std::move(r));
  }

  void write(Response r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_ ? version_ : 11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res->insert(name, value);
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

  void on_write(beast::error_code ec, bool keep) {
    busy_ = false;
    impl_->request_done();
    if (ec || !keep) {
      beast::error_code sec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
      return close();
    }
    read_head();
  }

  std::shared_ptr<detail::ServerCore> impl_;  // first: the io_context outlives the socket below
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  const Handler* handler_ = nullptr;
  Request req_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool busy_ = false;
  bool closing_ = false;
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
    if (!ec) {
      std::shared_ptr<Session> session;
      {
        std::lock_guard lock(self->mu);
        if (!self->draining) {
          uint64_t id = self->next_id++;
          session = std::make_shared<Session>(self, std::move(socket), id);
          self->sessions[id] = session;
        }
      }
      if (session) session->start();
    }
    self->accept(self);
  });
}

HttpServer::HttpServer(Router router, ServerOptions options)
    : impl_(std::make_shared<detail::ServerCore>(std::move(router), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

core::Result<uint16_t> HttpServer::start() {
  detail::ServerCore& s = *impl_;
  if (s.started) return s.port;
  beast::error_code ec;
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
  s.started = true;
  s.work.emplace(asio::make_work_guard(s.ioc));
  s.accept(impl_);
  std::size_t n = std::max<std::size_t>(1, s.options.threads);
  for (std::size_t i = 0; i < n; ++i) {
    s.threads.emplace_back([impl = impl_] { impl->ioc.run(); });
  }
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
  asio::post(s.ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& session : live) {
    asio::post(session->executor(), [session] { session->drain(); });
  }
  {
    std::unique_lock lock(s.mu);
    s.idle_cv.wait_for(lock, s.options.stop_timeout, [&] { return s.in_flight == 0; });
    s.closed = true;
  }
  // Whatever is still open after the bound is cut off.
  for (auto& session : live) {
    asio::post(session->executor(), [session] { session->close(); });
  }
  live.clear();
  s.work.reset();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

}  // namespace vantolo::net
