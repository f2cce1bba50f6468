// Text decoding, dates and number formats as the spreadsheet formats write them, and the numbers
// and error codes the two binary formats share.
#include <charconv>
#include <cstring>
#include <utility>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

// Turns values as spreadsheet files hold them into the import's own: bytes into valid UTF-8,
// packed numbers, error codes and signs into cell values, ISO dates and durations into counts of
// days. It also tells whether a number format shows a date. The functions share no state. The ISO
// date and time parsers cut each matched piece off the front of their string view, so every step
// starts where the last one stopped, and malformed input answers none.
std::string valid_text(std::string&& raw) {
  bool ascii = true;
  for (char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || core::is_valid_utf8(raw)) return std::move(raw);
  return decode_utf8_lossy(raw);
}

std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  while (p < end) {
    // Runs of ASCII are the common case: copy them whole.
    auto start = p;
    while (p < end && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    if (p == end) break;
    core::Utf8Step step = core::utf8_step(p, end);
    if (step.valid)
      out.append(reinterpret_cast<const char*>(p), step.len);
    else
      out.append(REPLACEMENT);
    // The step's length moves the reader on for a bad sequence too, so each bad step leaves one
    // replacement character.
    p += step.len;
  }
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is dropped: 5 bytes give 2 units.
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // Each half of the pair carries 10 bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
      // U+1F600.
      core::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      core::append_utf8(out, u);  // a lone surrogate turns into U+FFFD there
    }
  }
  return out;
}

// The two lowest bits are flags and the other 30 the value. Bit 1 set means a signed integer,
// otherwise they are the top bits of a double whose rest is zero; bit 0 set divides by 100. So
// 4939, which is 1234 * 4 + 3, reads as 12.34.
double rk_number(uint32_t rk) {
  double d;
  if (rk & 2) {
    d = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&d, &bits, sizeof d);
  }
  return (rk & 1) ? d / 100 : d;
}

SheetValue error_from_code(uint8_t code) {
  static constexpr std::pair<uint8_t, SheetError> CODES[] = {
      {0x00, SheetError::Null}, {0x07, SheetError::Div0}, {0x0F, SheetError::Value},
      {0x17, SheetError::Ref},  {0x1D, SheetError::Name}, {0x24, SheetError::Num},
      {0x2A, SheetError::NA},   {0x2B, SheetError::Data}};
  SheetValue v;
  v.kind = SheetValue::Kind::Error;
  // A code the table lacks stays NA, so the answer is an error cell in any case.
  v.error = SheetError::NA;
  for (auto [c, e] : CODES)
    if (c == code) v.error = e;
  return v;
}

namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts a leap day last in its
  // year, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era
  // 4, year 369 and day 306 of it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes exactly `count` digits. On failure the view is left as it was, but `out` may already have
