// The writes of a synced row, whose sync columns are filled in one place. Every row of a synced
// table carries when it was made (created_at), when it last changed (updated_at) and the device
// that changed it (updated_by); the outbox triggers queue a row only when updated_by is this
// device, so a write that forgot one of them would be stored but never sent. An insert or update
// names only the row's own columns, and these functions add the sync columns, filled from the
// write's context, to SQL joined at compile time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "app/audit.hpp"
#include "core/error.hpp"
#include "db/query.hpp"

namespace vantolo::app {

namespace detail {

// A string literal as a template argument: insert_synced<"items", "id, shop_id, name">.
template <std::size_t N> struct SqlText {
  char chars[N]{};
  constexpr SqlText(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  // A copy to work on at compile time: with the sanitizers, GCC will not compare the address of
  // a template argument object with null, which string_view's search and string's append do.
  constexpr std::string str() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < N; ++i) out.push_back(chars[i]);
    return out;
  }
};

// Searching and appending by index: with the sanitizers, GCC cannot fold the null checks of
// string_view::find and string::append on a temporary's buffer at compile time.
constexpr std::size_t find_char(std::string_view s, char c) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}
constexpr bool contains(std::string_view s, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && s[i + k] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}
constexpr void append(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c);
}

constexpr std::string_view trim_sql(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The names of a column list ("id, shop_id, name"), in order; an empty name is kept, so a
// stray comma is caught by the checks below.
constexpr int column_count(std::string_view columns) {
  return static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
}
constexpr std::string_view column_at(std::string_view columns, int index) {
  for (int i = 0; i < index; ++i) columns.remove_prefix(find_char(columns, ',') + 1);
  return trim_sql(columns.substr(0, find_char(columns, ',')));
}

// A list of plain column names: none empty, none of the sync columns, none twice.
constexpr bool own_columns_only(std::string_view columns) {
  const int n = column_count(columns);
  for (int i = 0; i < n; ++i) {
    const std::string_view name = column_at(columns, i);
    if (name.empty() || name == "created_at" || name == "updated_at" || name == "updated_by")
      return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    for (int j = 0; j < i; ++j)
      if (column_at(columns, j) == name) return false;
  }
  return true;
}

// Whether `sql` names a sync column itself.
constexpr bool names_sync_column(std::string_view sql) {
  return contains(sql, "created_at") || contains(sql, "updated_at") || contains(sql, "updated_by");
}

// The highest parameter number (?N) in `sql`; 0 for none.
constexpr int highest_param(std::string_view sql) {
  int highest = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '?') continue;
    int n = 0;
    while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9')
      n = n * 10 + (sql[++i] - '0');
    highest = std::max(highest, n);
  }
  return highest;
}

constexpr void append_param(std::string& out, int n) {
  out.push_back('?');
  char digits[12]{};
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) out.push_back(digits[--count]);
}

// Holds the text `make` builds at compile time, for the prepared-statement cache to key on.
template <typename Make> struct JoinedSql {
  static constexpr std::size_t size = Make::text().size();
  static constexpr auto chars = [] {
    std::array<char, size + 1> out{};
    const std::string text = Make::text();
    std::copy(text.begin(), text.end(), out.begin());
    return out;
  }();
  static constexpr std::string_view value{chars.data(), size};
};

