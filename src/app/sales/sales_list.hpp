// The day's sales as the sales screen lists them, the day's summary with the owner's profit, and
// finding one sale of any day by its receipt number as a person types it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// One sale of the day's list.
struct SaleListRow {
  std::string id;
  std::string receipt_no;
  std::string at;
  std::string cashier;
  int64_t total = 0;
  std::string status;
  int64_t items = 0;  // line units: a line of 3 packs counts 3
  // How the money was taken, each way once, in the order the sale's payments were made.
  std::vector<core::PaymentMethod> methods;
  bool operator==(const SaleListRow&) const = default;
};

struct TodayTotals {
  int64_t sales = 0;
  int64_t voided = 0;
  int64_t total = 0;
  int64_t cash = 0;
  int64_t mobile_money = 0;
  int64_t credit = 0;
  int64_t discounts = 0;
  bool operator==(const TodayTotals&) const = default;
};

struct TodaySummary {
  std::string date;
  TodayTotals totals;
  std::optional<int64_t> profit;  // none for a cashier
};

// One line of a completed sale of a date, as the day's profit reads it.
struct ProfitLine {
  int64_t qty = 0;
  int64_t unit_price = 0;
  int64_t unit_cost = 0;
  int64_t per = 1;
};

// The shop's live sales of a date in four sums: how many were completed and voided, and the
// completed ones' total and discounts.
struct DaySalesSums {
  int64_t completed = 0, voided = 0, total = 0, discounts = 0;
};

// Under the caller's lock.
core::Result<DaySalesSums> day_sales_sums(db::Conn& conn, std::string_view shop_id,
                                          std::string_view date);

// The lines of the shop's live completed sales of `date`, under the caller's lock.
core::Result<std::vector<ProfitLine>> day_profit_lines(db::Conn& conn, std::string_view shop_id,
                                                       std::string_view date);

// The LIKE pattern a typed receipt number searches: "a-123" gives "A-000123", "123" gives
// "%-000123". "type the receipt number, e.g. A-000123" when no number can be read from it.
core::Result<std::string> receipt_search_pattern(std::string_view typed);

core::Result<std::vector<SaleListRow>> sales_today(App& app);
core::Result<TodaySummary> today_summary(App& app);
// The id of the one live sale of the shop with that receipt number.
core::Result<std::string> find_sale(App& app, const std::string& receipt_no);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::SaleListRow> {
  static constexpr std::string_view name = "SaleListRow";
  static auto fields() {
    using R = vantolo::app::SaleListRow;
    return std::tuple{field("id", &R::id),       field("receipt_no", &R::receipt_no),
                      field("at", &R::at),       field("cashier", &R::cashier),
                      field("total", &R::total), field("status", &R::status),
                      field("items", &R::items), field("methods", &R::methods)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::TodayTotals> {
  static constexpr std::string_view name = "TodayTotals";
  static auto fields() {
    using R = vantolo::app::TodayTotals;
    return std::tuple{field("sales", &R::sales),
                      field("voided", &R::voided),
                      field("total", &R::total),
                      field("cash", &R::cash),
                      field("mobile_money", &R::mobile_money),
                      field("credit", &R::credit),
                      field("discounts", &R::discounts)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::TodaySummary> {
  static constexpr std::string_view name = "TodaySummary";
  static auto fields() {
    using R = vantolo::app::TodaySummary;
    return std::tuple{field("date", &R::date), field("totals", &R::totals),
                      field("profit", &R::profit)};
  }
};
