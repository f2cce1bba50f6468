// An HTTP/2 connection's life, apart from its streams: nghttp2's session, the reads that feed it
// (through the frame budget first) and the writes it makes, the watch over idleness and stalled
// answers, the stop's GOAWAY and the cut of an abusive client. Everything here runs on the
// session's strand; nghttp2's callbacks only run inside mem_recv and mem_send called from here.
#include <algorithm>
#include <boost/asio/write.hpp>
#include <mutex>
#include <utility>
#include <vector>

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
  const auto* first = reinterpret_cast<const uint8_t*>(first_bytes.data());
  if (!h.budget.read({first, first_bytes.size()})) {
    h2_cut();
    return h2_failed();
  }
  if (!h2_feed(first, first_bytes.size())) return h2_failed();
  h2_read();
  h2_flush();
}

bool Session::h2_feed(const uint8_t* data, std::size_t n) {
  H2Connection& h = *h2_;
  // Called at least once, even with nothing: a frame whose data paused nghttp2 is finished (its
  // END_STREAM seen) only by the next call.
  for (bool first = true; (first || n > 0) && !h.ended; first = false) {
    h.feeding = true;
    auto used = nghttp2_session_mem_recv(h.ng, data, n);
    h.feeding = false;
    // A client that leaves frames nghttp2 must answer unread (PINGs, SETTINGS) is cut.
    if (used == NGHTTP2_ERR_FLOODED) h2_count_cut();
    if (used < 0) return false;
    data += used;
    n -= static_cast<std::size_t>(used);
    if (h.paused_for != 0) {
      h.held.assign(reinterpret_cast<const char*>(data), n);
      return true;
    }
  }
  return true;
}

// The guard the connection waited on has answered: what it held back is read on.
void Session::h2_resume() {
  H2Connection& h = *h2_;
  h.paused_for = 0;
  std::string rest = std::exchange(h.held, {});
  if (!h2_feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())) return h2_failed();
  h2_read();
  h2_flush();
}

void Session::h2_read() {
  H2Connection& h = *h2_;
  if (h.ended || h.reading || h.paused_for != 0 || !nghttp2_session_want_read(h.ng)) return;
  h.reading = true;
  stream_.async_read_some(asio::buffer(h.in),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            H2Connection& h = *self->h2_;
                            h.reading = false;
                            if (h.ended) return;
                            if (ec) return self->close();
                            h.last_read = std::chrono::steady_clock::now();
                            if (!h.budget.read({h.in.data(), n})) {
                              self->h2_cut();
                              return self->h2_failed();
                            }
                            if (!self->h2_feed(h.in.data(), n)) return self->h2_failed();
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
  h2_set_stalled();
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
// its flow-control windows for the stall time without moving, whatever else it sends.
void Session::h2_watch() {
  H2Connection& h = *h2_;
  auto idle = impl_->options.idle_timeout;
  auto stall = impl_->options.stall_timeout;
  // Often enough to see a stream's body fall behind its rate within a grace or so.
  auto period = std::max<std::chrono::milliseconds>(
      std::min({idle / 4, stall / 4, impl_->options.body_grace / 2}),
      std::chrono::milliseconds(10));
  h.watch->expires_after(period);
  h.watch->async_wait([self = shared_from_this(), idle, stall](beast::error_code ec) {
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
      h.moved = 0;
    } else if (now - h.last_progress >= stall) {
      return self->close();
    }
    // Answering a stream may close others under this loop: their ids are taken first.
    std::vector<int32_t> slow;
    for (const auto& [id, st] : h.streams) {
      if (st.receiving && !st.refused && now >= st.body_due.due()) slow.push_back(id);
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

void Session::h2_count_cut() {
  H2Connection& h = *h2_;
  if (std::exchange(h.cut, true)) return;
  impl_->cut_backoff.cut(address_);
}

int Session::h2_cut() {
  H2Connection& h = *h2_;
  if (!h.cut) {
    h2_count_cut();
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

void Session::h2_set_stalled() {
  H2Connection& h = *h2_;
  // Stalled: nothing more can go out now, every stream has its answer and some of them wait on
  // the client's windows. A stream still to be answered, or whose body still comes, is work in
  // progress that keeps the connection its place.
  bool stalled = !h.ended && h.out.empty() && !h.streams.empty() &&
                 std::all_of(h.streams.begin(), h.streams.end(),
                             [](const auto& s) { return s.second.answered; }) &&
                 h2_held_back();
  if (stalled == h.stalled) return;
  h.stalled = stalled;
  std::lock_guard lock(impl_->mu);
  stalled_ = stalled;
}

void Session::h2_set_waiting() {
  busy_ = !h2_->streams.empty();
  std::lock_guard lock(impl_->mu);
  waiting_ = !busy_;
}

}  // namespace vantolo::net::detail
