// The close of day: figures, expected cash and verdict, the stored close, the owner's review of
// recent closes with their late sales, and the explanation of a difference.
#include "app/money/close.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/business_date.hpp"
#include "app/money/report_figures.hpp"
#include "app/people/session.hpp"
#include "app/rows.hpp"
#include "app/sales/sales_list.hpp"
#include "app/sales/unseen.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/log.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

// The engine's extended code of a unique-index violation (SQLITE_CONSTRAINT_UNIQUE).
constexpr int kUniqueViolation = 2067;

constexpr int64_t kMaxNote = 300;

struct PaymentSums {
  int64_t cash_sales = 0, cash_refunds = 0, cash_repayments = 0, mobile_money = 0, credit = 0,
          mobile_money_repayments = 0;
};

const std::string& close_query(std::string_view condition) {
  // One text per condition, built once, so the statement cache keeps one entry for each.
  static const std::string before =
      std::string(DAY_CLOSE_QUERY) + std::string(DAY_CLOSE_BEFORE_DATE);
  static const std::string by_id = std::string(DAY_CLOSE_QUERY) + std::string(DAY_CLOSE_BY_ID);
  static const std::string recent = std::string(DAY_CLOSE_QUERY) + std::string(DAY_CLOSE_RECENT);
  if (condition == DAY_CLOSE_BEFORE_DATE) return before;
  if (condition == DAY_CLOSE_BY_ID) return by_id;
  return recent;
}

// The cash a day's records put in the drawer, the float left out.
Result<int64_t> cash_movement(const DayFigures& f) {
  const int64_t in = VANTOLO_TRY(core::money_add(f.cash_sales, f.cash_repayments));
  const int64_t less = VANTOLO_TRY(core::money_sub(in, f.cash_refunds));
  return core::money_sub(less, f.cash_paid_out);
}

Result<std::optional<LateSales>> late_sales(db::Conn& conn, std::string_view shop_id,
                                            const DayClose& close) {
  const DayFigures now = VANTOLO_TRY(compute_day_figures(conn, shop_id, close.business_date));
  const int64_t cash_now = VANTOLO_TRY(cash_movement(now));
  const int64_t cash_then = VANTOLO_TRY(cash_movement(close.figures));
  const int64_t count = VANTOLO_TRY(core::money_sub(now.sales_count, close.figures.sales_count));
  const int64_t total = VANTOLO_TRY(core::money_sub(now.sales_total, close.figures.sales_total));
  const int64_t cash = VANTOLO_TRY(core::money_sub(cash_now, cash_then));
  LateSales late{count, total, cash};
  if (late == LateSales{}) return std::optional<LateSales>();
  return std::optional<LateSales>(late);
}

CloseView view_of(DayClose close, std::optional<LateSales> late) {
  CloseView v;
  static_cast<DayClose&>(v) = std::move(close);
  v.verdict = verdict_of(v.difference);
  v.late = late;
  return v;
}

Result<DayClose> load_close_held(AppShared& shared, std::string_view shop_id, std::string_view id) {
  auto g = shared.lock();
  return load_close(g.conn(), shop_id, id);
}

// The report's stored figures of the closed day (and of earlier days and finished months that
// lack theirs) go in the close's transaction, so they cannot miss a row committed between the
// two. They only spare the report a scan: a failure to store them is logged and undone alone,
// and the close goes on. Only when the undoing itself fails does the close fail, since figures
// half written must never be committed.
Status keep_figures(db::Conn& conn, std::string_view shop_id, std::string_view date) {
  VANTOLO_TRY(conn.exec("SAVEPOINT period_figures"));
  if (auto kept = keep_period_figures_locked(conn, shop_id, date); !kept) {
    core::log_for("vantolo_lib::close").warn("report figures not kept: {}", kept.error().message());
    VANTOLO_TRY(conn.exec("ROLLBACK TO period_figures"));
  }
  return conn.exec("RELEASE period_figures");
}

