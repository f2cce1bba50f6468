// The rows of money paid out: expenses, suppliers and supplier entries, their query texts,
// column tables and JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/rows.hpp"

namespace vantolo::app {

// An expense as lists and single reads show it. Reversing rows never reach this type through
// EXPENSE_QUERY; they show only as the cancelled flag of the row they undo.
struct ExpenseRow {
  std::string id;
  std::string business_date;
  std::string category;
  std::optional<std::string> note;
  // add_expense lets through "cash" or "mobile_money"; expenses_today compares this text to pick
  // out the cash total.
  std::string method;
  int64_t amount = 0;
  // The name of the user who recorded it, taken from the users table when the row is read, so a
  // renamed user shows under the new name.
  std::string who;
  std::string at;
  // Not a stored column: it is worked out on each read from whether a live reversing row exists.
  bool cancelled = false;
  bool operator==(const ExpenseRow&) const = default;
};

// A supplier together with its account balance and latest activity, both computed from its entries
// at read time, so a copy goes stale as soon as another entry is written.
struct SupplierRow {
  std::string id;
  std::string shop_id;
  std::string name;
  std::string phone;
  std::optional<std::string> note;
  bool active = true;
  // Bills minus payments, over the whole account. Positive means the shop owes the supplier; it
  // turns negative when a bill that was already paid is cancelled.
  int64_t owed = 0;
  // Empty when the supplier has no live entries. Reversing rows count here, so cancelling an entry
  // moves this time forward too.
  std::optional<std::string> last_at;
  bool operator==(const SupplierRow&) const = default;
};

// A bill or a payment on a supplier's account. It doesn't say which supplier, so code that needs
// to know must read column 9 as well.
struct SupplierEntryRow {
  std::string id;
  std::string business_date;
  std::string kind;
  // Bills and payments are both entered as positive amounts; the kind decides which way they move
  // the balance.
  int64_t amount = 0;
  // Empty on bills entered through add_supplier_entry, set on its payments to "cash", "bank" or
  // "mobile_money".
  std::optional<std::string> method;
  std::optional<std::string> note;
  std::string who;
  std::string at;
  bool cancelled = false;
  bool operator==(const SupplierEntryRow&) const = default;
};

// The statement must come from a query that begins with the columns of the matching select list,
// in that order.
inline Result<ExpenseRow> read_expense_row(const db::Stmt& st) {
  return db::read_row<ExpenseRow>(st);
}
inline Result<SupplierRow> read_supplier_row(const db::Stmt& st) {
  return db::read_row<SupplierRow>(st);
}
// Reads columns 0 to 8; column 9 (the supplier's id) is the caller's.
inline Result<SupplierEntryRow> read_supplier_entry_row(const db::Stmt& st) {
  return db::read_row<SupplierEntryRow>(st);
}

}  // namespace vantolo::app

// Pairs each SQL expression with the member it fills. The aliases e and u are those that
// kFromExpenses declares, so the two must change together.
template <> struct vantolo::db::RowColumns<vantolo::app::ExpenseRow> {
  using T = vantolo::app::ExpenseRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    // The cancelled test looks for a row pointing back at this one and ignores deleted rows, so
    // deleting a reversal makes the expense live again.
    return std::tuple{
        column("e.id", &T::id),
        column("e.business_date", &T::business_date),
        column("e.category", &T::category),
        column("e.note", &T::note),
        column("e.method", &T::method),
        column("e.amount", &T::amount),
        column("u.name", &T::who),
        column("e.created_at", &T::at),
        column("EXISTS (SELECT 1 FROM expenses x WHERE x.reverses_id = e.id AND x.deleted_at IS "
               "NULL)",
               &T::cancelled),
    };
  }
};

