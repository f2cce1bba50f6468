// HTTP/2 by libnghttp2 on a TLS connection that asks for it. nghttp2 frames the connection; each
// stream's request goes through the same front guard, router, route guard and limits as an
// HTTP/1.1 request, and its answer goes back as HEADERS and DATA within the client's flow-control
// windows. Everything here runs on the session's strand; nghttp2's callbacks only run inside
// mem_recv and mem_send called from here.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/text.hpp"
#include "net/detail/route_calls.hpp"
#include "net/detail/session.hpp"

namespace vantolo::net::detail {

void Session::h2_start(std::string first_bytes) {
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
    if (n < 0) return h2_failed();
  }
  h2_read();
  h2_flush();
}

void Session::h2_read() {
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
                              return self->h2_failed();
                            // The next read is pending before any write starts, so the two run
                            // side by side.
                            self->h2_read();
                            self->h2_flush();
                          });
}

void Session::h2_flush() {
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
void Session::h2_watch() {
  H2Connection& h = *h2_;
  auto idle = impl_->options.idle_timeout;
  // Often enough to see a stream's body fall behind its rate within a grace or so.
  auto period = std::max<std::chrono::milliseconds>(
      std::min<std::chrono::milliseconds>(idle / 4, impl_->options.body_grace / 2),
      std::chrono::milliseconds(10));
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
    // Answering a stream may close others under this loop: their ids are taken first.
    std::vector<int32_t> slow;
    for (const auto& [id, st] : h.streams) {
      if (st.receiving && !st.refused && now >= st.body_due) slow.push_back(id);
    }
    for (int32_t id : slow) {
      if (H2Stream* st = self->h2_find(id); st != nullptr && !self->h2_->ended) {
        self->h2_refuse(id, *st, Response::text(408, "the request's body came too slowly"));
      }
    }
    if (self->h2_->ended) return;
    self->h2_watch();
  });
}

// Takes no new streams and lets the open ones finish; the connection closes after the last.
void Session::h2_goaway() {
  H2Connection& h = *h2_;
  if (h.ended) return;
  nghttp2_submit_goaway(h.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h.ng),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  h2_flush();
}

