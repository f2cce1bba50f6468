// The sync service on an encrypted hub.db (WAL, synchronous FULL) holding N rows (default
// 1,000,000), each figure against a baseline doing the same work in the same run, A and B
// alternating round after round in one process, per-round ratios printed with min and median:
// - a 500-row push over loopback against a raw SQLCipher transaction writing the same rows into
//   the same table of the same file (its connection with the service's cache size);
// - a 2,000-row pull page where the caller wrote 90% of the shop's rows against the same page for
//   a caller who wrote none.
// Cache state: warm; each series starts with one discarded round, and the pulls run after the
// pushes, while nothing but the service writes the file, so both read through its filled cache.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sync_records.hpp"
#include "db/db.hpp"
#include "db/keystore.hpp"
#include "platform/random.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"

namespace {

using namespace vantolo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 7;

size_t take(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string call(uint16_t port, const std::string& path, const std::string& body,
                 const std::string& token, long& status) {
  std::string reply;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth = "authorization: Bearer " + token;
  h = curl_slist_append(h, auth.c_str());
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return reply;
}

core::DataObject item(const std::string& id, const std::string& device) {
  return {{"id", id},
          {"shop_id", "shop-1"},
          {"name", "Paracetamol 500 mg tablets"},
          {"barcode", "6001234567890"},
          {"sell_price", 1250},
          {"cost_price", 800},
          {"updated_at", "2026-03-01T10:00:00.000Z"},
          {"created_at", "2026-03-01T10:00:00.000Z"},
          {"deleted_at", nullptr},
          {"updated_by", device}};
}

core::PushRequest batch(const std::string& tag) {
  core::PushRequest push;
  for (int i = 0; i < 500; ++i)
    push.rows.push_back({"items", item(fmt::format("{}-{:04d}", tag, i), "dev-1")});
  return push;
}

struct Hub {
  fs::path dir;
  std::shared_ptr<server::Store> store;
  std::unique_ptr<server::SyncService> service;
  std::string token1, token3;

  explicit Hub(const fs::path& d, int64_t rows) : dir(d) {
    fs::create_directories(dir);
    auto key = db::load_or_create_db_key(dir, false, platform::fill_random);
    if (rows > 0) fill(*key, rows);
    store = *server::open_sqlite_store(dir / "hub.db", *key);
    token1 = join("dev-1", "A", true);
    token3 = join("dev-3", "C", false);
    server::ServiceOptions options;
    options.random = platform::fill_random;
    service = std::move(*server::SyncService::start(store, options));
  }

  std::string join(const std::string& device, const std::string& prefix, bool first) {
    std::string token = server::new_device_token(platform::fill_random);
    if (first) {
      (void)store->insert_registration_code("BENCH" + device);
      server::Registration r{
          "BENCH" + device,
          "shop-1",
          "Bench",
          {device, "shop-1", device, prefix, server::hash_token(token), 0, false},
          1};
      (void)store->register_shop(r);
    } else {
      (void)store->insert_paired_device(
          {device, "shop-1", device, prefix, server::hash_token(token), 0, false}, "P" + device, 1);
    }
    return token;
  }

  // 90% of the shop's rows written by dev-1, the rest by dev-2, in one raw transaction.
  void fill(const db::DbKey& key, int64_t rows) {
    auto conn = db::open_database(dir / "hub.db", key);
    auto store0 = server::make_sqlite_store(std::move(*conn));  // the schema
    store0->reset();
    auto db = db::open_database(dir / "hub.db", key);
    (void)db->exec("BEGIN IMMEDIATE");
    auto st = db->prepare("INSERT INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) "
                          "VALUES ('shop-1', 'items', ?1, ?2, ?3, ?4)");
    for (int64_t i = 1; i <= rows; ++i) {
      std::string id = fmt::format("old-{:08d}", i);
      std::string by = i % 10 == 0 ? "dev-2" : "dev-1";
      st->reset();
      st->bind_all(id, core::write_data_object(item(id, by)), by, i);
      (void)st->run();
    }
    (void)db->exec("COMMIT");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double time_push(Hub& hub, const std::string& tag) {
  std::string body = core::write_sync(batch(tag));
  long status = 0;
  auto t0 = Clock::now();
  std::string reply = call(hub.service->port(), "/sync/push", body, hub.token1, status);
  double ms = ms_since(t0);
  if (status != 200)
    std::fprintf(stderr, "push answered %ld: %s\n", status, reply.substr(0, 200).c_str());
  return ms;
}

// The push's writes without the service: the same rows, numbered above the store's highest, in one
// transaction on a second connection to the same file.
double time_raw(db::Db& db, const std::string& tag) {
  core::PushRequest push = batch(tag);
  auto t0 = Clock::now();
  (void)db.exec("BEGIN IMMEDIATE");
  int64_t seq = db.query_int("SELECT COALESCE(MAX(seq), 0) FROM hub_rows")->value_or(0);
  auto st = db.prepare("INSERT INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) VALUES "
                       "('shop-1', ?1, ?2, ?3, 'dev-1', ?4)");
  for (const auto& row : push.rows) {
    st->reset();
    st->bind_all(row.table, std::string(*core::json_text_field(row.data, "id")),
                 core::write_data_object(row.data), ++seq);
    (void)st->run();
  }
  (void)db.exec("COMMIT");
  return ms_since(t0);
}

double time_pull(Hub& hub, const std::string& token, size_t& rows) {
  long status = 0;
  auto t0 = Clock::now();
  std::string reply =
      call(hub.service->port(), "/sync/pull", R"({"since":0,"limit":2000})", token, status);
  double ms = ms_since(t0);
  auto page = core::read_sync<core::PullResponse>(reply);
  rows = page ? page->rows.size() : 0;
  return ms;
}

struct Figures {
  std::vector<double> a, b, ratio;
  void add(double x, double y) {
    a.push_back(x);
    b.push_back(y);
    ratio.push_back(x / y);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void print(const char* what, const char* a_name, const char* b_name) const {
    std::printf("%s\n  %-34s median %8.1f ms\n  %-34s median %8.1f ms\n  ratio over %zu rounds: "
                "min %.2f, median %.2f\n",
                what, a_name, median(a), b_name, median(b), ratio.size(),
                *std::min_element(ratio.begin(), ratio.end()), median(ratio));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::stoll(argv[1]) : 1'000'000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / fmt::format("vantolo-bench-{}", ::getpid());
  std::printf("filling a hub.db with %lld rows...\n", static_cast<long long>(rows));
  Figures push, pull;
  size_t own_rows = 0, none_rows = 0;
  {
    Hub full(root / "full", rows);
    auto key = db::load_or_create_db_key(root / "full", true, platform::fill_random);
    auto raw = db::open_database(root / "full" / "hub.db", *key);
    (void)raw->exec("PRAGMA cache_size = -32768");
    for (int r = 0; r <= RUNS; ++r) {
      double a = 0, b = 0;
      const std::string tag = fmt::format("f{}", r), raw_tag = fmt::format("raw{}", r);
      if (r % 2 == 0) {
        a = time_push(full, tag);
        b = time_raw(*raw, raw_tag);
      } else {
        b = time_raw(*raw, raw_tag);
        a = time_push(full, tag);
      }
      if (r > 0) push.add(a, b);
    }
    // The pulls apart: a write by the raw connection would empty the service's page cache, which
    // on a main computer only the service's own writes touch.
    for (int r = 0; r <= RUNS; ++r) {
      double a = 0, b = 0;
      if (r % 2 == 0) {
        a = time_pull(full, full.token1, own_rows);
        b = time_pull(full, full.token3, none_rows);
      } else {
        b = time_pull(full, full.token3, none_rows);
        a = time_pull(full, full.token1, own_rows);
      }
      if (r > 0) pull.add(a, b);
    }
  }
  fs::remove_all(root);
  std::printf("hub.db of %lld rows; the raw connection's page cache %d KiB, the service's as its "
              "store sets it\n",
              static_cast<long long>(rows), 32 * 1024);
  push.print("500-row push against the raw transaction of the same rows:", "push over loopback",
             "raw SQLCipher transaction");
  pull.print("2,000-row pull page (want own / none <= 1.5):", "caller wrote 90 % of the rows",
             "caller wrote none");
  std::printf("  pages: %zu and %zu rows\n", own_rows, none_rows);
  return 0;
}
