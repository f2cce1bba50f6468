// One connection of the server: its stream (TCP, or TLS over it), its place among the server's
// connections (eviction, the drain), and the state of whichever protocol it speaks. Its life is
// in session.cpp; the head step both protocols share in head_route.cpp; HTTP/1.1 in
// http1_codec.cpp; an HTTP/2 connection's life in http2_connection.cpp and its streams in
// http2_codec.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/detail/head_route.hpp"
#include "net/detail/http2_state.hpp"
#include "net/detail/server_core.hpp"
#include "net/detail/tls_gate.hpp"
#include "net/http_server.hpp"

namespace vantolo::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;

// Makes room in `body` for `more` bytes: twice what it had, but never past `declared` (0: not
// known) when that is enough, so a body of a declared length ends holding exactly that. The
// memory a body holds is its capacity, which is what the server's budget counts.
inline void grow_body(std::string& body, std::size_t more, std::size_t declared) {
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) return;
  std::size_t room = std::max(needed, body.capacity() * 2);
  if (declared >= needed) room = std::min(room, declared);
  body.reserve(room);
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
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_ = length ? static_cast<std::size_t>(*length) : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        grow_body(body_, b.size(), declared_);
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;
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

// One connection: reads a request's head, routes it, reads the body within the route's limit,
// hands it to the handler and writes the answer when the handler gives it.
class Session : public std::enable_shared_from_this<Session>, private TlsGate {
 public:
  Session(std::shared_ptr<ServerCore> impl, tcp::socket socket, uint64_t id)
      : impl_(std::move(impl)), stream_(std::move(socket)), id_(id) {}
  Session(std::shared_ptr<ServerCore> impl, tcp::socket socket, uint64_t id,
          asio::ssl::context& tls)
      : impl_(std::move(impl)), stream_(std::move(socket), tls), id_(id) {}
  ~Session();

  // Guarded by the server's mu: the connection waits for a request's head and holds nothing.
  bool waiting_ = false;
  // Guarded by the server's mu: an HTTP/2 connection whose every stream is answered and whose
  // answers wait on the client's flow-control windows, which it keeps shut: it is displaced at
  // the cap as one only waiting is.
  bool stalled_ = false;
  // Guarded by the server's mu: the TLS handshake has not finished.
  bool handshaking_ = false;
  // Guarded by the server's mu: how much of its handshake's ClientHello has been heard. Silent: not
  // all of it (nothing, or part); Heard: all of it; Known: it offers a ticket naming a place still
  // live. At the caps a silent handshake gives way first, one whose hello names a place last.
  enum class Hello : uint8_t { Silent, Heard, Known };
  Hello hello_ = Hello::Silent;
  bool silent_handshake() const { return handshaking_ && hello_ == Hello::Silent; }
  // Guarded by the server's mu: chosen to make room for a newer connection.
  bool evicted_ = false;
  // Guarded by the server's mu: let in at the connection cap for an address where someone signed
  // in; until it carries a signed-in call of its own, it gives way after every other connection
  // that never has.
  bool sheltered_ = false;
  // Guarded by the server's mu: an HTTP/1.1 body is arriving and has not been handed on.
  bool body_arriving_ = false;
  // Guarded by the server's mu: chosen while its body was arriving, which may then be cut.
  bool evicted_mid_body_ = false;
  // Guarded by the server's mu: chosen as a connection that never carried a signed-in call,
  // which is then closed whatever it is doing, unless it has carried one since.
  bool evicted_anonymous_ = false;
  // Set once a handler has found a request on it to be a call of someone signed in; shared with
  // every request it carries. Read under the server's mu, set from any thread.
  const std::shared_ptr<SignedInMark> signed_in_ = std::make_shared<SignedInMark>();
  bool proven() const { return signed_in_->is_set(); }
  // Guarded by the server's mu: bytes of the server's body budget its bodies hold.
  std::size_t body_bytes_ = 0;
  // Guarded by the server's mu: HTTP/2 streams whose body is arriving.
  std::size_t streams_arriving_ = 0;
  // Guarded by the server's mu: chosen to give way at the server's body budget.
  bool giving_way_ = false;
  // Guarded by the server's mu: the requests handed to their handlers whose bodies it still holds.
  std::vector<std::shared_ptr<RequestFate>> handed_;
  // Under the server's mu: one of them waits for its work, which has not begun: its body may give
  // way at the budget.
  bool call_waiting_locked() const {
    return std::any_of(handed_.begin(), handed_.end(), [](const auto& f) { return f->waiting(); });
  }
  void unhand_locked(const std::shared_ptr<RequestFate>& fate) {
    if (fate) std::erase(handed_, fate);
  }
  // The share it is counted in: the client's address, fixed before the connection starts, until
  // it resumes a known phone's TLS session (see tls.cpp), then its place's ("place " and the
  // place), changed on its strand under the server's mu.
  std::string address_;
  // The client's address, whatever share it is counted in.
  std::string peer_;

