// Money texts, typed-amount parsing and the integer arithmetic of costs and stock.
#include "core/money.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace vantolo::core {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The comparison runs in 128 bits, so a wide result is tested before it is narrowed. Both int64
// limits count as fitting.
bool fits_i64(__int128 v) { return v >= kMin && v <= kMax; }

// A comma goes before a digit when the digits left, itself included, are a multiple of three:
// 1234567 gets one at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The i > 0 test stops
// 123 from starting with a comma.
std::string group_thousands(uint64_t whole) {
  std::string digits = fmt::format("{}", whole);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// True for an empty text as well, which lets parse_money accept a missing side of the point; it
// rejects texts with no digits separately.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view money_error_message(MoneyError e) {
  switch (e) {
  case MoneyError::Empty:
    return "enter an amount";
  case MoneyError::NotANumber:
    return "that is not an amount";
  case MoneyError::TooManyDecimals:
    return "use at most 2 decimal places";
  case MoneyError::Negative:
    return "the amount cannot be negative";
  case MoneyError::TooLarge:
    return "that amount is too large";
  }
  // Reached only by a value that is none of the enumerators.
  return "that is not an amount";
}

AppError money_error_to_app_error(MoneyError e) { return invalid_input(money_error_message(e)); }

AppError amount_too_large() { return invalid_input("that amount is too large"); }
AppError quantity_too_large() { return invalid_input("that quantity is too large"); }

// The sign goes before the currency mark: 123456 gives "Le 1,234.56" and -5 gives "-Le 0.05".
std::string format_money(int64_t hundredths) {
  // Through unsigned so that the smallest int64 has a magnitude too.
  uint64_t magnitude =
      hundredths < 0 ? 0 - static_cast<uint64_t>(hundredths) : static_cast<uint64_t>(hundredths);
  return fmt::format("{}Le {}.{:02}", hundredths < 0 ? "-" : "", group_thousands(magnitude / 100),
                     magnitude % 100);
}

// Returns hundredths: "Le 1,234.5" gives 123450. The order of the checks decides which error is
// reported, so "1.2x3" is not a number rather than too many decimals.
std::expected<int64_t, MoneyError> parse_money(std::string_view input) {
  std::string text = trim(input);
  if (text.starts_with("Le")) text = trim(std::string_view(text).substr(2));
  // A bare "Le" ends here too, since its prefix is already gone.
  if (text.empty()) return std::unexpected(MoneyError::Empty);
  if (text.front() == '-') return std::unexpected(MoneyError::Negative);

  std::string bare;
  bare.reserve(text.size());
  // Commas are dropped wherever they stand, so "1,2,3" reads as 123.
  for (char c : text)
    if (c != ',') bare += c;

  // Both views point into bare, which must stay unchanged while they are in use.
  std::string_view whole = bare;
  std::string_view decimals;
  size_t point = bare.find('.');
  if (point != std::string::npos) {
    whole = std::string_view(bare).substr(0, point);
    decimals = std::string_view(bare).substr(point + 1);
  }
  // "," leaves nothing and "." has no digits, but "5." and ".5" pass and give 500 and 50.
  if ((point == std::string::npos && bare.empty()) || bare == ".")
    return std::unexpected(MoneyError::NotANumber);
  if (!all_ascii_digits(whole) || !all_ascii_digits(decimals))
    return std::unexpected(MoneyError::NotANumber);
  if (decimals.size() > 2) return std::unexpected(MoneyError::TooManyDecimals);

  int64_t value = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::unexpected(MoneyError::TooLarge);
  }
  int64_t fraction = 0;
  // The first decimal counts tens of hundredths, so "12.5" adds 50 and "12.05" adds 5.
  if (decimals.size() >= 1) fraction += (decimals[0] - '0') * 10;
  if (decimals.size() == 2) fraction += decimals[1] - '0';
  if (__builtin_mul_overflow(value, 100, &value) || __builtin_add_overflow(value, fraction, &value))
    return std::unexpected(MoneyError::TooLarge);
  return value;
}

Result<int64_t> parse_money_input(std::string_view text) {
  auto amount = parse_money(text);
  if (!amount) return fail(money_error_to_app_error(amount.error()));
  return *amount;
}

// Rounds to the nearest whole, with halves going away from zero: 150 / 100 gives 2 and -150 / 100
// gives -2.
__int128 div_round(__int128 n, __int128 d) {
  if (d == 0) std::abort();  // every caller guarantees a divisor; 0 is a programming fault
  __int128 q = n / d;
  __int128 r = n - q * d;
  __int128 abs_r = r < 0 ? -r : r;
  // |d| / 2 compared without doubling |r|, which could leave 128 bits.
  __int128 abs_d = d < 0 ? -d : d;
  if (abs_r < abs_d - abs_r) return q;
  // The direction comes from the signs of n and d because q may be 0 and carry no sign: -50 / 100
  // has q = 0 and must become -1.
  return ((n < 0) == (d < 0)) ? q + 1 : q - 1;
}

