// An HTTP/2 connection's frame budget, fed frame sequences as a client would send them: which are
// served and which are cut, and where.
#include "net/detail/frame_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vantolo::net::detail {
namespace {

// These are HTTP/2's own type numbers, except UNKNOWN, which stands for a type the protocol's core
// does not define.
constexpr std::uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST_STREAM = 3, SETTINGS = 4, PING = 6,
                       WINDOW_UPDATE = 8, CONTINUATION = 9, UNKNOWN = 0x21;
constexpr std::uint8_t END_STREAM = 1, END_HEADERS = 4, PADDED = 8;

// Builds HTTP/2's nine-byte frame header, a 24-bit length, type, flags and a big-endian stream
// number, then a payload of zeros. The length must stay below 2^24, as higher bits are dropped.
// The budget sees only framing here: the zeros are not real header blocks or settings.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length) {
  std::string f;
  f += static_cast<char>(length >> 16);
  f += static_cast<char>(length >> 8);
  f += static_cast<char>(length);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += std::string(length, '\0');
  return f;
}

std::string times(int n, const std::string& bytes) {
  std::string out;
  for (int i = 0; i < n; ++i) out += bytes;
  return out;
}

// `n` requests on streams 1, 3, 5, …, each a header block of `block` bytes ending its stream.
std::string requests(int n, std::size_t block, std::uint32_t first = 1) {
  // Client streams are odd and rise, so a sequence that follows others passes a `first` above the
  // streams already used: requests(10, 40, 13) opens 13 to 31.
  std::string out;
  for (int i = 0; i < n; ++i) {
    out +=
        frame(HEADERS, END_HEADERS | END_STREAM, first + 2 * static_cast<std::uint32_t>(i), block);
  }
  return out;
}

// Gives the budget the bytes in order and stops at the first refusal. The budget carries its state
// from one read to the next, so a frame may be split between them. `piece` must not be zero, or
// the loop would not advance.
bool feed(FrameBudget& b, const std::string& bytes, std::size_t piece) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!b.read({p + at, std::min(piece, bytes.size() - at)})) return false;
  }
  return true;
}