  // On the session's strand: closes the connection if it is still only waiting or still in its
  // handshake. One that has since begun a request stays, and counts as open again.
  void evict();
  // On the session's strand: the bodies still arriving, and those whose handlers keep them
  // waiting for work not yet begun, give their memory back, the server being at its body budget:
  // an HTTP/1.1 connection is closed, an HTTP/2 one's streams are answered 503.
  void give_way();
  void start();
  // Called on the session's strand during a stop: an idle connection closes now; one whose
  // request head has come finishes its body and gets its answer, then closes.
  void drain();
  void close();
  auto executor() { return stream_.get_executor(); }
  uint64_t id() const { return id_; }
  // On the strand: sends a handler's answer; `h2_stream` 0 answers the HTTP/1.1 request.
  void deliver(Response r, int32_t h2_stream);

 private:
  // ---- the connection's life (session.cpp) ----
  void handshake();
  // Whether the client's first byte may begin a handshake: its address is not waiting after a
  // cut, and has a token of its handshake rate, which it then spends.
  bool may_begin_handshake();
  // The TLS layer's questions (tls_gate.hpp), on the strand.
  bool may_handshake() override;
  bool may_resume(std::string_view place, std::string_view ticket) override;
  std::string ticket_place() override;
  // The handshake has finished: a connection that resumed the session of the place its ticket
  // named is that place's from now on.
  void resumed();
  void hello_heard(std::string_view place) override;
  // Known phones are told apart on this connection's server.
  bool knows_phones() const { return impl_->options.tls && impl_->options.place_live != nullptr; }
  // After a signed-in call's answer (or any, on a connection resumed as a place): asks for a
  // ticket naming the place, sent ahead of the answer's bytes; once a connection.
  void offer_ticket();
  std::string peer_address();
  void sniff_preface();
  void handshake_over();
  void set_receiving(bool on);
  bool alpn_chose_h2();
  // `h2_stream` 0: the answer to the HTTP/1.1 request in progress.
  Responder make_responder(int32_t h2_stream = 0);
  // A link for work handed to another thread; the server holds this connection until it is used
  // or dropped. On the strand.
  std::shared_ptr<Link> link_out();

  // ---- the head step both protocols share (head_route.cpp) ----
  enum class GuardOutcome { Passed, Refused, Stopping };
  using GuardVerdict = std::function<void(Session&, GuardOutcome, std::optional<Response>)>;
  // Runs `route`'s guard on `head` where its place says and hands the verdict to `then` on this
  // connection's strand: at once when the guard runs here, else once it has run elsewhere.
  void check_guard(const HeadRoute& route, const Request& head, GuardVerdict then);

