// Row readers: the fixed column lists of the shared queries, the records they
// fill, and the readers that turn one result row into a record with a checked
// conversion per column.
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
inline constexpr std::string_view kFromItems = " FROM items";
inline constexpr std::string_view kFromDayCloses =
    " FROM day_closes c JOIN users u ON u.id = c.closed_by"
    " LEFT JOIN users e ON e.id = c.explained_by WHERE c.deleted_at IS NULL "
    "AND ";
}  // namespace detail

// ---- Fixed query texts. Callers append their own condition, ordering and
// limit. ----

// The 18 item columns, in the order read_item_row reads them.
inline constexpr std::string_view ITEM_COLUMNS =
    "id, shop_id, name, category_id, generic_name, strength, form, barcode, "
    "base_unit, "
    "pack_unit, pack_size, cost_price, sell_price, reorder_level, rx_only, "
    "active, pack_price, "
    "wholesale_price";
// "SELECT <ITEM_COLUMNS> FROM items"; e.g. + " WHERE id = ?1 AND deleted_at IS
// NULL".
inline constexpr std::string_view ITEM_QUERY =
    detail::Join<detail::kSelect, ITEM_COLUMNS, detail::kFromItems>::value;

// A batch with its on-hand quantity; e.g. + " WHERE b.id = ?1 AND b.deleted_at
// IS NULL".
inline constexpr std::string_view BATCH_QUERY =
    "SELECT b.id, b.shop_id, b.item_id, b.batch_no, b.expiry_date, "
    "b.cost_price, b.received_at,\n"
    "COALESCE((SELECT SUM(m.qty) FROM stock_movements m WHERE m.batch_id = "
    "b.id AND "
    "m.deleted_at IS NULL), 0)\n"
    "FROM batches b";

// The 24 day-close columns (c: the close, u: who closed, e: who explained).
inline constexpr std::string_view DAY_CLOSE_COLUMNS =
    "c.id, c.business_date, c.opening_float, c.cash_sales, c.cash_repayments, "
    "c.cash_refunds, "
    "c.mobile_money, c.credit, c.mobile_money_repayments, c.sales_count, "
    "c.voids_count, "
    "c.sales_total, c.discounts, c.cash_expected, c.cash_counted, "
    "c.difference, c.cash_left, "
    "c.note, u.name, c.closed_at, c.explanation, e.name, c.explained_at, "
    "c.cash_paid_out";
// Ends in "WHERE c.deleted_at IS NULL AND ": one of the three conditions below
// completes it.
inline constexpr std::string_view DAY_CLOSE_QUERY =
    detail::Join<detail::kSelect, DAY_CLOSE_COLUMNS, detail::kFromDayCloses>::value;
// ?1 shop, ?2 date: the latest close before the date.
inline constexpr std::string_view DAY_CLOSE_BEFORE_DATE =
    "c.shop_id = ?1 AND c.business_date < ?2 ORDER BY c.business_date DESC "
    "LIMIT 1";
// ?1 shop, ?2 close id.
inline constexpr std::string_view DAY_CLOSE_BY_ID = "c.shop_id = ?1 AND c.id = ?2";
// ?1 shop, ?2 how many: the most recent closes, newest first.
inline constexpr std::string_view DAY_CLOSE_RECENT =
    "c.shop_id = ?1 ORDER BY c.business_date DESC LIMIT ?2";

// Expenses that are not themselves cancelling rows, each with its cancelled
// flag; e.g.
// + " AND e.shop_id = ?1 AND e.business_date BETWEEN ?2 AND ?3 ORDER BY
// e.created_at DESC".
inline constexpr std::string_view EXPENSE_QUERY =
    "SELECT e.id, e.business_date, e.category, e.note, e.method, e.amount, "
    "u.name, e.created_at,\n"
    "EXISTS (SELECT 1 FROM expenses x WHERE x.reverses_id = e.id AND "
    "x.deleted_at IS NULL)\n"
    "FROM expenses e JOIN users u ON u.id = e.user_id\n"
    "WHERE e.deleted_at IS NULL AND e.reverses_id IS NULL";

