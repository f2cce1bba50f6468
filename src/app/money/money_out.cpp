// Expenses and suppliers: the checks, the ledger writes with their audit entries, and the reads
// of the day's expenses and of what the shop owes each supplier.
#include "app/money/money_out.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/business_date.hpp"
#include "app/people/session.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/input_rules.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

// An entry as read for a cancel: the listed row and the supplier it belongs to.
struct EntryOfSupplier {
  // Holds the entry in the shape the supplier's page lists it, which has no supplier id.
  SupplierEntryRow row;
  // Needed by cancel_supplier_entry, because the reversing row must be booked to the same supplier
  // as the entry it undoes.
  std::string supplier_id;
};

// The shared query texts already end inside a WHERE clause, so a suffix that adds a condition has
// to begin with " AND", leading space included.
std::string with(std::string_view query, std::string_view suffix) {
  return std::string(query) + std::string(suffix);
}

// Binds the shop as ?1 and the expense as ?2. EXPENSE_QUERY leaves out reversing rows, so the id
// of a reversal finds nothing here and a reversal can't itself be cancelled. The string is built
// on first use and lives as long as the program, which is why a reference can be returned.
const std::string& expense_by_id() {
  static const std::string q = with(EXPENSE_QUERY, " AND e.shop_id = ?1 AND e.id = ?2");
  return q;
}

// Matches inactive suppliers too, since only deleted ones are left out; save_supplier depends on
// this to switch a supplier back on.
const std::string& supplier_by_id() {
  static const std::string q = with(SUPPLIER_QUERY, " AND s.shop_id = ?1 AND s.id = ?2");
  return q;
}

// Compares keys exactly, never labels: "fuel" is accepted, "Fuel / generator" and "Fuel" are not.
bool is_category(std::string_view key) {
  for (const auto& [k, label] : EXPENSE_CATEGORIES)
    if (k == key) return true;
  return false;
}

}  // namespace

}  // namespace vantolo::app

// Lets one query_found call fill both the nested row and the supplier id from a
// SUPPLIER_ENTRY_QUERY result.
template <> struct vantolo::db::RowColumns<vantolo::app::EntryOfSupplier> {
  using T = vantolo::app::EntryOfSupplier;
  using E = vantolo::app::SupplierEntryRow;
  static constexpr bool selected = true;
  // The entry as the supplier's list reads it, then the column that list leaves to its caller.
  static constexpr auto columns() {
    // The order must follow the select list: the nine columns of the entry row first, then
    // e.supplier_id, which the query text appends last.
    return std::tuple_cat(columns_within(&T::row, RowColumns<E>::columns()),
                          std::tuple{column("e.supplier_id", &T::supplier_id)});
  }
};

