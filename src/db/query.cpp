// The checked column reads: each refuses a missing column and any stored type
// but its own, so a schema drift or a damaged row shows as an error naming the
// column, never as a quiet 0 or "".
#include "db/query.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>

namespace vantolo::db {

namespace detail {
// The engine's raw column reads, reachable only from here.
struct ColumnAccess {
  static sqlite3_stmt* raw(const Stmt& st) { return st.st_; }
};
}  // namespace detail

namespace {

using Type = Stmt::Type;
using detail::ColumnAccess;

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
Status check_column(const Stmt& st, int col) {
  int n = st.column_count();
  if (col < 0 || col >= n)
    return core::fail(AppError::db(
        SQLITE_RANGE, fmt::format("column {} is out of range: the row has {} columns", col, n)));
  return {};
}

// Checks that the column exists and holds `want` (or NULL when `null_ok`).
Status expect(const Stmt& st, int col, Type want, bool null_ok, std::string_view expected) {
  VANTOLO_TRY(check_column(st, col));
  Type t = st.column_type(col);
  if (t == want || (null_ok && t == Type::Null)) return {};
  return core::fail(
      bad_value(st, col, fmt::format("holds {} where {} is read", type_words(t), expected)));
}

std::string text_at(const Stmt& st, int col) {
  sqlite3_stmt* s = ColumnAccess::raw(st);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string_view text_view_at(const Stmt& st, int col) {
  sqlite3_stmt* s = ColumnAccess::raw(st);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

int64_t int_at(const Stmt& st, int col) { return sqlite3_column_int64(ColumnAccess::raw(st), col); }

}  // namespace

AppError bad_value(const Stmt& st, int col, std::string_view why) {
  return AppError::db(SQLITE_MISMATCH,
                      fmt::format("column {} ({}) {}", col, st.column_name(col), why));
}

std::string_view result_column_name(std::string_view expression) {
  auto dot = expression.find('.');
  if (dot == std::string_view::npos) return expression;
  auto is_name = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  auto table = expression.substr(0, dot), column = expression.substr(dot + 1);
  return is_name(table) && is_name(column) ? column : expression;
}

AppError column_mismatch(const Stmt& st, int expected_count, int col, std::string_view expected) {
  if (col < 0)
    return AppError::db(SQLITE_ERROR,
                        fmt::format("the statement selects {} column(s); its row reads {}: {}",
                                    st.column_count(), expected_count, st.sql()));
  return AppError::db(SQLITE_ERROR, fmt::format("column {} is {}, where its row reads {}: {}", col,
                                                st.column_name(col), expected, st.sql()));
}

// The readers ask the column's type once and take the value when it is the one they read; only
// a NULL needs the column's position checked (the engine answers NULL past the row's end too).
// Everything else goes through `expect` for its refusal. A long list reads millions of columns.

Result<std::string> col_text(const Stmt& st, int col) {
  if (st.column_type(col) == Type::Text) return text_at(st, col);
  VANTOLO_TRY(expect(st, col, Type::Text, false, "text"));
  return text_at(st, col);
}

Result<std::string_view> col_text_view(const Stmt& st, int col) {
  if (st.column_type(col) != Type::Text) VANTOLO_TRY(expect(st, col, Type::Text, false, "text"));
  return text_view_at(st, col);
}

Result<std::optional<std::string>> col_opt_text(const Stmt& st, int col) {
  Type t = st.column_type(col);
  if (t == Type::Text) return std::optional<std::string>(text_at(st, col));
  VANTOLO_TRY(expect(st, col, Type::Text, true, "text or NULL"));
  return std::optional<std::string>();
}

Result<int64_t> col_int(const Stmt& st, int col) {
  if (st.column_type(col) == Type::Integer) return int_at(st, col);
  VANTOLO_TRY(expect(st, col, Type::Integer, false, "an integer"));
  return int_at(st, col);
}

Result<std::optional<int64_t>> col_opt_int(const Stmt& st, int col) {
  Type t = st.column_type(col);
  if (t == Type::Integer) return std::optional<int64_t>(int_at(st, col));
  VANTOLO_TRY(expect(st, col, Type::Integer, true, "an integer or NULL"));
  return std::optional<int64_t>();
}

Result<bool> col_bool(const Stmt& st, int col) {
  if (st.column_type(col) == Type::Integer) return int_at(st, col) != 0;
  VANTOLO_TRY(expect(st, col, Type::Integer, false, "a boolean (an integer)"));
  return int_at(st, col) != 0;
}

Result<double> col_double(const Stmt& st, int col) {
  VANTOLO_TRY(expect(st, col, Type::Float, false, "a real number"));
  return sqlite3_column_double(ColumnAccess::raw(st), col);
}

Result<std::vector<uint8_t>> col_blob(const Stmt& st, int col) {
  VANTOLO_TRY(expect(st, col, Type::Blob, false, "a blob"));
  sqlite3_stmt* raw = ColumnAccess::raw(st);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(raw, col));
  int n = sqlite3_column_bytes(raw, col);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

AppError no_row_error() { return AppError::db(SQLITE_DONE, "query returned no rows"); }

bool is_no_row(const AppError& e) {
  return e.kind() == AppError::Kind::Db && e.db_failure().code == SQLITE_DONE;
}

}  // namespace vantolo::db
