// The window's commands at a big shop (50,000 items, 1,000,000 stock movements and a year of
// sales, 365,000, every day left open), through the real command path: HTTP on the loopback
// bridge, the bridge's command thread and the dispatcher over the program's runtime, as the
// program wires them. Two parts in one run:
// - every command the window sends on its screens, each called a few times: its first call and
//   its slowest, the ones over 100 ms marked;
// - for each of the long ones, a complete_sale of a 3-line cash cart sent 50 ms after the long
//   command was sent (on a connection of its own, as a second screen would), against the same
//   sale with nothing beside it; the two sides alternate, which goes first swapping each round.
//   A sale counts as met by the long command when that command was still unanswered when the
//   sale was answered. The target: beside <= 2 x alone + 20 ms, min and median.
// The "first list_items" reads a list nobody keeps: each of its rounds registers a freshly opened
// till (its own connection, nothing kept) for both sides; so does the "first list_categories".
// A sign-in is measured the same way, though a sale sent after it waits for it by design (the
// sale runs as the person it signs in); beside it, a status call that reads no session is
// measured too, against the same call alone.
// The import's commit also reports how long it holds the write lock: the longest wait of a
// prober that takes the lock again and again while one commit runs.
// One item in ten has its stock batch dated, spread from 60 days past to a year ahead, with no
// cost price of its own, so the expiry report values about 2,000 batches at their item's average.
// Last, "log_burst": 8 pages selling back to back for 30 s and a quiet till for 5 s after, the
// write-ahead log's file sampled all along, the log kept bounded (a hard size past which the
// writer copies it, a limit its file is cut back to) against the log left unbounded, alternating.
// The target: at most 64 MiB bounded, during the burst and after it.
// Command names or labels given as arguments, or in VANTOLO_BENCH_ONLY=label,label,..., measure
// only those commands (and what is sent beside them).
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "app/stock/stock.hpp"
#include "bridge_page.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "db/keystore.hpp"
#include "db/restore_swap.hpp"
#include "db/wal_checkpoints.hpp"
#include "exec/heap.hpp"
#include "exec/runtime.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantolo;
using bench::BridgePage;
using bench::cash_sale_body;
using bench::Clock;
using bench::Figures;
using bench::figures;
using bench::hand_over;
using bench::ms_since;
using bench::Stocked;
using bench::stocked_items;
using core::Json;
constexpr int ROUNDS = 5;              // rounds of each long command beside a sale
constexpr int FILE_ROUNDS = 3;         // of checking and restoring a backup, the slowest by far
constexpr int CALLS = 3;               // calls of each command in the first part
constexpr size_t IMPORT_ROWS = 2'000;  // new items in each imported file
constexpr auto SALE_AFTER = std::chrono::milliseconds(50);
constexpr const char* kPassword = "a long backup password";
constexpr int BURST_PAGES = 8;  // pages selling back to back beside the log's file
constexpr auto BURST = std::chrono::seconds(30);
constexpr auto AFTER_BURST = std::chrono::seconds(5);
constexpr int BURST_ROUNDS = 2;
constexpr double LOG_TARGET_MIB = 64;

[[noreturn]] void stop_bench(const std::string& why) { throw std::runtime_error(why); }

// A CSV of `rows` new items, their names unique to `batch`.
std::string import_file(size_t batch, size_t rows) {
  std::string csv = "Name,Category,Selling price,Cost price,Opening stock,Reorder level\n";
  for (size_t i = 0; i < rows; ++i)
    csv += fmt::format("Imported {} {},Imported,{},{},{},{}\n", batch, i, 1000 + i % 500,
                       400 + i % 300, 10 + i % 40, 5);
  return csv;
}

