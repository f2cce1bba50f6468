// The close of day: the day's figures from the ledgers, the cash the drawer should hold, the
// stored close with its verdict, late sales that reached a closed day from another till, and
// the owner's one explanation of a difference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/money/close_rows.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;
class AppShared;

// How many past closes the owner reviews, each with its late sales.
inline constexpr int64_t RECENT_CLOSES = 14;

struct Balanced {
  bool operator==(const Balanced&) const = default;
};
struct Short {
  int64_t amount = 0;
  bool operator==(const Short&) const = default;
};
struct Over {
  int64_t amount = 0;
  bool operator==(const Over&) const = default;
};
using CloseVerdict = std::variant<Balanced, Short, Over>;

// What a closed day's records show now beyond its stored figures.
struct LateSales {
  int64_t count = 0;
  int64_t sales = 0;
  int64_t cash = 0;
  bool operator==(const LateSales&) const = default;
};

// A close as the owner sees it: the close's own members, then its verdict and late sales,
// written flat in one object.
struct CloseView : DayClose {
  CloseVerdict verdict;
  std::optional<LateSales> late;
  bool operator==(const CloseView&) const = default;
};

struct CloseStatus {
  std::string business_date;
  std::string today;
  std::optional<DayFigures> so_far;
  std::optional<int64_t> opening_float;
  bool needs_opening_float = false;
  std::vector<CloseView> recent;
  int64_t unexplained = 0;
};

struct ClosePreview {
  DayFigures figures;
  int64_t cash_expected = 0;
  int64_t cash_counted = 0;
  int64_t difference = 0;
  CloseVerdict verdict;
};

struct CloseInput {
  int64_t counted = 0;
  int64_t cash_left = 0;
  std::optional<std::string> note;
  std::optional<int64_t> opening_float;
};

// What a cashier gets back from a close: what was saved, no figures.
struct CashierClose {
  std::string business_date;
  int64_t counted = 0;
  int64_t cash_left = 0;
  std::string closed_by;
  std::string closed_at;
};
using CloseResult = std::variant<CashierClose, CloseView>;

// ---- Figures ----

// Every figure but the opening float (left 0) of one business date, under the caller's lock.
core::Result<DayFigures> compute_day_figures(db::Conn& conn, std::string_view shop_id,
                                             std::string_view date);
// The same under a hold of its own, with the opening float set.
core::Result<DayFigures> day_figures(AppShared& shared, std::string_view shop_id,
                                     std::string_view date, int64_t opening_float);
// float + cash sales + cash repayments - cash refunds - cash paid out.
core::Result<int64_t> cash_expected(const DayFigures& f);
CloseVerdict verdict_of(int64_t difference);

// ---- Reads ----

// The cash left by the newest live close dated before `date`, or none.
core::Result<std::optional<int64_t>> previous_close_locked(db::Conn& conn, std::string_view shop_id,
                                                           std::string_view date);
// A live close of the shop; "day close not found" when there is none.
core::Result<DayClose> load_close(db::Conn& conn, std::string_view shop_id, std::string_view id);

// ---- Commands ----

core::Result<CloseStatus> close_status(App& app);
core::Result<ClosePreview> close_preview(App& app, int64_t counted,
                                         std::optional<int64_t> opening_float);
core::Result<CloseResult> close_day(App& app, const CloseInput& input);
core::Result<CloseView> explain_close(App& app, const std::string& id, const std::string& text);

}  // namespace vantolo::app

// ---- JSON forms ----

template <> struct vantolo::core::JsonRecord<vantolo::app::Balanced> {
  static constexpr std::string_view name = "Balanced";
  static auto fields() { return std::tuple<>{}; }
};
template <> struct vantolo::core::JsonRecord<vantolo::app::Short> {
  static constexpr std::string_view name = "Short";
  static auto fields() { return std::tuple{field("amount", &vantolo::app::Short::amount)}; }
};
template <> struct vantolo::core::JsonRecord<vantolo::app::Over> {
  static constexpr std::string_view name = "Over";
  static auto fields() { return std::tuple{field("amount", &vantolo::app::Over::amount)}; }
};
// {"kind": "balanced"}, or {"kind": "short" | "over", "amount": the absolute difference}.
template <> struct vantolo::core::JsonTagged<vantolo::app::CloseVerdict> {
  static constexpr std::string_view name = "CloseVerdict";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants{"balanced", "short", "over"};
};

template <> struct vantolo::core::JsonRecord<vantolo::app::LateSales> {
  static constexpr std::string_view name = "LateSales";
  static auto fields() {
    using R = vantolo::app::LateSales;
    return std::tuple{field("count", &R::count), field("sales", &R::sales),
                      field("cash", &R::cash)};
  }
};

// The close's members, then "verdict" and "late", in one object.
template <> struct vantolo::core::JsonWriter<vantolo::app::CloseView> {
  static OrderedJson write(const vantolo::app::CloseView& v) {
    OrderedJson out = write_json(static_cast<const vantolo::app::DayClose&>(v));
    out["verdict"] = write_json(v.verdict);
    out["late"] = write_json(v.late);
    return out;
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CloseStatus> {
  static constexpr std::string_view name = "CloseStatus";
  static auto fields() {
    using R = vantolo::app::CloseStatus;
    return std::tuple{field("business_date", &R::business_date),
                      field("today", &R::today),
                      field("so_far", &R::so_far),
                      field("opening_float", &R::opening_float),
                      field("needs_opening_float", &R::needs_opening_float),
                      field("recent", &R::recent),
                      field("unexplained", &R::unexplained)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ClosePreview> {
  static constexpr std::string_view name = "ClosePreview";
  static auto fields() {
    using R = vantolo::app::ClosePreview;
    return std::tuple{field("figures", &R::figures), field("cash_expected", &R::cash_expected),
                      field("cash_counted", &R::cash_counted), field("difference", &R::difference),
                      field("verdict", &R::verdict)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CloseInput> {
  static constexpr std::string_view name = "CloseInput";
  static auto fields() {
    using R = vantolo::app::CloseInput;
    return std::tuple{field("counted", &R::counted), field("cash_left", &R::cash_left),
                      field("note", &R::note), field("opening_float", &R::opening_float)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CashierClose> {
  static constexpr std::string_view name = "CashierClose";
  static auto fields() {
    using R = vantolo::app::CashierClose;
    return std::tuple{field("business_date", &R::business_date), field("counted", &R::counted),
                      field("cash_left", &R::cash_left), field("closed_by", &R::closed_by),
                      field("closed_at", &R::closed_at)};
  }
};

// {"view": "cashier", ...} or {"view": "owner", <the close view's members>}.
template <> struct vantolo::core::JsonTagged<vantolo::app::CloseResult> {
  static constexpr std::string_view name = "CloseResult";
  static constexpr std::string_view tag = "view";
  static constexpr std::array<std::string_view, 2> variants{"cashier", "owner"};
};