bool is_second_close(const AppError& e) {
  return e.kind() == AppError::Kind::Db && e.db_failure().code == kUniqueViolation &&
         e.db_failure().message.find("day_closes.business_date") != std::string::npos;
}

}  // namespace

}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::PaymentSums> {
  using T = vantolo::app::PaymentSums;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("COALESCE(SUM(CASE WHEN method = 'cash' AND sale_id IS NOT NULL AND amount > 0 "
               "THEN amount END), 0)",
               &T::cash_sales),
        column("COALESCE(SUM(CASE WHEN method = 'cash' AND sale_id IS NOT NULL AND amount < 0 "
               "THEN amount END), 0)",
               &T::cash_refunds),
        column("COALESCE(SUM(CASE WHEN method = 'cash' AND sale_id IS NULL THEN amount END), 0)",
               &T::cash_repayments),
        column("COALESCE(SUM(CASE WHEN method = 'mobile_money' AND sale_id IS NOT NULL THEN "
               "amount END), 0)",
               &T::mobile_money),
        column("COALESCE(SUM(CASE WHEN method = 'credit' THEN amount END), 0)", &T::credit),
        column("COALESCE(SUM(CASE WHEN method = 'mobile_money' AND sale_id IS NULL THEN amount "
               "END), 0)",
               &T::mobile_money_repayments)};
  }
};

