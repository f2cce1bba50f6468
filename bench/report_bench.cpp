// The report over a year of a generated shop (365,000 sales, about a million lines) against a
// plain scan of the same tables in the same run, and the workbook of that year with the peak
// memory it takes.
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
int64_t scan(db::Conn& conn, const char* sql, const std::string& shop, const char* from,
             const char* to) {
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error(st.error().message());
  st->bind_all(shop, from, to);
  int64_t sum = 0;
  size_t text = 0;
  for (;;) {
    auto more = st->step();
    if (!more) throw std::runtime_error(more.error().message());
    if (!*more) break;
    for (int c = 0; c < st->column_count(); ++c) {
      if (st->column_type(c) == db::Stmt::Type::Integer) {
        sum += *db::col_int(*st, c);
      } else {
        text += db::col_text(*st, c)->size();
      }
    }
  }
  return sum + static_cast<int64_t>(text);
}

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
  double best_report = 1e9, best_scan = 1e9;
  int64_t checksum = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto t = Clock::now();
    auto r = app::report(shop.till(), year);
    if (!r) throw std::runtime_error(r.error().message());
    best_report = std::min(best_report, seconds_since(t));
    checksum += r->totals.count;

    // The baseline: the same rows of the same tables, read and dropped.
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
    best_scan = std::min(best_scan, seconds_since(t));
  }
  fmt::print("report of the year:  {:.3f} s (best of {})\n", best_report, ROUNDS);
  fmt::print("plain scan of sales, lines and returns: {:.3f} s\n", best_scan);
  fmt::print("ratio report / scan: {:.2f}\n", best_report / best_scan);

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
