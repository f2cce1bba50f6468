// The item list at a real shop's size (50,000 items, 1,000,000 stock movements): the real
// list_items command through the dispatcher, its JSON text included (checked once to be the
// ledger pass's text byte for byte), against the same list made
// by one pass over every movement, and against one SELECT of the item rows with their summed
// stock (the catalogue bench's floor). The command keeps each item's text between calls, so it is
// timed twice: A, asked again with nothing changed, and D, asked after one sale written between
// calls (the till's usual case: the kept list is brought up to date, then written out). The four
// alternate round by round in one process on a warm page cache (one untimed call of each first);
// min, median and p95 are printed, with the first call, which reads the whole list.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/stock/item_rows.hpp"
#include "app/stock/stock.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "generated_shop.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr size_t ITEMS = 50'000;
constexpr size_t MOVEMENTS = 1'000'000;
constexpr int ROUNDS = 20;

struct Figures {
  double min = 0, median = 0, p95 = 0;
};

Figures figures_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return Figures{ms.front(), at(0.5), at(0.95)};
}

double time_ms(const std::function<size_t()>& run, size_t want) {
  auto t0 = Clock::now();
  size_t got = run();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (got != want) {
    std::fprintf(stderr, "wrong answer: %zu rows, %zu expected\n", got, want);
    std::exit(1);
  }
  return ms;
}

