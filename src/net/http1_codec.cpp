// HTTP/1.1 on Beast: reads a request's head, routes it, reads its body within the route's limit
// and the server's budget, hands it to the handler, and writes the answer (whole or streamed).
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "core/text.hpp"
#include "net/detail/route_calls.hpp"
#include "net/detail/session.hpp"

namespace vantolo::net::detail {

namespace {

constexpr std::chrono::seconds LINGER_TIME{2};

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

// An answer's own headers, then those of its route group and of the server that it did not set
// itself.
template <class Res>
void put_answer_headers(Res& res, const Response& r, const Headers* route_headers,
                        const Headers& default_headers) {
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  if (route_headers) {
    for (const auto& [name, value] : *route_headers) {
      if (res.find(name) == res.end()) res.insert(name, value);
    }
  }
  for (const auto& [name, value] : default_headers) {
    if (res.find(name) == res.end()) res.insert(name, value);
  }
}

}  // namespace

void Session::read_head() {
  if (closing_) return close();
  route_headers_ = nullptr;
  declared_ = 0;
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

void Session::on_head(beast::error_code ec) {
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
  req_.secure = stream_.secure();
  req_.connection = signed_in_;
  req_.known_place = known_place_;

  // A length the body's framing does not decide (a coding other than chunked, or both framings)
  // is how requests are smuggled past a proxy: refused, whatever the route.
  if (h.find(http::field::transfer_encoding) != h.end() &&
      (!head_->chunked() || h.find(http::field::content_length) != h.end())) {
    return fail_early(400, malformed_text(http::error::bad_transfer_encoding));
  }

  // A length the route takes: a refusal before the body still lets it all arrive (in the drain's
  // time), so a client that sends the whole body before it reads is not reset.
  auto len = head_->content_length();
  HeadRoute route =
      route_head(*impl_, req_, len ? std::optional<std::uint64_t>(*len) : std::nullopt);
  route_headers_ = route.headers;
  // What a refusal still lets arrive: all of a declared length up to a megabyte past what the
  // route takes, as the HTTP/2 side drops, so a body just over the limit gets its 413 too.
  declared_ = static_cast<std::size_t>(
      std::min<std::uint64_t>(len.value_or(0), route.body_limit + LINGER_BYTES));
  if (route.kind == HeadRoute::Kind::Stopping) return close();
  if (route.kind == HeadRoute::Kind::Answer) return fail_early(std::move(route.answer));
  handler_ = route.handler;
  if (route.guard == nullptr) return begin_body(route.body_limit);
  // While the guard runs elsewhere the connection reads nothing more.
  check_guard(route, req_,
              [body_limit = route.body_limit](Session& s, GuardOutcome outcome,
                                              std::optional<Response> refused) {
                if (outcome == GuardOutcome::Stopping || s.closing_) return s.close();
                s.stream_.expires_after(s.impl_->options.idle_timeout);
                if (refused) return s.fail_early(std::move(*refused));
                s.begin_body(body_limit);
              });
}

void Session::begin_body(std::size_t body_limit) {
  // The body takes its share of the server's budget as its bytes arrive, never from what
  // the head declares: a head alone holds nothing.
  body_.emplace(std::move(*head_));
  body_->body_limit(body_limit);
  set_receiving(true);
  if (core::ascii_lower(req_.header("expect")) == "100-continue") {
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

void Session::read_body() {
  body_due_.start(impl_->options, std::chrono::steady_clock::now());
  read_body_some();
}

// Reads what has come of the body. Each read has until the earlier of the idle deadline and
// the body's rate deadline.
void Session::read_body_some() {
  if (body_->is_done()) return on_body({});
  auto now = std::chrono::steady_clock::now();
  stream_.expires_at(std::min(now + impl_->options.idle_timeout, body_due_.due()));
  http::async_read_some(
      stream_, buffer_, *body_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body_some(ec); });
}

void Session::on_body_some(beast::error_code ec) {
  // The memory the body takes joins the budget; a body that would pass it is refused with what
  // it holds.
  std::size_t size = body_->get().body().capacity();
  if (size > reserved_) {
    std::size_t more = size - reserved_;
    body_due_.took(impl_->options, more, std::chrono::steady_clock::now());
    if (!impl_->hold_body(*this, reserved_, more)) {
      return fail_early(503, "the server is busy; try again shortly");
    }
  }
  if (ec) return on_body(ec);
  read_body_some();
}

void Session::on_body(beast::error_code ec) {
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
      fate_ = std::make_shared<RequestFate>();
      if (reserved_ != 0) handed_.push_back(fate_);
    }
  }
  set_receiving(false);
  if (too_late) return close();
  busy_ = true;
  req_.fate = fate_;
  call_handler(*handler_, std::move(req_), make_responder());
  impl_->leave();
}

void Session::fail_early(int status, std::string text) {
  fail_early(Response::text(status, std::move(text)));
}

// `r` is sent as it is (a guard's own answer keeps its status, body and headers).
void Session::fail_early(Response r) {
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
  write(std::move(r));
}

void Session::write(Response r) {
  if (r.status == 0) {
    // No answer at all: the request is over and so is the connection.
    busy_ = false;
    {
      std::lock_guard lock(impl_->mu);
      impl_->release_body_locked(*this, std::exchange(reserved_, 0));
      unhand_locked(std::exchange(fate_, nullptr));
    }
    impl_->request_done();
    return close();
  }
  if (r.stream) return write_stream(std::move(r));
  if (!r.lasting_body.empty()) return write_lasting(std::move(r));
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(version_ ? version_ : 11);
  res->result(static_cast<unsigned>(r.status));
  put_answer_headers(*res, r, route_headers_, impl_->options.default_headers);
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
void Session::write_lasting(Response r) {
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
  put_answer_headers(res, r, route_headers_, impl_->options.default_headers);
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
void Session::write_stream(Response r) {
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

void Session::send_piece(const std::shared_ptr<Outgoing>& out, bool keep) {
  if (out->left == 0) return on_write({}, keep);
  auto read = [out] {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out->left, STREAM_CHUNK));
    out->piece.resize(want);
    std::size_t got = 0;
    try {
      got = out->source->read(std::span<char>(out->piece.data(), want));
    } catch (const std::exception&) {
      got = 0;
    }
    return got;
  };
  auto sent = [out, keep](Session& s, std::size_t got) {
    // A source that ends early cannot be answered any other way: the length is promised.
    if (got == 0 || got > out->left) return s.on_write(asio::error::eof, false);
    s.stream_.expires_after(s.impl_->options.idle_timeout);
    asio::async_write(
        s.stream_, asio::buffer(out->piece.data(), got),
        [self = s.shared_from_this(), out, keep](beast::error_code ec, std::size_t n) {
          if (ec) return self->on_write(ec, false);
          out->left -= n;
          self->send_piece(out, keep);
        });
  };
  if (!out->source->run) return sent(*this, read());
  out->source->run([link = link_out(), read, sent] {
    std::size_t got = read();
    link->back([sent, got](Session& s) { sent(s, got); });
  });
}

void Session::on_write(beast::error_code ec, bool keep) {
  busy_ = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->release_body_locked(*this, std::exchange(reserved_, 0));
    unhand_locked(std::exchange(fate_, nullptr));
  }
  impl_->request_done();
  if (ec || !keep) {
    beast::error_code sec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
    if (!ec && linger_ && !closing_) {
      // One bound for the whole drain, however the client spaces its bytes.
      stream_.expires_after(LINGER_TIME);
      return linger();
    }
    return close();
  }
  read_head();
}

// Reads and drops what the client still sends, up to a bound, then closes.
void Session::linger() {
  if (!sink_) sink_ = std::make_unique<std::array<char, 16384>>();
  stream_.async_read_some(
      asio::buffer(*sink_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->lingered_ += n;
        if (ec || self->closing_ || self->lingered_ >= std::max(LINGER_BYTES, self->declared_)) {
          return self->close();
        }
        self->linger();
      });
}

}  // namespace vantolo::net::detail