const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST(FrameBudget, FramesNobodyAskedForAreCutPastTheirShareWhateverTheirType) {
  struct Case {
    const char* name;
    std::string bytes;
    bool served;
  };
  // The second SETTINGS is empty and has flag 1, which on SETTINGS means an acknowledgement, not
  // the end of a stream.
  const std::string opening = PREFACE + frame(SETTINGS, 0, 0, 12) + frame(SETTINGS, 1, 0, 0);
  // Several cases come in pairs that differ in one thing: 500 DATA frames with bytes in them are
  // served while 120 empty ones are cut, though a single empty one that ends its stream is fine.
  // Size matters as well as number: ten unknown frames of 16384 bytes are cut, far fewer than the
  // 120 small ones.
  const Case cases[] = {
      {"a page: settings, requests, window updates, a ping",
       opening + requests(30, 40) + times(60, frame(WINDOW_UPDATE, 0, 0, 4)) + frame(PING, 0, 0, 8),
       true},
      {"a body in many DATA frames, its last one empty",
       opening + frame(HEADERS, END_HEADERS, 1, 40) + times(500, frame(DATA, 0, 1, 1000)) +
           frame(DATA, END_STREAM, 1, 0),
       true},
      {"PRIORITY on idle streams at the start, then requests",
       opening + times(5, frame(PRIORITY, 0, 3, 5)) + requests(10, 40, 13), true},
      {"frames of an unknown type", opening + times(120, frame(UNKNOWN, 0, 0, 8)), false},
      {"large frames of an unknown type",
       opening + requests(5, 40) + times(10, frame(UNKNOWN, 0, 0, 16384)), false},
      {"PINGs", opening + times(120, frame(PING, 0, 0, 8)), false},
      {"SETTINGS", opening + times(120, frame(SETTINGS, 0, 0, 6)), false},
      {"PRIORITY frames", opening + times(120, frame(PRIORITY, 0, 3, 5)), false},
      {"resets of streams never opened", opening + times(120, frame(RST_STREAM, 0, 7, 4)), false},
      {"empty DATA frames that end nothing",
       opening + frame(HEADERS, END_HEADERS, 1, 40) + times(120, frame(DATA, 0, 1, 0)), false},
      {"padded DATA frames",
       opening + frame(HEADERS, END_HEADERS, 1, 40) + times(60, frame(DATA, PADDED, 1, 4000)),
       false},
      {"a header block in a flood of CONTINUATION frames",
       opening + frame(HEADERS, 0, 1, 10) + times(120, frame(CONTINUATION, 0, 1, 10)), false},
      {"requests do not buy unlimited control frames",
       opening + requests(10, 40) + times(200, frame(PING, 0, 0, 8)), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Whole, and split at every few bytes, as reads may split it.
    for (std::size_t piece : {k.bytes.size(), std::size_t{7}}) {
      FrameBudget b;
      EXPECT_EQ(feed(b, k.bytes, piece), k.served) << "read in pieces of " << piece;
    }
  }
}

TEST(FrameBudget, DataSentToTheClientEarnsItsWindowUpdates) {
  FrameBudget b;
  ASSERT_TRUE(feed(b, PREFACE + requests(1, 40), 64));
  // A thousand frames sent must cover two window updates each, as a client may update both the
  // stream's window and the connection's. The 2000 below are served; 2500 more with nothing
  // further sent are not.
  for (int i = 0; i < 1000; ++i) b.data_sent();
  EXPECT_TRUE(feed(b, times(2000, frame(WINDOW_UPDATE, 0, 0, 4)), 4096));
  EXPECT_FALSE(feed(b, times(2500, frame(WINDOW_UPDATE, 0, 0, 4)), 4096));
  // Cut once, cut for good.
  EXPECT_FALSE(feed(b, requests(1, 40, 101), 64));
}

TEST(FrameBudget, DecodedHeaderBytesGrowOnlyWithHeaderBlocksSent) {
  struct Case {
    const char* name;
    std::string before;    // what the client sent before asking for the decoding
    std::uint64_t decode;  // header bytes it then has the server decode
    bool served;
  };
  const std::uint64_t allowance = H2_HEADER_ALLOWANCE;
  // The limits are pinned from both sides: the exact sum is decoded and one byte more is refused.
  // The later cases add other frames to the same 1,000-byte request, so if those earned anything,
  // the extra byte would pass.
  const Case cases[] = {
      {"within the allowance", PREFACE, allowance, true},
      {"past the allowance with nothing sent", PREFACE, allowance + 1, false},
      // One request of 1,000 bytes: 9 + 1,000 bytes of header block earn 64 times as much.
      {"header blocks earn their ratio", PREFACE + requests(1, 1000),
       allowance + H2_HEADER_RATIO * 1009, true},
      {"and no more", PREFACE + requests(1, 1000), allowance + H2_HEADER_RATIO * 1009 + 1, false},
      {"frames of an unknown type earn nothing",
       PREFACE + requests(1, 1000) + times(50, frame(UNKNOWN, 0, 0, 1000)),
       allowance + H2_HEADER_RATIO * 1009 + 1, false},
      {"a body earns nothing",
       PREFACE + frame(HEADERS, END_HEADERS, 1, 1000) + times(50, frame(DATA, 0, 1, 16000)),
       allowance + H2_HEADER_RATIO * 1009 + 1, false},
      {"a padded header block earns nothing",
       PREFACE + frame(HEADERS, PADDED | END_STREAM, 1, 1000), allowance + 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FrameBudget b;
    // The frames sent first must be served themselves, so that the answer below depends on the
    // decoded bytes alone.
    ASSERT_TRUE(feed(b, k.before, 1000));
    EXPECT_EQ(b.decoded(k.decode), k.served);
  }
}

// Requests the client resets itself: a page that gives up on a few of its requests is served, one
// that begins requests only to reset them is cut.
// `n` calls on streams `first`, `first` + 2, …: a head, a body that ends the stream, and, when
// `reset`, the client's RST_STREAM right after.
std::string calls(int n, bool reset, std::uint32_t first = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t id = first + 2 * static_cast<std::uint32_t>(i);
    // The head leaves the stream open and the two-byte body ends it, so a reset comes after a
    // request that is already complete.
    out += frame(HEADERS, END_HEADERS, id, 60) + frame(DATA, END_STREAM, id, 2);
    if (reset) out += frame(RST_STREAM, 0, id, 4);
  }
  return out;
}

TEST(FrameBudgetResets, RequestsResetAsSoonAsBegunEarnNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    bool served;
  };
  const std::string opening =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, 12) + frame(SETTINGS, 1, 0, 0);
  // Resets are judged against the calls left to finish, not by their number: 20 of 80 and 40 of
  // 100 are served, while 150 of 150 are cut. Each batch starts where the last one's streams
  // ended, so 60 calls from stream 1 are followed by 121.
  const Case cases[] = {
      {"a page that gives up on one call in four",
       opening + calls(60, false) + calls(20, true, 121), true},
      {"a page reloaded with its calls out, many times",
       opening + calls(20, false) + calls(40, true, 41) + calls(40, false, 121), true},
      {"calls begun and reset at once, 50 a write", opening + calls(150, true), false},
      {"resets paced between answered calls, one in two",
       opening +
           [] {
             std::string s;
             // Runs 200 times, giving 200 finished calls and 200 reset ones on streams 1 to 799.
             // That is more resets than the 150 cut above, yet it is served because a finished
             // call precedes each one.
             for (std::uint32_t id = 1; id < 800; id += 4)
               s += calls(1, false, id) + calls(1, true, id + 2);
             return s;
           }(),
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FrameBudget b;
    const auto* p = reinterpret_cast<const std::uint8_t*>(k.bytes.data());
    bool served = true;
    // A reset call takes 93 bytes, so one read of 4096 holds about 44 of them. The loop ends at
    // the first refusal, which then stands as the verdict.
    for (std::size_t at = 0; served && at < k.bytes.size(); at += 4096)
      served = b.read({p + at, std::min<std::size_t>(4096, k.bytes.size() - at)});
    EXPECT_EQ(served, k.served);
  }
}

}  // namespace
}  // namespace vantolo::net::detail
