// What one HTTP/2 connection may make the server do beyond serving its requests: the header bytes
// it has the server decode, and the frames it sends that nobody asked for. It reads the frame
// headers of the client's bytes itself, before nghttp2 sees them, so no frame escapes it whatever
// its type; it knows nothing of sockets or streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantolo::net::detail {

// Header bytes (name, value and 32 for each field) a connection may have the server decode: this
// much, then this many for each byte of header blocks it has sent. A phone's requests, whose
// repeated headers come as short references, stay well inside it; a stream of references to one
// large entry does not, and bytes of any other frame earn it nothing.
inline constexpr std::uint64_t H2_HEADER_ALLOWANCE = std::uint64_t{256} * 1024;
inline constexpr std::uint64_t H2_HEADER_RATIO = 64;
// Frames a client may send that carry no request: this many, then this many more for each request
// it begins and each DATA frame sent to it (whose window it updates). Each costs one, and one
// more for each KiB it carries: SETTINGS, PING, WINDOW_UPDATE, PRIORITY, RST_STREAM, GOAWAY,
// CONTINUATION, frames of a type the server does not know, padded frames, and empty DATA frames
// that do not end their stream. A RST_STREAM of a request the client began costs what beginning it
// earned besides. A connection that sends them for their own sake is cut.
inline constexpr std::uint64_t H2_UNASKED_ALLOWANCE = 100;
inline constexpr std::uint64_t H2_UNASKED_PER_EXCHANGE = 4;

class FrameBudget {
 public:
  // The client's bytes as read, the connection preface first. False once the connection has
  // passed its share: it is to be cut, and nothing more of what it sent is to be read.
  bool read(std::span<const std::uint8_t> bytes);
  // Header bytes decoded for it; false once past its budget.
  bool decoded(std::size_t bytes);
  // A DATA frame went to the client: a window update for it is asked for.
  void data_sent() { ++exchanges_; }
  // A request was turned away as the server holds all it takes of the client's work, its answer
  // in `frames` DATA frames: what it and its answer earned is given back, and it costs as much
  // again, so a client that goes on sending what the server cannot take is soon cut.
  void refused(std::size_t frames) { unasked_ += H2_UNASKED_PER_EXCHANGE * (2 + frames); }

  std::uint64_t unasked() const { return unasked_; }
  std::uint64_t header_bytes() const { return header_bytes_; }

 private:
  bool frame(std::uint8_t type, std::uint8_t flags, std::uint32_t length, std::uint32_t stream);

  std::size_t preface_left_ = 24;
  std::array<std::uint8_t, 9> head_{};
  std::size_t head_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint32_t last_stream_ = 0;   // the highest stream a request has begun on
  std::uint64_t header_bytes_ = 0;  // bytes of header blocks sent, unpadded
  std::uint64_t decoded_ = 0;       // header bytes decoded for it
  std::uint64_t unasked_ = 0;       // the cost of the frames nobody asked for
  std::uint64_t exchanges_ = 0;     // requests begun and DATA frames sent to it
  bool over_ = false;
};

}  // namespace vantolo::net::detail