namespace vantolo::app {

// ---- Figures ----

namespace {
constexpr std::string_view kPaymentSumsColumns = db::select_list<PaymentSums>;
constexpr std::string_view kFromPaymentsOfDay =
    "\nFROM payments WHERE shop_id = ?1 AND business_date = ?2 AND deleted_at IS NULL";
constexpr std::string_view PAYMENT_SUMS_QUERY =
    detail::Join<detail::kSelect, kPaymentSumsColumns, kFromPaymentsOfDay>::value;
}  // namespace

Result<DayFigures> compute_day_figures(db::Conn& conn, std::string_view shop_id,
                                       std::string_view date) {
  const auto pay = VANTOLO_TRY(db::query_one<PaymentSums>(conn, PAYMENT_SUMS_QUERY, shop_id, date));
  // Each total is summed by the engine (which refuses an overflow) and combined here, checked:
  // the engine's own + and - would turn an overflow into a real number.
  const auto expenses = VANTOLO_TRY(db::query_one<int64_t>(
      conn,
      "SELECT COALESCE(SUM(amount), 0) FROM expenses WHERE shop_id = ?1 AND business_date = ?2 "
      "AND method = 'cash' AND deleted_at IS NULL",
      shop_id, date));
  const auto supplier_paid = VANTOLO_TRY(db::query_one<int64_t>(
      conn,
      "SELECT COALESCE(SUM(amount), 0) FROM supplier_entries WHERE shop_id = ?1 AND "
      "business_date = ?2 AND kind = 'payment' AND method = 'cash' AND deleted_at IS NULL",
      shop_id, date));
  const int64_t paid_out =
      VANTOLO_TRY(core::money_add(expenses.value_or(0), supplier_paid.value_or(0)));
  const int64_t refunds = VANTOLO_TRY(core::money_sub(0, pay.value_or(PaymentSums{}).cash_refunds));
  const DaySalesSums s = VANTOLO_TRY(day_sales_sums(conn, shop_id, date));
  const PaymentSums p = pay.value_or(PaymentSums{});
  DayFigures f;
  f.cash_sales = p.cash_sales;
  f.cash_repayments = p.cash_repayments;
  f.cash_refunds = refunds;
  f.cash_paid_out = paid_out;
  f.mobile_money = p.mobile_money;
  f.credit = p.credit;
  f.mobile_money_repayments = p.mobile_money_repayments;
  f.sales_count = s.completed;
  f.voids_count = s.voided;
  f.sales_total = s.total;
  f.discounts = s.discounts;
  return f;
}

Result<DayFigures> day_figures(AppShared& shared, std::string_view shop_id, std::string_view date,
                               int64_t opening_float) {
  auto g = shared.lock();
  DayFigures f = VANTOLO_TRY(compute_day_figures(g.conn(), shop_id, date));
  f.opening_float = opening_float;
  return f;
}

Result<int64_t> cash_expected(const DayFigures& f) {
  const int64_t moved = VANTOLO_TRY(cash_movement(f));
  return core::money_add(f.opening_float, moved);
}

CloseVerdict verdict_of(int64_t difference) {
  if (difference < 0) return Short{difference == INT64_MIN ? INT64_MAX : -difference};
  if (difference > 0) return Over{difference};
  return Balanced{};
}

// ---- Reads ----

Result<std::optional<int64_t>> previous_close_locked(db::Conn& conn, std::string_view shop_id,
                                                     std::string_view date) {
  auto close =
      VANTOLO_TRY(db::query_one<DayClose>(conn, close_query(DAY_CLOSE_BEFORE_DATE), shop_id, date));
  if (!close) return std::optional<int64_t>();
  return std::optional<int64_t>(close->cash_left);
}

Result<DayClose> load_close(db::Conn& conn, std::string_view shop_id, std::string_view id) {
  return db::query_found<DayClose>(conn, AppError::not_found("day close"),
                                   close_query(DAY_CLOSE_BY_ID), shop_id, id);
}

// ---- Commands ----

Result<CloseStatus> close_status(App& app) {
  const auto session = VANTOLO_TRY(authorize(app, Action::ViewClose, app.clock().now_unix()));
  const std::string date = VANTOLO_TRY(current_business_date(app, session.shop_id));
  CloseStatus status;
  status.business_date = date;
  status.today = app.clock().today_iso();
  if (session.role != Role::Owner) return status;

  {
    auto g = app.shared().lock();
    const auto previous = VANTOLO_TRY(previous_close_locked(g.conn(), session.shop_id, date));
    status.opening_float = previous;
    status.needs_opening_float = !previous.has_value();
  }
  {
    // The recent closes and their late sales under one hold, so they agree with each other.
    auto g = app.shared().lock();
    auto recent = VANTOLO_TRY(db::query_all<DayClose>(g.conn(), close_query(DAY_CLOSE_RECENT),
                                                      session.shop_id, RECENT_CLOSES));
    for (auto& close : recent) {
      auto late = VANTOLO_TRY(late_sales(g.conn(), session.shop_id, close));
      status.recent.push_back(view_of(std::move(close), late));
    }
  }
  status.so_far = VANTOLO_TRY(
      day_figures(app.shared(), session.shop_id, date, status.opening_float.value_or(0)));
  for (const auto& v : status.recent)
    if (v.difference != 0 && !v.explanation) ++status.unexplained;
  return status;
}

Result<ClosePreview> close_preview(App& app, int64_t counted,
                                   std::optional<int64_t> opening_float) {
  const auto session = VANTOLO_TRY(authorize(app, Action::ReviewClose, app.clock().now_unix()));
  const std::string date = VANTOLO_TRY(current_business_date(app, session.shop_id));
  ClosePreview preview;
  {
    auto g = app.shared().lock();
    const auto previous = VANTOLO_TRY(previous_close_locked(g.conn(), session.shop_id, date));
    preview.figures = VANTOLO_TRY(compute_day_figures(g.conn(), session.shop_id, date));
    preview.figures.opening_float = previous.value_or(opening_float.value_or(0));
  }
  const int64_t expected = VANTOLO_TRY(cash_expected(preview.figures));
  const int64_t difference = VANTOLO_TRY(core::money_sub(counted, expected));
  preview.cash_expected = expected;
  preview.cash_counted = counted;
  preview.difference = difference;
  preview.verdict = verdict_of(difference);
  return preview;
}

Result<CloseResult> close_day(App& app, const CloseInput& input) {
  int64_t now = app.clock().now_unix();
  VANTOLO_TRY(authorize(app, Action::ViewClose, now));
  const auto session = VANTOLO_TRY(authorize(app, Action::CloseDay, now));
  const bool owner = session.role == Role::Owner;

  if (input.counted < 0) return fail(core::invalid_input("the count cannot be negative"));
  if (input.cash_left < 0)
    return fail(core::invalid_input("the cash left in the drawer cannot be negative"));
  if (input.counted < input.cash_left)
    return fail(core::invalid_input("you can't leave more in the drawer than you counted"));
  std::optional<std::string> note;
  if (input.note) {
    std::string trimmed = core::trim(*input.note);
    if (core::char_count(trimmed) > kMaxNote)
      return fail(core::invalid_input("the note is too long (300 characters at most)"));
    if (!trimmed.empty()) note = std::move(trimmed);
  }

  // The date is fixed before the write: a close of it that lands meanwhile (another window, a
  // phone, a sync round) is then refused by the unique index instead of silently closing the
  // next day as well.
  const std::string date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  // The float and the figures are read inside the write transaction, so a sale or expense that
  // commits just before it is counted in the stored close rather than showing later as a late
  // sale of this till.
  auto written = app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    const auto previous = VANTOLO_TRY(previous_close_locked(ctx.conn, session.shop_id, date));
    int64_t opening_float = 0;
    if (previous) {
      opening_float = *previous;
    } else if (owner && input.opening_float) {
      if (*input.opening_float < 0)
        return fail(core::invalid_input("the opening float cannot be negative"));
      opening_float = *input.opening_float;
    }
    DayFigures f = VANTOLO_TRY(compute_day_figures(ctx.conn, session.shop_id, date));
    f.opening_float = opening_float;
    const int64_t expected = VANTOLO_TRY(cash_expected(f));
    const int64_t difference = VANTOLO_TRY(core::money_sub(input.counted, expected));
    if (owner && difference != 0 && !note)
      return fail(core::invalid_input(difference < 0
                                          ? "the drawer is short: say why before closing"
                                          : "the drawer is over: say why before closing"));

    std::string close_id = platform::new_uuid_v7(ctx.at_ms);
    auto inserted =
        insert_synced<"day_closes", "id, shop_id, business_date, opening_float, cash_sales, "
                                    "cash_repayments, cash_refunds, cash_paid_out, mobile_money, "
                                    "credit, mobile_money_repayments, sales_count, voids_count, "
                                    "sales_total, discounts, cash_expected, cash_counted, "
                                    "difference, cash_left, note, closed_by, closed_at, device_id">(
            ctx, close_id, session.shop_id, date, f.opening_float, f.cash_sales, f.cash_repayments,
            f.cash_refunds, f.cash_paid_out, f.mobile_money, f.credit, f.mobile_money_repayments,
            f.sales_count, f.voids_count, f.sales_total, f.discounts, expected, input.counted,
            difference, input.cash_left, note, session.user_id, ctx.at, ctx.device_id);
    if (!inserted) {
      // Only the unique index on live closes means the day was closed meanwhile; every other
      // refusal is passed on as the engine gave it.
      if (is_second_close(inserted.error()))
        return fail(core::invalid_input("this day has already been closed"));
      return fail(inserted.error());
    }
    nlohmann::json detail{{"counted", input.counted},
                          {"date", date},
                          {"difference", difference},
                          {"expected", expected}};
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "day.close", "day_close",
                            close_id, std::move(detail)));
    VANTOLO_TRY(keep_figures(ctx.conn, session.shop_id, date));
    // A closed day's shown receipts are past asking about: its customers have long gone. One
    // never shown stays named, or a sale saved a moment before the close is never told.
    VANTOLO_TRY(give_up_unseen_locked(ctx, session.shop_id, date));
    return close_id;
  });
  const std::string id = VANTOLO_TRY(std::move(written));

  DayClose close = VANTOLO_TRY(load_close_held(app.shared(), session.shop_id, id));
  if (!owner)
    return CloseResult(CashierClose{close.business_date, close.cash_counted, close.cash_left,
                                    close.closed_by, close.closed_at});
  return CloseResult(view_of(std::move(close), std::nullopt));
}

