// The item list at a real shop's size (50,000 items, 1,000,000 stock movements): the real
// list_items command through the dispatcher, its JSON text included (checked once to be the
// ledger pass's text byte for byte), against the same list made
// by one pass over every movement, and against one SELECT of the item rows with their summed
// stock (the catalogue bench's floor). The command keeps each item's text between calls, so it is
// timed twice: A, asked again with nothing changed, and D, asked after one sale written between
// calls (the till's usual case: the kept list is brought up to date, then written out). The four
// alternate round by round in one process on a warm page cache (one untimed call of each first);
// min, median and p95 are printed, with the first call, which reads the whole list.
//
// Then what a shop sees: E, the owner and a cashier asking in turn through the loopback bridge
// (real HTTP, each through its own bridge as two tills would), a real complete_sale before each
// call, so both lists are kept and each call catches up on the sale; F, the first call of a
// freshly opened till with the database file's pages dropped from the page cache, against C
// made just as cold; G, a category renamed (a twentieth of the items) and the list asked for
// after it. E, F and G alternate with C. The heap each kept list holds is printed against its
// answer's size.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/people/staff.hpp"
#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "app/stock/catalogue.hpp"
#include "app/stock/item_rows.hpp"
#include "app/stock/stock.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "exec/runtime.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The answer of one command through the dispatcher.
commands::Answer ask(commands::Dispatcher& dispatcher, const std::string& name, core::Json args) {
  std::promise<commands::Answer> answered;
  dispatcher.dispatch_command(commands::Call{name, std::move(args), {}},
                              [&](commands::Answer a) { answered.set_value(std::move(a)); });
  return answered.get_future().get();
}

// A till's bridge as the program wires it: the dispatcher behind the loopback server, JSON text
// in, the answer's bytes out.
std::unique_ptr<shell::ServeServer> bridge_of(commands::Dispatcher& dispatcher,
                                              exec::Runtime& runtime) {
  auto server = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        commands::Call c;
        c.name = call.name;
        c.headers = std::move(call.headers);
        c.body = core::Json::object();
        dispatcher.dispatch_command(std::move(c), [reply](commands::Answer a) {
          shell::BridgeReply r;
          r.status = a.ok ? 200 : 400;
          if (a.raw) {
            r.content_type = std::move(a.raw->content_type);
            r.body = std::move(a.raw->bytes);
            r.shared_body = std::move(a.raw->shared);
          } else {
            r.body = a.value.dump();
          }
          reply(std::move(r));
        });
      },
      {}, &runtime);
  if (!server) fail(server.error().message());
  return std::move(*server);
}

size_t keep_body(char* data, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(data, size * n);
  return size * n;
}

// One page's client of a bridge: POST /ipc/list_items with the launch token, the body kept.
class BridgeClient {
 public:
  explicit BridgeClient(const shell::ServeServer& server)
      : url_(fmt::format("http://127.0.0.1:{}/ipc/list_items", server.port())),
        token_(fmt::format("{}: {}", shell::LAUNCH_HEADER, server.token())) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, token_.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  }
  ~BridgeClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // The body of a 200 answer; the bench stops on any other.
  const std::string& list() {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    if (curl_easy_perform(curl_) != CURLE_OK) fail("the bridge did not answer");
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) fail(fmt::format("the bridge answered {}: {}", code, body_.substr(0, 200)));
    return body_;
  }

 private:
  std::string url_, token_, body_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Drops the pages of the shop's database files from the page cache (after a checkpoint has
