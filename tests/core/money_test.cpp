// Money texts, typed amounts, rounding, profit, tender, take-out, balances and average cost.
#include "core/money.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantolo::core {
namespace {

// Checks the integer money arithmetic, mostly as tables of literal inputs and expected results
// looped through one function per test. Amounts are int64 counts of hundredths, and unit costs are
// a hundred times finer, so 16667 as a cost is 167 as money. A function that can refuse returns a
// std::expected, so comparing it with a plain value also asserts that it succeeded. The two limits
// below drive the edge cases, where a result must be exact or refused and never wrap.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(FormatMoney, GroupsThousandsAndShowsTwoDecimals) {
  struct Case {
    int64_t amount;
    const char* text;
  };
  // The last row has no positive int64 counterpart: negating kMin overflows, so the digits have to
  // come from a wider or unsigned magnitude. The rows around 99900 and 100000 fix where the first
  // comma appears.
  const Case cases[] = {
      {0, "Le 0.00"},
      {5, "Le 0.05"},
      {99, "Le 0.99"},
      {99900, "Le 999.00"},
      {100000, "Le 1,000.00"},
      {125000, "Le 1,250.00"},
      {99999999, "Le 999,999.99"},
      {-5, "-Le 0.05"},
      {-150, "-Le 1.50"},
      {kMax, "Le 92,233,720,368,547,758.07"},
      {kMin, "-Le 92,233,720,368,547,758.08"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_money(c.amount), c.text) << c.amount;
}

// The table fixes which refusal wins when several apply. The prefix goes before the sign is looked
// at, so "Le -5" is Negative, and a leading minus beats bad characters, as in "-abc". Bad
// characters beat the decimal count: "1.2x3" has three characters after the point yet is
// NotANumber. Commas are dropped wherever they stand, so "1,2,3.4,5" reads as 123.45, but a lone
// comma is NotANumber, not Empty.
TEST(ParseMoney, ReadsTypedAmountsAndRefusesInOrder) {
  using E = MoneyError;
  struct Case {
    const char* text;
    std::expected<int64_t, MoneyError> want;
  };
  const Case cases[] = {
      {" Le 1,250.5 ", 125050},
      {"1250", 125000},
      {"1,2,3.4,5", 12345},
      {".5", 50},
      {"12.", 1200},
      {"Le5", 500},
      {"0", 0},
      {"007.07", 707},
      {"\u00A0Le\u2003 7.05\u3000", 705},  // Unicode white space around and inside the prefix
      {"92,233,720,368,547,758.07", kMax},
      {"", std::unexpected(E::Empty)},
      {"Le", std::unexpected(E::Empty)},
      {"   ", std::unexpected(E::Empty)},
      {"-5", std::unexpected(E::Negative)},
      {"Le -5", std::unexpected(E::Negative)},
      {"-abc", std::unexpected(E::Negative)},
      {"+5", std::unexpected(E::NotANumber)},
      {"1 250", std::unexpected(E::NotANumber)},
      {"1.2.3", std::unexpected(E::NotANumber)},
      {",", std::unexpected(E::NotANumber)},
      {".", std::unexpected(E::NotANumber)},
      {"le 5", std::unexpected(E::NotANumber)},
      {"1.2x3", std::unexpected(E::NotANumber)},
      {"\u0661\u0662", std::unexpected(E::NotANumber)},  // Arabic-Indic digits
      {"0.125", std::unexpected(E::TooManyDecimals)},
      {"1.234", std::unexpected(E::TooManyDecimals)},
      {"92233720368547758.08", std::unexpected(E::TooLarge)},
      {"99999999999999999999", std::unexpected(E::TooLarge)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_money(c.text), c.want) << '"' << c.text << '"';
}

// The wrapper turns each MoneyError into an error with one code and a sentence for the user, so
// changing the wording breaks this test.
TEST(ParseMoney, RefusalBecomesInvalidWithItsMessage) {
  auto r = parse_money_input("le 5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "invalid");
  EXPECT_EQ(r.error().message(), "that is not an amount");
  EXPECT_EQ(parse_money_input("Le").error().message(), "enter an amount");
  EXPECT_EQ(parse_money_input("1.001").error().message(), "use at most 2 decimal places");
  EXPECT_EQ(parse_money_input("-1").error().message(), "the amount cannot be negative");
  EXPECT_EQ(parse_money_input("92233720368547758.08").error().message(),
            "that amount is too large");
}

TEST(DivRound, HalvesMoveAwayFromZeroForEverySign) {
  struct Case {
    __int128 n, d, q;
  };
  // kMax squared needs the 128-bit type. In the last row the remainder is kMax / 2 + 1, just over
  // half of the odd divisor, so the quotient rounds up to kMax + 1, which no longer fits int64.
  const __int128 big = static_cast<__int128>(kMax) * kMax;
  const Case cases[] = {
      {50, 100, 1},
      {-50, 100, -1},
      {49, 100, 0},
      {-49, 100, 0},
      {250, 100, 3},
      {-250, 100, -3},
      {249, 100, 2},
      {150, -100, -2},
      {-150, -100, 2},
      {51, -100, -1},
      {0, 7, 0},
      {big, kMax, kMax},
      {big + kMax / 2 + 1, kMax, static_cast<__int128>(kMax) + 1},
  };
  // The comparison sits inside EXPECT_TRUE because __int128 has no standard stream output. The
  // casts in the message narrow, so the large rows would print shortened numbers on failure.
  for (const auto& c : cases)
    EXPECT_TRUE(div_round(c.n, c.d) == c.q)
        << static_cast<int64_t>(c.n) << "/" << static_cast<int64_t>(c.d);
  EXPECT_EQ(cost_to_money(16667), 167);
  EXPECT_EQ(cost_to_money(-16650), -167);
}

// Profit is quantity times price, less quantity times per times unit cost, with the cost rounded
// after multiplying. In the first row 600 - 500 gives 100, where rounding each unit first would
// give 99.
TEST(LineProfit, RoundsTheCostOncePerLine) {
  struct Case {
    PricedLine line;
    int64_t profit;
  };
  const Case cases[] = {
      {{3, 200, 16667, 1}, 100},  // 50,001 / 100 rounds to 500, not 3 x 167
      {{2, 900, 5000, 10}, 800},  // two packs of ten
      {{4, 100, 5000, 0}, 200},   // per 0 counts one base unit
      {{4, 100, 5000, -3}, 200},  // and so does a negative per
      {{4, 100, 5000, 1}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(line_profit(c.line), c.profit);
}

TEST(LineProfit, RefusesOverflowInsteadOfWrapping) {
  // The first line has income that fits but a cost product near 2^189, too big even for __int128.
  // The other two have no cost and overflow int64 through income alone, one upwards and one
  // downwards.
  for (PricedLine line : {PricedLine{kMax, 1, kMax, kMax}, PricedLine{kMax, kMax, 0, 1},
                          PricedLine{kMin, kMax, 0, 1}}) {
    auto r = line_profit(line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "that amount is too large");
  }
}

TEST(CheckTendered, GivesChangeOrSaysWhatIsMissing) {
  EXPECT_EQ(check_tendered(1000, 1000), 0);
  EXPECT_EQ(check_tendered(1000, 1500), 500);
  auto short_by = check_tendered(125000, 50000);
  ASSERT_FALSE(short_by);
  EXPECT_EQ(short_by.error().message(), "Le 500.00 is not enough for Le 1,250.00");
  EXPECT_FALSE(check_tendered(-2, kMax));  // change beyond int64 is refused
}

// The quantity is checked before the stock, so -1 against -3 on hand asks for a quantity. A
// negative record is shown as 0 in the message.
TEST(CheckTakeOut, RefusesNothingAndMoreThanTheRecordsHold) {
  struct Case {
    int64_t on_hand, qty;
    const char* error;
  };
  const Case cases[] = {
      {5, 5, nullptr},
      {5, 1, nullptr},
      {5, 0, "enter how many to take out"},
      {-3, -1, "enter how many to take out"},
      {5, 6,
       "only 5 on the shelf by the records: count the item instead, so the records match the "
       "shelf"},
      {-3, 1,
       "only 0 on the shelf by the records: count the item instead, so the records match the "
       "shelf"},
  };
  for (const auto& c : cases) {
    auto r = check_take_out(c.on_hand, c.qty);
    if (!c.error) {
      EXPECT_TRUE(r) << c.on_hand << " " << c.qty;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RunningBalances, SumsEachPrefixAndRefusesOverflow) {
  EXPECT_EQ(running_balances({}), std::vector<int64_t>{});
  const int64_t q[] = {10, -3, 5, -12};
  EXPECT_EQ(running_balances(q), (std::vector<int64_t>{10, 7, 12, 0}));
  const int64_t over[] = {kMax, 1};
  auto r = running_balances(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "invalid");
}

// The flag in the third field marks an entry that adds quantity without moving the average. In the
// fourth row 20 units stand at 1000, then 10 arrive at 2000: 40000 / 30 rounds to 1333. Once stock
// is at or below zero, the next receipt sets the average afresh.
TEST(AverageCost, MovingAverageRestartsWhenStockRunsOut) {
  struct Case {
    std::vector<CostEntry> entries;
    int64_t average;
  };
  const Case cases[] = {
      {{}, 0},
      {{{10, 1000, false}, {-10, 0, false}, {5, 2000, false}}, 2000},
      {{{10, 1000, false}, {10, 2000, false}}, 1500},
      {{{10, 1000, false}, {10, 9000, true}, {10, 2000, false}}, 1333},
      {{{10, 1000, false}, {10, 9000, true}}, 1000},
      {{{-5, 0, false}, {10, 700, false}}, 700},  // below zero before the receipt
      {{{0, 5000, false}, {1, 100, false}}, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(average_cost(c.entries), c.average);
}

TEST(AverageCost, RefusesARunningQuantityBeyondInt64) {
  const CostEntry entries[] = {{kMax, 1, false}, {kMax, 1, false}};
  EXPECT_FALSE(average_cost(entries));
}

}  // namespace
}  // namespace vantolo::core