namespace vantolo::app {

// For an unknown key the result is a view of the caller's own text, so that text must outlive the
// label.
std::string_view expense_category_label(std::string_view key) {
  for (const auto& [k, label] : EXPENSE_CATEGORIES)
    if (k == key) return label;
  return key;
}

// ---- Ledger writes ----

Result<std::string> insert_expense(WriteCtx& ctx, const ExpenseFields& e) {
  // The id is made from the write's own timestamp, and version 7 UUIDs begin with the time, so ids
  // follow the order of writes to the millisecond.
  std::string id = platform::new_uuid_v7(ctx.at_ms);
  VANTOLO_TRY(
      insert_synced<"expenses", "id, shop_id, business_date, category, note, method, amount, "
                                "reverses_id, user_id, device_id">(
          ctx, id, e.shop_id, e.business_date, e.category, e.note, e.method, e.amount,
          e.reverses_id, e.user_id, ctx.device_id));
  return id;
}

// Books bills, payments and their reversals alike: the sign of the amount and reverses_id tell
// them apart, not the kind. The device comes from the write context, so callers can't set it.
Result<std::string> insert_supplier_entry(WriteCtx& ctx, const SupplierEntryFields& e) {
  std::string id = platform::new_uuid_v7(ctx.at_ms);
  VANTOLO_TRY(insert_synced<"supplier_entries",
                            "id, shop_id, supplier_id, business_date, kind, amount, method, note, "
                            "ref_id, reverses_id, user_id, device_id">(
      ctx, id, e.shop_id, e.supplier_id, e.business_date, e.kind, e.amount, e.method, e.note,
      e.ref_id, e.reverses_id, e.user_id, ctx.device_id));
  return id;
}

// Takes an open connection so that it can run inside a write as well as under a plain lock. In a
// write it sees the rows inserted just before it, which add_supplier_entry uses to answer the new
// balance.
Result<SupplierRow> load_supplier(db::Conn& conn, std::string_view shop_id,
                                  std::string_view supplier_id) {
  return db::query_found<SupplierRow>(conn, AppError::not_found("supplier"), supplier_by_id(),
                                      shop_id, supplier_id);
}

// ---- Expenses ----

Result<ExpenseDay> expenses_today(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::RecordExpense, app.clock().now_unix()));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));
  // The day is given as a range with the same date at both ends. The rowid settles the order of
  // expenses that share a created_at, so the later insert still comes first.
  static const std::string q =
      with(EXPENSE_QUERY,
           " AND e.shop_id = ?1 AND e.business_date BETWEEN ?2 AND ?3 ORDER BY e.created_at DESC, "
           "e.rowid DESC");
  ExpenseDay day;
  day.business_date = date;
  {
    // The lock covers just the read; the totals are added up after it is released.
    auto g = app.shared().lock();
    auto rows = VANTOLO_TRY(db::query_all<ExpenseRow>(g.conn(), q, session.shop_id, date, date));
    day.expenses = std::move(rows);
  }
  for (const auto& e : day.expenses) {
    // A cancelled expense stays in the list but not in the totals. Its negative reversal is never
    // listed, so counting the original would overstate the day. Cash 500, mobile money 300 and a
    // cancelled cash 200 give a total of 800 and a cash total of 500.
    if (e.cancelled) continue;
    day.total += e.amount;
    if (e.method == "cash") day.cash_total += e.amount;
  }
  return day;
}

// Checks the input before opening the write, then inserts the expense and its audit entry in one
// write and reads the stored row back for the caller.
Result<ExpenseRow> add_expense(App& app, const NewExpenseInput& input) {
  auto session = VANTOLO_TRY(authorize(app, Action::RecordExpense, app.clock().now_unix()));
  if (!is_category(input.category))
    return fail(core::invalid_input("choose what the money was for"));
  if (input.method != "cash" && input.method != "mobile_money")
    return fail(core::invalid_input("an expense is paid in cash or by mobile money"));
  VANTOLO_TRY(core::check_amount(input.amount));
  // The flag is true for the "other" category alone; supplier and entry notes pass false.
  auto note = VANTOLO_TRY(core::check_money_out_note(input.note, input.category == "other"));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  auto id = VANTOLO_TRY(app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    // The fields are filled by position, so a change to the order in ExpenseFields must be carried
    // over here. The nullopt is reverses_id: this row cancels nothing.
    auto id = VANTOLO_TRY(
        insert_expense(ctx, ExpenseFields{session.shop_id, date, input.category, note, input.method,
                                          input.amount, std::nullopt, session.user_id}));
    // An absent note is logged as an explicit null, so the audit detail has the same four keys for
    // each added expense.
    nlohmann::json detail{{"amount", input.amount},
                          {"category", input.category},
                          {"method", input.method},
                          {"note", note ? nlohmann::json(*note) : nlohmann::json(nullptr)}};
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "expense.add", "expense", id,
                            std::move(detail)));
    return id;
  }));
  // Read back through the expense query because the input lacks what the row shows: the id, the
  // time and the user's name, which comes from a join.
  auto g = app.shared().lock();
  return db::query_found<ExpenseRow>(g.conn(), AppError::not_found("expense"), expense_by_id(),
                                     session.shop_id, id);
}

// Leaves the original row untouched and adds a second one with the opposite amount that points at
// it. From then on the query reports the original as cancelled.
Status cancel_expense(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSuppliers, app.clock().now_unix()));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  return app.shared().write([&](WriteCtx& ctx) -> Status {
    // Read inside the write, so the checks below and the reversal work on the same state;
    // otherwise two cancels could both find the expense live.
    auto found = VANTOLO_TRY(db::query_found<ExpenseRow>(ctx.conn, AppError::not_found("expense"),
                                                         expense_by_id(), session.shop_id, id));
    const ExpenseRow& e = found;
    if (e.cancelled) return fail(core::invalid_input("this expense is already cancelled"));
    // Only an expense of the current business date can be cancelled, so the reversal below carries
    // that date too and both rows fall in the same day.
    if (e.business_date != date)
      return fail(core::invalid_input("that day is closed: its expenses can't be cancelled"));
    // Cancelling an expense of 700 writes a row of -700 with the same category, method and note,
    // so a plain sum over both rows is 0.
    auto reversal = VANTOLO_TRY(
        insert_expense(ctx, ExpenseFields{session.shop_id, e.business_date, e.category, e.note,
                                          e.method, -e.amount, e.id, session.user_id}));
    // The audit entry is filed under the reversal's id, while its detail gives the original's
    // positive amount and the name of the person who recorded it.
    return write_audit(
        ctx, session.shop_id, session.user_id, "expense.cancel", "expense", reversal,
        nlohmann::json{{"amount", e.amount}, {"by", e.who}, {"category", e.category}});
  });
}