// Suppliers with what the shop owes each and the time of the last entry; e.g.
// + " AND s.shop_id = ?1 ORDER BY s.active DESC, s.name COLLATE NOCASE".
inline constexpr std::string_view SUPPLIER_QUERY =
    "SELECT s.id, s.shop_id, s.name, s.phone, s.note, s.active,\n"
    "COALESCE((SELECT SUM(CASE WHEN kind = 'bill' THEN amount ELSE -amount "
    "END) FROM "
    "supplier_entries e\n"
    "WHERE e.supplier_id = s.id AND e.deleted_at IS NULL), 0),\n"
    "(SELECT MAX(created_at) FROM supplier_entries e WHERE e.supplier_id = "
    "s.id AND "
    "e.deleted_at IS NULL)\n"
    "FROM suppliers s WHERE s.deleted_at IS NULL";

// Supplier entries that are not cancelling rows; column 9 is the supplier's id,
// which the reader leaves to the caller. E.g. + " AND e.supplier_id = ?1 ORDER
// BY e.created_at DESC".
inline constexpr std::string_view SUPPLIER_ENTRY_QUERY =
    "SELECT e.id, e.business_date, e.kind, e.amount, e.method, e.note, u.name, "
    "e.created_at,\n"
    "EXISTS (SELECT 1 FROM supplier_entries x WHERE x.reverses_id = e.id AND "
    "x.deleted_at IS "
    "NULL), e.supplier_id\n"
    "FROM supplier_entries e JOIN users u ON u.id = e.user_id\n"
    "WHERE e.deleted_at IS NULL AND e.reverses_id IS NULL";

// ---- Records ----

// One live row of `items`. Prices in hundredths per base unit; cost_price in
// cost units.
struct Item {
  std::string id;
  std::string shop_id;
  std::string name;
  std::optional<std::string> category_id;
  std::optional<std::string> generic_name;
  std::optional<std::string> strength;
  std::optional<std::string> form;
  std::optional<std::string> barcode;
  std::string base_unit;
  std::optional<std::string> pack_unit;
  std::optional<int64_t> pack_size;
  int64_t cost_price = 0;
  int64_t sell_price = 0;
  int64_t reorder_level = 0;
  bool rx_only = false;
  bool active = true;
  std::optional<int64_t> pack_price;
  std::optional<int64_t> wholesale_price;
  bool operator==(const Item&) const = default;
};

// A batch with its balance (`qty`, the sum of its live movements).
struct BatchStock {
  std::string id;
  std::string shop_id;
  std::string item_id;
  std::optional<std::string> batch_no;
  std::optional<std::string> expiry_date;
  std::optional<int64_t> cost_price;
  std::string received_at;
  int64_t qty = 0;
  bool operator==(const BatchStock&) const = default;
};

// The twelve figures of one business date, hundredths of a leone and counts.
struct DayFigures {
  int64_t opening_float = 0;
  int64_t cash_sales = 0;
  int64_t cash_repayments = 0;
  int64_t cash_refunds = 0;
  int64_t cash_paid_out = 0;
  int64_t mobile_money = 0;
  int64_t credit = 0;
  int64_t mobile_money_repayments = 0;
  int64_t sales_count = 0;
  int64_t voids_count = 0;
  int64_t sales_total = 0;
  int64_t discounts = 0;
  bool operator==(const DayFigures&) const = default;
};

// One close as shown; closed_by and explained_by are people's names, not ids.
struct DayClose {
  std::string id;
  std::string business_date;
  DayFigures figures;
  int64_t cash_expected = 0;
  int64_t cash_counted = 0;
  int64_t difference = 0;
  int64_t cash_left = 0;
  std::optional<std::string> note;
  std::string closed_by;
  std::string closed_at;
  std::optional<std::string> explanation;
  std::optional<std::string> explained_by;
  std::optional<std::string> explained_at;
  bool operator==(const DayClose&) const = default;
};

struct ExpenseRow {
  std::string id;
  std::string business_date;
  std::string category;
  std::optional<std::string> note;
  std::string method;
  int64_t amount = 0;
  std::string who;
  std::string at;
  bool cancelled = false;
  bool operator==(const ExpenseRow&) const = default;
};

struct SupplierRow {
  std::string id;
  std::string shop_id;
  std::string name;
  std::string phone;
  std::optional<std::string> note;
  bool active = true;
  int64_t owed = 0;
  std::optional<std::string> last_at;
  bool operator==(const SupplierRow&) const = default;
};

