// The budget of an HTTP/2 connection's frames and decoded header bytes.
#include "net/detail/frame_budget.hpp"

#include <algorithm>

namespace vantolo::net::detail {

namespace {

constexpr std::uint8_t FRAME_DATA = 0, FRAME_HEADERS = 1, FRAME_RST_STREAM = 3,
                       FRAME_PUSH_PROMISE = 5, FRAME_CONTINUATION = 9;
constexpr std::uint8_t FLAG_END_STREAM = 0x1, FLAG_PADDED = 0x8;
constexpr std::size_t FRAME_HEAD = 9;

}  // namespace

bool FrameBudget::read(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (!over_ && i < bytes.size()) {
    const std::size_t rest = bytes.size() - i;
    if (preface_left_ > 0) {
      std::size_t k = std::min(preface_left_, rest);
      preface_left_ -= k;
      i += k;
    } else if (payload_left_ > 0) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, rest));
      payload_left_ -= k;
      i += k;
    } else {
      head_[head_have_++] = bytes[i++];
      if (head_have_ < FRAME_HEAD) continue;
      head_have_ = 0;
      const std::uint32_t length = (std::uint32_t{head_[0]} << 16) |
                                   (std::uint32_t{head_[1]} << 8) | std::uint32_t{head_[2]};
      const std::uint32_t stream = (std::uint32_t{head_[5] & 0x7fU} << 24) |
                                   (std::uint32_t{head_[6]} << 16) |
                                   (std::uint32_t{head_[7]} << 8) | std::uint32_t{head_[8]};
      payload_left_ = length;
      if (!frame(head_[3], head_[4], length, stream)) over_ = true;
    }
  }
  return !over_;
}

bool FrameBudget::frame(std::uint8_t type, std::uint8_t flags, std::uint32_t length,
                        std::uint32_t stream) {
  const bool padded = (type == FRAME_DATA || type == FRAME_HEADERS || type == FRAME_PUSH_PROMISE) &&
                      (flags & FLAG_PADDED) != 0;
  bool asked = false;
  if (type == FRAME_DATA) {
    // A body's bytes are bounded by its route and the body budget; an empty frame carries
    // nothing unless it ends the request.
    asked = !padded && (length > 0 || (flags & FLAG_END_STREAM) != 0);
  } else if (type == FRAME_HEADERS) {
    if (stream > last_stream_) {
      last_stream_ = stream;
      ++exchanges_;
    }
    asked = !padded;
    if (asked) header_bytes_ += FRAME_HEAD + length;
  } else if (type == FRAME_CONTINUATION) {
    // Part of a header block, so it earns decoding as the block does; but a block needs no more
    // than one frame at the server's header limit, so each further frame is paid for.
    header_bytes_ += FRAME_HEAD + length;
  }
  if (!asked) unasked_ += 1 + length / 1024;
  // A request the client itself gives up on gives back what its beginning earned: requests begun
  // and reset at once, over and over, earn a connection nothing.
  if (type == FRAME_RST_STREAM && (stream & 1U) != 0 && stream <= last_stream_) {
    unasked_ += H2_UNASKED_PER_EXCHANGE;
  }
  return unasked_ <= H2_UNASKED_ALLOWANCE + H2_UNASKED_PER_EXCHANGE * exchanges_;
}

bool FrameBudget::decoded(std::size_t bytes) {
  decoded_ += bytes;
  if (decoded_ > H2_HEADER_ALLOWANCE + H2_HEADER_RATIO * header_bytes_) over_ = true;
  return !over_;
}

}  // namespace vantolo::net::detail
