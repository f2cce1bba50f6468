// Row readers and their column conversions: one checked read per column, the
// first failure failing the whole row.
#include "app/rows.hpp"

#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

namespace vantolo::app {

namespace {

using Type = db::Stmt::Type;

std::string_view type_words(Type t) {
  switch (t) {
  case Type::Integer:
    return "an integer";
  case Type::Float:
    return "a real number";
  case Type::Text:
    return "text";
  case Type::Blob:
    return "a blob";
  case Type::Null:
    return "NULL";
  }
  return "an unknown value";
}

// A missing column is refused before anything reads it: the engine would answer
// NULL.
core::Status check_column(const db::Stmt &st, int col) {
  int n = st.column_count();
  if (col < 0 || col >= n)
    return core::fail(AppError::db(
        SQLITE_RANGE,
        fmt::format("column {} is out of range: the row has {} columns", col,
                    n)));
  return {};
}

AppError mismatch(const db::Stmt &st, int col, std::string_view expected) {
  return AppError::db(SQLITE_MISMATCH,
                      fmt::format("column {} ({}) holds {} where {} is read",
                                  col, st.column_name(col),
                                  type_words(st.column_type(col)), expected));
}

// Checks that the column exists and holds `want` (or NULL when `null_ok`).
core::Status expect(const db::Stmt &st, int col, Type want, bool null_ok,
                    std::string_view expected) {
  if (auto s = check_column(st, col); !s)
    return s;
  Type t = st.column_type(col);
  if (t == want || (null_ok && t == Type::Null))
    return {};
  return core::fail(mismatch(st, col, expected));
}

core::Status check_params(const db::Stmt &st, int bound) {
  int n = st.param_count();
  if (n == bound)
    return {};
  return core::fail(AppError::db(
      SQLITE_RANGE,
      fmt::format("the statement takes {} parameter(s); the reader binds {}", n,
                  bound)));
}

// Steps to the first row; no row is the no-row error.
core::Status first_row(db::Stmt &st) {
  auto r = st.step();
  if (!r)
    return core::fail(r.error());
  if (!*r)
    return core::fail(no_row_error());
  return {};
}

// Reads a row column by column, keeping the first failure, so that each reader
// reads like its column table.
class Cols {
public:
  explicit Cols(const db::Stmt &st) : st_(st) {}

  std::string text(int col) { return take(col_text(st_, col), std::string()); }
  std::optional<std::string> opt_text(int col) {
    return take(col_opt_text(st_, col), std::optional<std::string>());
  }
  int64_t i64(int col) { return take(col_int(st_, col), int64_t{0}); }
  std::optional<int64_t> opt_i64(int col) {
    return take(col_opt_int(st_, col), std::optional<int64_t>());
  }
  bool boolean(int col) { return take(col_bool(st_, col), false); }

  template <typename T> Result<T> finish(T value) {
    if (err_)
      return core::fail(std::move(*err_));
    return value;
  }

private:
  template <typename T> T take(Result<T> r, T fallback) {
    if (r)
      return std::move(*r);
    if (!err_)
      err_ = std::move(r.error());
    return fallback;
  }

