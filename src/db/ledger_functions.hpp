// The stock ledger's SQL functions, defined on every connection this program opens, so the
// triggers that keep each item's running figures work whichever connection writes a movement.
#pragma once

struct sqlite3;

namespace vantolo::db::detail {

// stock_average(average, running, qty, unit_cost): the moving average after `qty` comes in at
// `unit_cost`; NULL when it does not fit or when `average` or `running` is NULL.
// stock_on_hand(type, qty, unit_cost) and stock_average_cost(type, qty, unit_cost), aggregates
// over an item's movements in time order: their running sum (NULL once it leaves 64 bits), and
// the moving average of receipts and voids coming back in (NULL once it, or that sum, does not
// fit).
// Answers false when the engine refused a definition.
bool define_ledger_functions(sqlite3* h);

}  // namespace vantolo::db::detail