// One command as the bench calls it: its name, its body, and an upload's file name.
struct Command {
  std::string label;
  std::string name;
  std::function<std::string()> body;
  std::string file_name = {};
};

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> only(argv + 1, argv + argc);
  exec::bound_heap();  // as the program's main does first
  double load_before[3] = {0, 0, 0};
  if (getloadavg(load_before, 3) < 0) load_before[0] = -1;
  fmt::print("machine load {:.1f} at the start\n", load_before[0]);
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  shop.checkpoint();
  // Today is the day after the year; no day was closed, so the business date is the year's first.
  shop.set_time(365 * 86'400 + 9 * 3'600);
  if (!app::sign_in(shop.till(), shop.owner_id(), "1234")) stop_bench("the owner cannot sign in");
  {
    auto g = shop.shared().lock();
    // The generated year used receipt numbers from 1 up; this till's own start past them.
    if (auto moved = g.conn().exec("UPDATE device_local SET next_receipt_no = 9000000"); !moved)
      stop_bench(moved.error().message());
    // Today is day 365 of the generated calendar, 2027-01-01.
    if (auto dated = g.conn().exec(
            "UPDATE batches SET expiry_date = date('2027-01-01', "
            "printf('%+d days', (CAST(substr(item_id, 6) AS INTEGER) / 10 * 7919) % 425 - 60)) "
            "WHERE CAST(substr(item_id, 6) AS INTEGER) % 10 = 0");
        !dated)
      stop_bench(dated.error().message());
  }
  const fs::path drive = shop.dir() / "drive";
  fs::create_directories(drive);
  fmt::print("generated in {:.1f} s: 50,000 items, 1,000,000 movements, {} sales, {} lines, "
             "{:.0f} MB database; no day closed\n",
             std::chrono::duration<double>(Clock::now() - made).count(), written.sales,
             written.lines, static_cast<double>(fs::file_size(shop.dir() / "vantolo.db")) / 1e6);

  const Stocked stocked = stocked_items(shop.till());

  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  auto register_till = [&](app::App& till) {
    dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &till));
  };
  register_till(shop.till());
  auto server = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        hand_over(dispatcher, std::move(call), std::move(reply));
      },
      {}, &runtime);
  if (!server) stop_bench(server.error().message());
  BridgePage till(**server);

  size_t next_sale = 0;
  auto sale_body = [&] { return cash_sale_body(stocked, next_sale++); };
  auto sell = [&](BridgePage& page, const std::string& name = "complete_sale") {
    const std::string body = name == "complete_sale" ? sale_body() : "{}";
    auto t = Clock::now();
    page.call(name, body);
    return ms_since(t);
  };

  // A backup to check and restore, made once through the bridge.
  const std::string folder = core::dump(Json{{"folder", drive.string()}, {"password", kPassword}});
  const std::string backup_path = Json::parse(till.call("make_backup", folder)).get<std::string>();
  const std::string backup_file = core::dump(Json{{"path", backup_path}, {"password", kPassword}});
  size_t next_import = 0;
  const std::string year = R"({"request":{"from":"2026-01-01","to":"2026-12-31"}})";
  const std::string some_item = core::dump(Json{{"id", shop.item_ids()[12'345]}});
  auto fixed = [](std::string body) { return [body] { return body; }; };

  // The window's commands on its screens; writes whose repeat would be refused are left to the
  // second part (a sale, a backup, an import) or measured where they repeat cleanly.
  std::vector<Command> every = {
      {"app_status", "app_status", fixed("{}")},
      {"sign_in", "sign_in", fixed(core::dump(Json{{"userId", shop.owner_id()}, {"pin", "1234"}}))},
      {"touch", "touch", fixed("{}")},
      {"get_settings", "get_settings", fixed("{}")},
      {"list_staff", "list_staff", fixed("{}")},
      {"recent_activity", "recent_activity", fixed(R"({"limit":50})")},
      {"list_items", "list_items", fixed("{}")},
      {"item_detail", "item_detail", fixed(some_item)},
      {"list_categories", "list_categories", fixed("{}")},
      {"new_item_code", "new_item_code", fixed("{}")},
      {"stock_overview", "stock_overview", fixed("{}")},
      {"expiry_report", "expiry_report", fixed("{}")},
      {"reorder_list", "reorder_list", fixed("{}")},
      {"complete_sale", "complete_sale", sale_body},
      {"sales_today", "sales_today", fixed("{}")},
      {"today_summary", "today_summary", fixed("{}")},
      {"list_customers", "list_customers", fixed("{}")},
      {"credit_outstanding", "credit_outstanding", fixed("{}")},
      {"close_status", "close_status", fixed("{}")},
      {"close_preview", "close_preview", fixed(R"({"counted":0,"openingFloat":null})")},
      {"expenses_today", "expenses_today", fixed("{}")},
      {"list_suppliers", "list_suppliers", fixed("{}")},
      {"report (a year)", "report", fixed(year)},
      {"last_backup", "last_backup", fixed("{}")},
      {"backup_drives", "backup_drives", fixed("{}")},
      {"make_backup", "make_backup", fixed(folder)},
      {"find_backups", "find_backups", fixed(core::dump(Json{{"folder", drive.string()}}))},
      {"check_backup", "check_backup", fixed(backup_file)},
      {"restore_backup", "restore_backup", fixed(backup_file)},
      {"import_preview", "import_preview", [&] { return import_file(next_import, IMPORT_ROWS); },
       "items.csv"},
      {"import_commit", "import_commit", [&] { return import_file(next_import++, IMPORT_ROWS); },
       "items.csv"},
      {"sync_status", "sync_status", fixed("{}")},
      {"main_computer", "main_computer", fixed("{}")},
      {"orrinde_status", "orrinde_status", fixed("{}")},
      {"update_status", "update_status", fixed("{}")},
      {"list_serial_ports", "list_serial_ports", fixed("{}")},
  };
  // A restore stages its file for the next start and refuses writes until then: the bench stands
  // for that start, keeping the records it has, so the calls after it are measured as usual.
  auto restored = [&] {
    std::error_code ec;
    fs::remove(shop.dir() / db::RESTORED_FILE, ec);
    shop.shared().refuse_writes(std::nullopt);
  };

  if (const char* o = std::getenv("VANTOLO_BENCH_ONLY")) {
    std::stringstream names(o);
    for (std::string n; std::getline(names, n, ',');)
      if (!n.empty()) only.push_back(n);
  }

  auto wanted = [&](const std::string& name_or_label) {
    return only.empty() || std::find(only.begin(), only.end(), name_or_label) != only.end();
  };
  if (only.empty())
    fmt::print("\nevery command through the bridge, {} calls each (first, slowest):\n", CALLS);
  std::vector<std::string> long_ones;
  for (const auto& c : every) {
    if (!wanted(c.name)) continue;
    double first = 0, slowest = 0;
    for (int i = 0; i < CALLS; ++i) {
      const std::string body = c.body();
      auto t = Clock::now();
      till.call(c.name, body, c.file_name);
      const double ms = ms_since(t);
      if (i == 0) first = ms;
      slowest = std::max(slowest, ms);
    }
    if (c.name == "restore_backup") restored();
    const bool over = slowest > 100;
    if (over) long_ones.push_back(c.label);
    fmt::print("  {:<20} first {:9.1f} ms, slowest {:9.1f} ms{}\n", c.label, first, slowest,
               over ? "   over 100 ms" : "");
  }
  // A freshly opened till's first list, which reads every item.
  auto fresh_till = [&] {
    auto key = db::load_or_create_db_key(shop.dir(), true, platform::fill_random);
    if (!key) stop_bench(key.error().message());
    auto conn = db::open_database(shop.dir() / db::DB_FILE, *key);
    if (!conn) stop_bench(conn.error().message());
    auto shared = app::AppShared::open(std::move(*conn), shop.shared().clock_ptr());
    if (!shared) stop_bench(shared.error().message());
    auto t = app::App::for_till(*shared);
    t->with_data_dir(shop.dir());
    if (!app::sign_in(*t, shop.owner_id(), "1234")) stop_bench("the owner cannot sign in");
    return t;
  };
  if (wanted("list_items")) {
    auto fresh = fresh_till();
    register_till(*fresh);
    auto t = Clock::now();
    till.call("list_items", "{}");
    fmt::print("  {:<20} {:9.1f} ms (a freshly opened till)\n", "first list_items", ms_since(t));
    register_till(shop.till());
  }

  // Second part: a sale 50 ms into each long command, against a sale alone.
  struct Beside {
    Command command;
    bool fresh = false;  // a freshly opened till for each round (the first list)
    // What is sent beside it: a sale, or the named call with an empty argument object.
    std::string beside = "complete_sale";
  };
  std::vector<Beside> long_commands;
  for (const auto& c : every) {
    static const std::vector<std::string> names = {
        "make_backup",   "find_backups",   "check_backup", "restore_backup", "import_preview",
        "import_commit", "stock_overview", "reorder_list", "expiry_report",  "report"};
    // Nothing can be saved from the moment a restore is sent: beside it the till answers a read
    // of the day's sales.
    if (std::find(names.begin(), names.end(), c.name) != names.end() && wanted(c.name))
      long_commands.push_back(
          {c, false, c.name == "restore_backup" ? "sales_today" : "complete_sale"});
  }
  if (wanted("list_items") || wanted("first list_items"))
    long_commands.push_back({Command{"first list_items", "list_items", fixed("{}")}, true});
  long_commands.push_back({Command{"first list_categories", "list_categories", fixed("{}")}, true});
  const Command sign_in = *std::find_if(every.begin(), every.end(),
                                        [](const Command& c) { return c.name == "sign_in"; });
  long_commands.push_back({sign_in, false});
  long_commands.push_back(
      {Command{"sign_in (status)", "sign_in", sign_in.body}, false, "list_serial_ports"});
  std::erase_if(long_commands, [&](const Beside& b) {
    return !wanted(b.command.label) && !wanted(b.command.name);
  });

  fmt::print("\na sale {} ms into each long command against a sale alone, {} rounds alternating "
             "({} for checking and restoring), the first side swapping each round (target: beside "
             "<= 2 x alone + 20 ms):\n",
             SALE_AFTER.count(), ROUNDS, FILE_ROUNDS);
  BridgePage office(**server);
  bool all_met = true;
  for (auto& l : long_commands) {
    std::vector<double> alone, beside, whole;
    int met = 0;
    const bool whole_file = l.command.name == "check_backup" || l.command.name == "restore_backup";
    const int rounds = whole_file ? FILE_ROUNDS : ROUNDS;
    for (int round = 0; round < rounds; ++round) {
      std::unique_ptr<app::App> fresh;
      if (l.fresh) {
        fresh = fresh_till();
        register_till(*fresh);
      }
      for (int half = 0; half < 2; ++half) {
        const bool with_long = (half == 0) == (round % 2 == 0);
        if (!with_long) {
          alone.push_back(sell(till, l.beside));
          continue;
        }
        const std::string body = l.command.body();
        std::atomic<bool> answered{false};
        auto sent = Clock::now();
        auto running = std::async(std::launch::async, [&] {
          office.call(l.command.name, body, l.command.file_name);
          answered = true;
          return ms_since(sent);
        });
        std::this_thread::sleep_until(sent + SALE_AFTER);
        beside.push_back(sell(till, l.beside));
        if (!answered.load()) ++met;
        whole.push_back(running.get());
        if (l.command.name == "restore_backup") restored();
      }
      if (l.fresh) register_till(shop.till());
    }
    const Figures a = figures(alone), b = figures(beside), w = figures(whole);
    const bool ok = b.min <= 2 * a.min + 20 && b.median <= 2 * a.median + 20;
    all_met = all_met && ok;
    fmt::print("  {:<21} ({:7.0f} ms): alone min {:6.1f} / median {:6.1f} ms, beside min {:6.1f} / "
               "median {:6.1f} ms, ratio {:.2f}x / {:.2f}x, {}/{} met it running: {}\n",
               l.command.label, w.median, a.min, a.median, b.min, b.median, b.min / a.min,
               b.median / a.median, met, rounds, ok ? "met" : "NOT met");
  }
  if (wanted("import_commit")) {
    // A sale at moments through a commit (its reading, its matching, its one write), against a
    // sale alone, the two alternating: the write's transaction is short enough that a sale sent
    // at any moment waits for it no more than a tenth of a second.
    fmt::print(
        "\na sale at moments into an import_commit of {} rows against a sale alone, {} rounds "
        "alternating (target: beside <= 2 x alone + 100 ms):\n",
        IMPORT_ROWS, ROUNDS);
    for (int at : {50, 300, 1'000, 1'500}) {
      std::vector<double> alone, beside;
      int met = 0;
      for (int round = 0; round < ROUNDS; ++round) {
        for (int half = 0; half < 2; ++half) {
          if ((half == 0) != (round % 2 == 0)) {
            alone.push_back(sell(till));
            continue;
          }
          const std::string body = import_file(next_import++, IMPORT_ROWS);
          std::atomic<bool> answered{false};
          auto sent = Clock::now();
          auto running = std::async(std::launch::async, [&] {
            office.call("import_commit", body, "items.csv");
            answered = true;
          });
          std::this_thread::sleep_until(sent + std::chrono::milliseconds(at));
          beside.push_back(sell(till));
          if (!answered.load()) ++met;
          running.get();
        }
      }
      const Figures a = figures(alone), b = figures(beside);
      const bool ok = b.min <= 2 * a.min + 100 && b.median <= 2 * a.median + 100;
      all_met = all_met && ok;
      fmt::print("  {:>5} ms in: alone min {:6.1f} / median {:6.1f} ms, beside min {:6.1f} / "
                 "median {:6.1f} ms, {}/{} met it running: {}\n",
                 at, a.min, a.median, b.min, b.median, met, ROUNDS, ok ? "met" : "NOT met");
    }
    // The write lock's hold by one commit: a prober takes the lock, lets it go and takes it
    // again while the commit runs; its longest wait is the commit's hold (less a moment).
    const std::string body = import_file(next_import++, IMPORT_ROWS);
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread prober([&] {
      while (!done.load()) {
        auto t = Clock::now();
        { auto g = shop.shared().lock(); }
        longest = std::max(longest, ms_since(t));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto t = Clock::now();
    office.call("import_commit", body, "items.csv");
    const double whole = ms_since(t);
    done = true;
    prober.join();
    fmt::print("  import_commit of {} rows: {:.1f} ms in all, the write lock held {:.1f} ms at "
               "most\n",
               IMPORT_ROWS, whole, longest);
  }
  if (wanted("log_burst")) {
    // Pages selling back to back: the write-ahead log's file, sampled through the burst and for a
    // while after it (a sale every half second), with the log kept bounded and left unbounded (as
    // before its hard size and its file's limit), the two alternating, which goes first swapping.
    db::WalCheckpoints* checkpoints = shop.shared().checkpoints();
    if (!checkpoints) stop_bench("the till has no checkpoints' thread");
    const fs::path log = shop.dir() / (std::string(db::DB_FILE) + "-wal");
    auto log_mib = [&] {
      std::error_code ec;
      const auto n = fs::file_size(log, ec);
      return ec ? 0.0 : static_cast<double>(n) / (1024.0 * 1024.0);
    };
    fmt::print("\n{} pages selling back to back for {} s, then {} s of a sale every 500 ms, the "
               "log bounded and unbounded alternating, {} rounds (target: the log's file at most "
               "{} MiB bounded, during and after):\n",
               BURST_PAGES, BURST.count(), AFTER_BURST.count(), BURST_ROUNDS, LOG_TARGET_MIB);
    std::vector<std::unique_ptr<BridgePage>> pages;
    for (int i = 0; i < BURST_PAGES; ++i) pages.push_back(std::make_unique<BridgePage>(**server));
    for (int round = 0; round < BURST_ROUNDS; ++round) {
      for (int half = 0; half < 2; ++half) {
        const bool bounded = (half == 0) == (round % 2 == 0);
        {
          // Each side starts from an empty log, its file cut to nothing.
          auto g = shop.shared().lock();
          if (auto b = checkpoints->bound_log(g.conn().db(), bounded); !b)
            stop_bench(b.error().message());
          bool emptied = false;
          for (int tries = 0; tries < 100 && !emptied; ++tries) {
            emptied = static_cast<bool>(g.conn().exec("PRAGMA wal_checkpoint(TRUNCATE);"));
            if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (!emptied) stop_bench("the log could not be emptied between sides");
        }
        const uint64_t writer_runs = checkpoints->writer_runs();
        std::atomic<bool> selling{true}, sampling{true};
        std::atomic<double> during{0}, after{0};
        std::atomic<bool> burst_over{false};
        std::thread sampler([&] {
          while (sampling.load()) {
            const double now = log_mib();
            auto& into = burst_over.load() ? after : during;
            if (now > into.load()) into.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        });
        std::vector<std::vector<double>> times(BURST_PAGES);
        std::vector<std::thread> sellers;
        std::mutex numbering;
        auto next_body = [&] {
          std::lock_guard lock(numbering);
          return sale_body();
        };
        const auto until = Clock::now() + BURST;
        for (int i = 0; i < BURST_PAGES; ++i)
          sellers.emplace_back([&, i] {
            while (Clock::now() < until) {
              const std::string body = next_body();
              auto t = Clock::now();
              pages[i]->call("complete_sale", body);
              times[i].push_back(ms_since(t));
            }
          });
        for (auto& t : sellers) t.join();
        burst_over = true;
        std::vector<double> quiet;
        const auto quiet_until = Clock::now() + AFTER_BURST;
        while (Clock::now() < quiet_until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          quiet.push_back(sell(till));
        }
        sampling = false;
        sampler.join();
        std::vector<double> all;
        for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
        std::sort(all.begin(), all.end());
        const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
        const Figures f = figures(all), q = figures(quiet);
        const bool ok =
            !bounded || (during.load() <= LOG_TARGET_MIB && after.load() <= LOG_TARGET_MIB);
        if (bounded) all_met = all_met && ok;
        fmt::print("  {:<9} {:6} sales: log at most {:6.1f} MiB during, {:6.1f} MiB after; sale "
                   "median {:5.1f} / p99 {:6.1f} / max {:6.1f} ms, after it median {:5.1f} ms; "
                   "{} copies by the writer{}\n",
                   bounded ? "bounded" : "unbounded", all.size(), during.load(), after.load(),
                   f.median, p99, f.max, q.median, checkpoints->writer_runs() - writer_runs,
                   bounded ? (ok ? ": met" : ": NOT met") : "");
      }
    }
    auto g = shop.shared().lock();
    (void)checkpoints->bound_log(g.conn().db(), true);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  fmt::print("\n{} commands over 100 ms; every target {}; machine load {:.1f}\n", long_ones.size(),
             all_met ? "met" : "NOT met", load[0]);
  server->get()->stop();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