std::string text_of(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main() {
  auto t0 = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{ITEMS, MOVEMENTS, 1, 20, false});
  std::printf("generated %zu items and %zu movements in %.1f s\n", ITEMS, MOVEMENTS,
              std::chrono::duration<double>(Clock::now() - t0).count());

  commands::Dispatcher dispatcher(commands::command_table(), 1);
  // The shop's own App, owner signed in, registered without handing over its ownership.
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &shop.till()));

  // A: the command as the window calls it, answered as the JSON text the bridge sends.
  size_t bytes = 0;
  auto command = [&]() -> size_t {
    std::promise<commands::Answer> answered;
    dispatcher.dispatch_command(commands::Call{"list_items", core::Json::object(), {}},
                                [&](commands::Answer a) { answered.set_value(std::move(a)); });
    commands::Answer a = answered.get_future().get();
    if (!a.ok || !a.raw) return 0;
    bytes = a.raw->bytes.size();
    return ITEMS;  // the answer is checked against B's once, outside the timing
  };
  // B: the same list from one pass over every movement, with the same JSON text.
  auto pass = [&]() -> size_t {
    auto items = app::list_items_from_ledger(shop.till());
    if (!items) return 0;
    return text_of(core::write_json(*items)).empty() ? 0 : items->size();
  };
  // C: the floor, one statement of the item rows with their summed stock.
  const std::string sql = fmt::format(
      "SELECT {}, (SELECT COALESCE(SUM(m.qty), 0) FROM stock_movements m WHERE m.item_id = "
      "items.id AND m.deleted_at IS NULL) FROM items WHERE shop_id = ?1 AND deleted_at IS NULL "
      "ORDER BY name COLLATE NOCASE",
      app::ITEM_COLUMNS);
  auto select = [&]() -> size_t {
    auto g = shop.shared().lock();
    auto st = g.conn().prepare(sql);
    st->bind_all(shop.shop_id());
    size_t rows = 0;
    int64_t total = 0;
    while (*st->step()) {
      auto item = db::read_row<app::Item>(*st);
      total += *db::col_int(*st, 18);
      ++rows;
    }
    return rows + (total == INT64_MIN ? 1 : 0);
  };

  // The command's text is the one the JSON tree of the same list gives, byte for byte; the
  // first call reads the whole list.
  double first_call = 0;
  size_t kept_bytes = 0;
  {
    // The same item rows read once beforehand, so the heap the first call leaves in use is what
    // the command keeps, not the engine's page cache filling.
    time_ms(pass, ITEMS);
    const size_t heap_before = mallinfo2().uordblks;
    auto t_first = Clock::now();
    std::optional<commands::Answer> a;
    {
      std::promise<commands::Answer> answered;
      dispatcher.dispatch_command(
          commands::Call{"list_items", core::Json::object(), {}},
          [&](commands::Answer ans) { answered.set_value(std::move(ans)); });
      a = answered.get_future().get();
    }
    first_call = std::chrono::duration<double, std::milli>(Clock::now() - t_first).count();
    const size_t heap_with_answer = mallinfo2().uordblks;
    kept_bytes = heap_with_answer - heap_before - (a->raw ? a->raw->bytes.capacity() : 0);
    auto items = app::list_items_from_ledger(shop.till());
    if (!a->raw || !items || a->raw->bytes != text_of(core::write_json(*items))) {
      std::fprintf(stderr, "the command's answer differs from the ledger pass's\n");
      return 1;
    }
  }
  // D's write: one sale of one unit of some item, dated after every movement, committed before
  // the call is timed.
  size_t sales = 0;
  auto sell = [&] {
    const size_t i = (sales * 7919) % ITEMS;
    const std::string id = fmt::format("bench-sale-{}", sales);
    const std::string at = bench::GeneratedShop::time_at(static_cast<int64_t>(MOVEMENTS + sales));
    ++sales;
    shop.insert_rows(
        "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
        "user_id, device_id, created_at, updated_at, updated_by) "
        "VALUES (?1, ?2, ?3, ?4, 'sale', -1, 0, ?5, ?6, ?7, ?7, ?6)",
        1, [&](db::Stmt& st, size_t) {
          st.bind_all(id, shop.shop_id(), shop.item_ids()[i], shop.batch_ids()[i], shop.owner_id(),
                      shop.device_id(), at);
        });
  };
  // Warm: one untimed call of each, so every round reads through a filled cache.
  time_ms(command, ITEMS);
  time_ms(pass, ITEMS);
  time_ms(select, ITEMS);
  std::vector<double> a, b, c, d;
  for (int i = 0; i < ROUNDS; ++i) {
    a.push_back(time_ms(command, ITEMS));
    b.push_back(time_ms(pass, ITEMS));
    c.push_back(time_ms(select, ITEMS));
    sell();
    d.push_back(time_ms(command, ITEMS));
  }
  // The kept list still answers what a fresh pass gives after the sales.
  {
    std::promise<commands::Answer> answered;
    dispatcher.dispatch_command(commands::Call{"list_items", core::Json::object(), {}},
                                [&](commands::Answer ans) { answered.set_value(std::move(ans)); });
    commands::Answer ans = answered.get_future().get();
    auto items = app::list_items_from_ledger(shop.till());
    if (!ans.raw || !items || ans.raw->bytes != text_of(core::write_json(*items))) {
      std::fprintf(stderr,
                   "after the sales, the command's answer differs from the ledger pass's\n");
      return 1;
    }
  }
  Figures fa = figures_of(a), fb = figures_of(b), fc = figures_of(c), fd = figures_of(d);
  std::printf("%d rounds, warm cache, A, B, C and D alternating; the answer is %zu bytes of JSON\n",
              ROUNDS, bytes);
  std::printf("first call (the whole list read and kept): %.1f ms; kept in memory: %.1f MB\n",
              first_call, static_cast<double>(kept_bytes) / 1e6);
  std::printf("A list_items command + JSON: min %.1f ms, median %.1f ms, p95 %.1f ms\n", fa.min,
              fa.median, fa.p95);
  std::printf("B one pass over the movements + JSON: min %.1f ms, median %.1f ms, p95 %.1f ms\n",
              fb.min, fb.median, fb.p95);
  std::printf("C single SELECT with summed stock: min %.1f ms, median %.1f ms, p95 %.1f ms\n",
              fc.min, fc.median, fc.p95);
  std::printf("D list_items after one sale + JSON: min %.1f ms, median %.1f ms, p95 %.1f ms\n",
              fd.min, fd.median, fd.p95);
  std::printf("A/C: min %.2fx, median %.2fx; A/B: min %.2fx, median %.2fx\n", fa.min / fc.min,
              fa.median / fc.median, fa.min / fb.min, fa.median / fb.median);
  std::printf("D/C: min %.2fx, median %.2fx; D/B: min %.2fx, median %.2fx; D/A: min %.2fx, "
              "median %.2fx\n",
              fd.min / fc.min, fd.median / fc.median, fd.min / fb.min, fd.median / fb.median,
              fd.min / fa.min, fd.median / fa.median);
  std::printf("p95 against a target of 100 ms: A %.1f ms %s, D %.1f ms %s\n", fa.p95,
              fa.p95 <= 100.0 ? "met" : "NOT met", fd.p95, fd.p95 <= 100.0 ? "met" : "NOT met");
  return 0;
}
