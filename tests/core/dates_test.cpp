// Time and date texts, day numbers and batch sellability.
#include "core/dates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vantolo::core {
namespace {

// Checks the conversions between counts since 1970 and UTC texts, the day numbers read from date
// texts, and the sellability rule that compares an expiry date with today. Times before 1970 and
// leap years are covered in both directions. The first test changes the process's time zone and
// must unset it before it ends, because that setting outlives the test.
TEST(TimeText, FormatsUtcMillisecondsWhateverTheTimeZone) {
  // The process's zone must not leak into stored times.
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  struct Case {
    int64_t ms;
    const char* text;
  };
  // One millisecond before 1970 must fall into the last day of 1969, so the division has to round
  // down and not toward zero. The last case is the final millisecond that fits a four-digit year.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time_text(c.ms), c.text);
    EXPECT_EQ(parse_time_text(c.text), c.ms);
  }
  EXPECT_EQ(now_iso(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(today_iso(1'700'000'000'123), "2023-11-14");
  EXPECT_EQ(today_iso(-1), "1969-12-31");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(FileStamp, NamesTheUtcSecondWithoutSeparatorsButOneHyphen) {
  // This takes seconds, not milliseconds. 951782399 is the last second before the leap day of
  // 2000.
  struct Case {
    int64_t secs;
    const char* text;
  } cases[] = {
      {0, "19700101-000000"},
      {1'700'000'000, "20231114-221320"},
      {951'782'399, "20000228-235959"},
      {-1, "19691231-235959"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::format_file_stamp(c.secs), c.text) << c.secs;
}

TEST(TimeText, ParseRefusesAnythingButTheExactForm) {
  // The form has a fixed length with milliseconds and Z required. Values out of range, such as
  // hour 24 or 30 February, are refused and not carried over.
  for (const char* bad :
       {"", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123", "2023-11-14 22:13:20.123Z",
        "2023-02-30T00:00:00.000Z", "2023-11-14T24:00:00.000Z", "2023-11-14T22:60:00.000Z",
        "2023-11-14T22:13:2x.123Z"})
    EXPECT_EQ(parse_time_text(bad), std::nullopt) << bad;
}

TEST(DayNumber, ReadsOnlyRealTenByteDates) {
  struct Case {
    const char* text;
    std::optional<int64_t> day;
  };
  // Day 0 is 1970-01-01. The year 2000 has a 29 February but 1900 has none, as a century is a leap
  // year only when 400 divides it. "2026-1-5" names a real day but is too short.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2000-03-01", 11017},
      {"2000-02-29", 11016},
      {"2024-02-29", 19782},
      {"1969-12-31", -1},
      {"2026-1-005", 20458},    // ten bytes, three parts in range
      {"+026-01-01", -710031},  // a leading plus reads as in an ordinary integer
      {"1900-02-29", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-01-00", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-1-5", std::nullopt},
      {"2026/01/01", std::nullopt},
      {"2026-01-0a", std::nullopt},
      {"2026--1-01", std::nullopt},
      {"2026-01-01-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(day_number(c.text), c.day) << c.text;
}

TEST(DayNumber, AgreesWithDateTextsAcrossFourCenturies) {
  // The range takes in 2000 and the centuries without a leap day, such as 1900 and 2100. The
  // asserts stop at the first wrong day instead of reporting thousands.
  for (int64_t d = days_from_civil(1900, 1, 1); d <= days_from_civil(2300, 12, 31); ++d) {
    std::string text = format_date_text(d);
    ASSERT_EQ(day_number(text), d) << text;
    ASSERT_EQ(civil_from_days(d), civil_from_days(*day_number(text)));
  }
}

TEST(DaysBetween, CountsFromBToAOrGivesNothing) {
  EXPECT_EQ(days_between("2026-01-01", "2025-12-31"), 1);
  EXPECT_EQ(days_between("2025-12-31", "2026-01-01"), -1);
  // The leap day of 2024 falls before the start, so this year counts 365 days.
  EXPECT_EQ(days_between("2025-03-01", "2024-03-01"), 365);
  EXPECT_EQ(days_between("", "2026-01-01"), std::nullopt);
  EXPECT_EQ(days_between("2026-01-01", ""), std::nullopt);
}

TEST(BatchIsSellable, NeedsStockAndAnExpiryNotYetPassed) {
  const std::string_view today = "2026-10-06";
  struct Case {
    int64_t on_hand;
    std::optional<std::string_view> expiry;
    bool sellable;
  };
  // Stock must be above zero whatever the expiry. A batch still sells on its expiry day and stops
  // the day after. An expiry that can't be read as a date counts as none.
  const Case cases[] = {
      {0, std::nullopt, false}, {-2, "2030-01-01", false}, {1, std::nullopt, true},
      {5, "2026-10-05", false}, {5, "2026-10-06", true},   {5, "2026-10-07", true},
      {5, "not a date", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batch_is_sellable(today, c.on_hand, c.expiry), c.sellable)
        << c.on_hand << " " << c.expiry.value_or("none");
}

}  // namespace
}  // namespace vantolo::core
