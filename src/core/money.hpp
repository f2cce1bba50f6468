// Money (int64 hundredths of a leone), costs (ten-thousandths per base unit) and quantities
// (whole base units): the money text, the parser of typed amounts, rounding, profit, tender,
// take-out, ledger balances and the moving average cost. Overflow is refused, never wrapped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantolo::core {

// Why a typed amount was refused, in the order the parser finds them.
enum class MoneyError { Empty, NotANumber, TooManyDecimals, Negative, TooLarge };

// "enter an amount", "that is not an amount", ...
std::string_view money_error_message(MoneyError e);
// The refusal as the user sees it: an "invalid" error with the kind's message.
AppError money_error_to_app_error(MoneyError e);

// "Le 1,250.00", "-Le 0.05"; the smallest int64 included.
std::string format_money(int64_t hundredths);

// Reads a typed amount such as " Le 1,250.5 " (125050). Never negative.
std::expected<int64_t, MoneyError> parse_money(std::string_view text);
// parse_money with the refusal already turned into an "invalid" AppError.
Result<int64_t> parse_money_input(std::string_view text);

// n / d rounded to the nearest integer, halves away from zero. d must not be 0.
__int128 div_round(__int128 n, __int128 d);

// A cost in ten-thousandths of a leone as money (hundredths), rounded half away from zero.
int64_t cost_to_money(int64_t cost_units);

// Checked int64 arithmetic: nothing when the exact result does not fit.
std::optional<int64_t> checked_add(int64_t a, int64_t b);
std::optional<int64_t> checked_sub(int64_t a, int64_t b);
std::optional<int64_t> checked_mul(int64_t a, int64_t b);
// The same, answering "invalid" "that amount is too large" when the result does not fit.
Result<int64_t> money_add(int64_t a, int64_t b);
Result<int64_t> money_sub(int64_t a, int64_t b);
Result<int64_t> money_mul(int64_t a, int64_t b);

// The refusal of a sum or product that leaves int64.
AppError amount_too_large();
AppError quantity_too_large();

// One sale line as priced for totals and profit.
struct PricedLine {
  int64_t qty = 0;         // units the line sells (base units or whole packs)
  int64_t unit_price = 0;  // money for one of `qty`
  int64_t unit_cost = 0;   // cost units for one base unit
  int64_t per = 1;         // base units in one of `qty`; below 2 counts as 1
};

// Takings less cost, the cost rounded once for the whole line.
Result<int64_t> line_profit(const PricedLine& line);

// The change for `tendered` against `due`, or "Le 500.00 is not enough for Le 1,250.00".
Result<int64_t> check_tendered(int64_t due, int64_t tendered);

// Whether `qty` may come off a recorded `on_hand`.
Status check_take_out(int64_t on_hand, int64_t qty);

// The balance after each ledger entry.
Result<std::vector<int64_t>> running_balances(std::span<const int64_t> quantities);

// One entry of an item's cost history, in time order.
struct CostEntry {
  int64_t qty = 0;        // base units, positive in, negative out
  int64_t unit_cost = 0;  // cost units per base unit
  bool skip = false;      // the cost stays out of the average; the quantity still counts
};

// The moving weighted average unit cost, in cost units.
Result<int64_t> average_cost(std::span<const CostEntry> entries);

// One step of that average: `qty` (> 0) coming in at `unit_cost` onto `running` units held at
// `average`. Held stock at or below zero leaves the new cost alone. "that amount is too large"
// when the average does not fit.
Result<int64_t> average_step(int64_t average, int64_t running, int64_t qty, int64_t unit_cost);

}  // namespace vantolo::core
