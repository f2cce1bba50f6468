// The report's sums of a stretch of dates: one ordered scan of the ledgers, the stored figures
// of a day or a month, the plan that covers a range with the fewest of them, and the close's
// storing of the figures of its day and of finished months.
#include "app/money/report_figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/dates.hpp"
#include "core/money.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;
using core::Status;

int64_t ReportTally::line_cost(int64_t unit_cost, int64_t base_units) {
  __int128 v =
      core::div_round(static_cast<__int128>(unit_cost) * static_cast<__int128>(base_units), 100);
  if (v > INT64_MAX || v < INT64_MIN) {
    overflow_ = true;
    return 0;
  }
  return static_cast<int64_t>(v);
}

Status ReportTally::status() const {
  if (overflow_) return fail(core::amount_too_large());
  return {};
}

namespace {

constexpr std::string_view DAY = "day";
constexpr std::string_view MONTH = "month";
// How many earlier days and finished months one close may store beside its own day, so a close
// after an upgrade (or after many late rows) stays short; the next closes do the rest.
constexpr int64_t DAYS_PER_CLOSE = 31;
constexpr int64_t MONTHS_PER_CLOSE = 2;

// Steps through every row of `sql`, handing the statement to `each` on each row.
template <typename F, typename... A>
Status each_row(db::Conn& conn, std::string_view sql, F&& each, A&&... args) {
  auto st = VANTOLO_TRY(conn.prepare(sql));
  st.bind_all(std::forward<A>(args)...);
  for (;;) {
    const bool more = VANTOLO_TRY(st.step());
    if (!more) return {};
    VANTOLO_TRY(each(st));
  }
}

// ---- One scan ----

// Every statement reads its rows in business date order first, then by id, so a scan of a long
// stretch meets each key in the order that scans of its days, one after the other, meet them.
// Status and removal, fixed by the conditions, are named in the order as well: it is then the
// order of the covering index itself, and the engine reads it without sorting.
constexpr std::string_view SALES_SQL =
    "SELECT s.id, s.business_date, s.total, s.discount, s.user_id, u.id IS NOT NULL FROM sales s "
    "LEFT JOIN users u ON u.id = s.user_id WHERE s.shop_id = ?1 AND s.business_date >= ?2 AND "
    "s.business_date < ?3 AND +s.status = 'completed' AND +s.deleted_at IS NULL ORDER BY "
    "s.business_date, "
    "s.status, s.deleted_at, s.id";

// A sale's lines are put in id order here (the engine would sort every line of the range).
constexpr std::string_view LINES_SQL =
    "SELECT i.sale_id, i.id, i.item_id, i.name, i.qty * i.per, i.line_total, i.unit_cost FROM "
    "sales s JOIN sale_items i ON i.sale_id = s.id WHERE s.shop_id = ?1 AND s.business_date "
    ">= ?2 AND s.business_date < ?3 AND +s.status = 'completed' AND +s.deleted_at IS NULL ORDER BY "
    "s.business_date, s.status, s.deleted_at, s.id";

constexpr std::string_view RETURNS_SQL =
    "SELECT h.id, h.business_date, h.amount FROM sale_returns h WHERE h.shop_id = ?1 AND "
    "h.business_date >= ?2 AND h.business_date < ?3 AND h.deleted_at IS NULL ORDER BY "
    "h.business_date, h.id";

constexpr std::string_view RETURN_LINES_SQL =
    "SELECT r.item_id, i.name, r.qty * i.per, r.line_total, r.unit_cost, r.restocked, i.id IS NOT "
    "NULL FROM sale_return_items r LEFT JOIN sale_items i ON i.id = r.sale_item_id WHERE "
    "r.return_id = ?1 AND r.deleted_at IS NULL ORDER BY r.id";

struct ScannedSale {
  std::string id;
  std::string business_date;
  int64_t total = 0;
  int64_t discount = 0;
  std::string user_id;
  bool has_seller = false;
  int64_t margin = 0;
};

struct ScannedReturn {
  std::string id;
  std::string business_date;
  int64_t amount = 0;
};

Status scan_sales(db::Conn& conn, std::string_view shop_id, std::string_view from,
                  std::string_view to, PeriodFigures& f) {
  std::vector<ScannedSale> sales;
  VANTOLO_TRY(each_row(
      conn, SALES_SQL,
      [&](db::Stmt& st) -> Status {
        ScannedSale s;
        s.id = VANTOLO_TRY(db::col_text(st, 0));
        s.business_date = VANTOLO_TRY(db::col_text(st, 1));
        s.total = VANTOLO_TRY(db::col_int(st, 2));
        s.discount = VANTOLO_TRY(db::col_int(st, 3));
        s.user_id = VANTOLO_TRY(db::col_text(st, 4));
        s.has_seller = VANTOLO_TRY(db::col_int(st, 5)) != 0;
        sales.push_back(std::move(s));
        return {};
      },
      shop_id, from, to));

  // The lines come in the order of their sales, so each finds its sale by walking on; the lines
  // of one sale are summed in id order once the next sale's begin.
  ReportTally& t = f.tally;
  struct Line {
    std::string id, item_id, name;
    int64_t base_units = 0, line_total = 0, unit_cost = 0;
  };
  std::vector<Line> lines;
  size_t at = 0;
  auto sum_lines = [&] {
    std::ranges::sort(lines, {}, &Line::id);
    for (Line& l : lines) {
      const int64_t margin = t.diff(l.line_total, t.line_cost(l.unit_cost, l.base_units));
      t.add(sales[at].margin, margin);
      ItemFigure& sums = f.sold.at(l.item_id, [&] {
        return ItemFigure{l.item_id, std::move(l.name)};
      });
      t.add(sums.qty, l.base_units);
      t.add(sums.sales, l.line_total);
      t.add(sums.profit, margin);
    }
    lines.clear();
  };
  VANTOLO_TRY(each_row(
      conn, LINES_SQL,
      [&](db::Stmt& st) -> Status {
        auto sale_id = VANTOLO_TRY(db::col_text(st, 0));
        if (at >= sales.size() || sales[at].id != sale_id) {
          if (!lines.empty()) sum_lines();
          while (at < sales.size() && sales[at].id != sale_id) ++at;
          if (at == sales.size()) return fail(core::AppError::internal());
        }
        Line l;
        l.id = VANTOLO_TRY(db::col_text(st, 1));
        l.item_id = VANTOLO_TRY(db::col_text(st, 2));
        l.name = VANTOLO_TRY(db::col_text(st, 3));
        l.base_units = VANTOLO_TRY(db::col_int(st, 4));
        l.line_total = VANTOLO_TRY(db::col_int(st, 5));
        l.unit_cost = VANTOLO_TRY(db::col_int(st, 6));
        lines.push_back(std::move(l));
        return {};
      },
      shop_id, from, to));
  if (!lines.empty()) sum_lines();

  for (const ScannedSale& sale : sales) {
    // The report joins each sale to its seller: a sale whose seller's row has not arrived is
    // not counted until it does.
    if (!sale.has_seller) {
      f.complete = false;
      continue;
    }
    const int64_t profit = t.diff(sale.margin, sale.discount);
    DateFigure& day = f.by_date[sale.business_date];
    t.add(day.sales, sale.total);
    t.add(day.profit, profit);
    day.count += 1;
    t.add(f.sales, sale.total);
    t.add(f.profit, profit);
    t.add(f.discounts, sale.discount);
    f.count += 1;
    CashierFigure& cashier = f.cashiers.at(sale.user_id, [&] {
      return CashierFigure{sale.user_id, 0, 0};
    });
    cashier.count += 1;
    t.add(cashier.sales, sale.total);
  }
  return {};
}

Status scan_returns(db::Conn& conn, std::string_view shop_id, std::string_view from,
                    std::string_view to, PeriodFigures& f) {
  std::vector<ScannedReturn> returns;
  VANTOLO_TRY(each_row(
      conn, RETURNS_SQL,
      [&](db::Stmt& st) -> Status {
        ScannedReturn r;
        r.id = VANTOLO_TRY(db::col_text(st, 0));
        r.business_date = VANTOLO_TRY(db::col_text(st, 1));
        r.amount = VANTOLO_TRY(db::col_int(st, 2));
        returns.push_back(std::move(r));
        return {};
      },
      shop_id, from, to));
  ReportTally& t = f.tally;
  for (const ScannedReturn& ret : returns) {
    int64_t restocked_cost = 0;
    VANTOLO_TRY(each_row(
        conn, RETURN_LINES_SQL,
        [&](db::Stmt& st) -> Status {
          // A returned line counts through its sale line (its name and pack size): until that
          // arrives the line is left out, as the report's join leaves it out.
          if (VANTOLO_TRY(db::col_int(st, 6)) == 0) {
            f.complete = false;
            return {};
          }
          auto item_id = VANTOLO_TRY(db::col_text(st, 0));
          const int64_t base_units = VANTOLO_TRY(db::col_int(st, 2));
          const int64_t line_total = VANTOLO_TRY(db::col_int(st, 3));
          const int64_t unit_cost = VANTOLO_TRY(db::col_int(st, 4));
          const bool restocked = VANTOLO_TRY(db::col_int(st, 5)) != 0;
          const int64_t cost = restocked ? t.line_cost(unit_cost, base_units) : 0;
          t.add(restocked_cost, cost);
          auto name = VANTOLO_TRY(db::col_text(st, 1));
          ItemFigure& off = f.returned.at(item_id, [&] {
            return ItemFigure{item_id, std::move(name)};
          });
          t.add(off.qty, base_units);
          t.add(off.sales, line_total);
          t.add(off.profit, t.diff(line_total, cost));
          return {};
        },
        ret.id));
    const int64_t loss = t.diff(ret.amount, restocked_cost);
    t.sub(f.sales, ret.amount);
    t.add(f.returns, ret.amount);
    t.sub(f.profit, loss);
    DateFigure& day = f.by_date[ret.business_date];
    t.sub(day.sales, ret.amount);
    t.sub(day.profit, loss);
  }
  return {};
}

Status scan_money(db::Conn& conn, std::string_view shop_id, std::string_view from,
                  std::string_view to, PeriodFigures& f) {
  ReportTally& t = f.tally;
  VANTOLO_TRY(each_row(
      conn,
      "SELECT count(*) FROM sales WHERE shop_id = ?1 AND business_date >= ?2 AND business_date < "
      "?3 "
      "AND status = 'voided'",
      [&](db::Stmt& st) -> Status {
        t.add(f.voids, VANTOLO_TRY(db::col_int(st, 0)));
        return {};
      },
      shop_id, from, to));
  VANTOLO_TRY(each_row(
      conn,
      "SELECT COALESCE(SUM(CASE WHEN method = 'cash' THEN amount END), 0), COALESCE(SUM(CASE "
      "WHEN method = 'mobile_money' THEN amount END), 0), COALESCE(SUM(CASE WHEN method = "
      "'credit' THEN amount END), 0) FROM payments WHERE shop_id = ?1 AND business_date >= ?2 "
      "AND business_date < ?3 AND sale_id IS NOT NULL AND deleted_at IS NULL",
      [&](db::Stmt& st) -> Status {
        t.add(f.cash, VANTOLO_TRY(db::col_int(st, 0)));
        t.add(f.mobile_money, VANTOLO_TRY(db::col_int(st, 1)));
        t.add(f.credit, VANTOLO_TRY(db::col_int(st, 2)));
        return {};
      },
      shop_id, from, to));
  VANTOLO_TRY(each_row(
      conn,
      "SELECT category, SUM(amount) FROM expenses WHERE shop_id = ?1 AND business_date >= ?2 "
      "AND business_date < ?3 AND deleted_at IS NULL GROUP BY business_date, category",
      [&](db::Stmt& st) -> Status {
        auto category = VANTOLO_TRY(db::col_text(st, 0));
        t.add(f.expenses[category], VANTOLO_TRY(db::col_int(st, 1)));
        return {};
      },
      shop_id, from, to));
  return each_row(
      conn,
      "SELECT COALESCE(SUM(amount), 0) FROM supplier_entries WHERE shop_id = ?1 AND kind = "
      "'payment' AND business_date >= ?2 AND business_date < ?3 AND deleted_at IS NULL",
      [&](db::Stmt& st) -> Status {
        t.add(f.supplier_paid, VANTOLO_TRY(db::col_int(st, 0)));
        return {};
      },
      shop_id, from, to);
}

// The first text after `text`: bounds are half open, so a range's end and the gaps between
// stored periods hold every text between them, whatever its form.
std::string just_after(std::string_view text) {
  std::string out(text);
  out.push_back('\0');
  return out;
}

// Every statement takes the dates from `lo` up to, not including, `end`.
Status scan_between(db::Conn& conn, std::string_view shop_id, std::string_view lo,
                    std::string_view end, PeriodFigures& f) {
  VANTOLO_TRY(scan_sales(conn, shop_id, lo, end, f));
  VANTOLO_TRY(scan_returns(conn, shop_id, lo, end, f));
  return scan_money(conn, shop_id, lo, end, f);
}

// ---- Stored figures ----

// Adds the stored figures of one period; answers false, adding nothing, when it has none.
Result<bool> add_stored(db::Conn& conn, std::string_view shop_id, std::string_view span,
                        std::string_view period, PeriodFigures& f) {
  ReportTally& t = f.tally;
  bool found = false;
  VANTOLO_TRY(each_row(
      conn,
      "SELECT sales, profit, discounts, count, voids, cash, mobile_money, credit, supplier_paid, "
      "returns FROM period_figures WHERE shop_id = ?1 AND span = ?2 AND period = ?3",
      [&](db::Stmt& st) -> Status {
        found = true;
        int64_t* to[] = {&f.sales, &f.profit,       &f.discounts, &f.count,         &f.voids,
                         &f.cash,  &f.mobile_money, &f.credit,    &f.supplier_paid, &f.returns};
        for (int c = 0; c < 10; ++c) t.add(*to[c], VANTOLO_TRY(db::col_int(st, c)));
        return {};
      },
      shop_id, span, period));
  if (!found) return false;
  VANTOLO_TRY(each_row(
      conn,
      "SELECT business_date, sales, profit, count FROM period_series_figures WHERE shop_id = ?1 "
      "AND span = ?2 AND period = ?3 ORDER BY business_date",
      [&](db::Stmt& st) -> Status {
        DateFigure& day = f.by_date[VANTOLO_TRY(db::col_text(st, 0))];
        t.add(day.sales, VANTOLO_TRY(db::col_int(st, 1)));
        t.add(day.profit, VANTOLO_TRY(db::col_int(st, 2)));
        t.add(day.count, VANTOLO_TRY(db::col_int(st, 3)));
        return {};
      },
      shop_id, span, period));
  VANTOLO_TRY(each_row(
      conn,
      "SELECT part, item_id, name, qty, sales, profit FROM period_item_figures WHERE shop_id = "
      "?1 AND span = ?2 AND period = ?3 ORDER BY part, ord",
      [&](db::Stmt& st) -> Status {
        FirstSeenRows<ItemFigure>& table =
            VANTOLO_TRY(db::col_int(st, 0)) == 0 ? f.sold : f.returned;
        // A long range meets most items again in every month: views, copied only when new.
        const auto item_id = VANTOLO_TRY(db::col_text_view(st, 1));
        const auto name = VANTOLO_TRY(db::col_text_view(st, 2));
        ItemFigure& sums = table.at(item_id, [&] {
          return ItemFigure{std::string(item_id), std::string(name)};
        });
        t.add(sums.qty, VANTOLO_TRY(db::col_int(st, 3)));
        t.add(sums.sales, VANTOLO_TRY(db::col_int(st, 4)));
        t.add(sums.profit, VANTOLO_TRY(db::col_int(st, 5)));
        return {};
      },
      shop_id, span, period));
  VANTOLO_TRY(each_row(
      conn,
      "SELECT user_id, count, sales FROM period_cashier_figures WHERE shop_id = ?1 AND span = ?2 "
      "AND period = ?3 ORDER BY ord",
      [&](db::Stmt& st) -> Status {
        auto user_id = VANTOLO_TRY(db::col_text(st, 0));
        CashierFigure& c = f.cashiers.at(user_id, [&] { return CashierFigure{user_id, 0, 0}; });
        t.add(c.count, VANTOLO_TRY(db::col_int(st, 1)));
        t.add(c.sales, VANTOLO_TRY(db::col_int(st, 2)));
        return {};
      },
      shop_id, span, period));
  VANTOLO_TRY(each_row(
      conn,
      "SELECT category, amount FROM period_expense_figures WHERE shop_id = ?1 AND span = ?2 AND "
      "period = ?3",
      [&](db::Stmt& st) -> Status {
        t.add(f.expenses[VANTOLO_TRY(db::col_text(st, 0))], VANTOLO_TRY(db::col_int(st, 1)));
        return {};
      },
      shop_id, span, period));
  return true;
}

Status store(db::Conn& conn, std::string_view shop_id, std::string_view span,
             std::string_view period, const PeriodFigures& f) {
  // The old figures' lists go with their main row (its delete trigger).
  VANTOLO_TRY(db::execute(conn,
                          "DELETE FROM period_figures WHERE shop_id = ?1 AND span = ?2 AND "
                          "period = ?3",
                          shop_id, span, period));
  VANTOLO_TRY(db::execute(
      conn,
      "INSERT INTO period_figures (shop_id, span, period, sales, profit, discounts, count, voids, "
      "cash, mobile_money, credit, supplier_paid, returns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13)",
      shop_id, span, period, f.sales, f.profit, f.discounts, f.count, f.voids, f.cash,
      f.mobile_money, f.credit, f.supplier_paid, f.returns));
  for (const auto& [date, day] : f.by_date)
    VANTOLO_TRY(db::execute(conn,
                            "INSERT INTO period_series_figures (shop_id, span, period, "
                            "business_date, sales, profit, count) VALUES (?1, ?2, ?3, ?4, ?5, "
                            "?6, ?7)",
                            shop_id, span, period, date, day.sales, day.profit, day.count));
  const FirstSeenRows<ItemFigure>* parts[] = {&f.sold, &f.returned};
  for (int64_t part = 0; part < 2; ++part) {
    int64_t ord = 0;
    for (const ItemFigure& i : parts[part]->rows())
      VANTOLO_TRY(db::execute(conn,
                              "INSERT INTO period_item_figures (shop_id, span, period, part, "
                              "ord, item_id, name, qty, sales, profit) VALUES (?1, ?2, ?3, ?4, "
                              "?5, ?6, ?7, ?8, ?9, ?10)",
                              shop_id, span, period, part, ord++, i.item_id, i.name, i.qty, i.sales,
                              i.profit));
  }
  int64_t ord = 0;
  for (const CashierFigure& c : f.cashiers.rows())
    VANTOLO_TRY(db::execute(conn,
                            "INSERT INTO period_cashier_figures (shop_id, span, period, ord, "
                            "user_id, count, sales) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            shop_id, span, period, ord++, c.user_id, c.count, c.sales));
  for (const auto& [category, amount] : f.expenses)
    VANTOLO_TRY(db::execute(conn,
                            "INSERT INTO period_expense_figures (shop_id, span, period, "
                            "category, amount) VALUES (?1, ?2, ?3, ?4, ?5)",
                            shop_id, span, period, category, amount));
  return {};
}

// Stores figures only when they hold every row of their period and every sum fitted.
Status store_if_whole(db::Conn& conn, std::string_view shop_id, std::string_view span,
                      std::string_view period, const PeriodFigures& f) {
  if (!f.complete || f.tally.overflowed()) return {};
  return store(conn, shop_id, span, period, f);
}

Result<std::set<std::string>> stored_periods(db::Conn& conn, std::string_view shop_id,
                                             std::string_view span, std::string_view from,
                                             std::string_view to) {
  std::set<std::string> out;
  VANTOLO_TRY(each_row(
      conn,
      "SELECT period FROM period_figures WHERE shop_id = ?1 AND span = ?2 AND period BETWEEN ?3 "
      "AND ?4",
      [&](db::Stmt& st) -> Status {
        out.insert(VANTOLO_TRY(db::col_text(st, 0)));
        return {};
      },
      shop_id, span, from, to));
  return out;
}

// The day number of the last day of the month that `day` is in.
int64_t month_end(int64_t day) {
  const core::CivilDate c = core::civil_from_days(day);
  const int64_t next = c.month == 12 ? core::days_from_civil(c.year + 1, 1, 1)
                                     : core::days_from_civil(c.year, c.month + 1, 1);
  return next - 1;
}

}  // namespace

Status scan_period_figures(db::Conn& conn, std::string_view shop_id, std::string_view from,
                           std::string_view to, PeriodFigures& into) {
  return scan_between(conn, shop_id, from, just_after(to), into);
}

Result<PeriodFigures> range_figures(db::Conn& conn, std::string_view shop_id, std::string_view from,
                                    std::string_view to, bool use_stored) {
  PeriodFigures f;
  auto first = core::day_number(from);
  auto last = core::day_number(to);
  // Stored periods are named by dates in their one written form; a range given in another
  // form (a valid date written with other digits) is scanned whole.
  if (!use_stored || !first || !last || core::format_date_text(*first) != from ||
      core::format_date_text(*last) != to) {
    VANTOLO_TRY(scan_period_figures(conn, shop_id, from, to, f));
    return f;
  }
  const auto days = VANTOLO_TRY(stored_periods(conn, shop_id, DAY, from, to));
  const auto months =
      VANTOLO_TRY(stored_periods(conn, shop_id, MONTH, from.substr(0, 7), to.substr(0, 7)));

  // Walks the dates in order: a whole month inside the range with stored figures, else a day
  // with stored figures; every stretch of text between two stored periods is scanned, empty or
  // not, so a row dated by any text the range takes in is counted exactly once.
  std::string start(from);
  auto scan_to = [&](const std::string& end) -> Status {
    if (start < end) VANTOLO_TRY(scan_between(conn, shop_id, start, end, f));
    start = end;
    return {};
  };
  for (int64_t d = *first; d <= *last;) {
    const std::string date = core::format_date_text(d);
    if (core::civil_from_days(d).day == 1 && month_end(d) <= *last &&
        months.contains(date.substr(0, 7))) {
      VANTOLO_TRY(scan_to(date));
      if (VANTOLO_TRY(add_stored(conn, shop_id, MONTH, date.substr(0, 7), f))) {
        start = just_after(core::format_date_text(month_end(d)));
        d = month_end(d) + 1;
        continue;
      }
    }
    if (days.contains(date)) {
      VANTOLO_TRY(scan_to(date));
      if (VANTOLO_TRY(add_stored(conn, shop_id, DAY, date, f))) start = just_after(date);
    }
    ++d;
  }
  VANTOLO_TRY(scan_to(just_after(to)));
  return f;
}

Status keep_period_figures_locked(db::Conn& conn, std::string_view shop_id, std::string_view date) {
  auto today = core::day_number(date);
  if (!today) return {};

  // The closed day itself, then earlier closed days that have no figures, newest first.
  std::vector<std::string> dates{std::string(date)};
  VANTOLO_TRY(each_row(
      conn,
      "SELECT c.business_date FROM day_closes c WHERE c.shop_id = ?1 AND c.deleted_at IS NULL "
      "AND c.business_date < ?2 AND NOT EXISTS (SELECT 1 FROM period_figures p WHERE p.shop_id "
      "= ?1 AND p.span = 'day' AND p.period = c.business_date) ORDER BY c.business_date DESC "
      "LIMIT ?3",
      [&](db::Stmt& st) -> Status {
        dates.push_back(VANTOLO_TRY(db::col_text(st, 0)));
        return {};
      },
      shop_id, date, DAYS_PER_CLOSE));
  for (const std::string& d : dates) {
    PeriodFigures f;
    VANTOLO_TRY(scan_period_figures(conn, shop_id, d, d, f));
    VANTOLO_TRY(store_if_whole(conn, shop_id, DAY, d, f));
  }

  // Finished months with a close and no figures of their own, newest first: the month of the
  // closed day counts once that day is its last.
  const int64_t bound_day =
      month_end(*today) == *today ? *today + 1 : *today - core::civil_from_days(*today).day + 1;
  std::vector<std::string> months;
  VANTOLO_TRY(each_row(
      conn,
      "SELECT DISTINCT substr(c.business_date, 1, 7) AS m FROM day_closes c WHERE c.shop_id = ?1 "
      "AND c.deleted_at IS NULL AND c.business_date < ?2 AND NOT EXISTS (SELECT 1 FROM "
      "period_figures p WHERE p.shop_id = ?1 AND p.span = 'month' AND p.period = "
      "substr(c.business_date, 1, 7)) ORDER BY m DESC LIMIT ?3",
      [&](db::Stmt& st) -> Status {
        months.push_back(VANTOLO_TRY(db::col_text(st, 0)));
        return {};
      },
      shop_id, core::format_date_text(bound_day), MONTHS_PER_CLOSE));
  for (const std::string& m : months) {
    auto start = core::day_number(m + "-01");
    if (!start) continue;
    const std::string from = core::format_date_text(*start);
    const std::string to = core::format_date_text(month_end(*start));
    auto f = VANTOLO_TRY(range_figures(conn, shop_id, from, to, true));
    VANTOLO_TRY(store_if_whole(conn, shop_id, MONTH, m, f));
  }
  return {};
}

}  // namespace vantolo::app