// changed.
bool read_digits(std::string_view& s, size_t count, unsigned& out) {
  if (s.size() < count) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// "HH:MM:SS" with an optional fraction of a second, as a fraction of a day.
std::optional<double> time_of_day(std::string_view s) {
  unsigned h = 0, m = 0, sec = 0;
  if (!read_digits(s, 2, h) || !take(s, ':') || !read_digits(s, 2, m) || !take(s, ':') ||
      !read_digits(s, 2, sec) || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  double frac = 0;
  if (take(s, '.')) {
    double scale = 0.1;
    if (s.empty()) return std::nullopt;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      frac += (s[0] - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
    }
  }
  // Anything left over refuses the text, a zone letter included, and so does a point with no digit
  // after it.
  if (!s.empty()) return std::nullopt;
  // 06:00:00 gives 21600 / 86400 = 0.25.
  return ((h * 60.0 + m) * 60.0 + sec + frac) / 86400.0;
}

}  // namespace

std::optional<double> iso_to_serial(std::string_view s) {
  // A colon in third place means a time without a date, whose answer is below 1.
  if (s.size() >= 3 && s[2] == ':') return time_of_day(s);
  unsigned y = 0, m = 0, d = 0;
  if (!read_digits(s, 4, y) || !take(s, '-') || !read_digits(s, 2, m) || !take(s, '-') ||
      !read_digits(s, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  static constexpr unsigned MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February for every year, so the leap rule is tested apart:
  // 1900-02-29 is refused, 2000-02-29 passes.
  if (d > MONTH_DAYS[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  double day_part = 0;
  if (!s.empty()) {
    if (!take(s, 'T') && !take(s, ' ')) return std::nullopt;
    auto t = time_of_day(s);
    if (!t) return std::nullopt;
    day_part = *t;
  }
  // Serial 1 is 1900-01-01, and the count takes in the 29 February 1900 that never was.
  int64_t days = days_from_civil(y, m, d) - days_from_civil(1899, 12, 30);
  if (days < 1) return std::nullopt;
  // 1900-02-28 lies 60 days after 1899-12-30 and becomes 59, while 1900-03-01 lies 61 after it and
  // stays 61. No real date answers 60.
  if (days < 61) days -= 1;
  return static_cast<double>(days) + day_part;
}

// Adds up number and unit pairs as seconds, then divides into days: PT1H30M is 3600 + 1800 = 5400
// seconds, or 0.0625. Years, months and weeks are refused, since M counts only after the T, as
// minutes.
std::optional<double> iso_duration_to_days(std::string_view s) {
  bool negative = take(s, '-');
  if (!take(s, 'P')) return std::nullopt;
  double seconds = 0;
  bool in_time = false, any = false;
  while (!s.empty()) {
    if (take(s, 'T')) {
      in_time = true;
      continue;
    }
    double n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, std::chars_format::fixed);
    // A number that ends the text has no unit to read, so this test must come before *end.
    if (ec != std::errc() || end == s.data() + s.size()) return std::nullopt;
    char unit = *end;
    s.remove_prefix(static_cast<size_t>(end - s.data()) + 1);
    any = true;
    if (!in_time && unit == 'D')
      seconds += n * 86400;
    else if (in_time && unit == 'H')
      seconds += n * 3600;
    else if (in_time && unit == 'M')
      seconds += n * 60;
    else if (in_time && unit == 'S')
      seconds += n;
    else
      return std::nullopt;
  }
  // A bare P or PT names no amount.
  if (!any) return std::nullopt;
  return (negative ? -seconds : seconds) / 86400.0;
}

bool is_builtin_date_format(uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58) || (id >= 71 && id <= 81);
}

bool is_date_format_code(std::string_view code) {
  // The general format's name holds date letters in some languages' spelling.
  std::string lower;
  for (char c : code) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "general" || lower == "standard") return false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
    case '"': {  // a literal text
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      i = end;
      break;
    }
    case '\\':  // an escaped character
    case '_':   // the width of the next character
    case '*':   // the next character repeated
      // Together with the loop's own step this passes over the next character, so the d in \d does
      // not count.
      ++i;
      break;
    case '[': {  // a colour, a condition or a locale; an elapsed [h], [m] or [s] is time
      size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) return false;
      std::string_view inner = code.substr(i + 1, end - i - 1);
      // Only brackets made up wholly of these letters are elapsed time: [hh] is, [Red] is not.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos)
        return true;
      i = end;
      break;
    }
    case 'd':
    case 'D':
    case 'm':
    case 'M':
    case 'y':
    case 'Y':
    case 'h':
    case 'H':
    case 's':
    case 'S':
      return true;
    default:
      break;
    }
  }
  return false;
}

// The match is exact, case included. An unknown sign answers none, where error_from_code falls
// back to NA.
std::optional<SheetError> error_from_sign(std::string_view sign) {
  struct Sign {
    std::string_view text;
    SheetError error;
  };
  static constexpr Sign SIGNS[] = {
      {"#NULL!", SheetError::Null},       {"#DIV/0!", SheetError::Div0},
      {"#VALUE!", SheetError::Value},     {"#REF!", SheetError::Ref},
      {"#NAME?", SheetError::Name},       {"#NUM!", SheetError::Num},
      {"#N/A", SheetError::NA},           {"#DATA!", SheetError::Data},
      {"#GETTING_DATA", SheetError::Data}};
  for (const Sign& s : SIGNS)
    if (s.text == sign) return s.error;
  return std::nullopt;
}

}  // namespace vantolo::sheets
