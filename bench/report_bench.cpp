// The report over a year of a generated shop (365,000 sales, about a million lines), each day of
// it closed through the real close command first so the close's stored figures exist: against
// the same report computed by one scan of every row of the range, and against a plain scan of
// every table it reads, in the same run; the report of one closed day and of one day still open
// (scanned) against a plain read of that day's rows; and the workbook of that year with the
// peak memory it takes. The day is also reported as a day still open is (D1): its rows read
// instead of its stored figures, through the same reader.
//
// The till's reader connection (the one its reports read on) serves only what the program runs:
// the year's report A, then the day's report D right after it, as an owner asks for them. The
// bench-only baselines that build a report by one scan of every row (A0, and D0, a day still
// open) read on a connection of their own to the same database, with a page cache of the same
// size, so their pages never push the program's out of the reader's cache: were they to share
// it, D would be timed right after A0's scan of the whole year, on a cache no shop's till ever
// has. Every measure still alternates with the others in each round.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/money/close.hpp"
#include "app/money/report.hpp"
#include "app/money/report_xlsx.hpp"
#include "app/stock/stock.hpp"
#include "core/json.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 5;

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

struct Timings {
  std::vector<double> runs;
  void add(double s) { runs.push_back(s); }
  double min() const { return *std::min_element(runs.begin(), runs.end()); }
  double median() const {
    std::vector<double> v = runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// A second connection to the shop's database for the bench-only baselines, its page cache as
// large as the till's reader's.
db::Db baseline_conn(bench::GeneratedShop& shop) {
  auto key = db::load_or_create_db_key(shop.dir(), true, platform::fill_random);
  if (!key) throw std::runtime_error(key.error().message());
  auto conn = db::open_database(shop.dir() / db::DB_FILE, *key);
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto s = conn->set_cache_kib(db::TILL_READER_CACHE_KIB); !s)
    throw std::runtime_error(s.error().message());
  return std::move(*conn);
}

// The report of a range as one scan of all its rows gives it (no stored figures), as the
// command would build it, in one read transaction on the baselines' own connection.
app::Report scanned_report(bench::GeneratedShop& shop, db::LockedDb& baseline,
                           const app::ReportRequest& r, bool daily) {
  auto items = app::list_items(shop.till());
  if (!items) throw std::runtime_error(items.error().message());
  app::ReportInputs in{shop.shop_id(),          r.from, r.to, daily ? 10u : 7u, &*items,
                       daily ? "day" : "month", false};
  auto g = baseline.lock();
  if (auto b = g.conn().exec("BEGIN"); !b) throw std::runtime_error(b.error().message());
  auto out = app::build_report(g.conn(), in);
  if (auto c = g.conn().exec("COMMIT"); !c) throw std::runtime_error(c.error().message());
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

std::string json_of(const app::Report& r) { return core::dump(core::write_json(r)); }

}  // namespace

int main() {
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  fmt::print("generated in {:.1f} s: {} sales, {} lines, {} payments, {} returns, {} voids, {} "
             "prescriptions, 50,000 items, 1,000,000 movements\n",
             seconds_since(made), written.sales, written.lines, written.payments, written.returns,
             written.voids, written.prescriptions);

  // The till's clock stands at 2026-01-01 and the business date moves past each closed day, so
  // 365 closes close the generated year day by day, as the shop would have at each night.
  Timings closes;
  for (int d = 0; d < 365; ++d) {
    auto t = Clock::now();
    auto c = app::close_day(shop.till(), app::CloseInput{0, 0, std::string("bench"), 0});
    if (!c) throw std::runtime_error(c.error().message());
    closes.add(seconds_since(t));
  }
  double close_total = 0;
  for (double c : closes.runs) close_total += c;
  fmt::print("365 closes: {:.1f} s in all; one close min {:.1f} ms, median {:.1f} ms, max {:.1f} "
             "ms (the days' and months' figures stored in each close's transaction)\n",
             close_total, closes.min() * 1000, closes.median() * 1000,
             *std::max_element(closes.runs.begin(), closes.runs.end()) * 1000);
  shop.checkpoint();
  db::LockedDb baseline(baseline_conn(shop));

  const app::ReportRequest year{"2026-01-01", "2026-12-31"};
  const app::ReportRequest day{"2026-07-01", "2026-07-01"};
  Timings report_year, scan_year, tables_scan, sales_scan, report_day, report_open_day, open_day,
      day_rows;
  std::optional<app::Report> open_once;
  int64_t checksum = 0;
  // Warm: the first round fills the cache; every measure alternates with the others in each
  // round, and min and median are over the rounds.
  for (int round = 0; round < ROUNDS; ++round) {
    auto t = Clock::now();
    auto r = app::report(shop.till(), year);
    if (!r) throw std::runtime_error(r.error().message());
    report_year.add(seconds_since(t));
    checksum += r->totals.count;

    // The day's report right after the year's, on the same reader: a shop's owner looks at the
    // year, then at a day of it. Beside it, the same day as the report reads a day still open:
    // no stored figures, that day's rows read, and the stock from the running figures as
    // always; the two swap places each round.
    std::optional<app::Report> d;
    auto closed_day = [&] {
      auto t0 = Clock::now();
      auto got = app::report(shop.till(), day);
      if (!got) throw std::runtime_error(got.error().message());
      report_day.add(seconds_since(t0));
      checksum += got->totals.count;
      d = std::move(*got);
    };
    auto still_open = [&] {
      app::ReportInputs in{shop.shop_id(), day.from, day.to, 10u, nullptr, "day", false};
      auto t0 = Clock::now();
      auto got = shop.shared().read([&](db::Conn& conn) { return app::build_report(conn, in); });
      if (!got) throw std::runtime_error(got.error().message());
      report_open_day.add(seconds_since(t0));
      checksum += got->totals.count;
      open_once = std::move(*got);
    };
    if (round % 2 == 0) {
      closed_day();
      still_open();
    } else {
      still_open();
      closed_day();
    }
    if (round == 0 && json_of(*open_once) != json_of(*d))
      throw std::runtime_error("the open day's report differs from the closed day's");

    // The same report from one scan of every row of the year: what the report did before the
    // close kept figures, and what the stored figures must equal. On the baselines' connection,
    // so the reader's cache holds what the program's own reports leave there.
    t = Clock::now();
    app::Report scanned = scanned_report(shop, baseline, year, false);
    scan_year.add(seconds_since(t));
    if (round == 0 && json_of(scanned) != json_of(*r))
      throw std::runtime_error("the report from stored figures differs from the scan's");

    // A day still open: no stored figures, its rows scanned (on the baselines' connection too).
    t = Clock::now();
    app::Report open = scanned_report(shop, baseline, day, true);
    open_day.add(seconds_since(t));
    if (round == 0 && json_of(open) != json_of(*d))
      throw std::runtime_error("the day's report from stored figures differs from the scan's");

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
    tables_scan.add(seconds_since(t));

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
    sales_scan.add(seconds_since(t));

    // A day's baseline: that day's sales, lines and payments read plainly, and every item and
    // its running figures (the report describes the stock now, whatever the range).
    t = Clock::now();
    {
      auto g = shop.shared().lock();
      checksum += scan(g.conn(),
                       "SELECT * FROM sales WHERE shop_id = ?1 AND business_date BETWEEN ?2 AND "
                       "?3",
                       shop.shop_id(), day.from.c_str(), day.to.c_str());
      checksum += scan(g.conn(),
                       "SELECT i.* FROM sales s JOIN sale_items i ON i.sale_id = s.id WHERE "
                       "s.shop_id = ?1 AND s.business_date BETWEEN ?2 AND ?3",
                       shop.shop_id(), day.from.c_str(), day.to.c_str());
      checksum += scan(g.conn(),
                       "SELECT * FROM payments WHERE shop_id = ?1 AND business_date BETWEEN ?2 "
                       "AND ?3",
                       shop.shop_id(), day.from.c_str(), day.to.c_str());
      checksum += scan(g.conn(), "SELECT * FROM items", {}, {}, {});
      checksum += scan(g.conn(), "SELECT * FROM item_stock", {}, {}, {});
    }
    day_rows.add(seconds_since(t));
  }
  auto line = [](const char* what, const Timings& x) {
    fmt::print("{}: min {:.1f} ms, median {:.1f} ms\n", what, x.min() * 1000, x.median() * 1000);
  };
  auto ratio = [](const char* what, const Timings& a, const Timings& b) {
    fmt::print("ratio {}: min {:.3f}, median {:.3f}\n", what, a.min() / b.min(),
               a.median() / b.median());
  };
  fmt::print("warm cache, {} rounds, every measure alternating with the others in each round\n",
             ROUNDS);
  line("A  report of the year (stored figures of 12 months)", report_year);
  line("A0 the same report by one scan of the year's rows", scan_year);
  line("B  plain scan of every table the report reads", tables_scan);
  line("C  plain scan of the year's sales, lines and returns", sales_scan);
  line("D  report of one closed day (its stored figures)", report_day);
  line("D1 report of the same day as the report reads one still open (its rows read)",
       report_open_day);
  line("D0 the day's report by one scan, with every item's view built (baseline)", open_day);
  line("E  plain read of one day's sales, lines, payments, and every item", day_rows);
  ratio("A / A0", report_year, scan_year);
  ratio("A / B", report_year, tables_scan);
  ratio("A / C", report_year, sales_scan);
  ratio("D / E", report_day, day_rows);
  ratio("D1 / E", report_open_day, day_rows);
  ratio("D0 / E", open_day, day_rows);
  fmt::print("target: the year's report within 1 s: {} (min), {} (median)\n",
             report_year.min() <= 1.0 ? "met" : "NOT met",
             report_year.median() <= 1.0 ? "met" : "NOT met");
  fmt::print("target: a one-day report within 50 ms: closed day {} / open day {} (median)\n",
             report_day.median() <= 0.05 ? "met" : "NOT met",
             report_open_day.median() <= 0.05 ? "met" : "NOT met");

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