// "INSERT INTO t (own..., created_at, updated_at, updated_by) VALUES (?1, ..., ?n, ?n+1, ?n+1,
// ?n+2)", and for an upsert "ON CONFLICT (key) DO UPDATE SET set, updated_at =
// excluded.updated_at, updated_by = excluded.updated_by".
template <SqlText Table, SqlText Columns, SqlText Key, SqlText Set> struct InsertText {
  static constexpr int own = column_count(Columns.str());
  static_assert(own_columns_only(Columns.str()),
                "name the row's own columns, each once; the sync columns are added");
  static_assert(!names_sync_column(Set.str()), "an upsert's sync columns are added");
  static constexpr std::string text() {
    std::string out = "INSERT INTO ";
    append(out, Table.str());
    out += " (";
    append(out, trim_sql(Columns.str()));
    out += ", created_at, updated_at, updated_by) VALUES (";
    for (int i = 1; i <= own; ++i) {
      append_param(out, i);
      out += ", ";
    }
    append_param(out, own + 1);
    out += ", ";
    append_param(out, own + 1);
    out += ", ";
    append_param(out, own + 2);
    out += ')';
    if (!Key.str().empty()) {
      out += " ON CONFLICT (";
      append(out, Key.str());
      out += ") DO UPDATE SET ";
      if (!Set.str().empty()) {
        append(out, trim_sql(Set.str()));
        out += ", ";
      }
      out += "updated_at = excluded.updated_at, updated_by = excluded.updated_by";
    }
    return out;
  }
};

// "UPDATE t SET set, updated_at = ?n+1, updated_by = ?n+2 WHERE where", n the caller's values.
template <SqlText Table, SqlText Set, SqlText Where, int Values> struct UpdateText {
  static_assert(!names_sync_column(Set.str()) && !names_sync_column(Where.str()),
                "an update's sync columns are added");
  static_assert(std::max(highest_param(Set.str()), highest_param(Where.str())) == Values,
                "give one value for each parameter ?1 ... ?N of the update");
  static constexpr std::string text() {
    std::string out = "UPDATE ";
    append(out, Table.str());
    out += " SET ";
    append(out, trim_sql(Set.str()));
    out += ", updated_at = ";
    append_param(out, Values + 1);
    out += ", updated_by = ";
    append_param(out, Values + 2);
    out += " WHERE ";
    append(out, trim_sql(Where.str()));
    return out;
  }
};

}  // namespace detail

// The SQL insert_synced runs, for a test or a reader of the code.
template <detail::SqlText Table, detail::SqlText Columns>
inline constexpr std::string_view synced_insert_sql =
    detail::JoinedSql<detail::InsertText<Table, Columns, "", "">>::value;

// Inserts one row of a synced table: `values` fill `Columns` in order, and the row is stamped
// as made and changed now by this device.
template <detail::SqlText Table, detail::SqlText Columns, typename... A>
core::Status insert_synced(WriteCtx& ctx, A&&... values) {
  using Text = detail::InsertText<Table, Columns, "", "">;
  static_assert(sizeof...(A) == Text::own, "give one value for each column named");
  return db::execute(ctx.conn, detail::JoinedSql<Text>::value, std::forward<A>(values)..., ctx.at,
                     ctx.device_id);
}

// The same, where a row of the same `Key` may already be there: that row takes `Set` (written
// with excluded.column for the new values) and is stamped as changed now by this device; its
// created_at stays.
template <detail::SqlText Table, detail::SqlText Columns, detail::SqlText Key, detail::SqlText Set,
          typename... A>
core::Status upsert_synced(WriteCtx& ctx, A&&... values) {
  static_assert(!Key.str().empty(), "name the conflict key");
  using Text = detail::InsertText<Table, Columns, Key, Set>;
  static_assert(sizeof...(A) == Text::own, "give one value for each column named");
  return db::execute(ctx.conn, detail::JoinedSql<Text>::value, std::forward<A>(values)..., ctx.at,
                     ctx.device_id);
}

// Updates rows of a synced table: `Set` and `Where` take `values` as ?1 ... ?N, and each row
// changed is stamped as changed now by this device.
template <detail::SqlText Table, detail::SqlText Set, detail::SqlText Where, typename... A>
core::Status update_synced(WriteCtx& ctx, A&&... values) {
  using Text = detail::UpdateText<Table, Set, Where, static_cast<int>(sizeof...(A))>;
  return db::execute(ctx.conn, detail::JoinedSql<Text>::value, std::forward<A>(values)..., ctx.at,
                     ctx.device_id);
}

}  // namespace vantolo::app
