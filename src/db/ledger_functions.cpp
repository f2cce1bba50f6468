// The ledger's running sum and moving average as SQL functions, over core's own arithmetic.
#include "db/ledger_functions.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <string_view>

#include "core/money.hpp"

namespace vantolo::db::detail {

namespace {

bool is_null(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }

void stock_average(sqlite3_context* ctx, int, sqlite3_value** v) {
  if (is_null(v[0]) || is_null(v[1])) return sqlite3_result_null(ctx);
  auto next = core::average_step(sqlite3_value_int64(v[0]), sqlite3_value_int64(v[1]),
                                 sqlite3_value_int64(v[2]), sqlite3_value_int64(v[3]));
  if (!next) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, *next);
}

// The aggregate's state, zeroed by the engine on the first row.
struct Fold {
  int64_t running;
  int64_t average;
  bool qty_failed;
  bool avg_failed;
};

void fold_step(sqlite3_context* ctx, int, sqlite3_value** v) {
  auto* f = static_cast<Fold*>(sqlite3_aggregate_context(ctx, sizeof(Fold)));
  if (!f) return sqlite3_result_error_nomem(ctx);
  // Past a quantity overflow the figures are refused whatever follows, as the direct sum is.
  if (f->qty_failed) return;
  const auto* type = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  const std::string_view kind = type ? type : "";
  const int64_t qty = sqlite3_value_int64(v[1]);
  if (!f->avg_failed && (kind == "receive" || kind == "void") && qty > 0) {
    auto next = core::average_step(f->average, f->running, qty, sqlite3_value_int64(v[2]));
    if (next)
      f->average = *next;
    else
      f->avg_failed = true;
  }
  if (__builtin_add_overflow(f->running, qty, &f->running)) f->qty_failed = true;
}

void fold_final(sqlite3_context* ctx) {
  const auto* part = static_cast<const std::string_view*>(sqlite3_user_data(ctx));
  auto* f = static_cast<Fold*>(sqlite3_aggregate_context(ctx, 0));
  Fold empty{};
  if (!f) f = &empty;
  const bool on_hand = *part == "on_hand";
  if (on_hand ? f->qty_failed : (f->qty_failed || f->avg_failed)) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, on_hand ? f->running : f->average);
}

constexpr std::string_view kOnHand = "on_hand";
constexpr std::string_view kAverage = "average";

}  // namespace

bool define_ledger_functions(sqlite3* h) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  if (sqlite3_create_function_v2(h, "stock_average", 4, kFlags, nullptr, stock_average, nullptr,
                                 nullptr, nullptr) != SQLITE_OK)
    return false;
  // The part is the aggregate's name, so each is a plain function of the rows.
  if (sqlite3_create_function_v2(h, "stock_on_hand", 3, kFlags,
                                 const_cast<std::string_view*>(&kOnHand), nullptr, fold_step,
                                 fold_final, nullptr) != SQLITE_OK)
    return false;
  return sqlite3_create_function_v2(h, "stock_average_cost", 3, kFlags,
                                    const_cast<std::string_view*>(&kAverage), nullptr, fold_step,
                                    fold_final, nullptr) == SQLITE_OK;
}

}  // namespace vantolo::db::detail