// ---- Suppliers ----

Result<std::vector<SupplierRow>> list_suppliers(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSuppliers, app.clock().now_unix()));
  // Active suppliers come first, then names regardless of case; the id keeps the order stable when
  // names compare equal.
  static const std::string q =
      with(SUPPLIER_QUERY, " AND s.shop_id = ?1 ORDER BY s.active DESC, s.name COLLATE NOCASE, "
                           "s.id");
  auto g = app.shared().lock();
  return db::query_all<SupplierRow>(g.conn(), q, session.shop_id);
}

Result<SupplierAccount> get_supplier(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSuppliers, app.clock().now_unix()));
  // Filters by supplier alone, not by shop, so it may run only after load_supplier has matched the
  // supplier to the session's shop.
  static const std::string q =
      with(SUPPLIER_ENTRY_QUERY,
           " AND e.supplier_id = ?1 ORDER BY e.created_at DESC, e.rowid DESC LIMIT "
           "?2");
  auto g = app.shared().lock();
  auto supplier = VANTOLO_TRY(load_supplier(g.conn(), session.shop_id, id));
  // The limit shortens the list only. The balance in supplier.owed is summed by the database over
  // all live entries, so the listed rows need not add up to it.
  auto entries =
      VANTOLO_TRY(db::query_all<SupplierEntryRow>(g.conn(), q, id, SUPPLIER_PAGE_ENTRIES));
  return SupplierAccount{std::move(supplier), std::move(entries)};
}

// Without an id it adds a supplier, with one it updates that supplier; both answer the id. The
// active flag is applied on an update only.
Result<std::string> save_supplier(App& app, const std::optional<std::string>& id,
                                  const SupplierInput& supplier, bool active) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSuppliers, app.clock().now_unix()));
  std::string name = core::trim(supplier.name);
  if (name.empty()) return fail(core::invalid_input("enter the supplier's name"));
  // Counted after trimming, so outer spaces don't use up the limit: 60 characters pass, 61 are
  // refused.
  if (core::char_count(name) > 60)
    return fail(core::invalid_input("the name is too long (60 characters at most)"));
  std::string phone = core::trim(supplier.phone);
  if (core::char_count(phone) > 30)
    return fail(core::invalid_input("the phone number is too long"));
  auto note = VANTOLO_TRY(core::check_money_out_note(supplier.note, false));

  return app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    // Looked up inside the write so that no other save can take the name between the check and the
    // insert. Inactive suppliers count as well, as only deleted ones are skipped.
    auto same = VANTOLO_TRY(db::query_all<std::string>(
        ctx.conn,
        "SELECT id FROM suppliers WHERE shop_id = ?1 AND name = ?2 COLLATE NOCASE AND "
        "deleted_at IS NULL",
        session.shop_id, name));
    // On an update the supplier's own row is passed over, so its phone can change while the name
    // stays. A new supplier has no id, so one match is enough to refuse it.
    for (const auto& other : same)
      if (!id || other != *id)
        return fail(
            core::invalid_input(fmt::format("there is already a supplier called {}", name)));

    if (!id) {
      std::string new_id = platform::new_uuid_v7(ctx.at_ms);
      VANTOLO_TRY(insert_synced<"suppliers", "id, shop_id, name, phone, note">(
          ctx, new_id, session.shop_id, name, phone, note));
      VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "supplier.add", "supplier",
                              new_id, nlohmann::json{{"name", name}}));
      return new_id;
    }
    // Called for its check, not its result: the update below matches on id alone, so this is what
    // refuses a supplier that is deleted or belongs to another shop.
    VANTOLO_TRY(load_supplier(ctx.conn, session.shop_id, *id));
    VANTOLO_TRY(
        update_synced<"suppliers", "name = ?2, phone = ?3, note = ?4, active = ?5", "id = ?1">(
            ctx, *id, name, phone, note, active));
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "supplier.update", "supplier",
                            *id, nlohmann::json{{"active", active}, {"name", name}}));
    return *id;
  });
}