int64_t cost_to_money(int64_t cost_units) {
  // Dividing by 100 only shrinks the magnitude, so the cast back to int64 cannot lose anything.
  return static_cast<int64_t>(div_round(cost_units, 100));
}

std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

Result<int64_t> money_add(int64_t a, int64_t b) {
  if (auto r = checked_add(a, b)) return *r;
  return fail(amount_too_large());
}
Result<int64_t> money_sub(int64_t a, int64_t b) {
  if (auto r = checked_sub(a, b)) return *r;
  return fail(amount_too_large());
}
Result<int64_t> money_mul(int64_t a, int64_t b) {
  if (auto r = checked_mul(a, b)) return *r;
  return fail(amount_too_large());
}

// The cost is rounded once for the whole line, not per unit. With qty 2, per 12, unit_cost 5000
// and unit_price 1000, the cost is 120000 / 100 = 1200, the takings 2000 and the profit 800. A
// loss comes back as a negative number.
Result<int64_t> line_profit(const PricedLine& line) {
  int64_t per = line.per < 2 ? 1 : line.per;
  // qty x per x unit_cost: three factors, so even 128 bits are checked.
  __int128 base_cost = 0;
  if (__builtin_mul_overflow(static_cast<__int128>(line.qty) * per,
                             static_cast<__int128>(line.unit_cost), &base_cost))
    return fail(amount_too_large());
  __int128 cost = div_round(base_cost, 100);
  __int128 takings = static_cast<__int128>(line.qty) * line.unit_price;
  __int128 profit = takings - cost;  // both within 2^126 in magnitude: no overflow here
  if (!fits_i64(profit)) return fail(amount_too_large());
  return static_cast<int64_t>(profit);
}

// Gives the change to hand back, 0 when the exact amount is tendered.
Result<int64_t> check_tendered(int64_t due, int64_t tendered) {
  if (tendered < due)
    return fail(invalid_input(
        fmt::format("{} is not enough for {}", format_money(tendered), format_money(due))));
  return money_sub(tendered, due);
}

Status check_take_out(int64_t on_hand, int64_t qty) {
  if (qty <= 0) return fail(invalid_input("enter how many to take out"));
  // Taking out exactly what is on hand is allowed. A negative on_hand refuses every quantity and
  // is shown as 0 in the message.
  if (qty > on_hand)
    return fail(invalid_input(fmt::format(
        "only {} on the shelf by the records: count the item instead, so the records match the "
        "shelf",
        on_hand < 0 ? 0 : on_hand)));
  return {};
}

// One balance per quantity, each including its own entry: 5, -2, 4 gives 5, 3, 7. Balances may go
// below zero; an overflow fails the whole call with no partial list.
Result<std::vector<int64_t>> running_balances(std::span<const int64_t> quantities) {
  std::vector<int64_t> out;
  out.reserve(quantities.size());
  int64_t balance = 0;
  for (int64_t q : quantities) {
    if (__builtin_add_overflow(balance, q, &balance)) return fail(quantity_too_large());
    out.push_back(balance);
  }
  return out;
}

// Weighs the held stock's average against the incoming cost: 3 held at 200 plus 1 at 400 gives
// 1000 / 4 = 250. The caller must not pass a qty that cancels a positive running, since div_round
// aborts on 0.
Result<int64_t> average_step(int64_t average, int64_t running, int64_t qty, int64_t unit_cost) {
  // With no stock held there is nothing to weigh, so the incoming cost becomes the average.
  if (running <= 0) return unit_cost;
  __int128 in = static_cast<__int128>(qty) * unit_cost;
  __int128 held = static_cast<__int128>(average) * running;
  __int128 sum = 0;
  if (__builtin_add_overflow(in, held, &sum)) return fail(amount_too_large());
  __int128 next = div_round(sum, static_cast<__int128>(running) + qty);
  if (!fits_i64(next)) return fail(amount_too_large());
  return static_cast<int64_t>(next);
}

// Entries must come in the order they happened. 10 at 100, then -4, then 6 at 200 gives (600 +
// 1200) / 12 = 150. No entries give 0.
Result<int64_t> average_cost(std::span<const CostEntry> entries) {
  int64_t average = 0;
  int64_t running = 0;
  for (const CostEntry& e : entries) {
    if (!e.skip && e.qty > 0) {
      average = VANTOLO_TRY(average_step(average, running, e.qty, e.unit_cost));
    }
    // Runs after the averaging, which needs the stock held before this entry. Skipped and outgoing
    // entries leave the average alone but still move the stock.
    if (__builtin_add_overflow(running, e.qty, &running)) return fail(quantity_too_large());
  }
  return average;
}

}  // namespace vantolo::core
