// The query layer: checked reads of one column, rows read through a column
// table (column position -> member), and query_one / query_all, which prepare,
// bind and read in one call.
#pragma once

#include <array>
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
// The same text as a view into the current row: valid until the statement steps again, for
// readers that look a value up far more often than they keep it.
Result<std::string_view> col_text_view(const Stmt& st, int col);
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

// The columns of a row held as `member` of a larger row, each reached through that member: a row
// that is another row and more reads that row's table and adds its own columns after it.
template <typename O, typename... M>
constexpr Column<O, M...> column_within(O member, const Column<M...>& c) {
  return Column<O, M...>{c.name, std::tuple_cat(std::tuple<O>{member}, c.path)};
}
template <typename O, typename Columns> constexpr auto columns_within(O member, Columns columns) {
  return std::apply([&](const auto&... c) { return std::tuple{column_within(member, c)...}; },
                    columns);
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

// ---- Select lists ----

// The select list of a row ("id, shop_id, ..."), joined at compile time from its column table,
// so a query names each column once, where the table says which member it fills. A column's
// name is its expression as the query selects it.
template <typename R> struct SelectList {
  static constexpr auto chars = [] {
    constexpr auto columns = RowColumns<R>::columns();
    constexpr size_t size = std::apply(
        [](const auto&... c) { return (c.name.size() + ... + 0) + 2 * (sizeof...(c) - 1); },
        columns);
    std::array<char, size + 1> out{};
    size_t i = 0;
    std::apply(
        [&](const auto&... c) {
          auto put = [&](std::string_view name) {
            if (i > 0) out[i++] = ',', out[i++] = ' ';
            for (char ch : name) out[i++] = ch;
          };
          (put(c.name), ...);
        },
        columns);
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size() - 1};
};
template <typename R> inline constexpr std::string_view select_list = SelectList<R>::value;

// How many columns past its table a row's query selects for the caller to read itself: a
// column table says so with `static constexpr int extra_columns = N;`.
template <typename R> constexpr int extra_columns() {
  if constexpr (requires { RowColumns<R>::extra_columns; })
    return RowColumns<R>::extra_columns;
  else
    return 0;
}

// The name the engine gives a result column selected as `expression`: a column reference
// ("c.id") is named by its column ("id"), any other expression by its text.
std::string_view result_column_name(std::string_view expression);

// Refuses, as an internal error naming the statement, a statement whose result columns are not
// those of R's column table: their number (plus the row's extra columns) and each one's name.
// The refusal of a statement whose columns are not its row's: `col` -1 for their number.
AppError column_mismatch(const Stmt& st, int expected_count, int col, std::string_view expected);

template <typename R> Status check_row_columns(const Stmt& st) {
  constexpr auto columns = RowColumns<R>::columns();
  constexpr int n = static_cast<int>(std::tuple_size_v<std::remove_cvref_t<decltype(columns)>>);
  if (st.column_count() != n + extra_columns<R>())
    return core::fail(column_mismatch(st, n + extra_columns<R>(), -1, ""));
  Status out;
  int col = 0;
  std::apply(
      [&](const auto&... c) {
        ((out = out && st.column_name(col) != result_column_name(c.name)
                    ? core::fail(column_mismatch(st, n, col, c.name))
                    : out,
          ++col),
         ...);
      },
      columns);
  return out;
}

// A row whose query is made from its select list says so in its column table
// (`static constexpr bool selected = true;`); debug builds then check every statement it is read
// from against the table.
template <typename R>
concept SelectedRow = RowType<R> && requires {
  requires RowColumns<R>::selected;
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
#ifndef NDEBUG
    if constexpr (SelectedRow<R>) VANTOLO_TRY(check_row_columns<R>(st));
#endif
    R out{};
    Status status;
    int col = 0;
    std::apply(
        [&](const auto&... c) {
          ((status = status ? detail::read_column(st, col, c, out) : status, ++col), ...);
        },
        RowColumns<R>::columns());
    VANTOLO_TRY(std::move(status));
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
