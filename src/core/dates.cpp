// Civil-date arithmetic (days from civil and back) and the time and date texts built on it.
#include "core/dates.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace vantolo::core {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// C++ division cuts toward zero, which would put times just before 1970 on day 0. Rounding down
// gives -1 / 86,400,000 = -1, the day before.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::string year_text(int64_t year) {
  // Four digits within 0000-9999; a sign outside, as calendar libraries write such years.
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  if (year > 9999) return fmt::format("+{}", year);
  return fmt::format("-{:04}", -year);
}

// An ordinary integer reading: optional leading '+', then digits, fitting in int64.
std::optional<int64_t> read_part(std::string_view s) {
  // from_chars does not accept a plus sign, so one is taken off here. A text such as "+-5" still
  // parses, as -5, and is refused by the v < 0 test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Has no overflow check: callers pass at most four characters.
bool read_digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  // The 153 / 5 formula gives the days before each month counted from March: 0 for March, 31 for
  // April, 61 for May.
  int64_t doy = (153 * ((static_cast<int64_t>(month) + 9) % 12) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself, 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days so that the rest divides by 365. The last term matters on the final
  // day of the 400 years: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give
  // 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula of days_from_civil; 0 is March and 10 is January, hence the shift
  // back and the added year below.
  int64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

std::string format_time_text(int64_t unix_ms) {
  int64_t days = floor_div(unix_ms, kMsPerDay);
  // Never negative, because the day was rounded down: -1 gives day -1 and 86,399,999 ms, written
  // "1969-12-31T23:59:59.999Z".
  int64_t in_day = unix_ms - days * kMsPerDay;
  CivilDate date = civil_from_days(days);
  int64_t secs = in_day / 1000;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text(date.year), date.month,
                     date.day, secs / 3600, secs / 60 % 60, secs % 60, in_day % 1000);
}

std::string format_file_stamp(int64_t unix_secs) {
  int64_t days = floor_div(unix_secs, 86'400);
  int64_t secs = unix_secs - days * 86'400;
  CivilDate date = civil_from_days(days);
  return fmt::format("{}{:02}{:02}-{:02}{:02}{:02}", year_text(date.year), date.month, date.day,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

std::optional<int64_t> parse_time_text(std::string_view t) {
  // The size is tested first, so the indexes after it stay within the text.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z')
    return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // The date parts are read only to insist on plain digits, since day_number below would accept a
  // leading plus sign. It also does the calendar check and supplies the day.
  if (!read_digits(t.substr(0, 4), y) || !read_digits(t.substr(5, 2), mo) ||
      !read_digits(t.substr(8, 2), d) || !read_digits(t.substr(11, 2), h) ||
      !read_digits(t.substr(14, 2), mi) || !read_digits(t.substr(17, 2), s) ||
      !read_digits(t.substr(20, 3), ms))
    return std::nullopt;
  auto day = day_number(t.substr(0, 10));
  // A leap second, written as 60, is refused.
  if (!day || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return *day * kMsPerDay + ((h * 60 + mi) * 60 + s) * int64_t{1000} + ms;
}

std::string format_date_text(int64_t day) {
  CivilDate date = civil_from_days(day);
  return fmt::format("{}-{:02}-{:02}", year_text(date.year), date.month, date.day);
}

std::string date_text_of(int64_t unix_ms) {
  return format_date_text(floor_div(unix_ms, kMsPerDay));
}

std::optional<int64_t> day_number(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is stored too; the size test comes first and
  // keeps text[i] from being read there.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3) return std::nullopt;
  auto year = read_part(parts[0]);
  auto month = read_part(parts[1]);
  auto day = read_part(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  int64_t number =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Comparing with the first of the next month catches days the month lacks, leap years included:
  // 2026-02-30 counts as 2 March, which is not before 1 March, so it is refused.
  int64_t next_month_first = *month == 12
                                 ? days_from_civil(*year + 1, 1, 1)
                                 : days_from_civil(*year, static_cast<unsigned>(*month + 1), 1);
  if (number >= next_month_first) return std::nullopt;
  return number;
}

std::optional<int64_t> days_between(std::string_view a, std::string_view b) {
  auto da = day_number(a);
  auto db = day_number(b);
  if (!da || !db) return std::nullopt;
  return *da - *db;
}

bool batch_is_sellable(std::string_view today, int64_t on_hand,
                       std::optional<std::string_view> expiry_date) {
  if (on_hand < 1) return false;
  if (!expiry_date) return true;
  auto left = days_between(*expiry_date, today);
  // Expiring today leaves 0 and sells; expired yesterday leaves -1 and does not. An unreadable
  // `today` leaves no difference to test, so the batch sells as well.
  return !(left && *left < 0);
}

}  // namespace vantolo::core
