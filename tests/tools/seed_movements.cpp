// Gives a stopped till's stocked items a long stock record, for the page benches: a shop's size
// is counted in movements as much as in items.
//   seed_movements DATA_DIR COUNT
// COUNT movements spread over the shop's items in turn, each round a sale of one, every tenth a
// receipt of twenty at a cost entered; the last few receipts are taken in at the last cost, as a
// cashier's are, so the owner has costs to check. Written in one transaction, through the
// schema's own triggers.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

int main(int argc, char** argv) {
  using namespace vantolo;
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_movements DATA_DIR COUNT\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  const int64_t count = std::stoll(argv[2]);
  auto key = db::load_or_create_db_key(dir, true, platform::fill_random);
  if (!key) return std::fprintf(stderr, "%s\n", key.error().message().c_str()), 1;
  auto conn = db::open_database(dir / db::DB_FILE, *key);
  if (!conn) return std::fprintf(stderr, "%s\n", conn.error().message().c_str()), 1;
  auto fail = [](const core::AppError& e) {
    return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
  };
  auto shop = db::query_one<std::string>(*conn, "SELECT id FROM shops WHERE deleted_at IS NULL");
  if (!shop || !*shop) return std::fprintf(stderr, "no shop in %s\n", argv[1]), 1;
  auto owner = db::query_one<std::string>(
      *conn, "SELECT id FROM users WHERE role = 'owner' AND deleted_at IS NULL");
  if (!owner || !*owner) return std::fprintf(stderr, "no owner in %s\n", argv[1]), 1;
  struct Stocked {
    std::string item;
    std::string batch;
  };
  std::vector<Stocked> items;
  {
    auto st = conn->prepare(
        "SELECT item_id, min(id) FROM batches WHERE shop_id = ?1 AND deleted_at IS NULL "
        "GROUP BY item_id");
    if (!st) return fail(st.error());
    st->bind_all(**shop);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      items.push_back({*db::col_text(*st, 0), *db::col_text(*st, 1)});
    }
  }
  if (items.empty()) return std::fprintf(stderr, "no stocked items in %s\n", argv[1]), 1;

  const int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        count;
  if (auto s = conn->exec("BEGIN IMMEDIATE"); !s) return fail(s.error());
  auto st = conn->prepare(
      "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
      "cost_source, user_id, device_id, created_at, updated_at, updated_by) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'seeded', ?10, ?10, 'seeded')");
  if (!st) return fail(st.error());
  const size_t n = items.size();
  for (int64_t k = 0; k < count; ++k) {
    const Stocked& at = items[static_cast<size_t>(k) % n];
    const int64_t round = k / static_cast<int64_t>(n);
    const bool last = count - k <= 3;
    const bool receipt = last || round % 10 == 9;
    std::optional<std::string> source;
    if (receipt) source = last ? "last_cost" : "entered";
    const int64_t ms = start + k;
    const std::string when = core::format_time_text(ms);
    st->bind_all(platform::new_uuid_v7(ms), **shop, at.item, at.batch, receipt ? "receive" : "sale",
                 receipt ? int64_t{20} : int64_t{-1}, receipt ? int64_t{15'000} : int64_t{0},
                 source, **owner, when);
    if (auto r = st->run(); !r) return fail(r.error());
    st->reset();
  }
  if (auto s = conn->exec("COMMIT"); !s) return fail(s.error());
  if (auto s = conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !s) return fail(s.error());
  std::printf("%lld\n", static_cast<long long>(count));
  return 0;
}
