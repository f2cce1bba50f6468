// The date-range report: its request and checks, the builder that reads the ledgers once into
// in-memory tables, the money and prescription queries, and the reply record. What customers
// owe comes from the customers' own queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sales/customers.hpp"
#include "app/stock/catalogue.hpp"
#include "app/stock/stock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// The longest range: 3660 days between the first and the last date (3661 calendar days).
inline constexpr int64_t REPORT_MAX_DAYS_BETWEEN = 3660;
// Ranges with fewer days between than this are cut by day, longer ones by month.
inline constexpr int64_t REPORT_MONTHLY_FROM = 63;
// How many rows the best sellers, slow movers and debtors keep.
inline constexpr size_t REPORT_LIST_ROWS = 20;

struct ReportRequest {
  std::string from;
  std::string to;
};

struct ReportTotals {
  int64_t sales = 0;
  int64_t profit = 0;
  int64_t discounts = 0;
  int64_t count = 0;
  int64_t voids = 0;
  int64_t cash = 0;
  int64_t mobile_money = 0;
  int64_t credit = 0;
  int64_t expenses = 0;
  int64_t net_profit = 0;
  int64_t supplier_paid = 0;
  int64_t returns = 0;
  bool operator==(const ReportTotals&) const = default;
};

struct SeriesRow {
  std::string period;
  int64_t sales = 0;
  int64_t profit = 0;
  int64_t count = 0;
  bool operator==(const SeriesRow&) const = default;
};

struct ItemSales {
  std::string item_id;
  std::string name;
  int64_t qty = 0;
  int64_t sales = 0;
  int64_t profit = 0;
  bool operator==(const ItemSales&) const = default;
};

struct SlowMover {
  std::string item_id;
  std::string name;
  int64_t on_hand = 0;
  int64_t qty_sold = 0;
  int64_t stock_value = 0;
  bool operator==(const SlowMover&) const = default;
};

struct CategoryStock {
  std::string category;
  int64_t items = 0;
  int64_t value = 0;
  bool operator==(const CategoryStock&) const = default;
};

struct Debtor {
  std::string name;
  std::string phone;
  int64_t balance = 0;
  bool operator==(const Debtor&) const = default;
};

struct CashierTotal {
  std::string name;
  int64_t count = 0;
  int64_t sales = 0;
  bool operator==(const CashierTotal&) const = default;
};

struct ExpenseTotal {
  std::string category;
  int64_t amount = 0;
  bool operator==(const ExpenseTotal&) const = default;
};

struct PrescriptionEntry {
  std::string business_date;
  std::string receipt_no;
  std::string patient;
  std::string prescriber;
  std::optional<std::string> reference;
  std::string items;
  bool voided = false;
  bool operator==(const PrescriptionEntry&) const = default;
};

struct Report {
  std::string shop_name;
  std::string from;
  std::string to;
  std::string group;
  ReportTotals totals;
  std::vector<SeriesRow> series;
  std::vector<ItemSales> best_sellers;
  std::vector<SlowMover> slow_movers;
  int64_t stock_value = 0;
  std::vector<CategoryStock> stock_by_category;
  int64_t credit_outstanding = 0;
  std::vector<Debtor> debtors;
  std::vector<CashierTotal> cashiers;
  std::vector<ExpenseTotal> expenses_by_category;
  int64_t owed_to_suppliers = 0;
  std::vector<PrescriptionEntry> prescriptions;
  bool operator==(const Report&) const = default;
};

// What the builder works from; the dates are the request's texts, bound unchanged.
struct ReportInputs {
  std::string_view shop_id;
  std::string_view from;
  std::string_view to;
  size_t period_key_length = 10;
  // The item list's views to count the stock from; none reads the running figures kept beside
  // the ledger, as the owner's list in shop mode shows them.
  const std::vector<ItemView>* items = nullptr;
  std::string_view group;
  // The figures the close stored for whole days and months stand for their rows; false scans
  // every row of the range (what the stored figures must always equal).
  bool use_stored_figures = true;
};

// ---- The command ----

// Owners only; the permission is checked before the dates.
core::Result<Report> report(App& app, const ReportRequest& request);
// The phone route's reader of the arguments object {"request": ...} (or [request]).
core::Result<ReportRequest> parse_report_args(const nlohmann::json& args);
// The reply with its keys sorted, as the phone route writes it; an error passes through.
core::Result<nlohmann::json> report_to_json(const core::Result<Report>& r);

// ---- The builder, under the caller's lock ----

core::Result<Report> build_report(db::Conn& conn, const ReportInputs& in);

