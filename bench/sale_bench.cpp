// A sale against the raw writes of the same rows, in the same run on the same database:
// complete_sale of a 10-line cash cart on a shop of 50,000 items and 1,000,000 stock movements
// (encrypted, WAL, synchronous FULL), against one hand-written transaction that takes the
// receipt number and inserts the sale, its 10 lines, their 10 movements and the payment.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/sales/selling.hpp"
#include "app/stock/stock.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "db/query.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"

namespace {

using namespace vantolo;

constexpr size_t ITEMS = 50'000;
constexpr size_t MOVEMENTS = 1'000'000;
constexpr size_t CART_LINES = 10;
constexpr int64_t ROUNDS = 300;

bench::GeneratedShop& shop() {
  static bench::GeneratedShop s(bench::ShopShape{ITEMS, MOVEMENTS, 1, 20, false});
  return s;
}

std::map<std::string, double> g_ns;

// Round k's cart: ten items spread over the catalogue, priced as the catalogue has them.
std::vector<app::NewSale> carts(size_t first_round) {
  auto& s = shop();
  std::vector<app::NewSale> out;
  auto g = s.shared().lock();
  for (int64_t k = 0; k < ROUNDS; ++k) {
    app::NewSale sale;
    sale.id = fmt::format("5a1e0000-0000-4000-8000-{:012}", first_round + static_cast<size_t>(k));
    sale.method = core::PaymentMethod::Cash;
    for (size_t j = 0; j < CART_LINES; ++j) {
      size_t i = (static_cast<size_t>(k) * 37 + j * 4'999) % ITEMS;
      auto item = app::load_item(g.conn(), s.item_ids()[i]);
      if (!item) throw std::runtime_error(item.error().message());
      sale.lines.push_back(
          app::CartLine{item->id, 1 + static_cast<int64_t>(j % 3), item->sell_price, false});
    }
    out.push_back(std::move(sale));
  }
  return out;
}

void BM_CompleteSale(benchmark::State& state) {
  auto& s = shop();
  auto all = carts(0);
  size_t k = 0;
  for (auto _ : state) {
    auto view = app::complete_sale(s.till(), all[k++ % all.size()]);
    if (!view) {
      state.SkipWithError(view.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(view->receipt_no);
  }
}

// The floor: the rows a 10-line cash sale stores, written by hand in one transaction.
void BM_RawTransactionOfTheSameRows(benchmark::State& state) {
  auto& s = shop();
  auto all = carts(1'000'000);
  size_t k = 0;
  for (auto _ : state) {
    const size_t round = k++ % all.size();
    const app::NewSale& sale = all[round];
    auto g = s.shared().lock();
    auto& conn = g.conn();
    auto tx = db::WriteTx::begin(conn);
    const int64_t ms = s.till().clock().now_ms();
    const std::string at = core::now_iso(ms);
    auto prefix = conn.query_text(
        "SELECT d.receipt_prefix FROM device_local l JOIN devices d ON d.id = l.device_id");
    auto number = conn.query_int("SELECT next_receipt_no FROM device_local WHERE id = 1");
    (void)db::execute(conn, "UPDATE device_local SET next_receipt_no = next_receipt_no + 1 "
                            "WHERE id = 1");
    const std::string receipt_no = core::format_receipt_no(**prefix, **number);
    int64_t total = 0;
    for (const auto& l : sale.lines) total += l.qty * l.unit_price;
    bool ok = static_cast<bool>(db::execute(
        conn,
        "INSERT INTO sales (id, shop_id, receipt_no, customer_id, user_id, device_id, "
        "business_date, subtotal, discount, total, discount_approved_by, status, created_at, "
        "updated_at, updated_by, wholesale, wholesale_approved_by) VALUES (?1, ?2, ?3, NULL, ?4, "
        "?5, ?6, ?7, 0, ?7, NULL, 'completed', ?8, ?8, ?5, 0, NULL)",
        sale.id, s.shop_id(), receipt_no, s.owner_id(), s.device_id(), core::today_iso(ms), total,
        at));
    for (size_t j = 0; j < sale.lines.size(); ++j) {
      const auto& l = sale.lines[j];
      size_t i = (round * 37 + j * 4'999) % ITEMS;
      ok = ok &&
           db::execute(conn,
                       "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, "
                       "name, qty, unit_price, unit_cost, line_total, created_at, "
                       "updated_at, updated_by, per) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                       "?8, 40000, ?9, ?10, ?10, ?11, 1)",
                       platform::new_uuid_v7(ms), s.shop_id(), sale.id, l.item_id, s.batch_ids()[i],
                       "Item", l.qty, l.unit_price, l.qty * l.unit_price, at, s.device_id());
      ok = ok && db::execute(conn,
                             "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, "
                             "qty, unit_cost, ref_id, user_id, device_id, created_at, updated_at, "
                             "updated_by) VALUES (?1, ?2, ?3, ?4, 'sale', ?5, 40000, ?6, ?7, ?8, "
                             "?9, ?9, ?8)",
                             platform::new_uuid_v7(ms), s.shop_id(), l.item_id, s.batch_ids()[i],
                             -l.qty, sale.id, s.owner_id(), s.device_id(), at);
    }
    ok = ok && db::execute(conn,
                           "INSERT INTO payments (id, shop_id, sale_id, customer_id, method, "
                           "amount, tendered, reverses_id, user_id, device_id, business_date, "
                           "created_at, updated_at, updated_by) VALUES (?1, ?2, ?3, NULL, 'cash', "
                           "?4, ?4, NULL, ?5, ?6, ?7, ?8, ?8, ?6)",
                           platform::new_uuid_v7(ms), s.shop_id(), sale.id, total, s.owner_id(),
                           s.device_id(), core::today_iso(ms), at);
    if (!ok || !tx || !tx->commit()) {
      state.SkipWithError("the raw transaction failed");
      return;
    }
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

BENCHMARK(BM_RawTransactionOfTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
BENCHMARK(BM_CompleteSale)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    auto g = shop().shared().lock();
    auto journal = g.conn().query_text("PRAGMA journal_mode");
    auto sync = g.conn().query_int("PRAGMA synchronous");
    std::printf("database: journal_mode %s, synchronous %lld (2 is FULL)\n",
                journal && *journal ? (*journal)->c_str() : "?",
                static_cast<long long>(sync && *sync ? **sync : -1));
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = fmt::format("/iterations:{}", ROUNDS);
  double sale = g_ns["BM_CompleteSale" + suffix];
  double raw = g_ns["BM_RawTransactionOfTheSameRows" + suffix];
  if (sale > 0 && raw > 0) {
    std::printf("complete_sale / raw transaction of the same rows: %.2fx (%.2f ms vs %.2f ms; "
                "10-line cart, 50,000 items, 1,000,000 movements; goal at most 1.5x)\n",
                sale / raw, sale, raw);
  }
  benchmark::Shutdown();
  return 0;
}
