// Time texts "%Y-%m-%dT%H:%M:%S%.3fZ", date texts "%Y-%m-%d", day numbers (days since
// 1970-01-01) and batch sellability, by civil-calendar arithmetic that ignores the process's
// time zone and locale. The clock itself is injected: these take its reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantolo::core {

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (the date need not be checked).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t day_number);

// "2026-10-06T08:30:00.123Z": UTC, milliseconds cut to three digits.
std::string format_time_text(int64_t unix_ms);

// The UTC time as it stands in the names of kept database copies: "YYYYMMDD-HHMMSS".
std::string format_file_stamp(int64_t unix_secs);
// The Unix milliseconds of a time text in exactly that form, or nothing.
std::optional<int64_t> parse_time_text(std::string_view text);

// "2026-10-06" of a day number, and of a clock reading in Unix milliseconds.
std::string format_date_text(int64_t day_number);
std::string date_text_of(int64_t unix_ms);

// The stored texts of "now" and "today" for a clock reading in Unix milliseconds.
inline std::string now_iso(int64_t unix_ms) { return format_time_text(unix_ms); }
inline std::string today_iso(int64_t unix_ms) { return date_text_of(unix_ms); }

// The day number of a "YYYY-MM-DD" text (exactly 10 bytes, three parts split at "-"), or
// nothing when it is not a valid date.
std::optional<int64_t> day_number(std::string_view text);

// day_number(a) - day_number(b), or nothing when either is not a valid date.
std::optional<int64_t> days_between(std::string_view a, std::string_view b);

// A batch may be sold when it holds at least one unit and has not expired before `today`
// (expiring today still sells; an unreadable expiry date does not stop a sale).
bool batch_is_sellable(std::string_view today, int64_t on_hand,
                       std::optional<std::string_view> expiry_date);

}  // namespace vantolo::core