struct SupplierEntryRow {
  std::string id;
  std::string business_date;
  std::string kind;
  int64_t amount = 0;
  std::optional<std::string> method;
  std::optional<std::string> note;
  std::string who;
  std::string at;
  bool cancelled = false;
  bool operator==(const SupplierEntryRow&) const = default;
};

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

// ---- Readers of one row ----

Result<Item> read_item_row(const db::Stmt& st);
Result<BatchStock> read_batch_row(const db::Stmt& st);
Result<DayClose> read_day_close_row(const db::Stmt& st);
Result<ExpenseRow> read_expense_row(const db::Stmt& st);
Result<SupplierRow> read_supplier_row(const db::Stmt& st);
// Reads columns 0 to 8; column 9 (the supplier's id) is the caller's.
Result<SupplierEntryRow> read_supplier_entry_row(const db::Stmt& st);

// ---- Readers that run the statement ----

// Binds the two texts to ?1 and ?2 of a statement that takes exactly two
// parameters and reads its first row as a close.
Result<DayClose> query_day_close_row(db::Stmt& st, std::string_view p1, std::string_view p2);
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

// ---- Column tables: the order of each query's columns ----

template <> struct vantolo::db::RowColumns<vantolo::app::Item> {
  using T = vantolo::app::Item;
  static constexpr auto columns() {
    return std::tuple{
        column("id", &T::id),
        column("shop_id", &T::shop_id),
        column("name", &T::name),
        column("category_id", &T::category_id),
        column("generic_name", &T::generic_name),
        column("strength", &T::strength),
        column("form", &T::form),
        column("barcode", &T::barcode),
        column("base_unit", &T::base_unit),
        column("pack_unit", &T::pack_unit),
        column("pack_size", &T::pack_size),
        column("cost_price", &T::cost_price),
        column("sell_price", &T::sell_price),
        column("reorder_level", &T::reorder_level),
        column("rx_only", &T::rx_only),
        column("active", &T::active),
        column("pack_price", &T::pack_price),
        column("wholesale_price", &T::wholesale_price),
    };
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::BatchStock> {
  using T = vantolo::app::BatchStock;
  static constexpr auto columns() {
    return std::tuple{
        column("b.id", &T::id),
        column("b.shop_id", &T::shop_id),
        column("b.item_id", &T::item_id),
        column("b.batch_no", &T::batch_no),
        column("b.expiry_date", &T::expiry_date),
        column("b.cost_price", &T::cost_price),
        column("b.received_at", &T::received_at),
        column("on hand", &T::qty),
    };
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::DayClose> {
  using T = vantolo::app::DayClose;
  using F = vantolo::app::DayFigures;
  static constexpr auto columns() {
    return std::tuple{
        column("c.id", &T::id),
        column("c.business_date", &T::business_date),
        column("c.opening_float", &T::figures, &F::opening_float),
        column("c.cash_sales", &T::figures, &F::cash_sales),
        column("c.cash_repayments", &T::figures, &F::cash_repayments),
        column("c.cash_refunds", &T::figures, &F::cash_refunds),
        column("c.mobile_money", &T::figures, &F::mobile_money),
        column("c.credit", &T::figures, &F::credit),
        column("c.mobile_money_repayments", &T::figures, &F::mobile_money_repayments),
        column("c.sales_count", &T::figures, &F::sales_count),
        column("c.voids_count", &T::figures, &F::voids_count),
        column("c.sales_total", &T::figures, &F::sales_total),
        column("c.discounts", &T::figures, &F::discounts),
        column("c.cash_expected", &T::cash_expected),
        column("c.cash_counted", &T::cash_counted),
        column("c.difference", &T::difference),
        column("c.cash_left", &T::cash_left),
        column("c.note", &T::note),
        column("u.name", &T::closed_by),
        column("c.closed_at", &T::closed_at),
        column("c.explanation", &T::explanation),
        column("e.name", &T::explained_by),
        column("c.explained_at", &T::explained_at),
        column("c.cash_paid_out", &T::figures, &F::cash_paid_out),
    };
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::ExpenseRow> {
  using T = vantolo::app::ExpenseRow;
  static constexpr auto columns() {
    return std::tuple{
        column("e.id", &T::id),
        column("e.business_date", &T::business_date),
        column("e.category", &T::category),
        column("e.note", &T::note),
        column("e.method", &T::method),
        column("e.amount", &T::amount),
        column("u.name", &T::who),
        column("e.created_at", &T::at),
        column("cancelled", &T::cancelled),
    };
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::SupplierRow> {
  using T = vantolo::app::SupplierRow;
  static constexpr auto columns() {
    return std::tuple{
        column("s.id", &T::id),     column("s.shop_id", &T::shop_id),
        column("s.name", &T::name), column("s.phone", &T::phone),
        column("s.note", &T::note), column("s.active", &T::active),
        column("owed", &T::owed),   column("last entry", &T::last_at),
    };
  }
};

// Column 9 (the supplier's id) is left to the caller.
template <> struct vantolo::db::RowColumns<vantolo::app::SupplierEntryRow> {
  using T = vantolo::app::SupplierEntryRow;
  static constexpr auto columns() {
    return std::tuple{
        column("e.id", &T::id),
        column("e.business_date", &T::business_date),
        column("e.kind", &T::kind),
        column("e.amount", &T::amount),
        column("e.method", &T::method),
        column("e.note", &T::note),
        column("u.name", &T::who),
        column("e.created_at", &T::at),
        column("cancelled", &T::cancelled),
    };
  }
};

// ---- JSON forms: members in the order the replies give them ----

// The five cash figures are written together as "cash".
template <> struct vantolo::core::JsonRecord<vantolo::app::DayFigures> {
  static constexpr std::string_view name = "DayFigures";
  static auto fields() {
    using R = vantolo::app::DayFigures;
    return std::tuple{
        group("cash", field("opening_float", &R::opening_float),
              field("cash_sales", &R::cash_sales), field("cash_repayments", &R::cash_repayments),
              field("cash_refunds", &R::cash_refunds), field("cash_paid_out", &R::cash_paid_out)),
        field("mobile_money", &R::mobile_money),
        field("credit", &R::credit),
        field("mobile_money_repayments", &R::mobile_money_repayments),
        field("sales_count", &R::sales_count),
        field("voids_count", &R::voids_count),
        field("sales_total", &R::sales_total),
        field("discounts", &R::discounts)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::DayClose> {
  static constexpr std::string_view name = "DayClose";
  static auto fields() {
    using R = vantolo::app::DayClose;
    return std::tuple{field("id", &R::id),
                      field("business_date", &R::business_date),
                      field("figures", &R::figures),
                      field("cash_expected", &R::cash_expected),
                      field("cash_counted", &R::cash_counted),
                      field("difference", &R::difference),
                      field("cash_left", &R::cash_left),
                      field("note", &R::note),
                      field("closed_by", &R::closed_by),
                      field("closed_at", &R::closed_at),
                      field("explanation", &R::explanation),
                      field("explained_by", &R::explained_by),
                      field("explained_at", &R::explained_at)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ExpenseRow> {
  static constexpr std::string_view name = "ExpenseRow";
  static auto fields() {
    using R = vantolo::app::ExpenseRow;
    return std::tuple{field("id", &R::id),
                      field("business_date", &R::business_date),
                      field("category", &R::category),
                      field("note", &R::note),
                      field("method", &R::method),
                      field("amount", &R::amount),
                      field("who", &R::who),
                      field("at", &R::at),
                      field("cancelled", &R::cancelled)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SupplierRow> {
  static constexpr std::string_view name = "SupplierRow";
  static auto fields() {
    using R = vantolo::app::SupplierRow;
    return std::tuple{field("id", &R::id),     field("shop_id", &R::shop_id),
                      field("name", &R::name), field("phone", &R::phone),
                      field("note", &R::note), field("active", &R::active),
                      field("owed", &R::owed), field("last_at", &R::last_at)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SupplierEntryRow> {
  static constexpr std::string_view name = "SupplierEntryRow";
  static auto fields() {
    using R = vantolo::app::SupplierEntryRow;
    return std::tuple{field("id", &R::id),
                      field("business_date", &R::business_date),
                      field("kind", &R::kind),
                      field("amount", &R::amount),
                      field("method", &R::method),
                      field("note", &R::note),
                      field("who", &R::who),
                      field("at", &R::at),
                      field("cancelled", &R::cancelled)};
  }
};
