// The report over a year of a generated shop (365,000 sales, about a million lines) against a
// plain scan of every table it reads in the same run, the report of one day, and the workbook
// of that year with the peak memory it takes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "app/money/report.hpp"
#include "app/money/report_xlsx.hpp"
#include "db/query.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 3;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process's peak resident memory in kB since the last reset.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
// Writing 5 to clear_refs starts the peak again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Steps through every row of `sql`, reading each column as the report would and summing the
// integers, so the scan does the engine's whole share of the report's reads and nothing more.
// A statement without parameters (a whole table) takes none of them.
int64_t scan(db::Conn& conn, const char* sql, const std::string& shop, const char* from,
             const char* to) {
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error(st.error().message());
  if (from) st->bind_all(shop, from, to);
  int64_t sum = 0;
  size_t text = 0;
  for (;;) {
    auto more = st->step();
    if (!more) throw std::runtime_error(more.error().message());
    if (!*more) break;
    for (int c = 0; c < st->column_count(); ++c) {
      switch (st->column_type(c)) {
      case db::Stmt::Type::Integer:
        sum += *db::col_int(*st, c);
        break;
      case db::Stmt::Type::Text:
        text += db::col_text(*st, c)->size();
        break;
      default:
        break;
      }
    }
  }
  return sum + static_cast<int64_t>(text);
}

// Every table the report reads, the item list's included; the pictures' table is read for its
// versions only, as the list reads it.
constexpr const char* SCANNED_TABLES[] = {"shops",      "users",        "sales",
                                          "sale_items", "sale_returns", "sale_return_items",
                                          "payments",   "expenses",     "supplier_entries",
                                          "categories", "customers",    "prescriptions",
                                          "items",      "item_stock",   "count_flags"};

}  // namespace

int main() {
  auto made = Clock::now();
  bench::GeneratedShop shop(
      bench::ShopShape{.items = 2'000, .movements = 100'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  fmt::print("generated in {:.1f} s: {} sales, {} lines, {} payments, {} returns, {} voids, {} "
             "prescriptions, 2,000 items, 100,000 movements\n",
             seconds_since(made), written.sales, written.lines, written.payments, written.returns,
             written.voids, written.prescriptions);

  const app::ReportRequest year{"2026-01-01", "2026-12-31"};
  const app::ReportRequest day{"2026-07-01", "2026-07-01"};
  double best_report = 1e9, best_scan = 1e9, best_day = 1e9, best_sales_scan = 1e9;
  int64_t checksum = 0;
  // Warm: every round after the first reads through a filled cache; the best of the rounds is
  // kept for each.
  for (int round = 0; round < ROUNDS; ++round) {
    auto t = Clock::now();
    auto r = app::report(shop.till(), year);
    if (!r) throw std::runtime_error(r.error().message());
    best_report = std::min(best_report, seconds_since(t));
    checksum += r->totals.count;

    t = Clock::now();
    auto d = app::report(shop.till(), day);
    if (!d) throw std::runtime_error(d.error().message());
    best_day = std::min(best_day, seconds_since(t));
    checksum += d->totals.count;

    // The baseline: every row of every table the report reads (for the item list too), each
    // column read and dropped. A year's report covers the whole history, so this is the engine's
    // share of its reads done the plainest way.
    t = Clock::now();
    {
      auto g = shop.shared().lock();
      for (const char* table : SCANNED_TABLES)
        checksum += scan(g.conn(), fmt::format("SELECT * FROM {}", table).c_str(), {}, {}, {});
      checksum += scan(g.conn(), "SELECT id, updated_at FROM item_photos", {}, {}, {});
    }
    best_scan = std::min(best_scan, seconds_since(t));

    // The earlier baseline, kept for comparison: the three statements of sales, lines and
    // returns over the year.
    t = Clock::now();
    {
      auto g = shop.shared().lock();
      checksum += scan(g.conn(),
                       "SELECT s.id, s.business_date, s.total, s.discount, u.name FROM sales s "
                       "JOIN users u ON u.id = s.user_id WHERE s.shop_id = ?1 AND "
                       "s.business_date BETWEEN ?2 AND ?3 AND s.status = 'completed' AND "
                       "s.deleted_at IS NULL",
                       shop.shop_id(), year.from.c_str(), year.to.c_str());
      checksum += scan(g.conn(),
                       "SELECT i.sale_id, i.item_id, i.name, i.qty * i.per, i.line_total, "
                       "i.unit_cost FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE "
                       "s.shop_id = ?1 AND s.business_date BETWEEN ?2 AND ?3 AND s.status = "
                       "'completed' AND s.deleted_at IS NULL",
                       shop.shop_id(), year.from.c_str(), year.to.c_str());
      checksum += scan(g.conn(),
                       "SELECT h.id, h.business_date, h.amount FROM sale_returns h WHERE "
                       "h.shop_id = ?1 AND h.business_date BETWEEN ?2 AND ?3 AND h.deleted_at IS "
                       "NULL",
                       shop.shop_id(), year.from.c_str(), year.to.c_str());
    }
    best_sales_scan = std::min(best_sales_scan, seconds_since(t));
  }
  fmt::print("warm cache, best of {} rounds, the four alternating in each round\n", ROUNDS);
  fmt::print("A report of the year:  {:.3f} s (target 1 s: {})\n", best_report,
             best_report <= 1.0 ? "met" : "NOT met");
  fmt::print("B plain scan of every table the report reads: {:.3f} s\n", best_scan);
  fmt::print("C plain scan of the year's sales, lines and returns: {:.3f} s\n", best_sales_scan);
  fmt::print("ratio A / B: {:.2f}; A / C: {:.2f}\n", best_report / best_scan,
             best_report / best_sales_scan);
  fmt::print("report of one day: {:.1f} ms (target 50 ms: {})\n", best_day * 1000,
             best_day <= 0.05 ? "met" : "NOT met");

  reset_peak();
  const long before = resident_kb();
  auto t = Clock::now();
  auto r = app::report(shop.till(), year);
  const double report_alone = seconds_since(t);
  const long report_peak = peak_kb();
  reset_peak();
  t = Clock::now();
  auto bytes = app::report_workbook(*r);
  const double book = seconds_since(t);
  if (!bytes) throw std::runtime_error(bytes.error().message());
  const long book_peak = peak_kb();
  fmt::print("resident before: {} kB; peak while reporting: {} kB (+{} kB)\n", before, report_peak,
             report_peak - before);
  fmt::print("workbook of the year: {:.3f} s after a {:.3f} s report, {} bytes; peak while "
             "writing: {} kB (+{} kB over resident before)\n",
             book, report_alone, bytes->size(), book_peak, book_peak - before);
  fmt::print("(checksum {})\n", checksum);
  return 0;
}
