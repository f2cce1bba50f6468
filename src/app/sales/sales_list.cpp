// The day's sales list, the day's summary and finding a sale by its receipt number: read-only
// commands open to every signed-in person.
#include "app/sales/sales_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "app/app.hpp"
#include "app/business_date.hpp"
#include "app/people/session.hpp"
#include "app/rows.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

namespace {

// One row of the grouped payments query in today_summary. The method stays as the stored text, so
// the caller parses it and can skip a text it does not know.
struct MethodSum {
  std::string method;
  int64_t amount = 0;
};
// One payment as sales_today reads it: just enough to tell which sale was paid in which way.
struct SalePayment {
  std::string sale_id;
  std::string method;
};

}  // namespace

}  // namespace vantolo::app

// select_list builds the SELECT of SALE_LIST_QUERY from these expressions, so the aliases s and u
// must match those in kFromDaySales. The methods member has no column; sales_today fills it from
// the payments.
template <> struct vantolo::db::RowColumns<vantolo::app::SaleListRow> {
  using T = vantolo::app::SaleListRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("s.id", &T::id),
        column("s.receipt_no", &T::receipt_no),
        column("s.created_at", &T::at),
        column("u.name", &T::cashier),
        column("s.total", &T::total),
        column("s.status", &T::status),
        column("(SELECT COALESCE(SUM(qty), 0) FROM sale_items i WHERE i.sale_id = s.id)",
               &T::items)};
  }
};
// The SELECT in day_profit_lines is written out by hand and names these same columns in this same
// order; change the two together.
template <> struct vantolo::db::RowColumns<vantolo::app::ProfitLine> {
  using T = vantolo::app::ProfitLine;
  static constexpr auto columns() {
    return std::tuple{column("i.qty", &T::qty), column("i.unit_price", &T::unit_price),
                      column("i.unit_cost", &T::unit_cost), column("i.per", &T::per)};
  }
};
// Each comparison counts as 1 or 0, so its SUM is a count. A CASE without ELSE gives NULL for
// other statuses, which SUM skips, and COALESCE turns the NULL of a day without sales into 0.
// Completed sales of 500 and 700 with a voided one of 900 give completed 2, voided 1, total 1200.
template <> struct vantolo::db::RowColumns<vantolo::app::DaySalesSums> {
  using T = vantolo::app::DaySalesSums;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("COALESCE(SUM(status = 'completed'), 0)", &T::completed),
        column("COALESCE(SUM(status = 'voided'), 0)", &T::voided),
        column("COALESCE(SUM(CASE WHEN status = 'completed' THEN total END), 0)", &T::total),
        column("COALESCE(SUM(CASE WHEN status = 'completed' THEN discount END), 0)",
               &T::discounts)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::MethodSum> {
  using T = vantolo::app::MethodSum;
  static constexpr auto columns() {
    return std::tuple{column("method", &T::method), column("amount", &T::amount)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::SalePayment> {
  using T = vantolo::app::SalePayment;
  static constexpr auto columns() {
    return std::tuple{column("p.sale_id", &T::sale_id), column("p.method", &T::method)};
  }
};

namespace vantolo::app {

namespace {

constexpr std::string_view kTypeTheNumber = "type the receipt number, e.g. A-000123";

// Each sale of the day with how many items it sold, newest first.
constexpr std::string_view kSaleListColumns = db::select_list<SaleListRow>;
// Status is not filtered, so voided sales stay in the list. The id settles the order of sales
// stored at the same time.
constexpr std::string_view kFromDaySales =
    "\nFROM sales s JOIN users u ON u.id = s.user_id\n"
    "WHERE s.shop_id = ?1 AND s.business_date = ?2 AND s.deleted_at IS NULL\n"
    "ORDER BY s.created_at DESC, s.id DESC";
constexpr std::string_view SALE_LIST_QUERY =
    detail::Join<detail::kSelect, kSaleListColumns, kFromDaySales>::value;

constexpr std::string_view kSalesSumsColumns = db::select_list<DaySalesSums>;
constexpr std::string_view kFromSalesOfDay =
    "\nFROM sales WHERE shop_id = ?1 AND business_date = ?2 AND deleted_at IS NULL";
constexpr std::string_view SALES_SUMS_QUERY =
    detail::Join<detail::kSelect, kSalesSumsColumns, kFromSalesOfDay>::value;

}  // namespace

// Voided sales are left out, so their lines add nothing to profit. A discount belongs to the sale
// and not to a line, so the caller has to subtract it.
Result<std::vector<ProfitLine>> day_profit_lines(db::Conn& conn, std::string_view shop_id,
                                                 std::string_view date) {
  return db::query_all<ProfitLine>(
      conn,
      "SELECT i.qty, i.unit_price, i.unit_cost, i.per FROM sale_items i "
      "JOIN sales s ON s.id = i.sale_id\n"
      "WHERE s.shop_id = ?1 AND s.business_date = ?2 AND s.status = 'completed' "
      "AND s.deleted_at IS NULL",
      shop_id, date);
}

Result<DaySalesSums> day_sales_sums(db::Conn& conn, std::string_view shop_id,
                                    std::string_view date) {
  // An aggregate without GROUP BY answers one row even when no sale matches, so an empty day reads
  // as zeros and not as an error.
  auto sums = VANTOLO_TRY(db::query_one<DaySalesSums>(conn, SALES_SUMS_QUERY, shop_id, date));
  return sums.value_or(DaySalesSums{});
}

Result<std::string> receipt_search_pattern(std::string_view typed) {
  std::string kept;
  // Dashes and white space are dropped and the dash is put back when formatting, so "a-123", "A
  // 123" and "a123" all become "A123" here and "A-000123" in the end.
  for (char c : core::remove_white_space(typed))
    if (c != '-') kept.push_back(c);
  const std::string text = core::to_upper(kept);
  // What stands before the first digit is the till's prefix; the rest has to be digits to the end,
  // so "A12B" is refused.
  auto first_digit = std::find_if(text.begin(), text.end(), core::is_ascii_digit);
  if (first_digit == text.end()) return fail(core::invalid_input(kTypeTheNumber));
  const std::string_view prefix(text.data(), static_cast<size_t>(first_digit - text.begin()));
  const std::string_view digits(&*first_digit, static_cast<size_t>(text.end() - first_digit));
  if (!std::all_of(digits.begin(), digits.end(), core::is_ascii_digit))
    return fail(core::invalid_input(kTypeTheNumber));
  // Reading a number drops typed leading zeros, so "000123" and "123" search alike. Digits too
  // many for 64 bits are refused with the same message.
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return fail(core::invalid_input(kTypeTheNumber));
  // The dash after % ties the match to the whole number: "%-000123" finds "A-000123" and
  // "B-000123" but not "A-1000123". The width of 6 is a minimum, so longer numbers keep all their
  // digits.
  if (prefix.empty()) return fmt::format("%-{:06}", number);
  return fmt::format("{}-{:06}", prefix, number);
}

Result<std::vector<SaleListRow>> sales_today(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  // Both reads run under one hold of the lock with the same shop and date, so the methods belong
  // to the rows listed.
  auto g = app.shared().lock();
  auto rows =
      VANTOLO_TRY(db::query_all<SaleListRow>(g.conn(), SALE_LIST_QUERY, session.shop_id, date));
  // The methods come from the payments in the order they were made: the database's
  // group_concat promises no order, so the list is built here.
  auto payments = VANTOLO_TRY(db::query_all<SalePayment>(
      g.conn(),
      "SELECT p.sale_id, p.method FROM payments p JOIN sales s ON s.id = p.sale_id\n"
      "WHERE s.shop_id = ?1 AND s.business_date = ?2 AND s.deleted_at IS NULL\n"
      "AND p.amount > 0 AND p.deleted_at IS NULL ORDER BY p.created_at, p.id",
      session.shop_id, date));

  // Keyed by sale id. Payments arrive oldest first, so cash, credit, cash for one sale leaves the
  // list cash, credit.
  std::map<std::string, std::vector<core::PaymentMethod>, std::less<>> methods;
  for (const auto& p : payments) {
    auto m = core::parse_payment_method(p.method);
    if (!m) continue;
    auto& list = methods[p.sale_id];
    if (std::find(list.begin(), list.end(), *m) == list.end()) list.push_back(*m);
  }
  // A sale without a known positive payment keeps an empty list. Moving the list out is fine
  // because each sale has one row.
  for (auto& row : rows)
    if (auto it = methods.find(row.id); it != methods.end()) row.methods = std::move(it->second);
  return rows;
}

Result<TodaySummary> today_summary(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  TodaySummary out;
  out.date = date;
  auto g = app.shared().lock();
  // These four figures go by the sale's business date, unlike the payment sums below.
  const DaySalesSums s = VANTOLO_TRY(day_sales_sums(g.conn(), session.shop_id, date));
  out.totals.sales = s.completed;
  out.totals.voided = s.voided;
  out.totals.total = s.total;
  out.totals.discounts = s.discounts;

  // Payments count by their own date: a refund or a void's reversal made today lowers today's
  // money even when the sale was of an earlier day; repayments (no sale) are not sales money.
  auto sums = VANTOLO_TRY(db::query_all<MethodSum>(
      g.conn(),
      "SELECT method, COALESCE(SUM(amount), 0) FROM payments\n"
      "WHERE shop_id = ?1 AND business_date = ?2 AND sale_id IS NOT NULL AND deleted_at IS NULL\n"
      "GROUP BY method",
      session.shop_id, date));
  // A method without payments today has no row and keeps its 0. A sum can be negative: a cash
  // refund of 200 on a day with no cash sales gives -200.
  for (const auto& m : sums) {
    auto method = core::parse_payment_method(m.method);
    if (!method) continue;
    switch (*method) {
    case core::PaymentMethod::Cash:
      out.totals.cash = m.amount;
      break;
    case core::PaymentMethod::MobileMoney:
      out.totals.mobile_money = m.amount;
      break;
    case core::PaymentMethod::Credit:
      out.totals.credit = m.amount;
      break;
    }
  }

  // For any other role the profit stays empty, which differs from a profit of 0.
  if (session.role == Role::Owner) {
    auto lines = VANTOLO_TRY(day_profit_lines(g.conn(), session.shop_id, date));
    int64_t profit = 0;
    for (const auto& l : lines) {
      // per goes along because unit_price is for one line unit, while unit_cost is for one base
      // unit.
      auto p =
          VANTOLO_TRY(core::line_profit(core::PricedLine{l.qty, l.unit_price, l.unit_cost, l.per}));
      auto sum = VANTOLO_TRY(core::money_add(profit, p));
      profit = sum;
    }
    // The discounts come from the same completed sales as the lines: line profits of 500 and 300
    // with discounts of 100 give 700.
    auto net = VANTOLO_TRY(core::money_sub(profit, s.discounts));
    out.profit = net;
  }
  return out;
}

Result<std::string> find_sale(App& app, const std::string& receipt_no) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  auto pattern = VANTOLO_TRY(receipt_search_pattern(receipt_no));

  // Declared outside the block so that the lock is released before the result is judged and any
  // message is built.
  Result<std::vector<std::string>> ids;
  {
    auto g = app.shared().lock();
    // Two rows are enough to tell a single match from several. Neither date nor status is
    // filtered, so a voided sale or one from an earlier day is found too.
    ids = db::query_all<std::string>(
        g.conn(),
        "SELECT id FROM sales WHERE shop_id = ?1 AND receipt_no LIKE ?2 AND deleted_at IS NULL "
        "LIMIT 2",
        session.shop_id, pattern);
  }
  if (!ids) return fail(ids.error());
  if (ids->empty())
    return fail(core::invalid_input(
        fmt::format("no sale has the receipt number {}", core::trim(receipt_no))));
  if (ids->size() > 1)
    return fail(core::invalid_input("more than one till has that number: type the letter too, e.g. "
                                    "A-000123"));
  return std::move(ids->front());
}

}  // namespace vantolo::app
