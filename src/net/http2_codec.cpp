// HTTP/2's streams, by libnghttp2 on a TLS connection that asks for it: each stream's request goes
// through the same head step (front guard, router, route guard where its place says, limits) as an
// HTTP/1.1 request, and its answer goes back as HEADERS and DATA within the client's flow-control
// windows. Everything here runs on the session's strand; nghttp2's callbacks only run inside
// mem_recv and mem_send called from http2_connection.cpp.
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
  // A handler's work not yet begun for a stream the client reset is not worth doing.
  if (st.fate && !st.answered) st.fate->client_gone();
  if (st.owns_body) {
    h2_->unsent -= std::min(h2_->unsent, st.view.size() - st.sent);
    st.owns_body = false;
  }
  if (st.reserved != 0) {
    std::lock_guard lock(impl_->mu);
    impl_->release_body_locked(*this, std::exchange(st.reserved, 0));
    unhand_locked(st.fate);
  }
  return std::exchange(st.counted, false) ? 1 : 0;
}

H2Stream* Session::h2_find(int32_t id) {
  auto it = h2_->streams.find(id);
  return it == h2_->streams.end() ? nullptr : &it->second;
}

int Session::h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& s = of(user);
  H2Stream& st = s.h2_->streams[frame->hd.stream_id];
  st.req.remote_address = s.h2_->remote_address;
  st.req.remote_port = s.h2_->remote_port;
  st.req.secure = s.stream_.secure();
  st.req.connection = s.signed_in_;
  st.req.known_place = s.known_place_;
  s.h2_set_waiting();
  return 0;
}

int Session::h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user) {
  Session& s = of(user);
  // Every decoded field counts against the connection's budget, trailers included: one that
  // passes it is cut.
  if (!s.h2_->budget.decoded(namelen + valuelen + 32)) return s.h2_cut();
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
  st->body_due.took(s.impl_->options, len, std::chrono::steady_clock::now());
  st->req.body.append(reinterpret_cast<const char*>(data), len);
  if (!st->guarding) return 0;
  // Its guard is still out: nothing more is read until it answers.
  s.h2_->paused_for = id;
  return NGHTTP2_ERR_PAUSE;
}

// The answer's last frame is out: the request no longer holds up a stop, even while the
// client still sends a body that was refused.
int Session::h2_on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    // nghttp2 ends a connection on its own for abuse it sees (streams reset faster than its
    // rate, above all): that is a cut like ours, and the address waits as after one.
    of(user).h2_count_cut();
  }
  if (frame->hd.type == NGHTTP2_DATA) {
    H2Connection& h = *of(user).h2_;
    h.moved += frame->hd.length;
    if (h.moved >= H2_STALL_PROGRESS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      h.last_progress = std::chrono::steady_clock::now();
      h.moved = 0;
    }
    h.budget.data_sent();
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
  HeadRoute route = route_head(*impl_, req, declared_length(req));
  st.route_headers = route.headers;
  if (route.kind == HeadRoute::Kind::Stopping) {
    return h2_refuse(id, st, Response::text(503, "the server is stopping"));
  }
  if (route.kind == HeadRoute::Kind::Answer) return h2_refuse(id, st, std::move(route.answer));
  st.handler = route.handler;
  st.body_limit = route.body_limit;
  if (route.guard == nullptr) return h2_take_body(st);
  st.guarding = true;
  check_guard(route, req, [id](Session& s, GuardOutcome outcome, std::optional<Response> refused) {
    s.h2_guarded(id, outcome, std::move(refused));
  });
}

// The route's guard has answered, here at once or later from elsewhere.
void Session::h2_guarded(int32_t id, GuardOutcome outcome, std::optional<Response> refused) {
  if (!h2_ || h2_->ended) return;
  H2Connection& h = *h2_;
  const bool later = !h.feeding;
  if (H2Stream* st = h2_find(id); st != nullptr && st->guarding) {
    st->guarding = false;
    if (outcome == GuardOutcome::Stopping) {
      h2_refuse(id, *st, Response::text(503, "the server is stopping"));
    } else if (refused) {
      h2_refuse(id, *st, std::move(*refused));
    } else {
      h2_take_body(*st);
      if (st->ended) h2_on_request(id, *st);
    }
  }
  if (!later || h.ended) return;
  if (h.paused_for == id) return h2_resume();
  h2_flush();
}

// Its body is on the way: a stop lets it finish, and it keeps the body's rate from now.
void Session::h2_take_body(H2Stream& st) {
  h2_receiving(st, true);
  st.body_due.start(impl_->options, std::chrono::steady_clock::now());
}

// The whole request has come: handed to its route as an HTTP/1.1 request is.
void Session::h2_on_request(int32_t id, H2Stream& st) {
  h2_receiving(st, false);
  if (st.refused || st.counted || st.handler == nullptr || st.guarding) return;
  // A request that completes while the server stops is still handled, until the stop's bound
  // has passed and the server has closed.
  bool too_late = false;
  {
    std::lock_guard lock(impl_->mu);
    too_late = impl_->closed;
    if (!too_late) {
      ++impl_->calling;
      st.fate = std::make_shared<RequestFate>();
      // Only a body's bytes are worth giving back.
      if (st.reserved != 0) handed_.push_back(st.fate);
    }
    ++impl_->in_flight;
  }
  st.counted = true;
  if (too_late) return h2_respond(id, Response::text(503, "the server is stopping"));
  st.req.fate = st.fate;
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
    unhand_locked(st.fate);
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
  const bool turned_away = r.turned_away;
  if (r.status == 0) {
    nghttp2_submit_rst_stream(h.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return h2_flush();
  }
  // What the connection holds for a client that does not take it stays bounded.
  if (!r.stream && r.lasting_body.empty() && h.unsent > 0 &&
      h.unsent + r.body.size() > H2_UNSENT_LIMIT) {
    r = Response::text(503, "the server is busy; try again shortly");
  }
  if (!h2_held_back()) {
    h.last_progress = std::chrono::steady_clock::now();
    h.moved = 0;
  }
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
  if (turned_away) {
    h.budget.refused(with_body ? (length + H2_FRAME_PAYLOAD - 1) / H2_FRAME_PAYLOAD : 0);
  }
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
