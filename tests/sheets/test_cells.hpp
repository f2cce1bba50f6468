// Shorthands for the cells a test's expected table is written in: E() empty, T("a") text,
// N(2.5) number, B(true) boolean.
#pragma once

#include <string>
#include <utility>

#include "sheets/import_table.hpp"

namespace vantolo::sheets::test_cells {

inline SheetCell E() { return SheetCell::empty(); }
inline SheetCell T(std::string t) { return SheetCell::of_text(std::move(t)); }
inline SheetCell N(double n) { return SheetCell::of_number(n); }
inline SheetCell B(bool b) { return SheetCell::of_bool(b); }

}  // namespace vantolo::sheets::test_cells
