// The till's side of sync on generated shops (encrypted, WAL, synchronous FULL), against raw
// SQLCipher transactions writing the same rows:
//  - an offline day of 2,000 sales drained from till A through the sync service on loopback
//    into till B (A's round, then B's), against one raw transaction writing those rows into a
//    byte-for-byte copy of B taken just before the day: the receiving till as it stands, holding
//    the whole shop (5,000 items, 100,000 stock movements), so both sides write into the same
//    tables and indexes. The two sides swap order run by run;
//  - a pull-and-apply of 100,000 rows into a new till, against one raw transaction inserting
//    them.
// Each case runs a few times on fresh tills; min and median ratios are printed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/sales/selling.hpp"
#include "app/sync_state.hpp"
#include "core/sync_tables.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"
#include "sync/apply.hpp"
#include "sync/outbox.hpp"
#include "sync/round.hpp"
#include "sync/transport.hpp"
#include "sync_hub.hpp"

namespace {

using namespace vantolo;
namespace fs = std::filesystem;
using bench::Hub;
using bench::link_first;
using bench::store_link;
using bench::transport;
using Clock = std::chrono::steady_clock;

template <typename T> T must(core::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
  return std::move(*r);
}
void must(core::Status r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// `b` joins `a`'s shop with a pairing code; its link holds nothing of its own to send.
void join(Hub& hub, bench::GeneratedShop& a, bench::GeneratedShop& b) {
  std::string a_token;
  {
    auto g = a.shared().lock();
    a_token = must(app::get_sync_state(g.conn(), "token"), "token").value();
  }
  auto code = must(transport()->pairing_code(hub.base(), a_token,
                                             core::PairingCodeRequest{a.owner_id(), "1234"}),
                   "pairing code");
  auto joined =
      must(transport()->redeem(hub.base(), core::RedeemRequest{code.code, b.device_id(), "B"}),
           "redeem");
  store_link(b, hub.base(), joined.token);
  auto g = b.shared().lock();
  must(g.conn().exec("DELETE FROM sync_outbox"), "empty outbox");
}

// The till's App over the HTTP transport.
std::unique_ptr<app::App> syncing(bench::GeneratedShop& till) {
  return app::App::create(till.till().shared_ptr(), transport());
}

sync::SyncSummary round(bench::GeneratedShop& till) {
  return must(sync::run_sync_round(*syncing(till)), "round");
}

// The queued rows of `till`, as they would travel.
std::vector<core::Row> queued_rows(bench::GeneratedShop& till) {
  auto g = till.shared().lock();
  std::vector<core::Row> rows;
  for (const auto& e : must(sync::oldest_outbox_entries(g.conn(), 1'000'000'000), "outbox")) {
    const core::SyncTable* t = core::sync_table(e.tbl);
    if (!t) continue;
    if (auto row = must(sync::read_push_row(g.conn(), *t, e.id), "row"))
      rows.push_back(core::Row{e.tbl, std::move(*row)});
  }
  return rows;
}

// One raw transaction inserting `rows` with every listed column, statements prepared once per
// table: the floor that any way of taking in these rows stands on.
double raw_insert(db::Db& conn, const std::vector<core::Row>& rows) {
  must(conn.exec("PRAGMA foreign_keys = OFF;"), "fk off");
  auto start = Clock::now();
  auto tx = must(db::WriteTx::begin(conn), "begin");
  for (const auto& r : rows) {
    const core::SyncTable* t = core::sync_table(r.table);
    std::string cols, places;
    int n = 0;
    std::vector<db::Value> values;
    for (auto c : t->columns) {
      auto it = r.data.find(std::string(c));
      if (it == r.data.end()) continue;
      if (n++) cols += ", ", places += ", ";
      cols += c;
      places += fmt::format("?{}", n);
      const auto& v = it->second;
      if (v.is_null())
        values.emplace_back(db::Null{});
      else if (v.is_number_integer())
        values.emplace_back(v.get<int64_t>());
      else if (v.is_number())
        values.emplace_back(v.get<double>());
      else if (v.is_string())
        values.emplace_back(v.get<std::string>());
      else
        values.emplace_back(v.dump());
    }
    auto st = must(conn.prepare(fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", t->name,
                                            cols, places)),
                   "prepare");
    for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
    must(st.run(), "insert");
  }
  must(tx.commit(), "commit");
  double took = seconds_since(start);
  must(conn.exec("PRAGMA foreign_keys = ON;"), "fk on");
  return took;
}

double raw_insert(bench::GeneratedShop& into, const std::vector<core::Row>& rows) {
  auto g = into.shared().lock();
  return raw_insert(g.conn().db(), rows);
}

// A copy of `till`'s database and key as they stand, in a folder of its own, removed with it.
struct TillCopy {
  fs::path dir;
  db::Db conn;
  explicit TillCopy(bench::GeneratedShop& till) {
    till.checkpoint();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantolo-bench-copy-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    {
      auto g = till.shared().lock();  // nothing writes the file while it is copied
      for (const auto& entry : fs::directory_iterator(till.dir()))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), dir / entry.path().filename());
    }
    auto key = must(db::load_or_create_db_key(dir, false, platform::fill_random), "copy key");
    conn = must(db::open_database(dir / db::DB_FILE, key), "copy open");
  }
  ~TillCopy() {
    conn = db::Db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TillCopy(const TillCopy&) = delete;
  TillCopy& operator=(const TillCopy&) = delete;
};

int64_t count_rows(db::Db& conn, const char* table) {
  auto st = must(conn.prepare(fmt::format("SELECT count(*) FROM {}", table)), "count");
  must(st.step(), "count");
  return must(db::col_int(st, 0), "count");
}

void print(const char* what, std::vector<double> ratios, double bound) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: min %.2fx, median %.2fx (bound %.0fx)\n", what, ratios.front(),
              ratios[ratios.size() / 2], bound);
}