// written the log back), so the next read comes from the disk.
void drop_cached_pages(const std::filesystem::path& dir) {
  for (const char* name : {"vantolo.db", "vantolo.db-wal"}) {
    int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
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
    bytes = a.raw->view().size();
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
    // An answer shared with the list is the list's own text and counts as kept; a copy does not.
    kept_bytes = heap_with_answer - heap_before - (a->raw ? a->raw->bytes.capacity() : 0);
    auto items = app::list_items_from_ledger(shop.till());
    if (!a->raw || !items || a->raw->view() != text_of(core::write_json(*items))) {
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
    if (!ans.raw || !items || ans.raw->view() != text_of(core::write_json(*items))) {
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

  // ---- What a shop sees ----
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A cashier beside the owner, on an App of their own over the same till.
  auto cashier_id =
      app::add_person(shop.till(), app::NewPerson{"Kofi", app::Role::Cashier, "5678"});
  if (!cashier_id) fail(cashier_id.error().message());
  auto cashier = app::App::create(shop.till().shared_ptr(), shop.till().transport());
  if (!app::sign_in(*cashier, *cashier_id, "5678")) fail("the cashier could not sign in");
  commands::Dispatcher cashier_dispatcher(commands::command_table(), 1);
  cashier_dispatcher.state().manage(
      std::shared_ptr<app::App>(std::shared_ptr<void>{}, cashier.get()));
  auto expect_ledger_text = [&](app::App& who, const std::string& text, const char* what) {
    auto items = app::list_items_from_ledger(who);
    if (!items || text != text_of(core::write_json(*items)))
      fail(fmt::format("{}: the answer differs from the ledger pass's", what));
  };

  // The cashier's list kept beside the owner's: its heap, measured as the owner's was.
  double cashier_kept = 0;
  size_t cashier_bytes = 0;
  {
    const auto heap_before = static_cast<double>(mallinfo2().uordblks);
    commands::Answer a = ask(cashier_dispatcher, "list_items", core::Json::object());
    const auto heap_after = static_cast<double>(mallinfo2().uordblks);
    if (!a.ok || !a.raw) fail("the cashier's list failed");
    cashier_bytes = a.raw->view().size();
    cashier_kept = heap_after - heap_before - static_cast<double>(a.raw->bytes.capacity());
    expect_ledger_text(*cashier, std::string(a.raw->view()), "the cashier's first list");
  }

  // A real sale of one unit of some item, as the sell screen sends it.
  size_t real_sales = 0;
  auto sell_real = [&] {
    const size_t i = (real_sales * 104'729 + 11) % ITEMS;
    app::NewSale sale;
    sale.id = fmt::format("5a1e0000-0000-4000-8000-{:012}", real_sales++);
    int64_t price = 0;
    {
      auto g = shop.shared().lock();
      auto item = app::load_item(g.conn(), shop.item_ids()[i]);
      if (!item) fail(item.error().message());
      price = item->sell_price;
    }
    sale.lines.push_back(app::CartLine{shop.item_ids()[i], 1, price, false});
    auto sold = app::complete_sale(shop.till(), sale);
    if (!sold) fail("complete_sale: " + sold.error().message());
  };

  // E: owner and cashier in turn through their bridges, a sale before each call.
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 2, .io_threads = 2});
  auto owner_bridge = bridge_of(dispatcher, runtime);
  auto cashier_bridge = bridge_of(cashier_dispatcher, runtime);
  BridgeClient owner_page(*owner_bridge), cashier_page(*cashier_bridge);
  (void)owner_page.list();
  (void)cashier_page.list();
  std::vector<double> e, ec;
  for (int i = 0; i < ROUNDS; ++i) {
    for (BridgeClient* page : {&owner_page, &cashier_page}) {
      sell_real();
      auto t = Clock::now();
      const size_t got = page->list().size();
      e.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (got < bytes / 2) fail("a list over the bridge came back short");
    }
    ec.push_back(time_ms(select, ITEMS));
  }
  expect_ledger_text(shop.till(), owner_page.list(), "the owner's list over the bridge");
  expect_ledger_text(*cashier, cashier_page.list(), "the cashier's list over the bridge");

  // F: a freshly opened till's first call, its file's pages dropped from the page cache; C on a
  // fresh connection just as cold.
  auto fresh_conn = [&] {
    auto key = db::load_or_create_db_key(shop.dir(), true, platform::fill_random);
    if (!key) fail(key.error().message());
    auto conn = db::open_database(shop.dir() / db::DB_FILE, *key);
    if (!conn) fail(conn.error().message());
    return std::move(*conn);
  };
  // The process's CPU time, so that a cold call's wall time shows how much of it waits on the disk.
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> f_cpu;
  auto cold_first_call = [&]() -> double {
    shop.checkpoint();
    auto shared = app::AppShared::open(fresh_conn());
    if (!shared) fail(shared.error().message());
    auto till = app::App::for_till(*shared);
    if (!app::sign_in(*till, shop.owner_id(), "1234")) fail("the owner could not sign in");
    commands::Dispatcher fresh(commands::command_table(), 1);
    fresh.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, till.get()));
    drop_cached_pages(shop.dir());
    const double cpu_before = cpu_ms();
    auto t = Clock::now();
    commands::Answer a = ask(fresh, "list_items", core::Json::object());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    f_cpu.push_back(cpu_ms() - cpu_before);
    if (!a.ok || !a.raw || a.raw->view().size() < bytes / 2) fail("a cold first call failed");
    return ms;
  };
  auto cold_select = [&]() -> double {
    shop.checkpoint();
    db::Db conn = fresh_conn();
    drop_cached_pages(shop.dir());
    auto t = Clock::now();
    auto st = conn.prepare(sql);
    st->bind_all(shop.shop_id());
    size_t rows = 0;
    while (*st->step()) ++rows;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (rows != ITEMS) fail("the cold select came back short");
    return ms;
  };
  constexpr int COLD_ROUNDS = 5;
  std::vector<double> f, f_cold_c;
  for (int i = 0; i < COLD_ROUNDS; ++i) {
    f.push_back(cold_first_call());
    f_cold_c.push_back(cold_select());
  }

  // G: a category renamed, then the list asked for.
  std::vector<double> g_rename, g_list, gc;
  for (int i = 0; i < COLD_ROUNDS; ++i) {
    const std::string& category = shop.category_ids()[static_cast<size_t>(i) % 20];
    auto t = Clock::now();
    commands::Answer renamed =
        ask(dispatcher, "save_category",
            core::Json{{"id", category}, {"name", fmt::format("Shelf {}", i)}});
    g_rename.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!renamed.ok) fail("save_category: " + renamed.value.dump());
    t = Clock::now();
    commands::Answer listed = ask(dispatcher, "list_items", core::Json::object());
    g_list.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!listed.ok || !listed.raw) fail("the list after a rename failed");
    if (i == COLD_ROUNDS - 1)
      expect_ledger_text(shop.till(), std::string(listed.raw->view()), "after renames");
    gc.push_back(time_ms(select, ITEMS));
  }

  Figures fe = figures_of(e), fec = figures_of(ec), ff = figures_of(f), ffc = figures_of(f_cold_c),
          ffu = figures_of(f_cpu), fgr = figures_of(g_rename), fgl = figures_of(g_list),
          fgc = figures_of(gc);
  std::printf("\nkept lists: the owner's %.1f MB for a %.1f MB answer (%.2fx), the cashier's %.1f "
              "MB for %.1f MB (%.2fx); target at most 1.5x: %s\n",
              static_cast<double>(kept_bytes) / 1e6, static_cast<double>(bytes) / 1e6,
              static_cast<double>(kept_bytes) / static_cast<double>(bytes), cashier_kept / 1e6,
              static_cast<double>(cashier_bytes) / 1e6,
              cashier_kept / static_cast<double>(cashier_bytes),
              static_cast<double>(kept_bytes) <= 1.5 * static_cast<double>(bytes) &&
                      cashier_kept <= 1.5 * static_cast<double>(cashier_bytes)
                  ? "met"
                  : "NOT met");
  std::printf("E owner and cashier in turn over the bridge, a complete_sale before each (%zu "
              "calls): min %.1f ms, median %.1f ms, p95 %.1f ms\n",
              e.size(), fe.min, fe.median, fe.p95);
  std::printf("  C alongside: min %.1f ms, median %.1f ms; E/C: min %.2fx, median %.2fx; target "
              "median <= 30 ms and p95 <= 100 ms: %s\n",
              fec.min, fec.median, fe.min / fec.min, fe.median / fec.median,
              fe.median <= 30.0 && fe.p95 <= 100.0 ? "met" : "NOT met");
  std::printf("F cold first call of a fresh till (%d rounds): min %.1f ms, median %.1f ms, p95 "
              "%.1f ms; cold C: min %.1f ms, median %.1f ms, p95 %.1f ms; F/C: min %.2fx, median "
              "%.2fx; target <= 400 ms: %s\n",
              COLD_ROUNDS, ff.min, ff.median, ff.p95, ffc.min, ffc.median, ffc.p95,
              ff.min / ffc.min, ff.median / ffc.median, ff.median <= 400.0 ? "met" : "NOT met");
  std::printf("  F's CPU time: min %.1f ms, median %.1f ms; the rest of its wall time waits on the "
              "disk\n",
              ffu.min, ffu.median);
  std::printf("G category rename: save_category min %.1f ms, median %.1f ms, p95 %.1f ms; the list "
              "after it min %.1f ms, median %.1f ms, p95 %.1f ms; C alongside min %.1f ms, median "
              "%.1f ms, p95 %.1f ms; (rename + list)/C median %.2fx; target list <= 100 ms: %s\n",
              fgr.min, fgr.median, fgr.p95, fgl.min, fgl.median, fgl.p95, fgc.min, fgc.median,
              fgc.p95, (fgr.median + fgl.median) / fgc.median,
              fgl.median <= 100.0 ? "met" : "NOT met");
  return 0;
}
