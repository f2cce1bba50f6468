// A 500-row push over loopback into an encrypted hub.db (WAL, synchronous FULL) holding 1,000,000
// rows, against the same push into an empty store and a raw SQLCipher transaction writing the same
// rows; and a 2,000-row pull page at 1M rows where the caller wrote most of the shop's rows,
// against the same page for a caller who wrote none. Medians of several runs, ratios printed.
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

double time_push(Hub& hub, const std::string& tag) {
  std::vector<double> ms;
  for (int r = 0; r < RUNS; ++r) {
    std::string body = core::write_sync(batch(fmt::format("{}{}", tag, r)));
    long status = 0;
    auto t0 = Clock::now();
    std::string reply = call(hub.service->port(), "/sync/push", body, hub.token1, status);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (status != 200)
      std::fprintf(stderr, "push answered %ld: %s\n", status, reply.substr(0, 200).c_str());
  }
  return median(ms);
}

double time_raw(const fs::path& dir) {
  fs::create_directories(dir);
  auto key = db::load_or_create_db_key(dir, false, platform::fill_random);
  auto db = db::open_database(dir / "raw.db", *key);
  (void)db->exec("CREATE TABLE t (shop_id TEXT NOT NULL, tbl TEXT NOT NULL, id TEXT NOT NULL, data "
                 "TEXT NOT NULL, updated_by TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY "
                 "(shop_id, tbl, id))");
  std::vector<double> ms;
  int64_t seq = 0;
  for (int r = 0; r < RUNS; ++r) {
    core::PushRequest push = batch(fmt::format("raw{}", r));
    auto t0 = Clock::now();
    (void)db->exec("BEGIN IMMEDIATE");
    auto st = db->prepare("INSERT INTO t VALUES ('shop-1', ?1, ?2, ?3, 'dev-1', ?4)");
    for (const auto& row : push.rows) {
      st->reset();
      st->bind_all(row.table, std::string(*core::json_text_field(row.data, "id")),
                   core::write_data_object(row.data), ++seq);
      (void)st->run();
    }
    (void)db->exec("COMMIT");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(ms);
}

double time_pull(Hub& hub, const std::string& token, size_t& rows) {
  std::vector<double> ms;
  for (int r = 0; r < RUNS; ++r) {
    long status = 0;
    auto t0 = Clock::now();
    std::string reply =
        call(hub.service->port(), "/sync/pull", R"({"since":0,"limit":2000})", token, status);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto page = core::read_sync<core::PullResponse>(reply);
    rows = page ? page->rows.size() : 0;
  }
  return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::stoll(argv[1]) : 1'000'000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / fmt::format("vantolo-bench-{}", ::getpid());
  std::printf("filling a hub.db with %lld rows...\n", static_cast<long long>(rows));
  double full_ms, empty_ms, raw_ms, own_ms, none_ms;
  size_t own_rows = 0, none_rows = 0;
  {
    Hub full(root / "full", rows);
    Hub empty(root / "empty", 0);
    raw_ms = time_raw(root / "raw");
    empty_ms = time_push(empty, "e");
    full_ms = time_push(full, "f");
    own_ms = time_pull(full, full.token1, own_rows);
    none_ms = time_pull(full, full.token3, none_rows);
  }
  fs::remove_all(root);
  std::printf("500-row push at %lld rows:   %8.1f ms\n", static_cast<long long>(rows), full_ms);
  std::printf("500-row push, empty store: %8.1f ms   (at size / empty: %.2f)\n", empty_ms,
              full_ms / empty_ms);
  std::printf("raw SQLCipher transaction: %8.1f ms   (push at size / raw: %.2f)\n", raw_ms,
              full_ms / raw_ms);
  std::printf("2,000-row pull page, caller wrote 90%%: %8.1f ms (%zu rows)\n", own_ms, own_rows);
  std::printf("2,000-row pull page, caller wrote none: %8.1f ms (%zu rows)   (ratio %.2f)\n",
              none_ms, none_rows, own_ms / none_ms);
  return 0;
}
