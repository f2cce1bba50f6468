// The catalogue against raw reads of the same rows in the same run: list_items over a shop of
// 50,000 items and 1,000,000 stock movements against one SELECT of those items with their
// summed stock, and give_item_codes over 1,000 and 5,000 items without barcodes (the ratio of
// the two shows whether the work grows with the items or with their square).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/stock/catalogue.hpp"
#include "app/stock/item_rows.hpp"
#include "app/stock/stock.hpp"
#include "db/query.hpp"
#include "generated_shop.hpp"

namespace {

using namespace vantolo;

constexpr size_t LIST_ITEMS = 50'000;
constexpr size_t LIST_MOVEMENTS = 1'000'000;

bench::GeneratedShop& big_shop() {
  static bench::GeneratedShop shop(bench::ShopShape{LIST_ITEMS, LIST_MOVEMENTS, 1, 20, false});
  return shop;
}

std::map<std::string, double> g_ns;

void BM_ListItems(benchmark::State& state) {
  auto& shop = big_shop();
  for (auto _ : state) {
    auto items = app::list_items(shop.till());
    if (!items || items->size() != LIST_ITEMS) {
      state.SkipWithError(items ? "wrong item count" : items.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(items->data());
  }
}

// The floor: one statement answering the same item rows with their stock, every column read.
void BM_SingleSelectOfTheSameRows(benchmark::State& state) {
  auto& shop = big_shop();
  const std::string sql = fmt::format(
      "SELECT {}, (SELECT COALESCE(SUM(m.qty), 0) FROM stock_movements m WHERE m.item_id = "
      "items.id AND m.deleted_at IS NULL) FROM items WHERE shop_id = ?1 AND deleted_at IS NULL "
      "ORDER BY name COLLATE NOCASE",
      app::ITEM_COLUMNS);
  for (auto _ : state) {
    auto g = shop.shared().lock();
    auto st = g.conn().prepare(sql);
    st->bind_all(shop.shop_id());
    size_t rows = 0;
    int64_t total = 0;
    while (*st->step()) {
      auto item = db::read_row<app::Item>(*st);
      total += *db::col_int(*st, 18);
      benchmark::DoNotOptimize(item);
      ++rows;
    }
    if (rows != LIST_ITEMS) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(total);
  }
}

// Each round gives codes to every item, then (untimed) takes them off again.
void BM_GiveItemCodes(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  bench::GeneratedShop shop(bench::ShopShape{n, 0, 0, 0, false});
  for (auto _ : state) {
    auto given = app::give_item_codes(shop.till(), {});
    if (!given || *given != n) {
      state.SkipWithError(given ? "wrong count" : given.error().message().c_str());
      return;
    }
    state.PauseTiming();
    {
      auto g = shop.shared().lock();
      (void)g.conn().exec("UPDATE items SET barcode = NULL");
    }
    state.ResumeTiming();
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_ListItems)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SingleSelectOfTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GiveItemCodes)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double list = g_ns["BM_ListItems/iterations:5"];
  double select = g_ns["BM_SingleSelectOfTheSameRows/iterations:5"];
  if (list > 0 && select > 0) {
    std::printf("list_items / single SELECT of the same rows: %.2fx (%.1f ms vs %.1f ms; "
                "50,000 items, 1,000,000 movements)\n",
                list / select, list, select);
  }
  double small = g_ns["BM_GiveItemCodes/1000/iterations:5"];
  double large = g_ns["BM_GiveItemCodes/5000/iterations:5"];
  if (small > 0 && large > 0) {
    std::printf("give_item_codes 5,000 items / 1,000 items: %.2fx (%.1f ms vs %.1f ms; linear "
                "is 5x, quadratic 25x)\n",
                large / small, large, small);
  }
  benchmark::Shutdown();
  return 0;
}
