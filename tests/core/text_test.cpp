// Unicode trimming, counting, lower/upper case and folding of typed text.
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace vantolo::core {
namespace {

// White space is judged by code point, so trimming has to decode UTF-8: a no-break space is two
// bytes, neither of which is a space alone.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0\u2003Kadiatu\u3000\u2029", "Kadiatu"},
      {"\u0085\u1680\u202F\u205Fx\u2028", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"", ""},
      {" \u00A0 ", ""},
      {"\xFF ", "\xFF"},  // invalid bytes are kept, not trimmed
      {" \xC3", "\xC3"},
  };
  // The input is printed on failure because the loop sets no trace.
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(CharCount, CountsCodePointsNotBytes) {
  struct Case {
    const char* text;
    size_t count;
  };
  // An accent typed as a separate combining mark counts as a second character, so the same visible
  // é may count as 1 or 2. Each invalid byte counts as one.
  const Case cases[] = {{"", 0},           {"hello", 5},   {"h\u00E9llo", 5}, {"\u65E5\u672C", 2},
                        {"\U0001F600", 1}, {"e\u0301", 2}, {"\xFF\xFE", 2}};
  for (const auto& c : cases) EXPECT_EQ(char_count(c.text), c.count) << c.text;
}

TEST(FirstChars, CutsAfterWholeCodePointsCountedAsCharCountCounts) {
  struct Case {
    const char* text;
    size_t n;
    const char* first;
  };
  // A count past the end returns the whole text, and zero returns none.
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"h\u00E9llo", 2, "h\u00E9"},
      {"\u65E5\u672C\u8A9E", 2, "\u65E5\u672C"},
      {"\U0001F600x", 1, "\U0001F600"},
      {"ab", 5, "ab"},
      {"ab", 0, ""},
      {"\xFF\xFEz", 2, "\xFF\xFE"},  // each invalid byte is one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.n), c.first) << c.text;
    // Ties the two functions together: the cut text counts exactly n characters, or all of them if
    // there are fewer.
    EXPECT_EQ(char_count(first_chars(c.text, c.n)), std::min(c.n, char_count(c.text))) << c.text;
  }
}

TEST(AsciiLower, LowersAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("Content-Type: Application/JSON"), "content-type: application/json");
  // The signs @, [, ` and { are the ASCII neighbours of the two letter ranges, so a range one too
  // wide would change them.
  EXPECT_EQ(ascii_lower("\u00C9\u0130Z@[`{"), "\u00C9\u0130z@[`{");
}

TEST(RemoveWhiteSpace, DropsItEverywhere) {
  // Inner white space goes too, unlike in trim, while the hyphen and the dot stay.
  EXPECT_EQ(remove_white_space(" ab\u00A0 12-3.x\t"), "ab12-3.x");
}

TEST(CaseMapping, FollowsUnicodeNotTheLocale) {
  EXPECT_EQ(to_lower("\u00C9COLE Ab"), "\u00E9cole ab");
  EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(to_lower("\u03A3\u0391"), "\u03C3\u03B1");                          // not final
  // One character becomes two, an i and a combining dot, so a result may be longer than its input.
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_upper("stra\u00DFe \u00E9"), "STRASSE \u00C9");
  EXPECT_EQ(to_upper("\uFB01x"), "FIX");
  // Folding is for comparing: ß matches SS, and below both forms of the small sigma match.
  EXPECT_EQ(fold("Stra\u00DFe"), fold("STRASSE"));
  EXPECT_EQ(fold("\u039F\u0394\u039F\u03A3"), fold("\u03BF\u03B4\u03BF\u03C2"));
  // An invalid byte does not stop folding but becomes U+FFFD.
  EXPECT_EQ(fold("Ab\xFF"), "ab\uFFFD");
}

TEST(Utf8, ReplacesInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8("h\u00E9"));
  EXPECT_FALSE(is_valid_utf8("h\xC3"));
  // Only the broken lead byte is replaced; the b after it is kept.
  EXPECT_EQ(to_valid_utf8("a\xC3"
                          "b"),
            "a\uFFFD"
            "b");
}

}  // namespace
}  // namespace vantolo::core

namespace vantolo::core {
namespace {

// The limit counts characters after trimming and does not include the ellipsis, so a clipped text
// is one character longer than the limit.
TEST(ClipText, TrimsThenCutsWholeCharactersWithAnEllipsis) {
  EXPECT_EQ(clip_text("  abc  ", 3), "abc");
  EXPECT_EQ(clip_text("   ", 5), "");
  // Exactly 300 characters pass unchanged; one more brings the cut and the ellipsis.
  EXPECT_EQ(clip_text(std::string(300, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(clip_text(std::string(301, 'a'), 300), std::string(300, 'a') + "\u2026");
  EXPECT_EQ(clip_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(clip_text("\u00e9\u00e9", 2), "\u00e9\u00e9");
}

}  // namespace
}  // namespace vantolo::core
