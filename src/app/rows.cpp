// Row readers and their column conversions: one checked read per column, the
// first failure failing the whole row.
#include "app/rows.hpp"

#include <fmt/format.h>

namespace vantolo::app {

core::Status check_params(const db::Stmt& st, int bound) {
  int n = st.param_count();
  if (n == bound) return {};
  return core::fail(AppError::db(
      0, fmt::format("the statement takes {} parameter(s); the reader binds {}", n, bound)));
}

Result<Role> parse_role(const db::Stmt& st, int col) {
  auto text = VANTOLO_TRY(col_text(st, col));
  if (auto role = role_from_text(text)) return *role;
  return core::fail(db::bad_value(st, col, fmt::format("holds '{}', which is not a role", text)));
}

// ---- Readers that run the statement ----

Result<bool> read_bool_row(db::Stmt& st) {
  VANTOLO_TRY(check_params(st, 0));
  return first_row<bool>(st);
}

Result<int64_t> read_i64_row(db::Stmt& st) {
  VANTOLO_TRY(check_params(st, 0));
  return first_row<int64_t>(st);
}

Result<int64_t> read_i64_row_with_param(db::Stmt& st, std::string_view p1) {
  VANTOLO_TRY(check_params(st, 1));
  st.bind(1, p1);
  return first_row<int64_t>(st);
}

}  // namespace vantolo::app
