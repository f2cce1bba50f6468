// The ESC/POS builder: command bytes, the printable-ASCII rule per code point, rules and the
// two-column layout at both paper widths and both character sizes.
#include "core/escpos.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantolo::core {
namespace {

using namespace std::string_literals;

const std::string kReset = "\x1B\x40"s;

TEST(PrintableAscii, EachCodePointBecomesOneByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Paracetamol 500mg", "Paracetamol 500mg"},
      {"Caf\xC3\xA9", "Caf?"},  // é: two bytes, one "?"
      {"\xE2\x82\xA4"
       "100",
       "?100"},  // the lira sign: three bytes, one "?"
      {"a\xE2\x80\x93"
       "b",
       "a?b"},                             // en dash
      {"\xF0\x9F\x99\x82ok", "?ok"},       // emoji: four bytes, one "?"
      {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},  // two CJK characters
      {"Le\t1\n2\r", "Le?1?2?"},           // control characters
      {" ~\x7F", " ~?"},                   // 32 and 126 print, DEL does not
      {"\xFF"
       "ab\xE6\x97",
       "?ab??"},  // invalid bytes: one "?" each
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_ascii(c.in), c.out) << c.in;
}

TEST(EscPosBuffer, CommandsAppendTheirBytes) {
  EscPosBuffer b(false);
  EXPECT_EQ(b.bytes(), kReset);
  EXPECT_FALSE(b.double_size_on());
  b.align(ESCPOS_ALIGN_CENTRE);
  b.align(ESCPOS_ALIGN_LEFT);
  b.bold(true);
  b.bold(false);
  b.double_size(true);
  EXPECT_TRUE(b.double_size_on());
  b.double_size(false);
  EXPECT_FALSE(b.double_size_on());
  b.feed(3);
  b.cut();
  b.text_line("Le\xC2\xA0"
              "5");  // a no-break space is not ASCII
  EXPECT_EQ(b.bytes(), kReset + "\x1B\x61\x01"s + "\x1B\x61\x00"s + "\x1B\x45\x01"s +
                           "\x1B\x45\x00"s + "\x1D\x21\x11"s + "\x1D\x21\x00"s + "\x1B\x64\x03"s +
                           "\x1D\x56\x42\x03"s + "Le?5\n");
}

TEST(EscPosBuffer, TextLinesAreNeverCut) {
  EscPosBuffer b(false);
  const std::string sixty(60, 'n');
  b.text_line(sixty);
  EXPECT_EQ(b.bytes(), kReset + sixty + "\n");
}

TEST(EscPosBuffer, WidthFollowsPaperAndSize) {
  struct Case {
    bool wide;
    bool double_size;
    size_t width;
  } cases[] = {{false, false, 32}, {false, true, 16}, {true, false, 48}, {true, true, 24}};
  for (const auto& c : cases) {
    EscPosBuffer b(c.wide);
    b.double_size(c.double_size);
    const std::string before = b.bytes();
    b.rule();
    EXPECT_EQ(b.width(), c.width);
    EXPECT_EQ(b.bytes(), before + std::string(c.width, '-') + "\n");
  }
}

TEST(EscPosBuffer, TwoColumnsKeepTheRightTextWholeAndEndingInTheLastColumn) {
  const std::string long_name = "A very long item name that will not fit on the line";
  struct Case {
    bool wide;
    bool double_size;
    std::string left;
    std::string right;
    std::string line;
  } cases[] = {
      // The left text is cut so that one space separates it from the amount.
      {false, false, long_name, "Le 1,250.00", "A very long item nam Le 1,250.00"},
      {true, false, long_name, "Le 1,250.00", "A very long item name that will not  Le 1,250.00"},
      {false, true, "TOTAL", "Le 1,260.00", "TOTA Le 1,260.00"},
      {true, true, "TOTAL", "Le 1,260.00", "TOTAL        Le 1,260.00"},
      {false, false, "  2 x Le 5.00", "Le 10.00", "  2 x Le 5.00           Le 10.00"},
      // An empty left text: spaces up to the right text.
      {false, false, "", "Le 5.00", std::string(25, ' ') + "Le 5.00"},
      // An empty right text: the left text padded to the full width, or cut to w - 1.
      {false, false, "Receipt A-000123", "", "Receipt A-000123                "},
      {false, false, long_name, "", "A very long item name that will "},
      // A right text of w - 1 characters or more leaves no room for the left text.
      {false, false, "Name", std::string(31, 'r'), " " + std::string(31, 'r')},
      {false, false, "Name", std::string(32, 'r'), std::string(32, 'r')},
      {false, false, "Name", std::string(40, 'r'), std::string(40, 'r')},
      {false, true, "TOTAL", "Le 1,234,567.00", " Le 1,234,567.00"},
      // Non-ASCII text counts one column per character on both sides.
      {false, false, "F\xC3\xA1tima",
       "\xE2\x82\xA4"
       "5",
       "F?tima" + std::string(24, ' ') + "?5"},
  };
  for (const auto& c : cases) {
    EscPosBuffer b(c.wide);
    b.double_size(c.double_size);
    const std::string before = b.bytes();
    b.two_columns(c.left, c.right);
    EXPECT_EQ(b.bytes(), before + c.line + "\n") << c.left << " | " << c.right;
  }
}

}  // namespace
}  // namespace vantolo::core