// A day of cash sales through the sale command, one to three lines each.
size_t sell_a_day(bench::GeneratedShop& a, size_t sales) {
  std::vector<std::pair<std::string, int64_t>> items;
  {
    auto g = a.shared().lock();
    auto st =
        must(g.conn().prepare("SELECT id, sell_price FROM items ORDER BY id LIMIT 300"), "items");
    while (must(st.step(), "items"))
      items.emplace_back(must(db::col_text(st, 0), "id"), must(db::col_int(st, 1), "price"));
  }
  for (size_t i = 0; i < sales; ++i) {
    app::NewSale sale;
    sale.id = platform::new_uuid_v7(1'800'000'000'000 + static_cast<int64_t>(i));
    for (size_t l = 0; l <= i % 3; ++l) {
      const auto& [id, price] = items[(i * 7 + l * 13) % items.size()];
      sale.lines.push_back(app::CartLine{id, 1, price, false});
    }
    must(app::complete_sale(a.till(), sale), "sale");
  }
  return sales;
}

void offline_day(int runs) {
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    Hub hub;
    bench::GeneratedShop a(bench::ShopShape{.items = 5'000, .movements = 100'000});
    link_first(hub, a);
    round(a);
    bench::GeneratedShop b(bench::ShopShape{.items = 0, .categories = 0});
    join(hub, a, b);
    round(b);
    // The raw side writes into the receiving till as the day finds it.
    TillCopy c(b);
    const int64_t b_movements = count_rows(c.conn, "stock_movements");
    if (b_movements < 100'000)
      throw std::runtime_error(fmt::format("the receiving till holds {} movements", b_movements));

    const size_t written = sell_a_day(a, 2'000);
    auto rows = queued_rows(a);
    double sync_s = 0, raw_s = 0;
    sync::SyncSummary pushed, pulled;
    auto sync_side = [&] {
      auto start = Clock::now();
      pushed = round(a);
      pulled = round(b);
      sync_s = seconds_since(start);
    };
    if (run % 2 == 0) {
      sync_side();
      raw_s = raw_insert(c.conn, rows);
    } else {
      raw_s = raw_insert(c.conn, rows);
      sync_side();
    }
    if (pushed.pushed != rows.size() || pulled.pulled != rows.size())
      throw std::runtime_error(
          fmt::format("pushed {} pulled {} of {}", pushed.pushed, pulled.pulled, rows.size()));
    // Both receiving tills end with the same movements.
    {
      auto g = b.shared().lock();
      const int64_t synced = count_rows(g.conn().db(), "stock_movements");
      const int64_t raw = count_rows(c.conn, "stock_movements");
      if (synced != raw || synced <= b_movements)
        throw std::runtime_error(
            fmt::format("movements after the day: synced {}, raw {}", synced, raw));
    }
    std::printf("offline day run %d (%s first): %zu sales, %zu rows into a till of %lld "
                "movements: sync %.3f s, raw %.3f s, ratio %.2fx\n",
                run + 1, run % 2 == 0 ? "sync" : "raw", written, rows.size(),
                static_cast<long long>(b_movements), sync_s, raw_s, sync_s / raw_s);
    ratios.push_back(sync_s / raw_s);
  }
  print("offline day A -> service -> B against one raw transaction into B's copy", ratios, 10);
}

void pull_100k(int runs) {
  Hub hub;
  bench::GeneratedShop a(bench::ShopShape{.items = 1'000, .movements = 97'000});
  link_first(hub, a);
  auto rows = queued_rows(a);
  round(a);
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    bench::GeneratedShop b(bench::ShopShape{.items = 0, .categories = 0});
    join(hub, a, b);
    bench::GeneratedShop c(bench::ShopShape{.items = 0, .categories = 0});
    auto start = Clock::now();
    auto b_app = syncing(b);
    uint64_t pulled = must(sync::pull_and_apply(*b_app), "pull");
    double pull_s = seconds_since(start);
    double raw_s = raw_insert(c, rows);
    std::printf("pull run %d: %llu rows: pull-and-apply %.3f s, raw %.3f s, ratio %.2fx\n", run + 1,
                static_cast<unsigned long long>(pulled), pull_s, raw_s, pull_s / raw_s);
    ratios.push_back(pull_s / raw_s);
    hub.revoke(b.device_id());
  }
  print("pull-and-apply of ~100,000 rows against one raw transaction", ratios, 3);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  offline_day(3);
  pull_100k(3);
  return 0;
}