// Both computed columns are subqueries over supplier_entries, so a supplier with no entries still
// gets its row.
template <> struct vantolo::db::RowColumns<vantolo::app::SupplierRow> {
  using T = vantolo::app::SupplierRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    // Reversing rows are summed along with the rest, which is how a cancelled entry drops out
    // without a filter: a bill of 7000, a payment of 3000 and its reversal of -3000 give 7000 -
    // 3000 + 3000 = 7000. SUM over no rows is NULL, so COALESCE turns it into 0 for the plain
    // integer member.
    return std::tuple{
        column("s.id", &T::id),
        column("s.shop_id", &T::shop_id),
        column("s.name", &T::name),
        column("s.phone", &T::phone),
        column("s.note", &T::note),
        column("s.active", &T::active),
        column("COALESCE((SELECT SUM(CASE WHEN kind = 'bill' THEN amount ELSE -amount END) "
               "FROM supplier_entries e WHERE e.supplier_id = s.id AND e.deleted_at IS NULL), 0)",
               &T::owed),
        column("(SELECT MAX(created_at) FROM supplier_entries e WHERE e.supplier_id = s.id AND "
               "e.deleted_at IS NULL)",
               &T::last_at),
    };
  }
};

// Column 9 (the supplier's id) is left to the caller.
template <> struct vantolo::db::RowColumns<vantolo::app::SupplierEntryRow> {
  using T = vantolo::app::SupplierEntryRow;
  static constexpr bool selected = true;
  static constexpr int extra_columns = 1;  // the supplier's id
  // Nine columns, numbered 0 to 8. Adding one here shifts the supplier's id, so the numbers given
  // in the comments around it would have to move as well.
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
        column("EXISTS (SELECT 1 FROM supplier_entries x WHERE x.reverses_id = e.id AND "
               "x.deleted_at IS NULL)",
               &T::cancelled),
    };
  }
};

// The JSON form uses the member names as keys and includes the computed cancelled flag, so a
// client can mark a cancelled expense without seeing its reversal.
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

// Sends the balance and the last entry's time along with the stored fields.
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

// Carries no supplier id; in SupplierAccount the entries travel beside the supplier they belong
// to.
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

namespace vantolo::app {

namespace detail {
// Dropping rows with a reverses_id keeps reversals out of the lists. The text stops after a
// condition so that callers can append " AND ..." or an ORDER BY. The inner join means an expense
// shows only if its user's row exists.
inline constexpr std::string_view kFromExpenses =
    "\nFROM expenses e JOIN users u ON u.id = e.user_id\n"
    "WHERE e.deleted_at IS NULL AND e.reverses_id IS NULL";
// Filters on deletion alone, so inactive suppliers are included.
inline constexpr std::string_view kFromSuppliers = "\nFROM suppliers s WHERE s.deleted_at IS NULL";
// Starts with a comma because it continues the select list: e.supplier_id lands right after the
// nine entry columns, as column 9.
inline constexpr std::string_view kSupplierIdFromEntries =
    ", e.supplier_id\nFROM supplier_entries e JOIN users u ON u.id = e.user_id\n"
    "WHERE e.deleted_at IS NULL AND e.reverses_id IS NULL";
// These three stand below the column tables because a template specialization must be declared
// before its first use.
inline constexpr std::string_view EXPENSE_COLUMNS = db::select_list<ExpenseRow>;
inline constexpr std::string_view SUPPLIER_COLUMNS = db::select_list<SupplierRow>;
inline constexpr std::string_view SUPPLIER_ENTRY_COLUMNS = db::select_list<SupplierEntryRow>;
}  // namespace detail

// Expenses that are not themselves cancelling rows, each with its cancelled flag; e.g.
// + " AND e.shop_id = ?1 AND e.business_date BETWEEN ?2 AND ?3 ORDER BY e.created_at DESC".
inline constexpr std::string_view EXPENSE_QUERY =
    detail::Join<detail::kSelect, detail::EXPENSE_COLUMNS, detail::kFromExpenses>::value;

// Suppliers with what the shop owes each and the time of the last entry; e.g.
// + " AND s.shop_id = ?1 ORDER BY s.active DESC, s.name COLLATE NOCASE".
inline constexpr std::string_view SUPPLIER_QUERY =
    detail::Join<detail::kSelect, detail::SUPPLIER_COLUMNS, detail::kFromSuppliers>::value;

// Supplier entries that are not cancelling rows; column 9 is the supplier's id, which the reader
// leaves to the caller. E.g. + " AND e.supplier_id = ?1 ORDER BY e.created_at DESC".
inline constexpr std::string_view SUPPLIER_ENTRY_QUERY =
    detail::Join<detail::kSelect, detail::SUPPLIER_ENTRY_COLUMNS,
                 detail::kSupplierIdFromEntries>::value;

}  // namespace vantolo::app
