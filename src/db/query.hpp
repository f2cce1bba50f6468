// The query layer: checked reads of one column, rows read through a column
// table (column position -> member), and query_one / query_all, which prepare,
// bind and read in one call.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::db {

// ---- Column reads ----
// Each reads one column of the current row and accepts only the stored type it
// names. Any other value, or a column the row does not have, is an "internal"
// error naming the column.

Result<std::string> col_text(const Stmt& st, int col);
Result<std::optional<std::string>> col_opt_text(const Stmt& st, int col);
Result<int64_t> col_int(const Stmt& st, int col);
Result<std::optional<int64_t>> col_opt_int(const Stmt& st, int col);
// An integer column: true when not 0.
Result<bool> col_bool(const Stmt& st, int col);
Result<double> col_double(const Stmt& st, int col);
Result<std::vector<uint8_t>> col_blob(const Stmt& st, int col);

// The refusal of a value that has the right stored type but is not one the
// column may hold.
AppError bad_value(const Stmt& st, int col, std::string_view why);

// The error of a query that yielded no row where one is read; callers turn it
// into their own answer (none, or not found).
AppError no_row_error();
bool is_no_row(const AppError& e);

// How a member type is read from one column. Specialise it for a type of your
// own (an enum stored as text) with `static Result<T> read(const Stmt&, int
// col)`.
template <typename T, typename = void> struct ColumnReader;

template <> struct ColumnReader<std::string> {
  static Result<std::string> read(const Stmt& st, int col) { return col_text(st, col); }
};
template <> struct ColumnReader<std::optional<std::string>> {
  static Result<std::optional<std::string>> read(const Stmt& st, int col) {
    return col_opt_text(st, col);
  }
};
template <> struct ColumnReader<int64_t> {
  static Result<int64_t> read(const Stmt& st, int col) { return col_int(st, col); }
};
template <> struct ColumnReader<std::optional<int64_t>> {
  static Result<std::optional<int64_t>> read(const Stmt& st, int col) {
    return col_opt_int(st, col);
  }
};
template <> struct ColumnReader<bool> {
  static Result<bool> read(const Stmt& st, int col) { return col_bool(st, col); }
};
template <> struct ColumnReader<double> {
  static Result<double> read(const Stmt& st, int col) { return col_double(st, col); }
};
// Narrower integers: a stored value outside the member's range is refused,
// never cut.
template <typename T>
struct ColumnReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, int64_t>>> {
  static Result<T> read(const Stmt& st, int col) {
    auto v = VANTOLO_TRY(col_int(st, col));
    if (!std::in_range<T>(v)) return core::fail(bad_value(st, col, "is out of range"));
    return static_cast<T>(v);
  }
};

template <typename T>
concept ColumnType = requires(const Stmt& st) {
  { ColumnReader<T>::read(st, 0) } -> std::same_as<Result<T>>;
};

// ---- Column tables ----

// One column of a row: its name (as the query selects it) and the member it
// fills, given as a path of member pointers for a member of a nested record.
template <typename... M> struct Column {
  std::string_view name;
  std::tuple<M...> path;
};
template <typename... M> constexpr Column<M...> column(std::string_view name, M... path) {
  return Column<M...>{name, std::tuple<M...>{path...}};
}

// Specialise for each row record; the table's order is the order of the query's
// columns:
//   template <> struct RowColumns<Item> {
//     static constexpr auto columns() { return std::tuple{column("id",
//     &Item::id), ...}; }
//   };
template <typename R> struct RowColumns;

template <typename R>
concept RowType = requires {
  RowColumns<R>::columns();
};

namespace detail {
template <typename O, typename M, typename... Rest> auto& member_at(O& obj, M m, Rest... rest) {
  if constexpr (sizeof...(Rest) == 0)
    return obj.*m;
  else
    return member_at(obj.*m, rest...);
}

template <typename R, typename... M>
Status read_column(const Stmt& st, int col, const Column<M...>& c, R& out) {
  return std::apply(
      [&](auto... path) -> Status {
        auto& member = member_at(out, path...);
        auto v = VANTOLO_TRY(ColumnReader<std::remove_cvref_t<decltype(member)>>::read(st, col));
        member = std::move(v);
        return {};
      },
      c.path);
}
}  // namespace detail

// The current row of `st` as an R: a record by its column table, or a single
// column value.
template <typename R> Result<R> read_row(const Stmt& st) {
  if constexpr (ColumnType<R>) {
    return ColumnReader<R>::read(st, 0);
  } else {
    static_assert(RowType<R>, "give the row a RowColumns table");
    R out{};
    Status status;
    int col = 0;
    std::apply(
        [&](const auto&... c) {
          ((status = status ? detail::read_column(st, col, c, out) : status, ++col), ...);
        },
        RowColumns<R>::columns());
    if (!status) return core::fail(status.error());
    return out;
  }
}

// Steps `st` once: its next row as an R, or none when it is done.
template <typename R> Result<std::optional<R>> next_row(Stmt& st) {
  auto more = VANTOLO_TRY(st.step());
  if (!more) return std::optional<R>();
  auto row = VANTOLO_TRY(read_row<R>(st));
  return std::optional<R>(std::move(row));
}

// Prepares `sql` (from the connection's cache), binds the arguments to ?1, ?2,
// ... and reads the first row; none when the query yields no row.
template <typename R, typename... A>
Result<std::optional<R>> query_one(Db& db, std::string_view sql, A&&... args) {
  auto st = VANTOLO_TRY(db.prepare(sql));
  st.bind_all(std::forward<A>(args)...);
  return next_row<R>(st);
}

// The first row, or `missing` when there is none: for a lookup by id that must find its row.
template <typename R, typename... A>
Result<R> query_found(Db& db, AppError missing, std::string_view sql, A&&... args) {
  auto row = VANTOLO_TRY(query_one<R>(db, sql, std::forward<A>(args)...));
  if (!row) return core::fail(std::move(missing));
  return std::move(*row);
}

// The same, reading every row.
template <typename R, typename... A>
Result<std::vector<R>> query_all(Db& db, std::string_view sql, A&&... args) {
  auto st = VANTOLO_TRY(db.prepare(sql));
  st.bind_all(std::forward<A>(args)...);
  std::vector<R> out;
  for (;;) {
    auto row = VANTOLO_TRY(next_row<R>(st));
    if (!row) return out;
    out.push_back(std::move(*row));
  }
}

// Prepares `sql`, binds the arguments and steps it to the end (for writes).
template <typename... A> Status execute(Db& db, std::string_view sql, A&&... args) {
  auto st = VANTOLO_TRY(db.prepare(sql));
  return st.bind_all(std::forward<A>(args)...).run();
}

}  // namespace vantolo::db
