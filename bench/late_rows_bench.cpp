// A pulled page of 1,000 stock movements dated in the middle of the ledger (a till that was
// offline for a week, a restore) against a page of 1,000 dated after it, on a shop of 50,000
// items and 1,000,000 movements (encrypted, WAL, synchronous FULL). Each page is applied as a
// sync round applies one: under the lock, foreign-key checks off, "applying" marked, every row
// through apply_pulled_row in one transaction. The two kinds alternate, the first of each pair
// swapping, each page its own movements of its own items. Prints min and median of each kind
// and their ratios.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/sync_tables.hpp"
#include "generated_shop.hpp"
#include "sync/apply.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr size_t ITEMS = 50'000;
constexpr size_t MOVEMENTS = 1'000'000;
constexpr size_t PAGE = 1'000;
constexpr size_t PAIRS = 8;
constexpr size_t WARM = 1;

// Page `p`'s rows: sales of one each by another till, of items no other page touches, dated
// from `first_second` on, a second apart.
std::vector<core::DataObject> page_rows(bench::GeneratedShop& s, size_t p, int64_t first_second) {
  std::vector<core::DataObject> rows;
  for (size_t r = 0; r < PAGE; ++r) {
    const size_t i = (p * PAGE + r) * 7 % ITEMS;
    const std::string at = bench::GeneratedShop::time_at(first_second + static_cast<int64_t>(r));
    core::DataObject d;
    d["id"] = fmt::format("pulled-{:04}-{:05}", p, r);
    d["shop_id"] = s.shop_id();
    d["item_id"] = s.item_ids()[i];
    d["batch_id"] = s.batch_ids()[i];
    d["type"] = "sale";
    d["qty"] = -1;
    d["unit_cost"] = 0;
    d["reason"] = nullptr;
    d["note"] = nullptr;
    d["cost_source"] = nullptr;
    d["ref_id"] = nullptr;
    d["user_id"] = s.owner_id();
    d["device_id"] = "other-till";
    d["created_at"] = at;
    d["updated_at"] = at;
    d["deleted_at"] = nullptr;
    d["updated_by"] = "other-till";
    rows.push_back(std::move(d));
  }
  return rows;
}

double apply_page(bench::GeneratedShop& s, const std::vector<core::DataObject>& rows) {
  const core::SyncTable* table = core::sync_table("stock_movements");
  if (!table) throw std::runtime_error("no stock_movements table");
  auto t = Clock::now();
  auto g = s.shared().lock();
  db::Conn& conn = g.conn();
  auto done = sync::in_unchecked_transaction(conn, [&]() -> core::Status {
    const std::string now = core::now_iso(s.shared().clock().now_ms());
    auto mark = VANTOLO_TRY(sync::ApplyingMark::set(conn));
    for (const auto& row : rows) VANTOLO_TRY(sync::apply_pulled_row(conn, *table, row, now));
    return mark.finish();
  });
  if (!done) throw std::runtime_error(done.error().message());
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double min = 0, median = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return Figures{ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main() {
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{.items = ITEMS, .movements = MOVEMENTS});
  fmt::print("generated in {:.1f} s: {} items, {} movements\n",
             std::chrono::duration<double>(Clock::now() - made).count(), ITEMS, MOVEMENTS);
  const int64_t end = static_cast<int64_t>(MOVEMENTS);
  shop.set_time(end + 2 * 86'400);

  std::vector<double> in_order, late;
  size_t page = 0;
  for (size_t k = 0; k < WARM + PAIRS; ++k) {
    const bool late_first = k % 2 == 1;
    double a = 0, b = 0;
    for (int side = 0; side < 2; ++side) {
      const bool is_late = (side == 0) == late_first;
      // After the ledger: past every row so far. Late: in the middle of the generated ledger.
      const int64_t at = is_late ? end / 2 + static_cast<int64_t>(page * PAGE)
                                 : end + 3'600 + static_cast<int64_t>(page * PAGE);
      const auto rows = page_rows(shop, page++, at);
      (is_late ? b : a) = apply_page(shop, rows);
    }
    if (k < WARM) continue;
    in_order.push_back(a);
    late.push_back(b);
  }
  const Figures o = figures(in_order), l = figures(late);
  fmt::print("{} pairs of {}-movement pages after {} warm, kinds alternating\n", PAIRS, PAGE, WARM);
  fmt::print("dated after the ledger:    min {:.1f} ms, median {:.1f} ms\n", o.min, o.median);
  fmt::print("dated mid-ledger:          min {:.1f} ms, median {:.1f} ms\n", l.min, l.median);
  fmt::print("late / in order:           min {:.2f}x, median {:.2f}x (goal at most 1.5x)\n",
             l.min / o.min, l.median / o.median);
  return 0;
}
