// The receipt and the test slip as exact print jobs on 58 mm and 80 mm paper, the void banner,
// the paper check, the printed time and the receipt's JSON.
#include "core/receipt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantolo::core {
namespace {

using namespace std::string_literals;

// Printer commands, spelled out here rather than taken from the builder.
const std::string RESET = "\x1B\x40"s;
const std::string CENTRE = "\x1B\x61\x01"s;
// The s suffix matters here: it keeps the closing zero byte, which is the command's argument.
// Built from a plain C string, the constant would end before it. BOLD_OFF and BIG_OFF depend on
// the same thing.
const std::string LEFT = "\x1B\x61\x00"s;
const std::string BOLD_ON = "\x1B\x45\x01"s;
const std::string BOLD_OFF = "\x1B\x45\x00"s;
// Doubles both width and height, so a line printed under it has half the columns: 16 on 58 mm
// paper and 24 on 80 mm.
const std::string BIG_ON = "\x1D\x21\x11"s;
const std::string BIG_OFF = "\x1D\x21\x00"s;
// Feeds three lines, then feeds to the cutter and cuts.
const std::string FEED_AND_CUT = "\x1B\x64\x03"s + "\x1D\x56\x42\x03"s;

std::string line(const std::string& text) { return text + "\n"; }
std::string rule(size_t width) { return std::string(width, '-') + "\n"; }
// Expected rows spell out their padding so the columns can be added up: "Subtotal" is 8, the gap
// 15 and "Le 135.00" 9, which makes the 32 of narrow paper. Wide paper has 48.
std::string spaces(size_t n) { return std::string(n, ' '); }

// A credit sale with a discount, part paid in cash, on an account whose holder's name has an
// accented letter: every optional block of the receipt prints.
Receipt full_receipt() {
  // The figures agree with each other: the lines add up to 13500, less 5000 is 8500, and the
  // payments of 5000 and 3500 cover it. The change is left unset, so a test that wants that row
  // has to set it.
  Receipt r;
  r.shop_name = "Kings";
  r.address = "1 Main St";
  r.phone = "076000000";
  r.footer = "Thank you";
  r.receipt_no = "A-000123";
  r.when = "13 Dec 2026 09:05";
  r.cashier = "Owner";
  r.lines = {{"Paracetamol 500mg", 2, 500, 1000}, {"Amoxicillin (pack of 10)", 1, 12500, 12500}};
  r.subtotal = 13500;
  r.discount = 5000;
  r.total = 8500;
  r.payments = {{"Cash", 5000}, {"Credit", 3500}};
  r.tendered = 5000;
  r.customer = "F\xC3\xA1tmata Sesay";
  r.balance_owed = 3500;
  return r;
}

// A cash sale paid by mobile money with nothing optional: no address, phone, footer, discount,
// tender or customer.
Receipt plain_receipt() {
  Receipt r;
  r.shop_name = "Kings";
  r.receipt_no = "B-000007";
  r.when = "01 Jan 2027 00:00";
  r.cashier = "Sia";
  r.lines = {{"Bread", 3, 250, 750}};
  r.subtotal = 750;
  r.total = 750;
  r.payments = {{"Orange Money 12345", 750}};
  return r;
}

// Small rows fill 32 columns, and the doubled TOTAL row fills 16. The accented letter is two bytes
// in UTF-8 but prints as a single "?", so padding has to count characters after replacement, not
// bytes. No Change row appears, because the change is unset.
TEST(ReceiptBytes, EveryBlockOn58mmPaper) {
  const std::string want =
      RESET + CENTRE + BOLD_ON + BIG_ON + line("Kings") + BIG_OFF + BOLD_OFF + line("1 Main St") +
      line("076000000") + LEFT + rule(32) + line("Receipt A-000123" + spaces(16)) +
      line("13 Dec 2026 09:05" + spaces(15)) + line("Served by Owner" + spaces(17)) + rule(32) +
      line("Paracetamol 500mg") + line("  2 x Le 5.00" + spaces(11) + "Le 10.00") +
      line("Amoxicillin (pack of 10)") + line("  1 x Le 125.00" + spaces(8) + "Le 125.00") +
      rule(32) + line("Subtotal" + spaces(15) + "Le 135.00") +
      line("Discount" + spaces(15) + "-Le 50.00") + BOLD_ON + BIG_ON + line("TOTAL   Le 85.00") +
      BIG_OFF + BOLD_OFF + line("Cash" + spaces(20) + "Le 50.00") +
      line("Credit" + spaces(18) + "Le 35.00") + line("Paid" + spaces(20) + "Le 50.00") + rule(32) +
      line("Customer" + spaces(11) + "F?tmata Sesay") + BOLD_ON +
      line("Balance owed" + spaces(12) + "Le 35.00") + BOLD_OFF + rule(32) + CENTRE +
      line("Thank you") + FEED_AND_CUT;
  EXPECT_EQ(receipt_bytes(full_receipt(), false), want);
}

TEST(ReceiptBytes, EveryBlockOn80mmPaper) {
  Receipt r = full_receipt();
  // Zero is a value, not an absence: it prints "Change" with Le 0.00, while an unset change prints
  // no row.
  r.change = 0;
  const std::string want =
      RESET + CENTRE + BOLD_ON + BIG_ON + line("Kings") + BIG_OFF + BOLD_OFF + line("1 Main St") +
      line("076000000") + LEFT + rule(48) + line("Receipt A-000123" + spaces(32)) +
      line("13 Dec 2026 09:05" + spaces(31)) + line("Served by Owner" + spaces(33)) + rule(48) +
      line("Paracetamol 500mg") + line("  2 x Le 5.00" + spaces(27) + "Le 10.00") +
      line("Amoxicillin (pack of 10)") + line("  1 x Le 125.00" + spaces(24) + "Le 125.00") +
      rule(48) + line("Subtotal" + spaces(31) + "Le 135.00") +
      line("Discount" + spaces(31) + "-Le 50.00") + BOLD_ON + BIG_ON +
      line("TOTAL" + spaces(11) + "Le 85.00") + BIG_OFF + BOLD_OFF +
      line("Cash" + spaces(36) + "Le 50.00") + line("Credit" + spaces(34) + "Le 35.00") +
      line("Paid" + spaces(36) + "Le 50.00") + line("Change" + spaces(35) + "Le 0.00") + rule(48) +
      line("Customer" + spaces(27) + "F?tmata Sesay") + BOLD_ON +
      line("Balance owed" + spaces(28) + "Le 35.00") + BOLD_OFF + rule(48) + CENTRE +
      line("Thank you") + FEED_AND_CUT;
  EXPECT_EQ(receipt_bytes(r, true), want);
}

// With no discount the Subtotal row goes as well as the Discount row, so TOTAL follows straight
// after the rule. The banner switches bold and big on again after the shop name has switched them
// off.
TEST(ReceiptBytes, AVoidedSaleOn80mmCarriesTheBannerAndLeavesOutEmptyBlocks) {
  Receipt r = plain_receipt();
  r.voided = true;
  const std::string want = RESET + CENTRE + BOLD_ON + BIG_ON + line("Kings") + BIG_OFF + BOLD_OFF +
                           BOLD_ON + BIG_ON + line("*** VOID ***") + BIG_OFF + BOLD_OFF + LEFT +
                           rule(48) + line("Receipt B-000007" + spaces(32)) +
                           line("01 Jan 2027 00:00" + spaces(31)) +
                           line("Served by Sia" + spaces(35)) + rule(48) + line("Bread") +
                           line("  3 x Le 2.50" + spaces(28) + "Le 7.50") + rule(48) + BOLD_ON +
                           BIG_ON + line("TOTAL" + spaces(12) + "Le 7.50") + BIG_OFF + BOLD_OFF +
                           line("Orange Money 12345" + spaces(23) + "Le 7.50") + rule(48) +
                           FEED_AND_CUT;  // no footer, so no centring before the feed
  EXPECT_EQ(receipt_bytes(r, true), want);
}

TEST(ReceiptBytes, TheVoidBannerIsTheOnlyDifference) {
  for (bool wide : {false, true}) {
    Receipt r = full_receipt();
    const std::string live = receipt_bytes(r, wide);
    r.voided = true;
    const std::string voided = receipt_bytes(r, wide);
    const std::string banner = BOLD_ON + BIG_ON + line("*** VOID ***") + BIG_OFF + BOLD_OFF;
    // The first LEFT ends the centred heading, so the banner must come after the address and phone
    // and before the first rule. Splitting the live bytes there and inserting the banner has to
    // give the voided job exactly.
    const size_t at = live.find(LEFT);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(voided, live.substr(0, at) + banner + live.substr(at));
  }
}

TEST(ReceiptBytes, ACustomerWithoutABalancePrintsOnlyTheCustomerLine) {
  Receipt r = plain_receipt();
  r.customer = "\xE6\x97\xA5\xE6\x9C\xAC";  // another script: one "?" per character
  const std::string bytes = receipt_bytes(r, false);
  // The two characters take six bytes but two columns, hence the gap of 22. Including the rule on
  // both sides proves that nothing else prints in the customer block.
  EXPECT_NE(bytes.find(rule(32) + line("Customer" + spaces(22) + "??") + rule(32)),
            std::string::npos);
  EXPECT_EQ(bytes.find("Balance owed"), std::string::npos);
}

TEST(TestSlipBytes, BothPaperWidths) {
  // Here big comes on before bold, the reverse of the receipt's heading. The comparison is byte
  // for byte, so that order counts even though the print would look the same.
  const std::string head = RESET + CENTRE + BIG_ON + BOLD_ON + line("Kings") + BIG_OFF + BOLD_OFF +
                           line("PRINTER TEST") + line("05 Mar 2025 14:07") + LEFT;
  const std::string tail = CENTRE + line("Till A: if you can read this, it works") + FEED_AND_CUT;
  // The amount is kept whole and the text on its left is cut to leave at least one space. Le
  // 1,250.00 takes 11 columns, so 20 remain for the name. In the doubled row only 4 of 16 remain,
  // which turns TOTAL into "TOTA". The row of digits fills the paper's width exactly.
  const std::string narrow = head + rule(32) +
                             line("Paracetamol 500mg x2" + spaces(4) + "Le 10.00") +
                             line("A very long item nam Le 1,250.00") + rule(32) + BOLD_ON +
                             BIG_ON + line("TOTA Le 1,260.00") + BIG_OFF + BOLD_OFF +
                             line("01234567890123456789012345678901") + tail;
  // The name keeps 36 characters, the last of them a space, so two spaces stand before the amount.
  // TOTAL now fits whole in its 24 columns.
  const std::string wide =
      head + rule(48) + line("Paracetamol 500mg x2" + spaces(20) + "Le 10.00") +
      line("A very long item name that will not  Le 1,250.00") + rule(48) + BOLD_ON + BIG_ON +
      line("TOTAL" + spaces(8) + "Le 1,260.00") + BIG_OFF + BOLD_OFF +
      line("012345678901234567890123456789012345678901234567") + tail;
  EXPECT_EQ(test_slip_bytes("Kings", "A", "05 Mar 2025 14:07", false), narrow);
  EXPECT_EQ(test_slip_bytes("Kings", "A", "05 Mar 2025 14:07", true), wide);
}

TEST(TestSlipBytes, ATillWithoutLettersLeavesTheGapEmpty) {
  const std::string bytes = test_slip_bytes("Kings", "", "05 Mar 2025 14:07", false);
  EXPECT_NE(bytes.find(CENTRE + line("Till : if you can read this, it works")), std::string::npos);
}

// A good width gives a bool, true for 80. Near misses such as 57 and 81 are refused instead of
// being taken as the closest size.
TEST(PaperWidth, OnlyFiftyEightAndEighty) {
  EXPECT_EQ(paper_is_wide(58), false);
  EXPECT_EQ(paper_is_wide(80), true);
  for (uint32_t mm : {0u, 57u, 76u, 81u, 580u}) {
    auto r = paper_is_wide(mm);
    ASSERT_FALSE(r) << mm;
    EXPECT_EQ(r.error().code(), "invalid");
    EXPECT_EQ(r.error().message(), "paper is 58 or 80 mm");
  }
}

// The time before 1970 needs division that rounds down: -60 seconds belongs to the previous day at
// 23:59, while truncating division would put it on day 0 with a negative minute. The other rows
// cover the last second of a year and a leap day.
TEST(PrintTime, DayMonthYearHoursMinutesInUtc) {
  struct Case {
    int64_t unix_secs;
    const char* text;
  } cases[] = {
      {1741183620, "05 Mar 2025 14:07"},
      {1741183679, "05 Mar 2025 14:07"},  // seconds are dropped, not rounded
      {0, "01 Jan 1970 00:00"},
      {-60, "31 Dec 1969 23:59"},
      {1798761599, "31 Dec 2026 23:59"},
      {1709208000, "29 Feb 2024 12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_time_text(c.unix_secs), c.text) << c.unix_secs;
}

TEST(ReceiptJson, MembersInOrderWithAbsentValuesAsNull) {
  Receipt r = plain_receipt();
  // Comparing the dumped text checks the order of the members, which comparing parsed values could
  // miss. Empty texts stay "" and an unset discount stays 0; only the optional values become null.
  EXPECT_EQ(to_json(r).dump(),
            R"({"shop_name":"Kings","address":"","phone":"","footer":"","receipt_no":"B-000007",)"
            R"("when":"01 Jan 2027 00:00","cashier":"Sia","lines":[{"name":"Bread","qty":3,)"
            R"("unit_price":250,"total":750}],"subtotal":750,"discount":0,"total":750,)"
            R"("payments":[{"method":"Orange Money 12345","amount":750}],"tendered":null,)"
            R"("change":null,"voided":false,"customer":null,"balance_owed":null})");
  r.tendered = 1000;
  r.change = 250;
  r.customer = "Sia";
  // A negative balance goes out with its sign, neither clamped to 0 nor turned into null.
  r.balance_owed = -5;
  const auto j = to_json(r);
  EXPECT_EQ(j["tendered"], 1000);
  EXPECT_EQ(j["change"], 250);
  EXPECT_EQ(j["customer"], "Sia");
  EXPECT_EQ(j["balance_owed"], -5);
}

}  // namespace
}  // namespace vantolo::core
