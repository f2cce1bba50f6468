// Puts records one schema step behind this program in a stopped till's data folder, under the
// folder's own key, for the browser tests of the first start after an update: the next start
// copies and upgrades them. What the folder's database held goes (the shop is to be set up
// again).
//   older_records DATA_DIR
#include <cstdio>
#include <filesystem>

#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "platform/random.hpp"

int main(int argc, char** argv) {
  using namespace vantolo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: older_records DATA_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto key = db::load_or_create_db_key(dir, true, platform::fill_random);
  if (!key) return std::fprintf(stderr, "%s\n", key.error().message().c_str()), 1;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(dir / (std::string(db::DB_FILE) + suffix), ec);
  }
  auto conn = db::open_database(dir / db::DB_FILE, *key);
  if (!conn) return std::fprintf(stderr, "%s\n", conn.error().message().c_str()), 1;
  (void)conn->exec("PRAGMA foreign_keys = OFF;");
  auto ran = db::run_migrations(*conn, db::MIGRATIONS().first(db::SCHEMA_VERSION - 1), 0);
  if (!ran) return std::fprintf(stderr, "%s\n", ran.error().message().c_str()), 1;
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
  return 0;
}
