// What an HTTP/2 connection keeps: its nghttp2 session, its streams (one request each, from its
// first HEADERS frame until it closes) and the bounds that keep a client's use of them in check.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/detail/frame_budget.hpp"
#include "net/detail/head_route.hpp"
#include "net/http_server.hpp"

namespace vantolo::net::detail {

// HTTP/2: a client that chose "h2" by ALPN, or opens with this preface, is served by nghttp2.
inline constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr uint32_t H2_MAX_STREAMS = 100;
// Receive windows: a phone's upload need not wait for a window update every 64 KiB, while 100
// streams together stay within the server's body budget's order of size.
inline constexpr int32_t H2_STREAM_WINDOW = 256 * 1024;
inline constexpr int32_t H2_CONNECTION_WINDOW = 1024 * 1024;
// The most nghttp2 puts in one DATA frame of an answer.
inline constexpr std::uint64_t H2_FRAME_PAYLOAD = 16384;
// Frames gathered before a write; one write carries many small answers.
inline constexpr std::size_t H2_WRITE_BATCH = std::size_t{64} * 1024;
// The header table the client may make the server keep: small, so one byte that refers to an
// entry never stands for more than this.
inline constexpr uint32_t H2_HEADER_TABLE = 1024;
// Answer bytes that must go out (or an answer end) for a connection whose answers wait on the
// client's windows to count as moving: a window opened a byte at a time buys it no more time.
inline constexpr std::size_t H2_STALL_PROGRESS = std::size_t{16} * 1024;
// Answer bytes one connection may hold that the client has not taken yet; an answer that would
// pass it (unless it is the only one held) is replaced by 503. Files built into the program are
// sent from the program's own bytes and hold nothing here.
inline constexpr std::size_t H2_UNSENT_LIMIT = std::size_t{8} * 1024 * 1024;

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
  bool guarding = false;     // its route's guard runs elsewhere and has not answered yet
  std::size_t reserved = 0;  // bytes of the server's body budget its body holds
  std::string body;          // the answer's body when held by the stream
  std::string_view view;     // the answer's body when not streamed: `body`, or lasting bytes
  std::shared_ptr<const void> keeper;  // keeps lasting bytes alive while they are sent
  bool owns_body = false;              // `view` is `body`, counted in the connection's unsent bytes
  std::size_t sent = 0;
  std::shared_ptr<H2Piece> piece;  // the answer's body when streamed
  bool receiving = false;          // counted in the server's bodies arriving
  // Shared with its request once handed on: given up when the stream closes unanswered.
  std::shared_ptr<RequestFate> fate;
  // When its body must have brought more bytes, as an HTTP/1.1 body must; past it the stream is
  // answered 408 and the rest of its body dropped.
  BodyDeadline body_due;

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
  // When answers last moved (H2_STALL_PROGRESS bytes out, or one ended), or when none was
  // waiting; `moved` counts the bytes out since.
  std::chrono::steady_clock::time_point last_progress;
  std::size_t moved = 0;
  bool stalled = false;    // as last told to the server (Session::stalled_)
  FrameBudget budget;      // what it has the server do beyond its requests
  std::size_t unsent = 0;  // bytes of answers held by streams and not yet sent
  // The stream whose body came while its guard was still out elsewhere (0: none): nothing more is
  // read until the guard answers, as an HTTP/1.1 connection reads nothing meanwhile, and `held`
  // keeps what nghttp2 had not yet taken of the last read.
  int32_t paused_for = 0;
  std::string held;
  bool feeding = false;  // inside nghttp2_session_mem_recv, whose callbacks run now
  bool cut = false;      // cut for abuse: its GOAWAY goes out, then it closes
  std::optional<boost::asio::steady_timer> watch;
  ~H2Connection() {
    if (ng) nghttp2_session_del(ng);
  }
};

}  // namespace vantolo::net::detail
