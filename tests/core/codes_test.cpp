// Device letters, EAN-13, receipt numbers, the shop's own item codes and UUIDs.
#include "core/codes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

namespace vantolo::core {
namespace {

// Checks the functions that make and read the shop's codes, each with fixed inputs and expected
// texts. They build on each other: an index becomes a device's letters, the letters lead its
// receipt numbers and give the device number inside its item codes, and the EAN-13 check digit
// both completes those codes and decides which used ones count. The UUID tests pass in the time
// and the random bytes, so whole ids can be compared. No test depends on another.
TEST(IndexLetters, CountsLikeSpreadsheetColumnsPastZ) {
  struct Case {
    uint64_t n;
    const char* letters;
  };
  // There is no letter for zero, so each length starts again at A: 26 one-letter texts, then 676
  // of two letters, which makes 702 the first of three. Read back, CV is 3 x 26 + 22 = 100, less
  // one gives 99.
  const Case cases[] = {{0, "A"},    {1, "B"},     {25, "Z"},      {26, "AA"},
                        {27, "AB"},  {51, "AZ"},   {52, "BA"},     {99, "CV"},
                        {701, "ZZ"}, {702, "AAA"}, {18277, "ZZZ"}, {18278, "AAAA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(index_letters(c.n), c.letters);
    EXPECT_EQ(letters_index(c.letters), c.n);
  }
  // The largest 64-bit index must survive both ways. The text one letter further, ending in Q, is
  // refused below instead of wrapping round to a small index.
  EXPECT_EQ(index_letters(UINT64_MAX), "GKGWBYLWRXTLPP");
  EXPECT_EQ(letters_index("GKGWBYLWRXTLPP"), UINT64_MAX);
  for (const char* bad : {"", "a", "A1", "-", "GKGWBYLWRXTLPQ"})
    EXPECT_EQ(letters_index(bad), std::nullopt) << bad;
}

TEST(FirstFreeLetters, TakesTheSmallestUnusedIndex) {
  EXPECT_EQ(first_free_letters({}), "A");
  // C is free below D, so the gap is filled before anything new is added at the end.
  std::vector<std::string> used{"A", "B", "D"};
  EXPECT_EQ(first_free_letters(used), "C");
  used.clear();
  for (uint64_t i = 0; i < 26; ++i) used.push_back(index_letters(i));
  EXPECT_EQ(first_free_letters(used), "AA");
}

TEST(Ean13, ChecksTheDigitAndTheForm) {
  struct Case {
    const char* code;
    bool valid;
  };
  // Digits in even places count three times. For 400638133393 that is 20 + 3 x 23 = 89, and 1
  // brings it to a multiple of ten. All zeros sum to 0, so they pass with the digit 0.
  const Case cases[] = {
      {"4006381333931", true},
      {"4006381333932", false},
      {"400638133393", false},
      {"40063813339310", false},
      {"400638133393A", false},
      {"4006381 33931", false},
      {"2000000000015", true},
      {"2001000000012", true},
      {"0000000000000", true},
      {"\xEF\xBC\x94"
       "006381333931",
       false},  // a full-width digit four
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ean13_is_valid(c.code), c.valid) << c.code;
  EXPECT_EQ(ean13_check_digit("400638133393"), '1');
  // Eleven digits are one short of the twelve that the check digit is worked out from.
  EXPECT_EQ(ean13_check_digit("40063813339"), std::nullopt);
}

TEST(ReceiptNo, PadsToSixDigitsAndWritesLongerNumbersInFull) {
  EXPECT_EQ(format_receipt_no("B", 1), "B-000001");
  EXPECT_EQ(format_receipt_no("A", 123), "A-000123");
  EXPECT_EQ(format_receipt_no("B", 1234567), "B-1234567");
  EXPECT_EQ(format_receipt_no("AA", 999999), "AA-999999");
}

TEST(ItemCodes, DeviceNumberComesFromTheLettersUpToCV) {
  EXPECT_EQ(item_code_device_number("A"), 0);
  EXPECT_EQ(item_code_device_number("Z"), 25);
  EXPECT_EQ(item_code_device_number("AA"), 26);
  EXPECT_EQ(item_code_device_number("CV"), 99);
  // CW is index 100, the first past the limit, and AAA is further out. The lowercase and empty
  // texts are no device letters at all, yet they get the same message.
  for (const char* bad : {"CW", "a", "", "AAA"}) {
    auto r = item_code_device_number(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "this device can't make item codes (more than 100 devices)");
  }
}

TEST(ItemCodes, NextCodeFollowsThisDevicesHighestValidCode) {
  // An item code is a 2, three digits for the device, eight for the sequence and the check digit.
  // This one is device 0 at 99999998, one before the last.
  std::string twelve = "2000"
                       "99999998";
  std::string code_98 = twelve + *ean13_check_digit(twelve);
  // A null next marks the case at the end of the range, which the loop checks in its own way.
  struct Case {
    int device;
    std::vector<std::string> used;
    const char* next;
  };
  const std::vector<Case> cases = {
      {0, {}, "2000000000015"},
      {1, {}, "2001000000012"},
      {0, {"2000000000015"}, "2000000000022"},
      // a wrong check digit, another device's code, other texts: none moves the sequence
      {0, {"2000000000015", "2000000000019", "2001000000012", "abc", ""}, "2000000000022"},
      {0, {"2000000000053", "2000000000015"}, "2000000000060"},  // gaps stay unfilled
      {25, {}, "2025000000018"},
      {0, {code_98}, nullptr},
  };
  for (const auto& c : cases) {
    // The sequence goes on from the highest valid code of this device, or starts at 1. For device
    // 25 with none used that is 2025, then 00000001, then the check digit 8.
    auto r = next_item_code(c.device, c.used);
    ASSERT_TRUE(r) << r.error().message();
    if (c.next) {
      EXPECT_EQ(*r, c.next);
    } else {
      EXPECT_EQ(r->substr(0, 12), "200099999999");
      EXPECT_TRUE(ean13_is_valid(*r));
      // Only the top code is in use here, but the sequence doesn't go back for the unused lower
      // ones, so the device has none left.
      const std::vector<std::string> full{*r};
      auto exhausted = next_item_code(0, full);
      ASSERT_FALSE(exhausted);
      EXPECT_EQ(exhausted.error().message(), "this device has used all its item codes");
    }
  }
}

TEST(UuidV7, CarriesTheTimeVersionVariantAndTheGivenRandomBits) {
  using Random = std::array<uint8_t, UUID_V7_RANDOM_BYTES>;
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The version and variant take their bits whatever the random bytes hold there.
  struct Case {
    Random random;
    const char* id;
  };
  // The 48-bit time gives the first twelve hex digits. In the last case 0x12 keeps its low half
  // behind the version and becomes 72, and 0x56 keeps its low six bits, 0x16, under the variant
  // and becomes 96.
  const Case cases[] = {
      {{}, "01234567-89ab-7000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "01234567-89ab-7fff-bfff-ffffffffffff"},
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22},
       "01234567-89ab-7234-9678-9abcdef01122"},
  };
  for (const auto& c : cases) {
    std::string id = uuid_v7(0x0123456789AB, c.random);
    EXPECT_EQ(id, c.id);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Random random{};
    // Only the last byte changes, so 200 different ids show that it reaches the text.
    random[9] = static_cast<uint8_t>(i);
    std::string id = uuid_v7(0x0123456789AB, random);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id.substr(0, 13), "01234567-89ab");
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);

