// The rows of day closes: the query texts, the figures of one business date and a close as
// shown, their column tables and JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/rows.hpp"

namespace vantolo::app {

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

inline Result<DayClose> read_day_close_row(const db::Stmt& st) {
  return db::read_row<DayClose>(st);
}

// Binds the two texts to ?1 and ?2 of a statement that takes exactly two
// parameters and reads its first row as a close.
Result<DayClose> query_day_close_row(db::Stmt& st, std::string_view p1, std::string_view p2);

}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::DayClose> {
  using T = vantolo::app::DayClose;
  using F = vantolo::app::DayFigures;
  static constexpr bool selected = true;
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

namespace vantolo::app {

namespace detail {
inline constexpr std::string_view kFromDayCloses =
    " FROM day_closes c JOIN users u ON u.id = c.closed_by"
    " LEFT JOIN users e ON e.id = c.explained_by WHERE c.deleted_at IS NULL AND ";
}  // namespace detail

// The day-close columns (c: the close, u: who closed, e: who explained).
inline constexpr std::string_view DAY_CLOSE_COLUMNS = db::select_list<DayClose>;
// Ends in "WHERE c.deleted_at IS NULL AND ": one of the three conditions below completes it.
inline constexpr std::string_view DAY_CLOSE_QUERY =
    detail::Join<detail::kSelect, DAY_CLOSE_COLUMNS, detail::kFromDayCloses>::value;
// ?1 shop, ?2 date: the latest close before the date.
inline constexpr std::string_view DAY_CLOSE_BEFORE_DATE =
    "c.shop_id = ?1 AND c.business_date < ?2 ORDER BY c.business_date DESC LIMIT 1";
// ?1 shop, ?2 close id.
inline constexpr std::string_view DAY_CLOSE_BY_ID = "c.shop_id = ?1 AND c.id = ?2";
// ?1 shop, ?2 how many: the most recent closes, newest first.
inline constexpr std::string_view DAY_CLOSE_RECENT =
    "c.shop_id = ?1 ORDER BY c.business_date DESC LIMIT ?2";

}  // namespace vantolo::app