Result<CloseView> explain_close(App& app, const std::string& id, const std::string& text) {
  const auto session = VANTOLO_TRY(authorize(app, Action::ReviewClose, app.clock().now_unix()));
  std::string trimmed = core::trim(text);
  if (trimmed.empty()) return fail(core::invalid_input("write the explanation"));
  if (core::char_count(trimmed) > kMaxNote)
    return fail(core::invalid_input("the explanation is too long (300 characters at most)"));

  auto written = app.shared().write([&](WriteCtx& ctx) -> Status {
    const DayClose close = VANTOLO_TRY(load_close(ctx.conn, session.shop_id, id));
    VANTOLO_TRY(
        update_synced<"day_closes", "explanation = ?2, explained_by = ?3, explained_at = ?4",
                      "id = ?1 AND explanation IS NULL">(ctx, id, trimmed, session.user_id,
                                                         ctx.at));
    if (ctx.conn.changes() == 0)
      return fail(core::invalid_input("this close already has an explanation"));
    return write_audit(ctx, session.shop_id, session.user_id, "day.explain", "day_close", id,
                       nlohmann::json{{"date", close.business_date}, {"explanation", trimmed}});
  });
  VANTOLO_TRY(std::move(written));
  DayClose close = VANTOLO_TRY(load_close_held(app.shared(), session.shop_id, id));
  return view_of(std::move(close), std::nullopt);
}

}  // namespace vantolo::app
