// Row readers and their column conversions: one checked read per column, the
// first failure failing the whole row.
#include "app/rows.hpp"

#include <fmt/format.h>

namespace vantolo::app {

namespace {

core::Status check_params(const db::Stmt &st, int bound) {
  int n = st.param_count();
  if (n == bound)
    return {};
  return core::fail(AppError::db(
      0, fmt::format("the statement takes {} parameter(s); the reader binds {}", n, bound)));
}

// Steps to the first row of a statement and reads it; no row is the no-row error.
template <typename T> Result<T> first_row(db::Stmt &st) {
  auto row = db::next_row<T>(st);
  if (!row)
    return core::fail(row.error());
  if (!*row)
    return core::fail(no_row_error());
  return std::move(**row);
}

template <typename T> nlohmann::ordered_json opt(const std::optional<T> &v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

Result<Role> parse_role(const db::Stmt &st, int col) {
  auto text = col_text(st, col);
  if (!text)
    return core::fail(text.error());
  if (auto role = role_from_text(*text))
    return *role;
  return core::fail(
      db::bad_value(st, col, fmt::format("holds '{}', which is not a role", *text)));
}

// ---- Readers of one row ----

Result<Item> read_item_row(const db::Stmt &st) { return db::read_row<Item>(st); }
Result<BatchStock> read_batch_row(const db::Stmt &st) { return db::read_row<BatchStock>(st); }
Result<DayClose> read_day_close_row(const db::Stmt &st) { return db::read_row<DayClose>(st); }
Result<ExpenseRow> read_expense_row(const db::Stmt &st) { return db::read_row<ExpenseRow>(st); }
Result<SupplierRow> read_supplier_row(const db::Stmt &st) { return db::read_row<SupplierRow>(st); }
Result<SupplierEntryRow> read_supplier_entry_row(const db::Stmt &st) {
  return db::read_row<SupplierEntryRow>(st);
}

// ---- Readers that run the statement ----

Result<DayClose> query_day_close_row(db::Stmt &st, std::string_view p1,
                                     std::string_view p2) {
  if (auto s = check_params(st, 2); !s)
    return core::fail(s.error());
  st.bind(1, p1).bind(2, p2);
  return first_row<DayClose>(st);
}

Result<bool> read_bool_row(db::Stmt &st) {
  if (auto s = check_params(st, 0); !s)
    return core::fail(s.error());
  return first_row<bool>(st);
}

Result<int64_t> read_i64_row(db::Stmt &st) {
  if (auto s = check_params(st, 0); !s)
    return core::fail(s.error());
  return first_row<int64_t>(st);
}

Result<int64_t> read_i64_row_with_param(db::Stmt &st, std::string_view p1) {
  if (auto s = check_params(st, 1); !s)
    return core::fail(s.error());
  st.bind(1, p1);
  return first_row<int64_t>(st);
}

// ---- JSON forms ----

nlohmann::ordered_json to_json(const DayFigures &f) {
  nlohmann::ordered_json cash;
  cash["opening_float"] = f.opening_float;
  cash["cash_sales"] = f.cash_sales;
  cash["cash_repayments"] = f.cash_repayments;
  cash["cash_refunds"] = f.cash_refunds;
  cash["cash_paid_out"] = f.cash_paid_out;
  nlohmann::ordered_json j;
  j["cash"] = std::move(cash);
  j["mobile_money"] = f.mobile_money;
  j["credit"] = f.credit;
  j["mobile_money_repayments"] = f.mobile_money_repayments;
  j["sales_count"] = f.sales_count;
  j["voids_count"] = f.voids_count;
  j["sales_total"] = f.sales_total;
  j["discounts"] = f.discounts;
  return j;
}

nlohmann::ordered_json to_json(const DayClose &c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["business_date"] = c.business_date;
  j["figures"] = to_json(c.figures);
  j["cash_expected"] = c.cash_expected;
  j["cash_counted"] = c.cash_counted;
  j["difference"] = c.difference;
  j["cash_left"] = c.cash_left;
  j["note"] = opt(c.note);
  j["closed_by"] = c.closed_by;
  j["closed_at"] = c.closed_at;
  j["explanation"] = opt(c.explanation);
  j["explained_by"] = opt(c.explained_by);
  j["explained_at"] = opt(c.explained_at);
  return j;
}

nlohmann::ordered_json to_json(const ExpenseRow &e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["business_date"] = e.business_date;
  j["category"] = e.category;
  j["note"] = opt(e.note);
  j["method"] = e.method;
  j["amount"] = e.amount;
  j["who"] = e.who;
  j["at"] = e.at;
  j["cancelled"] = e.cancelled;
  return j;
}

nlohmann::ordered_json to_json(const SupplierRow &s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["shop_id"] = s.shop_id;
  j["name"] = s.name;
  j["phone"] = s.phone;
  j["note"] = opt(s.note);
  j["active"] = s.active;
  j["owed"] = s.owed;
  j["last_at"] = opt(s.last_at);
  return j;
}

nlohmann::ordered_json to_json(const SupplierEntryRow &e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["business_date"] = e.business_date;
  j["kind"] = e.kind;
  j["amount"] = e.amount;
  j["method"] = opt(e.method);
  j["note"] = opt(e.note);
  j["who"] = e.who;
  j["at"] = e.at;
  j["cancelled"] = e.cancelled;
  return j;
}

} // namespace vantolo::app
