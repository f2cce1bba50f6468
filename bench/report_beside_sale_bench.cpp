// A sale while a year's report runs, against a sale with nothing else running, in the same
// process on the same generated year (365,000 sales): blocks of sales alternate between the two
// states, a second thread running the year's report back to back through the second. The
// report reads on its own connection, so a sale should wait for nothing but its own writes.
// Warm cache: one report and one block of sales run untimed first. Prints p50, p99 and the max
// of each state and their ratios.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/money/report.hpp"
#include "app/sales/selling.hpp"
#include "app/stock/stock.hpp"
#include "core/codes.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr int BLOCKS = 6;           // three of each state, alternating
constexpr size_t BLOCK_SALES = 60;  // sales per block

struct Quantiles {
  double p50 = 0, p99 = 0, max = 0;
};

Quantiles quantiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return Quantiles{at(0.5), at(0.99), ms.back()};
}

}  // namespace

int main() {
  auto made = Clock::now();
  bench::GeneratedShop shop(
      bench::ShopShape{.items = 2'000, .movements = 100'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  fmt::print("generated in {:.1f} s: {} sales, {} lines\n",
             std::chrono::duration<double>(Clock::now() - made).count(), written.sales,
             written.lines);

  // The generated year used receipt numbers from 1 up; this till's own start past them.
  {
    auto g = shop.shared().lock();
    auto moved = g.conn().exec("UPDATE device_local SET next_receipt_no = 9000000");
    if (!moved) throw std::runtime_error(moved.error().message());
  }

  // Items a plain sale may take: active, no prescription needed, stock enough for every round.
  std::vector<std::pair<std::string, int64_t>> stocked;
  {
    auto items = app::list_items(shop.till());
    if (!items) throw std::runtime_error(items.error().message());
    for (const auto& v : *items)
      if (v.active && !v.rx_only && v.on_hand >= 50) stocked.emplace_back(v.id, v.sell_price);
    if (stocked.size() < 10) throw std::runtime_error("too few stocked items");
  }

  size_t next_sale = 0;
  auto sell_one = [&]() -> double {
    app::NewSale sale;
    sale.id = fmt::format("5a1e0000-0000-4000-9000-{:012}", next_sale);
    sale.method = core::PaymentMethod::Cash;
    for (size_t j = 0; j < 3; ++j) {
      const auto& [id, price] = stocked[(next_sale * 37 + j * 499) % stocked.size()];
      sale.lines.push_back(app::CartLine{id, 1, price, false});
    }
    ++next_sale;
    auto t = Clock::now();
    auto view = app::complete_sale(shop.till(), sale);
    if (!view) throw std::runtime_error(view.error().message());
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const app::ReportRequest year{"2026-01-01", "2026-12-31"};
  auto report_once = [&] {
    auto r = app::report(shop.till(), year);
    if (!r) throw std::runtime_error(r.error().message());
  };

  // Warm.
  report_once();
  for (size_t i = 0; i < BLOCK_SALES; ++i) sell_one();

  std::vector<double> alone, beside;
  size_t reports = 0;
  for (int block = 0; block < BLOCKS; ++block) {
    const bool with_report = block % 2 == 1;
    std::atomic<bool> stop{false};
    std::thread reporter;
    if (with_report) {
      reporter = std::thread([&] {
        while (!stop.load()) {
          report_once();
          ++reports;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the report is reading
    }
    for (size_t i = 0; i < BLOCK_SALES; ++i) (with_report ? beside : alone).push_back(sell_one());
    stop = true;
    if (reporter.joinable()) reporter.join();
  }
  Quantiles a = quantiles(alone), b = quantiles(beside);
  fmt::print("{} sales alone and {} beside {} year's reports, in alternating blocks; warm cache\n",
             alone.size(), beside.size(), reports);
  fmt::print("alone:  p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", a.p50, a.p99, a.max);
  fmt::print("beside: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", b.p50, b.p99, b.max);
  fmt::print("beside / alone: p50 {:.2f}x, p99 {:.2f}x (target p99 <= 2x)\n", b.p50 / a.p50,
             b.p99 / a.p99);
  return 0;
}
