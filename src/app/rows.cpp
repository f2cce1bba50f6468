// Row readers and their column conversions: one checked read per column, the
// first failure failing the whole row.
#include "app/rows.hpp"

#include <fmt/format.h>

namespace vantolo::app {

namespace {

core::Status check_params(const db::Stmt& st, int bound) {
  int n = st.param_count();
  if (n == bound) return {};
  return core::fail(AppError::db(
      0, fmt::format("the statement takes {} parameter(s); the reader binds {}", n, bound)));
}

// Steps to the first row of a statement and reads it; no row is the no-row error.
template <typename T> Result<T> first_row(db::Stmt& st) {
  auto row = db::next_row<T>(st);
  if (!row) return core::fail(row.error());
  if (!*row) return core::fail(no_row_error());
  return std::move(**row);
}

}  // namespace

Result<Role> parse_role(const db::Stmt& st, int col) {
  auto text = col_text(st, col);
  if (!text) return core::fail(text.error());
  if (auto role = role_from_text(*text)) return *role;
  return core::fail(db::bad_value(st, col, fmt::format("holds '{}', which is not a role", *text)));
}

// ---- Readers of one row ----

Result<Item> read_item_row(const db::Stmt& st) { return db::read_row<Item>(st); }
Result<BatchStock> read_batch_row(const db::Stmt& st) { return db::read_row<BatchStock>(st); }
Result<DayClose> read_day_close_row(const db::Stmt& st) { return db::read_row<DayClose>(st); }
Result<ExpenseRow> read_expense_row(const db::Stmt& st) { return db::read_row<ExpenseRow>(st); }
Result<SupplierRow> read_supplier_row(const db::Stmt& st) { return db::read_row<SupplierRow>(st); }
Result<SupplierEntryRow> read_supplier_entry_row(const db::Stmt& st) {
  return db::read_row<SupplierEntryRow>(st);
}

// ---- Readers that run the statement ----

Result<DayClose> query_day_close_row(db::Stmt& st, std::string_view p1, std::string_view p2) {
  if (auto s = check_params(st, 2); !s) return core::fail(s.error());
  st.bind(1, p1).bind(2, p2);
  return first_row<DayClose>(st);
}

Result<bool> read_bool_row(db::Stmt& st) {
  if (auto s = check_params(st, 0); !s) return core::fail(s.error());
  return first_row<bool>(st);
}

Result<int64_t> read_i64_row(db::Stmt& st) {
  if (auto s = check_params(st, 0); !s) return core::fail(s.error());
  return first_row<int64_t>(st);
}

Result<int64_t> read_i64_row_with_param(db::Stmt& st, std::string_view p1) {
  if (auto s = check_params(st, 1); !s) return core::fail(s.error());
  st.bind(1, p1);
  return first_row<int64_t>(st);
}

}  // namespace vantolo::app
