// An HTTP/2 connection's frame budget against requests the client resets itself: a page that
// gives up on a few of its requests is served, one that begins requests only to reset them is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/detail/frame_budget.hpp"

namespace vantolo::net::detail::reset_test {
namespace {

constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4;
constexpr std::uint8_t END_STREAM = 1, END_HEADERS = 4;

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

// `n` calls on streams `first`, `first` + 2, …: a head, a body that ends the stream, and, when
// `reset`, the client's RST_STREAM right after.
std::string calls(int n, bool reset, std::uint32_t first = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t id = first + 2 * static_cast<std::uint32_t>(i);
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
    for (std::size_t at = 0; served && at < k.bytes.size(); at += 4096)
      served = b.read({p + at, std::min<std::size_t>(4096, k.bytes.size() - at)});
    EXPECT_EQ(served, k.served);
  }
}

}  // namespace
}  // namespace vantolo::net::detail::reset_test
