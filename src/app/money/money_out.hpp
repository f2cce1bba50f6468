// Money paid out: expenses in fixed categories, and suppliers with their accounts of bills and
// payments. Both ledgers only grow: a mistake is cancelled by a reversing row, never edited.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/audit.hpp"
#include "app/money/money_out_rows.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// The expense categories, key and label, in the order the add form offers them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> EXPENSE_CATEGORIES{
    {{"transport", "Transport"},
     {"fuel", "Fuel / generator"},
     {"food", "Food"},
     {"cleaning", "Cleaning"},
     {"repairs", "Repairs"},
     {"rent", "Rent"},
     {"electricity", "Electricity"},
     {"wages", "Wages"},
     {"phone_credit", "Phone credit / data"},
     {"other", "Other"}}};

// The label of a category key; a key outside the table is its own label.
std::string_view expense_category_label(std::string_view key);

// How many entries a supplier's page lists, newest first.
inline constexpr int64_t SUPPLIER_PAGE_ENTRIES = 200;

struct ExpenseDay {
  std::string business_date;
  std::vector<ExpenseRow> expenses;
  int64_t cash_total = 0;
  int64_t total = 0;
};

struct NewExpenseInput {
  std::string category;
  std::optional<std::string> note;
  std::string method;
  int64_t amount = 0;
};

struct SupplierInput {
  std::string name;
  std::string phone;
  std::optional<std::string> note;
};

struct NewEntryInput {
  std::string supplier_id;
  std::string kind;
  int64_t amount = 0;
  std::optional<std::string> method;
  std::optional<std::string> note;
};

struct SupplierAccount {
  SupplierRow supplier;
  std::vector<SupplierEntryRow> entries;
};

// One expense row as the ledger stores it; the caller's transaction checks what it must.
struct ExpenseFields {
  std::string_view shop_id;
  std::string_view business_date;
  std::string_view category;
  std::optional<std::string> note;
  std::string_view method;
  int64_t amount = 0;
  std::optional<std::string> reverses_id;
  std::string_view user_id;
};
core::Result<std::string> insert_expense(WriteCtx& ctx, const ExpenseFields& e);

// One supplier entry as the ledger stores it; used by the stock receipt too. It checks nothing
// itself: the table's checks and triggers apply.
struct SupplierEntryFields {
  std::string_view shop_id;
  std::string_view supplier_id;
  std::string_view business_date;
  std::string_view kind;
  int64_t amount = 0;
  std::string_view user_id;
  std::optional<std::string> method;
  std::optional<std::string> note;
  std::optional<std::string> ref_id;
  std::optional<std::string> reverses_id;
};
core::Result<std::string> insert_supplier_entry(WriteCtx& ctx, const SupplierEntryFields& e);

// A live supplier of the shop with what the shop owes it; "supplier not found" when none.
core::Result<SupplierRow> load_supplier(db::Conn& conn, std::string_view shop_id,
                                        std::string_view supplier_id);

// ---- Commands ----

core::Result<ExpenseDay> expenses_today(App& app);
core::Result<ExpenseRow> add_expense(App& app, const NewExpenseInput& input);
core::Status cancel_expense(App& app, const std::string& id);

core::Result<std::vector<SupplierRow>> list_suppliers(App& app);
core::Result<SupplierAccount> get_supplier(App& app, const std::string& id);
core::Result<std::string> save_supplier(App& app, const std::optional<std::string>& id,
                                        const SupplierInput& supplier, bool active);
core::Result<int64_t> add_supplier_entry(App& app, const NewEntryInput& input);
core::Status cancel_supplier_entry(App& app, const std::string& id);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::ExpenseDay> {
  static constexpr std::string_view name = "ExpenseDay";
  static auto fields() {
    using R = vantolo::app::ExpenseDay;
    return std::tuple{field("business_date", &R::business_date), field("expenses", &R::expenses),
                      field("cash_total", &R::cash_total), field("total", &R::total)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::NewExpenseInput> {
  static constexpr std::string_view name = "NewExpenseInput";
  static auto fields() {
    using R = vantolo::app::NewExpenseInput;
    return std::tuple{field("category", &R::category), field("note", &R::note),
                      field("method", &R::method), field("amount", &R::amount)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SupplierInput> {
  static constexpr std::string_view name = "SupplierInput";
  static auto fields() {
    using R = vantolo::app::SupplierInput;
    return std::tuple{field("name", &R::name), field("phone", &R::phone), field("note", &R::note)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::NewEntryInput> {
  static constexpr std::string_view name = "NewEntryInput";
  static auto fields() {
    using R = vantolo::app::NewEntryInput;
    return std::tuple{field("supplier_id", &R::supplier_id), field("kind", &R::kind),
                      field("amount", &R::amount), field("method", &R::method),
                      field("note", &R::note)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SupplierAccount> {
  static constexpr std::string_view name = "SupplierAccount";
  static auto fields() {
    using R = vantolo::app::SupplierAccount;
    return std::tuple{field("supplier", &R::supplier), field("entries", &R::entries)};
  }
};
