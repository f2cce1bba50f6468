// A sale while an import of 20,000 new items runs, against a sale with nothing beside it, through
// the real command path: HTTP on the loopback bridge, the bridge's command thread and the
// dispatcher over the program's runtime, as the program wires them. The shop has 50,000 items
// and 1,000,000 stock movements; each import is a CSV of 20,000 rows with a header, every row an
// item the shop does not have yet, with a category and an opening stock. Rounds alternate the
// two states, which goes first swapping every round; in each, the till sends a sale every
// SALE_EVERY (a busy till), beside the import for as long as it runs and then as many alone. A
// sale counts as beside the import only when the import was still unanswered when the sale was
// answered. Also measured: the write lock's longest hold during one import, as a prober that
// takes it again and again sees it. Prints min, median and max of each state and their ratios;
// the target: beside <= 2 x alone + 20 ms, median and max.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "bridge_page.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "exec/runtime.hpp"
#include "generated_shop.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

namespace {

using namespace vantolo;
using bench::BridgePage;
using bench::Clock;
using bench::Figures;
using bench::figures;
using bench::ms_since;

constexpr int ROUNDS = 4;
constexpr size_t IMPORT_ROWS = 20'000;
constexpr auto SALE_EVERY = std::chrono::milliseconds(250);

[[noreturn]] void stop_bench(const std::string& why) { throw std::runtime_error(why); }

// A CSV of `rows` new items with a header, their names unique to `batch`.
std::string import_file(size_t batch, size_t rows) {
  std::string csv = "Name,Category,Barcode,Selling price,Cost price,Opening stock,Reorder level\n";
  for (size_t i = 0; i < rows; ++i)
    csv += fmt::format("Imported {} {},Imported {},7{:05}{:06},{},{},{},{}\n", batch, i, i % 12,
                       batch, i, 1000 + i % 500, 400 + i % 300, 10 + i % 40, 5);
  return csv;
}

}  // namespace

int main() try {
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  shop.checkpoint();
  fmt::print("generated in {:.1f} s: 50,000 items, 1,000,000 movements\n",
             std::chrono::duration<double>(Clock::now() - made).count());
  const bench::Stocked stocked = bench::stocked_items(shop.till());

  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &shop.till()));
  auto server = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        bench::hand_over(dispatcher, std::move(call), std::move(reply));
      },
      {}, &runtime);
  if (!server) stop_bench(server.error().message());
  BridgePage till(**server);
  BridgePage office(**server);

  size_t next_sale = 0;
  auto sell = [&] {
    const std::string body = bench::cash_sale_body(stocked, next_sale++);
    auto t = Clock::now();
    till.call("complete_sale", body);
    return ms_since(t);
  };
  size_t next_import = 0;

  // Warm: a block of sales, and one import alone (timed, for scale) with the lock's prober.
  for (int i = 0; i < 20; ++i) sell();
  double import_alone_ms = 0, longest_hold = 0;
  std::vector<double> waits;  // the prober's waits for the lock over a millisecond
  {
    const std::string body = import_file(next_import++, IMPORT_ROWS);
    std::atomic<bool> done{false};
    std::thread prober([&] {
      while (!done.load()) {
        auto t = Clock::now();
        { auto g = shop.shared().lock(); }
        const double ms = ms_since(t);
        longest_hold = std::max(longest_hold, ms);
        if (ms > 1) waits.push_back(ms);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto t = Clock::now();
    office.call("import_commit", body, "items.csv");
    import_alone_ms = ms_since(t);
    done = true;
    prober.join();
  }

  std::vector<double> alone, beside;
  size_t sent_beside = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    size_t this_beside = 0;
    for (int half = 0; half < 2; ++half) {
      const bool with_import = (half == 0) == (round % 2 == 0);
      if (!with_import) {
        // As many alone as the last import met, at the same pace (at least 10).
        const size_t n = std::max<size_t>(this_beside ? this_beside : 10, 10);
        auto next = Clock::now();
        for (size_t i = 0; i < n; ++i) {
          std::this_thread::sleep_until(next);
          next += SALE_EVERY;
          alone.push_back(sell());
        }
        continue;
      }
      const std::string body = import_file(next_import++, IMPORT_ROWS);
      std::atomic<bool> answered{false};
      auto running = std::async(std::launch::async, [&] {
        office.call("import_commit", body, "items.csv");
        answered = true;
      });
      auto next = Clock::now() + SALE_EVERY;
      while (!answered.load()) {
        std::this_thread::sleep_until(next);
        next += SALE_EVERY;
        if (answered.load()) break;
        ++sent_beside;
        const double ms = sell();
        if (!answered.load()) {
          beside.push_back(ms);
          ++this_beside;
        }
      }
      running.get();
    }
  }
  const Figures a = figures(alone), b = figures(beside);
  const Figures w = figures(waits);
  fmt::print("one import of {} rows alone through the bridge: {:.0f} ms, the write lock held "
             "{:.1f} ms at most; a prober's {} waits over 1 ms: median {:.1f} ms\n",
             IMPORT_ROWS, import_alone_ms, longest_hold, waits.size(), w.median);
  fmt::print("{} rounds: {} sales alone and {} beside {} imports ({} sent beside), a sale every "
             "{} ms, alternating, the first state swapped each round\n",
             ROUNDS, alone.size(), beside.size(), ROUNDS, sent_beside, SALE_EVERY.count());
  fmt::print("alone:  min {:.2f} ms, median {:.2f} ms, max {:.2f} ms\n", a.min, a.median, a.max);
  fmt::print("beside: min {:.2f} ms, median {:.2f} ms, max {:.2f} ms\n", b.min, b.median, b.max);
  const bool ok = b.median <= 2 * a.median + 20 && b.max <= 2 * a.max + 20;
  fmt::print("beside / alone: median {:.2f}x, max {:.2f}x (target beside <= 2 x alone + 20 ms, "
             "median and max: {})\n",
             b.median / a.median, b.max / a.max, ok ? "met" : "NOT met");
  server->get()->stop();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
