// The business date: the walk from today over the shop's live closes.
#include "app/business_date.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <unordered_set>

#include "app/app.hpp"
#include "db/query.hpp"

namespace vantolo::app {

namespace {

// The whole piece must be digits. from_chars takes no sign or leading space for an unsigned, a
// number too large comes back as an error, and stopping short of the end ("12x") is refused as
// well.
std::optional<unsigned> read_unsigned(std::string_view piece) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc{} || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return v;
}

bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; next_day checks that before its
// first call.
unsigned month_length(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string next_day(std::string_view date) {
  // Each turn takes the text up to the next dash. A piece that is missing is read as empty and so
  // gives none, which sends the date back unchanged.
  std::string_view rest = date;
  std::optional<unsigned> parts[3];
  for (auto& part : parts) {
    auto dash = rest.find('-');
    part = read_unsigned(rest.substr(0, dash));
    rest = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 1);
  }
  if (!parts[0] || !parts[1] || !parts[2]) return std::string(date);
  unsigned year = *parts[0], month = *parts[1], day = *parts[2];
  if (month < 1 || month > 12 || day < 1 || day > month_length(year, month))
    return std::string(date);
  // 2024-02-28 becomes 2024-02-29, since 2024 is a leap year; 2024-04-30 goes on to 2024-05-01 and
  // 2024-12-31 to 2025-01-01.
  if (day < month_length(year, month)) {
    ++day;
  } else if (month < 12) {
    day = 1;
    ++month;
  } else {
    day = 1;
    month = 1;
    ++year;
  }
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

core::Result<std::string> business_date_locked(db::Conn& conn, std::string_view shop_id,
                                               std::string_view today) {
  // Text order is date order in this form, so ">= today" finds every close the walk can meet.
  auto closed = VANTOLO_TRY(db::query_all<std::string>(
      conn,
      "SELECT business_date FROM day_closes WHERE shop_id = ?1 AND business_date >= ?2 AND "
      "deleted_at IS NULL",
      shop_id, today));
  // The walk stops at the first day without a close. With today 2024-03-01 and closes on the 1st,
  // 2nd and 4th, the answer is 2024-03-03; the close on the 4th is never reached.
  std::unordered_set<std::string> set(closed.begin(), closed.end());
  std::string candidate(today);
  while (set.contains(candidate)) {
    std::string next = next_day(candidate);
    // next_day gives an unreadable date back unchanged; without this break, such a text found
    // among the closes would keep the loop going forever.
    if (next == candidate) break;
    candidate = std::move(next);
  }
  return candidate;
}

core::Result<std::string> current_business_date(App& app, std::string_view shop_id) {
  std::string today = app.clock().today_iso();
  auto g = app.shared().lock();
  return business_date_locked(g.conn(), shop_id, today);
}

}  // namespace vantolo::app