// ---- Queries shared with other commands ----

// Every prescription of a sale dated in the range, voided sales too, oldest sale first.
core::Result<std::vector<PrescriptionEntry>> prescriptions_register(db::Conn& conn,
                                                                    std::string_view shop_id,
                                                                    std::string_view from,
                                                                    std::string_view to);

}  // namespace vantolo::app

// ---- JSON forms, members in the reply's order ----

template <> struct vantolo::core::JsonRecord<vantolo::app::ReportRequest> {
  static constexpr std::string_view name = "ReportRequest";
  static auto fields() {
    using R = vantolo::app::ReportRequest;
    return std::tuple{field("from", &R::from), field("to", &R::to)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ReportTotals> {
  static constexpr std::string_view name = "ReportTotals";
  static auto fields() {
    using R = vantolo::app::ReportTotals;
    return std::tuple{field("sales", &R::sales),
                      field("profit", &R::profit),
                      field("discounts", &R::discounts),
                      field("count", &R::count),
                      field("voids", &R::voids),
                      field("cash", &R::cash),
                      field("mobile_money", &R::mobile_money),
                      field("credit", &R::credit),
                      field("expenses", &R::expenses),
                      field("net_profit", &R::net_profit),
                      field("supplier_paid", &R::supplier_paid),
                      field("returns", &R::returns)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SeriesRow> {
  static constexpr std::string_view name = "SeriesRow";
  static auto fields() {
    using R = vantolo::app::SeriesRow;
    return std::tuple{field("period", &R::period), field("sales", &R::sales),
                      field("profit", &R::profit), field("count", &R::count)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ItemSales> {
  static constexpr std::string_view name = "ItemSales";
  static auto fields() {
    using R = vantolo::app::ItemSales;
    return std::tuple{field("item_id", &R::item_id), field("name", &R::name), field("qty", &R::qty),
                      field("sales", &R::sales), field("profit", &R::profit)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SlowMover> {
  static constexpr std::string_view name = "SlowMover";
  static auto fields() {
    using R = vantolo::app::SlowMover;
    return std::tuple{field("item_id", &R::item_id), field("name", &R::name),
                      field("on_hand", &R::on_hand), field("qty_sold", &R::qty_sold),
                      field("stock_value", &R::stock_value)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CategoryStock> {
  static constexpr std::string_view name = "CategoryStock";
  static auto fields() {
    using R = vantolo::app::CategoryStock;
    return std::tuple{field("category", &R::category), field("items", &R::items),
                      field("value", &R::value)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::Debtor> {
  static constexpr std::string_view name = "Debtor";
  static auto fields() {
    using R = vantolo::app::Debtor;
    return std::tuple{field("name", &R::name), field("phone", &R::phone),
                      field("balance", &R::balance)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CashierTotal> {
  static constexpr std::string_view name = "CashierTotal";
  static auto fields() {
    using R = vantolo::app::CashierTotal;
    return std::tuple{field("name", &R::name), field("count", &R::count),
                      field("sales", &R::sales)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ExpenseTotal> {
  static constexpr std::string_view name = "ExpenseTotal";
  static auto fields() {
    using R = vantolo::app::ExpenseTotal;
    return std::tuple{field("category", &R::category), field("amount", &R::amount)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::PrescriptionEntry> {
  static constexpr std::string_view name = "PrescriptionEntry";
  static auto fields() {
    using R = vantolo::app::PrescriptionEntry;
    return std::tuple{field("business_date", &R::business_date),
                      field("receipt_no", &R::receipt_no),
                      field("patient", &R::patient),
                      field("prescriber", &R::prescriber),
                      field("reference", &R::reference),
                      field("items", &R::items),
                      field("voided", &R::voided)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::Report> {
  static constexpr std::string_view name = "Report";
  static auto fields() {
    using R = vantolo::app::Report;
    return std::tuple{field("shop_name", &R::shop_name),
                      field("from", &R::from),
                      field("to", &R::to),
                      field("group", &R::group),
                      field("totals", &R::totals),
                      field("series", &R::series),
                      field("best_sellers", &R::best_sellers),
                      field("slow_movers", &R::slow_movers),
                      field("stock_value", &R::stock_value),
                      field("stock_by_category", &R::stock_by_category),
                      field("credit_outstanding", &R::credit_outstanding),
                      field("debtors", &R::debtors),
                      field("cashiers", &R::cashiers),
                      field("expenses_by_category", &R::expenses_by_category),
                      field("owed_to_suppliers", &R::owed_to_suppliers),
                      field("prescriptions", &R::prescriptions)};
  }
};