  // A later millisecond sorts after, whatever the random bits.
  Random high;
  // The hardest case for the order: all random bits set in the earlier millisecond, none in the
  // later one.
  high.fill(0xff);
  EXPECT_LT(uuid_v7(1'700'000'000'000, high), uuid_v7(1'700'000'000'001, Random{}));
}

TEST(Codes, DerivedIdsAreTheSameForTheSameSourceAndPurposeAndDistinctOtherwise) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string payment = "0193a4b5-c6d7-7e8f-9a0b-1c2d3e4f5a6b";
  const std::string id = derived_uuid_v7(payment, "void");
  EXPECT_EQ(id, derived_uuid_v7(payment, "void"));
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  // It sorts beside the row it answers: the source's milliseconds lead it.
  EXPECT_EQ(id.substr(0, 13), payment.substr(0, 13));
  EXPECT_NE(id, payment);
  // A source that is no UUID still gives a well-formed id, at time 0.
  EXPECT_EQ(derived_uuid_v7("line 1", "void").substr(0, 13), "00000000-0000");

  // Sources differing in one character, and purposes that split the same bytes differently, give
  // distinct ids.
  std::set<std::string> seen;
  // The counter is written as three hex digits into the last group of the source, so the time at
  // its front stays the same. 500 sources with two purposes each must give 1000 ids.
  for (int i = 0; i < 500; ++i) {
    std::string source = payment;
    source.back() = "0123456789abcdef"[i % 16];
    source[30] = "0123456789abcdef"[(i / 16) % 16];
    source[29] = "0123456789abcdef"[i / 256];
    seen.insert(derived_uuid_v7(source, "void"));
    seen.insert(derived_uuid_v7(source, "return"));
  }
  EXPECT_EQ(seen.size(), 1000u);
  // With the purpose put first, both pairs spell "cab"; different ids show that the boundary
  // between purpose and source counts.
  EXPECT_NE(derived_uuid_v7("ab", "c"), derived_uuid_v7("b", "ca"));
}

}  // namespace
}  // namespace vantolo::core