  const db::Stmt &st_;
  std::optional<AppError> err_;
};

} // namespace

// ---- Column conversions ----

Result<std::string> col_text(const db::Stmt &st, int col) {
  if (auto s = expect(st, col, Type::Text, false, "text"); !s)
    return core::fail(s.error());
  return st.get_text(col);
}

Result<std::optional<std::string>> col_opt_text(const db::Stmt &st, int col) {
  if (auto s = expect(st, col, Type::Text, true, "text or NULL"); !s)
    return core::fail(s.error());
  return st.get_opt_text(col);
}

Result<int64_t> col_int(const db::Stmt &st, int col) {
  if (auto s = expect(st, col, Type::Integer, false, "an integer"); !s)
    return core::fail(s.error());
  return st.get_int(col);
}

Result<std::optional<int64_t>> col_opt_int(const db::Stmt &st, int col) {
  if (auto s = expect(st, col, Type::Integer, true, "an integer or NULL"); !s)
    return core::fail(s.error());
  return st.get_opt_int(col);
}

Result<bool> col_bool(const db::Stmt &st, int col) {
  if (auto s = expect(st, col, Type::Integer, false, "a boolean (an integer)");
      !s)
    return core::fail(s.error());
  return st.get_int(col) != 0;
}

Result<Role> parse_role(const db::Stmt &st, int col) {
  auto text = col_text(st, col);
  if (!text)
    return core::fail(text.error());
  if (auto role = role_from_text(*text))
    return *role;
  return core::fail(
      AppError::db(SQLITE_MISMATCH,
                   fmt::format("column {} ({}) holds '{}', which is not a role",
                               col, st.column_name(col), *text)));
}

AppError no_row_error() {
  return AppError::db(SQLITE_DONE, "query returned no rows");
}

bool is_no_row(const AppError &e) {
  return e.kind() == AppError::Kind::Db && e.db_failure().code == SQLITE_DONE;
}

// ---- Readers of one row ----

Result<Item> read_item_row(const db::Stmt &st) {
  Cols c(st);
  Item it;
  it.id = c.text(0);
  it.shop_id = c.text(1);
  it.name = c.text(2);
  it.category_id = c.opt_text(3);
  it.generic_name = c.opt_text(4);
  it.strength = c.opt_text(5);
  it.form = c.opt_text(6);
  it.barcode = c.opt_text(7);
  it.base_unit = c.text(8);
  it.pack_unit = c.opt_text(9);
  it.pack_size = c.opt_i64(10);
  it.cost_price = c.i64(11);
  it.sell_price = c.i64(12);
  it.reorder_level = c.i64(13);
  it.rx_only = c.boolean(14);
  it.active = c.boolean(15);
  it.pack_price = c.opt_i64(16);
  it.wholesale_price = c.opt_i64(17);
  return c.finish(std::move(it));
}

Result<BatchStock> read_batch_row(const db::Stmt &st) {
  Cols c(st);
  BatchStock b;
  b.id = c.text(0);
  b.shop_id = c.text(1);
  b.item_id = c.text(2);
  b.batch_no = c.opt_text(3);
  b.expiry_date = c.opt_text(4);
  b.cost_price = c.opt_i64(5);
  b.received_at = c.text(6);
  b.qty = c.i64(7);
  return c.finish(std::move(b));
}

Result<DayClose> read_day_close_row(const db::Stmt &st) {
  Cols c(st);
  DayClose d;
  d.id = c.text(0);
  d.business_date = c.text(1);
  DayFigures &f = d.figures;
  f.opening_float = c.i64(2);
  f.cash_sales = c.i64(3);
  f.cash_repayments = c.i64(4);
  f.cash_refunds = c.i64(5);
  f.mobile_money = c.i64(6);
  f.credit = c.i64(7);
  f.mobile_money_repayments = c.i64(8);
  f.sales_count = c.i64(9);
  f.voids_count = c.i64(10);
  f.sales_total = c.i64(11);
  f.discounts = c.i64(12);
  d.cash_expected = c.i64(13);
  d.cash_counted = c.i64(14);
  d.difference = c.i64(15);
  d.cash_left = c.i64(16);
  d.note = c.opt_text(17);
  d.closed_by = c.text(18);
  d.closed_at = c.text(19);
  d.explanation = c.opt_text(20);
  d.explained_by = c.opt_text(21);
  d.explained_at = c.opt_text(22);
  f.cash_paid_out = c.i64(23);
  return c.finish(std::move(d));
}

Result<ExpenseRow> read_expense_row(const db::Stmt &st) {
  Cols c(st);
  ExpenseRow e;
  e.id = c.text(0);
  e.business_date = c.text(1);
  e.category = c.text(2);
  e.note = c.opt_text(3);
  e.method = c.text(4);
  e.amount = c.i64(5);
  e.who = c.text(6);
  e.at = c.text(7);
  e.cancelled = c.boolean(8);
  return c.finish(std::move(e));
}

Result<SupplierRow> read_supplier_row(const db::Stmt &st) {
  Cols c(st);
  SupplierRow s;
  s.id = c.text(0);
  s.shop_id = c.text(1);
  s.name = c.text(2);
  s.phone = c.text(3);
  s.note = c.opt_text(4);
  s.active = c.boolean(5);
  s.owed = c.i64(6);
  s.last_at = c.opt_text(7);
  return c.finish(std::move(s));
}

Result<SupplierEntryRow> read_supplier_entry_row(const db::Stmt &st) {
  Cols c(st);
  SupplierEntryRow e;
  e.id = c.text(0);
  e.business_date = c.text(1);
  e.kind = c.text(2);
  e.amount = c.i64(3);
  e.method = c.opt_text(4);
  e.note = c.opt_text(5);
  e.who = c.text(6);
  e.at = c.text(7);
  e.cancelled = c.boolean(8);
  return c.finish(std::move(e));
}

// ---- Readers that run the statement ----

Result<DayClose> query_day_close_row(db::Stmt &st, std::string_view p1,
                                     std::string_view p2) {
  if (auto s = check_params(st, 2); !s)
    return core::fail(s.error());
  st.bind(1, p1).bind(2, p2);
  if (auto s = first_row(st); !s)
    return core::fail(s.error());
  return read_day_close_row(st);
}

Result<bool> read_bool_row(db::Stmt &st) {
  if (auto s = check_params(st, 0); !s)
    return core::fail(s.error());
  if (auto s = first_row(st); !s)
    return core::fail(s.error());
  return col_bool(st, 0);
}

Result<int64_t> read_i64_row(db::Stmt &st) {
  if (auto s = check_params(st, 0); !s)
    return core::fail(s.error());
  if (auto s = first_row(st); !s)
    return core::fail(s.error());
  return col_int(st, 0);
}

Result<int64_t> read_i64_row_with_param(db::Stmt &st, std::string_view p1) {
  if (auto s = check_params(st, 1); !s)
    return core::fail(s.error());
  st.bind(1, p1);
  if (auto s = first_row(st); !s)
    return core::fail(s.error());
  return col_int(st, 0);
}

} // namespace vantolo::app
