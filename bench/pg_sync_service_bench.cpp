// The sync service on PostgreSQL: rows per second stored through /sync/push (1000-row pushes over
// loopback, four shops pushing at once) against raw multi-row INSERTs of the same rows by four
// clients at once (one connection each, each 1000 rows one transaction) into a table of the same
// shape and indexes on the same server. The two alternate in one process, round after round, and
// the ratio of each round is printed with its minimum and median. Cache state: warm; the server's
// shared buffers hold both tables, which grow at the same pace, and a first round is run and
// discarded. Then a 500-row push into a store holding N rows, before and after ANALYZE. Usage:
// pg_sync_service_bench "<conninfo>" [stored rows]; the conninfo defaults to VANTOLO_TEST_PG.
// Works in a schema of its own, dropped at the end.
#include <curl/curl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/sync_records.hpp"
#include "platform/random.hpp"
#include "server/pg_store.hpp"
#include "server/service.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

// Both roads read these counts, so they do equal work: 4 shops x 5 pushes x 1000 rows is 20,000
// rows per road in a round.
constexpr int SHOPS = 4;
constexpr int PUSHES_PER_SHOP = 5;
constexpr int ROUNDS = 7;
constexpr int ROWS_PER_PUSH = 1000;

// libcurl may hand over the answer in several pieces, so each is appended. Returning a number
// other than the bytes given would make libcurl abort the transfer.
size_t take(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Makes a new handle for each call, so the time of a push includes opening its connection. Answers
// the HTTP status, or 0 when no answer came.
long post(uint16_t port, const std::string& path, const std::string& body,
          const std::string& token) {
  std::string reply;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth = "authorization: Bearer " + token;
  h = curl_slist_append(h, auth.c_str());
  // A header name with no value removes that header. Otherwise libcurl may send "Expect:
  // 100-continue" with a large body and hold the body back for the interim answer, which would
  // distort the timing.
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // libcurl keeps this pointer without copying the text, so the body must stay alive until the
  // transfer ends. Setting it also makes the request a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  long status = 0;
  // A failed transfer leaves status at 0, so the check below reports it as well as an HTTP
  // refusal.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) std::fprintf(stderr, "push answered %ld: %s\n", status, reply.c_str());
  // The header list is borrowed by the handle, so it is freed after the transfer and not before.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return status;
}

// Everything but the ids is constant, so the rows of both roads carry the same payload and differ
// just in shop, device and id.
core::DataObject item(const std::string& shop, const std::string& id, const std::string& device) {
  return {{"id", id},
          {"shop_id", shop},
          {"name", "Paracetamol 500 mg tablets"},
          {"barcode", "6001234567890"},
          {"sell_price", 1250},
          {"cost_price", 800},
          {"updated_at", "2026-03-01T10:00:00.000Z"},
          {"created_at", "2026-03-01T10:00:00.000Z"},
          {"deleted_at", nullptr},
          {"updated_by", device}};
}

// Ids are the tag and a five-digit counter: tag "r1p0" and i = 7 give "r1p0-00007". Callers pass a
// new tag for each push to a shop, so each row is an insert and not an update of an earlier one.
core::PushRequest batch(const std::string& shop, const std::string& device, const std::string& tag,
                        int rows) {
  core::PushRequest push;
  for (int i = 0; i < rows; ++i)
    push.rows.push_back({"items", item(shop, fmt::format("{}-{:05d}", tag, i), device)});
  return push;
}

// For statements the bench cannot go on without: a failure ends the process. Both result kinds are
// accepted, as the SQL may or may not return rows, and the message shows just the first 80
// characters of a long statement.
void must(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
}

// A shop with one device; answers its token.
std::string shop_device(server::Store& store, const std::string& shop) {
  // The plain token goes back to the caller for the Authorization header; the registration below
  // carries its hash.
  std::string token = server::new_device_token(platform::fill_random);
  const std::string device = shop + "-dev";
  (void)store.insert_registration_code("BENCH" + shop);
  server::Registration r{"BENCH" + shop,
                         shop,
                         "Bench",
                         {device, shop, device, "A", server::hash_token(token), 0, false},
                         1};
  // Two layers are checked: the outer one is empty when the store call failed, the inner one is
  // false when the registration was not made.
  if (auto ok = store.register_shop(r); !ok || !*ok) std::exit(1);
  return token;
}

// Four clients, one connection and one shop each, at once: the same rows as multi-row INSERTs of
// 1000 rows, each committed, numbered from the same kind of sequence.
double raw_rows_per_second(const std::vector<PGconn*>& conns, int round) {
  std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>> work(SHOPS);
  for (int s = 0; s < SHOPS; ++s)
    for (int p = 0; p < PUSHES_PER_SHOP; ++p) {
      const std::string shop = fmt::format("raw-{}", s);
      core::PushRequest push =
          batch(shop, shop + "-dev", fmt::format("r{}p{}", round, p), ROWS_PER_PUSH);
      std::vector<std::string> values;
      // Two parameters per row: the id and the JSON text.
      values.reserve(push.rows.size() * 2);
      std::string sql = "INSERT INTO raw_rows (shop_id, tbl, id, data, updated_by, seq) VALUES ";
      int n = 0;
      for (const auto& row : push.rows) {
        values.push_back(std::string(*core::json_text_field(row.data, "id")));
        values.push_back(core::write_data_object(row.data));
        // Row n takes placeholders 2n+1 and 2n+2: row 0 uses $1 and $2, row 999 uses $1999 and
        // $2000. That stays well below the 65,535 parameters one PostgreSQL statement may have, a
        // limit to keep in mind when raising ROWS_PER_PUSH.
        sql += fmt::format("{}('{}', 'items', ${}, ${}::json, '{}-dev', nextval('raw_seq'))",
                           n ? ", " : "", shop, n * 2 + 1, n * 2 + 2, shop);
        ++n;
      }
      work[s].emplace_back(std::move(sql), std::move(values));
    }
  // The clock starts once all the SQL and values are built, so preparing the rows is not counted
  // against the raw road.
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < SHOPS; ++s)
    threads.emplace_back([&, s] {
      for (const auto& [sql, values] : work[s]) {
        // The pointers borrow from the strings in work, which outlives the threads because they
        // are joined before the function returns.
        std::vector<const char*> params;
        for (const auto& v : values) params.push_back(v.c_str());
        // No transaction is opened, so each statement commits by itself. The null types let the
        // server infer them, and text parameters need no lengths. Each thread keeps to its own
        // connection, since libpq does not allow two threads to use one at once.
        PGresult* r = PQexecParams(conns[s], sql.c_str(), static_cast<int>(params.size()), nullptr,
                                   params.data(), nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
          std::fprintf(stderr, "raw insert: %s\n", PQerrorMessage(conns[s]));
          std::exit(1);
        }
        PQclear(r);
      }
    });
  for (auto& t : threads) t.join();
  // 20,000 rows divided by the wall time of the slowest client: 0.5 s would give 40,000 rows/s.
  return SHOPS * PUSHES_PER_SHOP * ROWS_PER_PUSH /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

// The counterpart of raw_rows_per_second, with the same tags and row counts. The bodies are
// serialised before the clock starts, so the client's JSON writing is left out while the server's
// parsing is counted.
double pushed_rows_per_second(uint16_t port, const std::vector<std::string>& tokens, int round) {
  std::vector<std::vector<std::string>> bodies(SHOPS);
  for (int s = 0; s < SHOPS; ++s)
    for (int p = 0; p < PUSHES_PER_SHOP; ++p) {
      const std::string shop = fmt::format("shop-{}", s);
      bodies[s].push_back(core::write_sync(
          batch(shop, shop + "-dev", fmt::format("r{}p{}", round, p), ROWS_PER_PUSH)));
    }
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < SHOPS; ++s)
    threads.emplace_back([&, s] {
      // A shop sends its next push after the last was answered, so the concurrency is one push per
      // shop. tokens[s] must belong to shop-s, which holds because main registers the shops in
      // that order.
      for (const std::string& body : bodies[s]) (void)post(port, "/sync/push", body, tokens[s]);
    });
  for (auto& t : threads) t.join();
  return SHOPS * PUSHES_PER_SHOP * ROWS_PER_PUSH /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("VANTOLO_TEST_PG");
  // The argument wins over the environment variable; with neither, the empty string leads to the
  // usage text and exit code 2.
  const std::string base = argc > 1 ? argv[1] : env ? env : "";
  const int64_t stored = argc > 2 ? std::stoll(argv[2]) : 1'000'000;
  if (base.empty()) {
    std::fprintf(stderr, "usage: pg_sync_service_bench CONNINFO [stored rows]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The process id keeps two runs on the same database in separate schemas.
  const std::string schema = fmt::format("bench_{}", ::getpid());
  PGconn* admin = PQconnectdb(base.c_str());
  if (PQstatus(admin) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(admin));
    return 1;
  }
  // Drops server notices, such as the list of objects that DROP ... CASCADE prints.
  PQsetNoticeProcessor(
      admin, [](void*, const char*) {}, nullptr);
  must(admin, "CREATE SCHEMA " + schema);
  // Each connection made with this string resolves unqualified table names in the bench schema.
  // The option is appended in keyword form, so the base must be a "key=value" conninfo and not a
  // URI.
  const std::string conninfo = base + " options='-csearch_path=" + schema + "'";
  {
    // The inner block ends the store and the service before the schema under them is dropped.
    auto store = server::open_postgres_store(conninfo);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().text.c_str());
      return 1;
    }
    std::vector<std::string> tokens;
    for (int s = 0; s < SHOPS; ++s)
      tokens.push_back(shop_device(**store, fmt::format("shop-{}", s)));
    // Added last, so tokens.back() is the token of "big" and indexes 0 to 3 stay with the four
    // shops.
    tokens.push_back(shop_device(**store, "big"));
    server::ServiceOptions options;
    options.random = platform::fill_random;
    auto service = server::SyncService::start(*store, options);
    if (!service) return 1;
    const uint16_t port = (*service)->port();

    PGconn* raw = PQconnectdb(conninfo.c_str());
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);
    // LIKE needs sync_rows to exist in the new schema, so this must come after the store is
    // opened. INCLUDING ALL copies indexes and defaults too, which gives both roads the same index
    // upkeep.
    must(raw, "CREATE TABLE raw_rows (LIKE sync_rows INCLUDING ALL)");
    must(raw, "CREATE SEQUENCE raw_seq AS bigint");
    std::vector<PGconn*> raws;
    for (int s = 0; s < SHOPS; ++s) {
      // Opened once before the rounds, so connecting is not part of the raw timings.
      raws.push_back(PQconnectdb(conninfo.c_str()));
      PQsetNoticeProcessor(
          raws.back(), [](void*, const char*) {}, nullptr);
    }
    // A then B, then B then A: neither always runs on the other's leftovers.
    std::vector<double> ratios, pushes, raws_rate;
    // Runs ROUNDS + 1 times; round 0 is thrown away, which leaves 7 figures.
    for (int round = 0; round <= ROUNDS; ++round) {
      double push_rate = 0, raw_rate = 0;
      if (round % 2 == 0) {
        raw_rate = raw_rows_per_second(raws, round);
        push_rate = pushed_rows_per_second(port, tokens, round);
      } else {
        push_rate = pushed_rows_per_second(port, tokens, round);
        raw_rate = raw_rows_per_second(raws, round);
      }
      if (round == 0) continue;  // warm-up
      ratios.push_back(push_rate / raw_rate);
      pushes.push_back(push_rate);
      raws_rate.push_back(raw_rate);
    }
    for (PGconn* c : raws) PQfinish(c);
    // Takes its vector by value, so sorting leaves the caller's order alone. For 7 values it picks
    // index 3, the middle one; the vector must not be empty.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("rows/s through /sync/push (%d shops at once, %d-row pushes): median %.0f\n", SHOPS,
                ROWS_PER_PUSH, median(pushes));
    std::printf("rows/s of raw multi-row INSERTs (%d clients at once):          median %.0f\n",
                SHOPS, median(raws_rate));
    std::printf(
        "push / raw over %d alternating rounds: min %.0f %%, median %.0f %% (want >= 50 %%)\n",
        ROUNDS, 100 * *std::min_element(ratios.begin(), ratios.end()), 100 * median(ratios));

    std::printf("filling the store with %lld rows...\n", static_cast<long long>(stored));
    // The rows are generated inside the server, so none travel over the connection. Their "old-"
    // ids cannot clash with the "new" ids pushed below.
    must(raw, fmt::format(
                  "INSERT INTO sync_rows (shop_id, tbl, id, data, updated_by, seq) SELECT 'big', "
                  "'items', 'old-' || i, json_build_object('id', 'old-' || i, 'shop_id', 'big', "
                  "'name', 'Paracetamol 500 mg tablets', 'updated_by', 'other', 'updated_at', "
                  "'2026-03-01T10:00:00.000Z'), 'other', nextval('sync_seq') "
                  "FROM generate_series(1, {}) i",
                  stored));
    // First with the statistics as the bulk load left them (the planner has not seen the new
    // rows), then after ANALYZE.
    for (const char* stats : {"stale statistics", "fresh statistics"}) {
      std::vector<double> ms;
      for (int r = 0; r < 7; ++r) {
        // stats[0] is 's' or 'f', so the tags run from "news0" to "news6" and then "newf0" to
        // "newf6". Without that letter the second pass would push the ids of the first again and
        // measure updates.
        std::string body =
            core::write_sync(batch("big", "big-dev", fmt::format("new{}{}", stats[0], r), 500));
        auto t0 = Clock::now();
        (void)post(port, "/sync/push", body, tokens.back());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("500-row push into %lld stored rows, %s: min %.1f ms, median %.1f ms (want <= "
                  "500 ms)\n",
                  static_cast<long long>(stored), stats, ms.front(), ms[ms.size() / 2]);
      // Placed at the end of the pass, so the first pass runs before it and the second after it.
      must(raw, "ANALYZE sync_rows");
    }
    PQfinish(raw);
    (*service)->stop();
  }
  must(admin, "DROP SCHEMA " + schema + " CASCADE");
  PQfinish(admin);
  return 0;
}
