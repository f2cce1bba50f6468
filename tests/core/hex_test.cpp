// Hexadecimal writing and reading, and the escapes that spell a byte with two digits.
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vantolo::core {
namespace {

TEST(Hex, BytesRoundTripAndOnlyEvenRunsOfDigitsRead) {
  const std::array<uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode({}), "");
  // The string already holds a backslash, a "u" and two zeros, so this shows that append_hex keeps
  // what is there and adds after it: 0x1f adds "1f".
  std::string out = "\\u00";
  append_hex(out, std::array<uint8_t, 1>{0x1f});
  EXPECT_EQ(out, "\\u001f");

  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  // Empty text reads as an empty vector, which is a success and differs from the nullopt given for
  // an odd count or a non-digit.
  const Case cases[] = {
      {"000fa0ff", std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}},
      {"000FA0Ff", std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}},
      {"", std::vector<uint8_t>{}},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 00", std::nullopt},
      {"0x00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
}

TEST(Hex, EscapesBecomeTheirBytesAndBrokenOnesStayAsWritten) {
  struct Case {
    const char* text;
    const char* marker;
    const char* decoded;
  };
  // In "%4g%%41" the first marker lacks two digits and stays, the second is followed by "%4" and
  // stays too, and only "%41" turns into "A".
  const Case cases[] = {
      {"a%2Fb%2fc", "%", "a/b/c"},
      {"%41", "%", "A"},
      {"100%", "%", "100%"},
      {"%4", "%", "%4"},
      {"%4g%%41", "%", "%4g%A"},
      {"%2541", "%", "%41"},  // decoded once, never twice
      {"MY\\x20STICK", "\\x", "MY STICK"},
      {"\\x2", "\\x", "\\x2"},
      {"\\y20", "\\x", "\\y20"},
      {"plain", "%", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex_escapes(c.text, c.marker), c.decoded) << c.text;
}

}  // namespace
}  // namespace vantolo::core