  // ---- HTTP/1.1 (http1_codec.cpp) ----
  struct Outgoing {
    std::shared_ptr<StreamBody> source;
    std::uint64_t left = 0;
    std::vector<char> piece;
  };
  void read_head();
  void on_head(beast::error_code ec);
  void begin_body(std::size_t body_limit);
  void read_body();
  void read_body_some();
  void on_body_some(beast::error_code ec);
  void on_body(beast::error_code ec);
  // Answers a request whose body was not read: the connection cannot be reused.
  // `whole` is an answer already made (a guard's), sent as it is.
  void fail_early(int status, std::string text);
  void fail_early(Response r);
  void write(Response r);
  void write_lasting(Response r);
  void write_stream(Response r);
  void send_piece(const std::shared_ptr<Outgoing>& out, bool keep);
  void on_write(beast::error_code ec, bool keep);
  void linger();

  // ---- HTTP/2 (http2_codec.cpp) ----
  static Session& of(void* user) { return *static_cast<Session*>(user); }
  void h2_start(std::string first_bytes);
  // Hands the client's bytes to nghttp2, after the frame budget has read them; a stream whose
  // guard is still out pauses it, and what is left waits for the verdict. False: nghttp2 refused
  // them (or the connection was cut).
  bool h2_feed(const uint8_t* data, std::size_t n);
  void h2_resume();
  void h2_read();
  void h2_flush();
  void h2_watch();
  void h2_goaway();
  // Cuts a connection that abused the server: its address waits before it may connect again,
  // and the client is told why (GOAWAY, ENHANCE_YOUR_CALM) before the connection closes. Runs
  // inside nghttp2's callbacks; answers what the callback answers.
  int h2_cut();
  // Counts the connection as cut for abuse (once): its address waits as after h2_cut.
  void h2_count_cut();
  // After nghttp2 has refused the client's bytes: the cut's GOAWAY goes out, then the close.
  void h2_failed();
  void h2_end();
  bool h2_held_back() const;
  void h2_receiving(H2Stream& st, bool on);
  std::size_t h2_release(H2Stream& st);
  void h2_set_waiting();
  // Marks the connection stalled, or no longer, as its streams and windows now stand.
  void h2_set_stalled();
  H2Stream* h2_find(int32_t id);
  static int h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user);
  static int h2_on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int h2_on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                        void* user);
  static int h2_on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int h2_on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user);
  void h2_on_head(int32_t id, H2Stream& st);
  void h2_guarded(int32_t id, GuardOutcome outcome, std::optional<Response> refused);
  void h2_take_body(H2Stream& st);
  void h2_on_request(int32_t id, H2Stream& st);
  void h2_refuse(int32_t id, H2Stream& st, Response r);
  void h2_respond(int32_t id, Response r);
  static ssize_t h2_read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* user);
  void h2_fetch(int32_t id, std::shared_ptr<H2Piece> p);

  std::shared_ptr<ServerCore> impl_;  // first: the io_context outlives the socket below
  AnyStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<growing_string_body>> body_;
  // When the body must have brought more bytes, or its connection is cut.
  BodyDeadline body_due_;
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
  // The body length the request declared, up to a megabyte past what its route takes: what the
  // drain after a refusal reads.
  std::size_t declared_ = 0;
  std::unique_ptr<std::array<char, 16384>> sink_;
  std::size_t reserved_ = 0;           // bytes of the server's body budget this request holds
  std::shared_ptr<RequestFate> fate_;  // this HTTP/1.1 request's, once handed to its handler
  uint64_t id_;
  char first_byte_ = 0;  // the client's first byte, read before its TLS handshake begins
  // On the strand: the place its TLS session was resumed as; empty: none.
  std::string known_place_;
  // On the strand: the place its ticket names, while its handshake has not proven the resumption.
  std::string resuming_;
  bool ticket_asked_ = false;         // on the strand
  std::unique_ptr<H2Connection> h2_;  // set once the connection speaks HTTP/2
};

}  // namespace vantolo::net::detail
