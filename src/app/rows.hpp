// What the row readers of every area share: query texts joined at compile time, the checked
// column reads, the reader of a stored role and the readers of a one-value statement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/people/session.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::AppError;
using core::Result;

namespace detail {
// Joins string constants at compile time, so each query constant is built from
// its column list and cannot drift from it.
template <const std::string_view&... Parts> struct Join {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> a{};
    std::size_t i = 0;
    for (std::string_view p : {Parts...})
      for (char c : p) a[i++] = c;
    return a;
  }();
  static constexpr std::string_view value{chars.data(), chars.size() - 1};
};
inline constexpr std::string_view kSelect = "SELECT ";
}  // namespace detail

// ---- Column conversions ----
// The checked column reads of the query layer; see db/query.hpp.

using db::col_bool;
using db::col_int;
using db::col_opt_int;
using db::col_opt_text;
using db::col_text;
using db::is_no_row;
using db::no_row_error;

// Exactly "owner" or "cashier" (case counts).
Result<Role> parse_role(const db::Stmt& st, int col);

// ---- Readers that run the statement ----

// Refuses a statement that does not take exactly `bound` parameters.
core::Status check_params(const db::Stmt& st, int bound);

// Steps to the first row of a statement and reads it; no row is the no-row error.
template <typename T> Result<T> first_row(db::Stmt& st) {
  auto row = VANTOLO_TRY(db::next_row<T>(st));
  if (!row) return core::fail(no_row_error());
  return std::move(*row);
}

// A statement of no parameters: column 0 of its first row ("PRAGMA
// foreign_keys").
Result<bool> read_bool_row(db::Stmt& st);
// A statement of no parameters: column 0 of its first row ("PRAGMA
// user_version").
Result<int64_t> read_i64_row(db::Stmt& st);
// A statement of exactly one parameter, bound as text: column 0 of its first
// row.
Result<int64_t> read_i64_row_with_param(db::Stmt& st, std::string_view p1);

// The records the commands send are written by the one JSON writer; empty values are null.
using core::to_json;

}  // namespace vantolo::app

// A role is stored as its text; anything else is refused by parse_role.
template <> struct vantolo::db::ColumnReader<vantolo::app::Role> {
  static core::Result<vantolo::app::Role> read(const Stmt& st, int col) {
    return vantolo::app::parse_role(st, col);
  }
};