// Records a bill or a payment and answers what the shop owes the supplier afterwards.
Result<int64_t> add_supplier_entry(App& app, const NewEntryInput& input) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSuppliers, app.clock().now_unix()));
  VANTOLO_TRY(core::check_amount(input.amount));
  // Stays empty for a bill, even when the input names a method, so the row and the audit detail
  // carry none.
  std::optional<std::string> method;
  if (input.kind == "payment") {
    if (!input.method ||
        (*input.method != "cash" && *input.method != "bank" && *input.method != "mobile_money"))
      return fail(core::invalid_input("say how the supplier was paid"));
    method = input.method;
  } else if (input.kind != "bill") {
    return fail(core::invalid_input("choose a bill or a payment"));
  }
  auto note = VANTOLO_TRY(core::check_money_out_note(input.note, false));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  return app.shared().write([&](WriteCtx& ctx) -> Result<int64_t> {
    auto supplier = VANTOLO_TRY(load_supplier(ctx.conn, session.shop_id, input.supplier_id));
    // A payment may clear the debt but not pass it. With 3000 owed, 3000 is accepted and 3001
    // refused; when the balance is zero or negative the limit is 0. The balance is read in this
    // same write, so two payments can't both use it up.
    if (input.kind == "payment" && input.amount > std::max<int64_t>(supplier.owed, 0))
      return fail(core::invalid_input(fmt::format(
          "that is more than the shop owes {} — record their bill first", supplier.name)));
    // Filled by position, with user_id ahead of method. The two nullopts are ref_id and
    // reverses_id.
    auto id = VANTOLO_TRY(insert_supplier_entry(
        ctx, SupplierEntryFields{session.shop_id, supplier.id, date, input.kind, input.amount,
                                 session.user_id, method, note, std::nullopt, std::nullopt}));
    nlohmann::json detail{{"amount", input.amount},
                          {"method", method ? nlohmann::json(*method) : nlohmann::json(nullptr)},
                          {"supplier", supplier.name}};
    // The kind was checked above, so the action is either "supplier.bill" or "supplier.payment".
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "supplier." + input.kind,
                            "supplier_entry", id, std::move(detail)));
    // Loaded again because the first copy predates the insert: with 3000 owed and 1000 paid, this
    // one says 2000.
    auto after = VANTOLO_TRY(load_supplier(ctx.conn, session.shop_id, supplier.id));
    return after.owed;
  });
}

// Reverses a bill or payment with a row of the same kind and the opposite amount, which brings the
// supplier's balance back by itself. Cancelling a bill of 5000 that was already paid leaves -5000
// owed.
Status cancel_supplier_entry(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSuppliers, app.clock().now_unix()));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));
  static const std::string q = with(SUPPLIER_ENTRY_QUERY, " AND e.shop_id = ?1 AND e.id = ?2");

  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto found = VANTOLO_TRY(db::query_found<EntryOfSupplier>(
        ctx.conn, AppError::not_found("supplier entry"), q, session.shop_id, id));
    const SupplierEntryRow& e = found.row;
    if (e.cancelled) return fail(core::invalid_input("this is already cancelled"));
    // Only cash payments are counted at the close, so only they are held to their own day.
    if (e.kind == "payment" && e.method == "cash" && e.business_date != date)
      return fail(core::invalid_input("that day is closed: its cash payments can't be cancelled"));
    // Dated today, not on the entry's own day, since bills and non-cash payments of earlier days
    // may still be cancelled. The last field, e.id, is what marks the original as cancelled.
    auto reversal = VANTOLO_TRY(insert_supplier_entry(
        ctx, SupplierEntryFields{session.shop_id, found.supplier_id, date, e.kind, -e.amount,
                                 session.user_id, e.method, e.note, std::nullopt, e.id}));
    return write_audit(ctx, session.shop_id, session.user_id, "supplier.cancel", "supplier_entry",
                       reversal, nlohmann::json{{"amount", e.amount}, {"kind", e.kind}});
  });
}

}  // namespace vantolo::app
