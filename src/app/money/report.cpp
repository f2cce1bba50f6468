// The date-range report: the request's checks, one pass over each ledger summed into tables
// keyed by text, and the plain queries on payments, expenses, suppliers and prescriptions.
#include "app/money/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

namespace {

struct SaleRow {
  std::string id;
  std::string business_date;
  int64_t total = 0;
  int64_t discount = 0;
  std::string seller;
};

struct LineRow {
  std::string sale_id;
  std::string item_id;
  std::string name;
  int64_t base_units = 0;
  int64_t line_total = 0;
  int64_t unit_cost = 0;
};

struct ReturnRow {
  std::string id;
  std::string business_date;
  int64_t amount = 0;
};

struct ReturnLineRow {
  std::string item_id;
  std::string name;
  int64_t base_units = 0;
  int64_t line_total = 0;
  int64_t unit_cost = 0;
  bool restocked = false;
};

struct MethodSum {
  std::string method;
  int64_t amount = 0;
};

struct PrescriptionRow {
  PrescriptionEntry entry;
  std::string status;
  std::optional<std::string> items;
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::SaleRow> {
  using T = vantolo::app::SaleRow;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("business_date", &T::business_date),
                      column("total", &T::total), column("discount", &T::discount),
                      column("seller", &T::seller)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::LineRow> {
  using T = vantolo::app::LineRow;
  static constexpr auto columns() {
    return std::tuple{column("sale_id", &T::sale_id),
                      column("item_id", &T::item_id),
                      column("name", &T::name),
                      column("base_units", &T::base_units),
                      column("line_total", &T::line_total),
                      column("unit_cost", &T::unit_cost)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::ReturnRow> {
  using T = vantolo::app::ReturnRow;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("business_date", &T::business_date),
                      column("amount", &T::amount)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::ReturnLineRow> {
  using T = vantolo::app::ReturnLineRow;
  static constexpr auto columns() {
    return std::tuple{column("item_id", &T::item_id),       column("name", &T::name),
                      column("base_units", &T::base_units), column("line_total", &T::line_total),
                      column("unit_cost", &T::unit_cost),   column("restocked", &T::restocked)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::MethodSum> {
  using T = vantolo::app::MethodSum;
  static constexpr auto columns() {
    return std::tuple{column("method", &T::method), column("amount", &T::amount)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::ExpenseTotal> {
  using T = vantolo::app::ExpenseTotal;
  static constexpr auto columns() {
    return std::tuple{column("category", &T::category), column("amount", &T::amount)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::app::PrescriptionRow> {
  using T = vantolo::app::PrescriptionRow;
  using E = vantolo::app::PrescriptionEntry;
  static constexpr auto columns() {
    return std::tuple{column("business_date", &T::entry, &E::business_date),
                      column("receipt_no", &T::entry, &E::receipt_no),
                      column("patient", &T::entry, &E::patient),
                      column("prescriber", &T::entry, &E::prescriber),
                      column("reference", &T::entry, &E::reference),
                      column("status", &T::status),
                      column("items", &T::items)};
  }
};

namespace vantolo::app {

namespace {

// Every figure of the report is summed through this: the first sum that leaves 64 bits is
// remembered and the report answers "that amount is too large" rather than a wrapped figure.
class Tally {
 public:
  void add(int64_t& to, int64_t v) { overflow_ |= __builtin_add_overflow(to, v, &to); }
  void sub(int64_t& to, int64_t v) { overflow_ |= __builtin_sub_overflow(to, v, &to); }
  int64_t diff(int64_t a, int64_t b) {
    int64_t out = 0;
    overflow_ |= __builtin_sub_overflow(a, b, &out);
    return out;
  }
  // The cost of a line in hundredths: cost units per base unit times base units, rounded half
  // away from zero on its own, before anything is summed.
  int64_t line_cost(int64_t unit_cost, int64_t base_units) {
    __int128 v =
        core::div_round(static_cast<__int128>(unit_cost) * static_cast<__int128>(base_units), 100);
    if (v > INT64_MAX || v < INT64_MIN) {
      overflow_ = true;
      return 0;
    }
    return static_cast<int64_t>(v);
  }
  core::Status status() const {
    if (overflow_) return fail(core::amount_too_large());
    return {};
  }

 private:
  bool overflow_ = false;
};

// Reads every row of a query, handing each to `each` as it comes, without keeping them.
template <typename R, typename F, typename... A>
core::Status for_each_row(db::Conn& conn, std::string_view sql, F&& each, A&&... args) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  st->bind_all(std::forward<A>(args)...);
  for (;;) {
    auto row = db::next_row<R>(*st);
    if (!row) return fail(row.error());
    if (!*row) return {};
    each(std::move(**row));
  }
}

// Rows kept in the order they were first made, found again by their key.
template <typename Row> class Table {
 public:
  template <typename Make> Row& at(const std::string& key, Make&& make) {
    auto [it, fresh] = index_.try_emplace(key, rows_.size());
    if (fresh) rows_.push_back(make());
    return rows_[it->second];
  }
  const Row* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  std::vector<Row> take() { return std::move(rows_); }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Row> rows_;
};

struct Working {
  Tally tally;
  std::vector<SaleRow> sales;
  std::unordered_map<std::string, int64_t> margin_by_sale;
  Table<ItemSales> items;
  std::map<std::string, SeriesRow> series;  // ordered by period, byte order
  Table<CashierTotal> cashiers;
};

SeriesRow& series_row(Working& w, const std::string& date, size_t key_length) {
  std::string key = date.substr(0, key_length);
  auto [it, fresh] = w.series.try_emplace(key);
  if (fresh) it->second.period = key;
  return it->second;
}

core::Status read_sales(db::Conn& conn, const ReportInputs& in, Working& w) {
  auto sales = db::query_all<SaleRow>(
      conn,
      "SELECT s.id, s.business_date, s.total, s.discount, u.name FROM sales s JOIN users u ON "
      "u.id = s.user_id WHERE s.shop_id = ?1 AND s.business_date BETWEEN ?2 AND ?3 AND "
      "s.status = 'completed' AND s.deleted_at IS NULL",
      in.shop_id, in.from, in.to);
  if (!sales) return fail(sales.error());
  w.sales = std::move(*sales);
  w.margin_by_sale.reserve(w.sales.size());
  return for_each_row<LineRow>(
      conn,
      "SELECT i.sale_id, i.item_id, i.name, i.qty * i.per, i.line_total, i.unit_cost FROM "
      "sale_items i JOIN sales s ON s.id = i.sale_id WHERE s.shop_id = ?1 AND s.business_date "
      "BETWEEN ?2 AND ?3 AND s.status = 'completed' AND s.deleted_at IS NULL",
      [&](LineRow&& line) {
        Tally& t = w.tally;
        const int64_t margin =
            t.diff(line.line_total, t.line_cost(line.unit_cost, line.base_units));
        t.add(w.margin_by_sale[line.sale_id], margin);
        ItemSales& sums = w.items.at(line.item_id, [&] {
          return ItemSales{line.item_id, line.name, 0, 0, 0};
        });
        t.add(sums.qty, line.base_units);
        t.add(sums.sales, line.line_total);
        t.add(sums.profit, margin);
      },
      in.shop_id, in.from, in.to);
}

void sum_sales(const ReportInputs& in, Working& w, ReportTotals& totals) {
  Tally& t = w.tally;
  for (const SaleRow& sale : w.sales) {
    auto m = w.margin_by_sale.find(sale.id);
    const int64_t profit = t.diff(m == w.margin_by_sale.end() ? 0 : m->second, sale.discount);
    SeriesRow& row = series_row(w, sale.business_date, in.period_key_length);
    t.add(row.sales, sale.total);
    t.add(row.profit, profit);
    row.count += 1;
    t.add(totals.sales, sale.total);
    t.add(totals.profit, profit);
    t.add(totals.discounts, sale.discount);
    totals.count += 1;
    CashierTotal& cashier = w.cashiers.at(sale.seller, [&] {
      return CashierTotal{sale.seller, 0, 0};
    });
    cashier.count += 1;
    t.add(cashier.sales, sale.total);
  }
}

core::Status sum_returns(db::Conn& conn, const ReportInputs& in, Working& w, ReportTotals& totals) {
  auto returns = db::query_all<ReturnRow>(
      conn,
      "SELECT h.id, h.business_date, h.amount FROM sale_returns h WHERE h.shop_id = ?1 AND "
      "h.business_date BETWEEN ?2 AND ?3 AND h.deleted_at IS NULL",
      in.shop_id, in.from, in.to);
  if (!returns) return fail(returns.error());
  Tally& t = w.tally;
  for (const ReturnRow& ret : *returns) {
    int64_t restocked_cost = 0;
    auto lines = for_each_row<ReturnLineRow>(
        conn,
        "SELECT r.item_id, i.name, r.qty * i.per, r.line_total, r.unit_cost, r.restocked FROM "
        "sale_return_items r JOIN sale_items i ON i.id = r.sale_item_id WHERE r.return_id = ?1 "
        "AND r.deleted_at IS NULL",
        [&](ReturnLineRow&& line) {
          const int64_t cost = line.restocked ? t.line_cost(line.unit_cost, line.base_units) : 0;
          t.add(restocked_cost, cost);
          ItemSales& sums = w.items.at(line.item_id, [&] {
            return ItemSales{line.item_id, line.name, 0, 0, 0};
          });
          t.sub(sums.qty, line.base_units);
          t.sub(sums.sales, line.line_total);
          t.sub(sums.profit, t.diff(line.line_total, cost));
        },
        ret.id);
    if (!lines) return lines;
    const int64_t loss = t.diff(ret.amount, restocked_cost);
    t.sub(totals.sales, ret.amount);
    t.add(totals.returns, ret.amount);
    t.sub(totals.profit, loss);
    SeriesRow& row = series_row(w, ret.business_date, in.period_key_length);
    t.sub(row.sales, ret.amount);
    t.sub(row.profit, loss);
  }
  return {};
}

// Voids, payments by method, expenses by category and supplier payments of the range.
core::Status sum_money(db::Conn& conn, const ReportInputs& in, Report& out, Tally& tally) {
  ReportTotals& t = out.totals;
  auto voids = db::query_one<int64_t>(
      conn,
      "SELECT count(*) FROM sales WHERE shop_id = ?1 AND business_date BETWEEN ?2 AND ?3 AND "
      "status = 'voided'",
      in.shop_id, in.from, in.to);
  if (!voids) return fail(voids.error());
  t.voids = voids->value_or(0);

  auto methods = db::query_all<MethodSum>(
      conn,
      "SELECT method, COALESCE(SUM(amount), 0) FROM payments WHERE shop_id = ?1 AND "
      "business_date BETWEEN ?2 AND ?3 AND sale_id IS NOT NULL AND deleted_at IS NULL GROUP BY "
      "method",
      in.shop_id, in.from, in.to);
  if (!methods) return fail(methods.error());
  for (const MethodSum& m : *methods) {
    if (m.method == "cash") t.cash = m.amount;
    if (m.method == "mobile_money") t.mobile_money = m.amount;
    if (m.method == "credit") t.credit = m.amount;
  }

  auto expenses = db::query_all<ExpenseTotal>(
      conn,
      "SELECT category, SUM(amount) FROM expenses WHERE shop_id = ?1 AND business_date BETWEEN "
      "?2 AND ?3 AND deleted_at IS NULL GROUP BY category HAVING SUM(amount) <> 0 ORDER BY "
      "SUM(amount) DESC",
      in.shop_id, in.from, in.to);
  if (!expenses) return fail(expenses.error());
  out.expenses_by_category = std::move(*expenses);
  for (const ExpenseTotal& e : out.expenses_by_category) tally.add(t.expenses, e.amount);

  auto paid = db::query_one<int64_t>(
      conn,
      "SELECT COALESCE(SUM(amount), 0) FROM supplier_entries WHERE shop_id = ?1 AND kind = "
      "'payment' AND business_date BETWEEN ?2 AND ?3 AND deleted_at IS NULL",
      in.shop_id, in.from, in.to);
  if (!paid) return fail(paid.error());
  t.supplier_paid = paid->value_or(0);
  return {};
}

Result<int64_t> owed_to_suppliers(db::Conn& conn, std::string_view shop_id) {
  auto owed = db::query_one<int64_t>(
      conn,
      "SELECT COALESCE(SUM(CASE WHEN kind = 'bill' THEN amount ELSE -amount END), 0) FROM "
      "supplier_entries WHERE shop_id = ?1 AND deleted_at IS NULL",
      shop_id);
  if (!owed) return fail(owed.error());
  return owed->value_or(0);
}

std::vector<ItemSales> best_sellers(std::vector<ItemSales> sums) {
  std::stable_sort(sums.begin(), sums.end(), [](const ItemSales& a, const ItemSales& b) {
    if (a.sales != b.sales) return a.sales > b.sales;
    return a.name < b.name;
  });
  if (sums.size() > REPORT_LIST_ROWS) sums.resize(REPORT_LIST_ROWS);
  return sums;
}

std::vector<SlowMover> slow_movers(const std::vector<ItemView>& items,
                                   const Table<ItemSales>& sums) {
  std::vector<SlowMover> rows;
  for (const ItemView& item : items) {
    if (!item.active || item.on_hand < 1) continue;
    const ItemSales* sold = sums.find(item.id);
    rows.push_back(SlowMover{item.id, item.name, item.on_hand, sold ? sold->qty : 0,
                             item.stock_value.value_or(0)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SlowMover& a, const SlowMover& b) {
    if (a.qty_sold != b.qty_sold) return a.qty_sold < b.qty_sold;
    return a.stock_value > b.stock_value;
  });
  if (rows.size() > REPORT_LIST_ROWS) rows.resize(REPORT_LIST_ROWS);
  return rows;
}

std::vector<CategoryStock> stock_by_category(const std::vector<ItemView>& items,
                                             const std::vector<CategoryRow>& categories,
                                             Tally& tally) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& c : categories) names.emplace(c.id, c.name);
  Table<CategoryStock> table;
  for (const ItemView& item : items) {
    if (!item.active) continue;
    std::string name = "No category";
    if (item.category_id)
      if (auto it = names.find(*item.category_id); it != names.end()) name = it->second;
    CategoryStock& row = table.at(name, [&] { return CategoryStock{name, 0, 0}; });
    row.items += 1;
    tally.add(row.value, item.stock_value.value_or(0));
  }
  std::vector<CategoryStock> rows = table.take();
  std::stable_sort(rows.begin(), rows.end(), [](const CategoryStock& a, const CategoryStock& b) {
    return a.value > b.value;
  });
  return rows;
}

}  // namespace

// ---- Queries shared with other commands ----

Result<std::vector<PrescriptionEntry>> prescriptions_register(db::Conn& conn,
                                                              std::string_view shop_id,
                                                              std::string_view from,
                                                              std::string_view to) {
  auto rows = db::query_all<PrescriptionRow>(
      conn,
      "SELECT s.business_date, s.receipt_no, p.patient, p.prescriber, p.reference, s.status, "
      "(SELECT group_concat(name || ' x ' || q, ', ') FROM (SELECT i.name AS name, SUM(i.qty * "
      "i.per) AS q FROM sale_items i JOIN items it ON it.id = i.item_id WHERE i.sale_id = s.id "
      "AND it.rx_only = 1 GROUP BY i.item_id, i.name)) FROM prescriptions p JOIN sales s ON s.id "
      "= p.sale_id WHERE p.shop_id = ?1 AND s.business_date BETWEEN ?2 AND ?3 AND p.deleted_at "
      "IS NULL ORDER BY s.created_at",
      shop_id, from, to);
  if (!rows) return fail(rows.error());
  std::vector<PrescriptionEntry> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    r.entry.voided = r.status == "voided";
    r.entry.items = r.items.value_or("");
    out.push_back(std::move(r.entry));
  }
  return out;
}

// ---- The builder ----

Result<Report> build_report(db::Conn& conn, const ReportInputs& in) {
  Report out;
  auto shop = db::query_found<std::string>(conn, db::no_row_error(),
                                           "SELECT name FROM shops WHERE id = ?1", in.shop_id);
  if (!shop) return fail(shop.error());
  out.shop_name = std::move(*shop);

  Working w;
  if (auto s = read_sales(conn, in, w); !s) return fail(s.error());
  sum_sales(in, w, out.totals);
  if (auto s = sum_returns(conn, in, w, out.totals); !s) return fail(s.error());
  if (auto s = sum_money(conn, in, out, w.tally); !s) return fail(s.error());

  for (auto& [period, row] : w.series) out.series.push_back(std::move(row));
  const std::vector<ItemView>& items = *in.items;
  out.slow_movers = slow_movers(items, w.items);
  out.best_sellers = best_sellers(w.items.take());

  auto categories = categories_with_counts(conn, in.shop_id);
  if (!categories) return fail(categories.error());
  out.totals.net_profit = w.tally.diff(out.totals.profit, out.totals.expenses);
  out.stock_by_category = stock_by_category(items, *categories, w.tally);

  auto debtors = customer_rows(conn, in.shop_id);
  if (!debtors) return fail(debtors.error());
  for (const CustomerRow& c : *debtors) {
    if (out.debtors.size() == REPORT_LIST_ROWS) break;
    if (c.balance > 0) out.debtors.push_back(Debtor{c.name, c.phone, c.balance});
  }

  out.cashiers = w.cashiers.take();
  std::stable_sort(out.cashiers.begin(), out.cashiers.end(),
                   [](const CashierTotal& a, const CashierTotal& b) { return a.sales > b.sales; });
  for (const ItemView& item : items)
    if (item.active) w.tally.add(out.stock_value, item.stock_value.value_or(0));
  if (auto s = w.tally.status(); !s) return fail(s.error());

  auto credit = credit_outstanding_total(conn, in.shop_id);
  if (!credit) return fail(credit.error());
  out.credit_outstanding = *credit;
  auto owed = owed_to_suppliers(conn, in.shop_id);
  if (!owed) return fail(owed.error());
  out.owed_to_suppliers = *owed;
  auto prescriptions = prescriptions_register(conn, in.shop_id, in.from, in.to);
  if (!prescriptions) return fail(prescriptions.error());
  out.prescriptions = std::move(*prescriptions);

  out.from = std::string(in.from);
  out.to = std::string(in.to);
  out.group = std::string(in.group);
  return out;
}

// ---- The command ----

Result<Report> report(App& app, const ReportRequest& request) {
  // Who may see the figures is settled before anything about the dates is said.
  auto session = authorize(app, Action::ViewReports, app.clock().now_unix());
  if (!session) return fail(session.error());
  auto from = core::day_number(request.from);
  auto to = core::day_number(request.to);
  if (!from || !to) return fail(core::invalid_input("choose the dates for the report"));
  if (*to < *from) return fail(core::invalid_input("the report's end is before its start"));
  const int64_t between = *to - *from;
  if (between > REPORT_MAX_DAYS_BETWEEN)
    return fail(core::invalid_input("choose ten years at most"));
  const bool daily = between < REPORT_MONTHLY_FROM;

  auto items = list_items(app);
  if (!items) return fail(items.error());

  ReportInputs in{session->shop_id, request.from, request.to,
                  daily ? 10u : 7u, &*items,      daily ? "day" : "month"};
  // A year's report reads for a while: it reads beside the writer, so no till waits to sell.
  return app.shared().read([&](db::Conn& conn) { return build_report(conn, in); });
}

Result<ReportRequest> parse_report_args(const nlohmann::json& args) {
  auto refuse = [](const std::string& why) {
    return fail(core::invalid_input(fmt::format("the request wasn't understood: {}", why)));
  };
  const nlohmann::json* request = nullptr;
  if (args.is_object()) {
    auto it = args.find("request");
    if (it == args.end()) return refuse(core::missing_field_text("request"));
    request = &*it;
  } else if (args.is_array()) {
    if (args.size() != 1) return refuse(core::invalid_length_text(args.size(), "1 element"));
    request = &args[0];
  } else {
    return refuse(core::invalid_type_text(args, "struct ReportArgs"));
  }
  auto r = core::read_json<ReportRequest>(*request);
  if (!r) return refuse(r.error());
  return std::move(*r);
}

Result<nlohmann::json> report_to_json(const Result<Report>& r) {
  if (!r) return fail(r.error());
  return core::sorted(core::write_json(*r));
}

}  // namespace vantolo::app