int Session::h2_cut() {
  H2Connection& h = *h2_;
  if (!h.cut) {
    h.cut = true;
    impl_->cut_backoff.cut(address_);
    nghttp2_session_terminate_session(h.ng, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  // Nothing more of what it sent is read: nghttp2 stops here.
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

void Session::h2_failed() {
  H2Connection& h = *h2_;
  if (!h.cut || h.ended) return close();
  // What is being written goes first; its end flushes the GOAWAY after it, and the connection
  // closes once nothing more is to be said (the watch closes one whose client takes nothing).
  if (h.writing) return;
  std::string goaway;
  while (goaway.size() < H2_WRITE_BATCH) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(h.ng, &data);
    if (n <= 0) break;
    goaway.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (goaway.empty()) return close();
  // A client that takes nothing more does not hold the connection past a moment.
  h.writing = true;
  h.out = std::move(goaway);
  stream_.expires_after(std::chrono::seconds(1));
  asio::async_write(stream_, asio::buffer(h.out),
                    [self = shared_from_this()](beast::error_code, std::size_t) {
                      self->h2_->writing = false;
                      self->close();
                    });
}

// The connection is over: every stream gives back its share of the budget and its count.
void Session::h2_end() {
  H2Connection& h = *h2_;
  h.ended = true;
  if (h.watch) h.watch->cancel();
  std::size_t done = std::exchange(h.unsettled, 0);
  for (auto& [id, st] : h.streams) done += h2_release(st);
  h.streams.clear();
  impl_->requests_done(done);
}

bool Session::h2_held_back() const {
  return std::any_of(h2_->streams.begin(), h2_->streams.end(),
                     [](const auto& s) { return s.second.held_back(); });
}

void Session::h2_receiving(H2Stream& st, bool on) {
  if (st.receiving == on) return;
  st.receiving = on;
  impl_->receiving_changed(on);
  std::lock_guard lock(impl_->mu);
  streams_arriving_ = on ? streams_arriving_ + 1 : streams_arriving_ - 1;
}

// Answers how many requests in flight the stream held (0 or 1).
std::size_t Session::h2_release(H2Stream& st) {
  h2_receiving(st, false);
  if (st.owns_body) {
    h2_->unsent -= std::min(h2_->unsent, st.view.size() - st.sent);
    st.owns_body = false;
  }
  if (st.reserved != 0) {
    std::lock_guard lock(impl_->mu);
    impl_->release_body_locked(*this, std::exchange(st.reserved, 0));
  }
  return std::exchange(st.counted, false) ? 1 : 0;
}

void Session::h2_set_waiting() {
  busy_ = !h2_->streams.empty();
  std::lock_guard lock(impl_->mu);
  waiting_ = !busy_;
}

H2Stream* Session::h2_find(int32_t id) {
  auto it = h2_->streams.find(id);
  return it == h2_->streams.end() ? nullptr : &it->second;
}

int Session::h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& s = of(user);
  ++s.h2_->exchanges;
  H2Stream& st = s.h2_->streams[frame->hd.stream_id];
  st.req.remote_address = s.h2_->remote_address;
  st.req.remote_port = s.h2_->remote_port;
  s.h2_set_waiting();
  return 0;
}

int Session::h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user) {
  Session& s = of(user);
  // Every decoded field counts against the connection's budget, trailers included: one that
  // passes it is cut.
  H2Connection& h = *s.h2_;
  h.decoded += namelen + valuelen + 32;
  if (h.decoded > H2_HEADER_ALLOWANCE + H2_HEADER_RATIO * h.received) return s.h2_cut();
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

int Session::h2_on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session& s = of(user);
  switch (frame->hd.type) {
  case NGHTTP2_SETTINGS:
  case NGHTTP2_PING:
  case NGHTTP2_WINDOW_UPDATE:
  case NGHTTP2_PRIORITY:
  case NGHTTP2_RST_STREAM: {
    H2Connection& h = *s.h2_;
    if (++h.control > H2_CONTROL_ALLOWANCE + H2_CONTROL_PER_EXCHANGE * h.exchanges) {
      return s.h2_cut();
    }
    return 0;
  }
  default:
    break;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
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

int Session::h2_on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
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
  const std::size_t had = st->req.body.capacity();
  grow_body(st->req.body, len, st->body_limit);
  if (!s.impl_->hold_body(s, st->reserved, st->req.body.capacity() - had)) {
    s.h2_refuse(id, *st, Response::text(503, "the server is busy; try again shortly"));
    return 0;
  }
  // The same rate over the recent bytes as an HTTP/1.1 body keeps.
  const ServerOptions& o = s.impl_->options;
  auto now = std::chrono::steady_clock::now();
  auto earned =
      std::chrono::microseconds(len * 1'000'000 / std::max<std::size_t>(1, o.min_body_rate));
  st->body_due = std::min<std::chrono::steady_clock::time_point>(
      st->body_due + std::chrono::duration_cast<std::chrono::steady_clock::duration>(earned),
      now + o.body_grace);
  st->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// The answer's last frame is out: the request no longer holds up a stop, even while the
// client still sends a body that was refused.
int Session::h2_on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_DATA) {
    of(user).h2_->last_progress = std::chrono::steady_clock::now();
    ++of(user).h2_->exchanges;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Session& s = of(user);
  H2Stream* st = s.h2_find(frame->hd.stream_id);
  if (st != nullptr && std::exchange(st->counted, false)) ++s.h2_->unsettled;
  return 0;
}

int Session::h2_on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Session& s = of(user);
  auto it = s.h2_->streams.find(id);
  if (it == s.h2_->streams.end()) return 0;
  s.h2_->unsettled += s.h2_release(it->second);
  s.h2_->streams.erase(it);
  s.h2_set_waiting();
  return 0;
}

// The head is complete: the same checks, in the same order, as an HTTP/1.1 request's head.
void Session::h2_on_head(int32_t id, H2Stream& st) {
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
  if (st.head_too_large) return h2_refuse(id, st, Response::text(431, "request header too large"));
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
      std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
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
  st.body_due = std::chrono::steady_clock::now() + impl_->options.body_grace;
}

// The whole request has come: handed to its route as an HTTP/1.1 request is.
void Session::h2_on_request(int32_t id, H2Stream& st) {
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
void Session::h2_refuse(int32_t id, H2Stream& st, Response r) {
  h2_receiving(st, false);
  st.refused = true;
  st.req.body.clear();
  st.req.body.shrink_to_fit();
  if (st.reserved != 0) {
    std::lock_guard lock(impl_->mu);
    impl_->release_body_locked(*this, std::exchange(st.reserved, 0));
  }
  if (!st.counted) {
    std::lock_guard lock(impl_->mu);
    ++impl_->in_flight;
    st.counted = true;
  }
  h2_respond(id, std::move(r));
}

void Session::h2_respond(int32_t id, Response r) {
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
    nv.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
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

ssize_t Session::h2_read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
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
void Session::h2_fetch(int32_t id, std::shared_ptr<H2Piece> p) {
  p->reading = true;
  auto read = [p] {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(p->left, STREAM_CHUNK));
    p->data.resize(want);
    std::size_t got = 0;
    try {
      got = p->source->read(std::span<char>(p->data.data(), want));
    } catch (const std::exception&) {
      got = 0;
    }
    return got;
  };
  auto fetched = [id, p](Session& s, std::size_t got) {
    p->reading = false;
    p->off = 0;
    p->len = got;
    if (got == 0 || got > p->left) {
      p->failed = true;
      p->len = 0;
    }
    if (s.h2_->ended) return;
    if (s.h2_find(id) != nullptr) nghttp2_session_resume_data(s.h2_->ng, id);
    s.h2_flush();
  };
  if (!p->source->run) {
    // Read here, but resumed from the strand's queue: nghttp2 asked for the piece from inside
    // its own send and cannot be resumed from within it.
    std::size_t got = read();
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), fetched, got] { fetched(*self, got); });
    return;
  }
  p->source->run([link = link_out(), read, fetched] {
    std::size_t got = read();
    link->back([fetched, got](Session& s) { fetched(s, got); });
  });
}

}  // namespace vantolo::net::detail
