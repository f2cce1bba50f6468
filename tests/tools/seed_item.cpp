// Puts one item with its stock batch into a stopped till's database, for the browser tests:
// items are made by the catalogue's own commands, which a test may not have yet.
//   seed_item DATA_DIR NAME BASE_UNIT PACK_UNIT PACK_SIZE SELL_PRICE REORDER_LEVEL [BARCODE]
// PACK_UNIT "-" means none; without BARCODE the item has none. Prints the item's id.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/codes.hpp"
#include "core/dates.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

int main(int argc, char** argv) {
  using namespace vantolo;
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: seed_item DATA_DIR NAME BASE_UNIT PACK_UNIT PACK_SIZE SELL "
                         "REORDER [BARCODE]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  auto key = db::load_or_create_db_key(dir, true, platform::fill_random);
  if (!key) return std::fprintf(stderr, "%s\n", key.error().message().c_str()), 1;
  auto conn = db::open_database(dir / db::DB_FILE, *key);
  if (!conn) return std::fprintf(stderr, "%s\n", conn.error().message().c_str()), 1;
  auto shop = db::query_one<std::string>(*conn, "SELECT id FROM shops WHERE deleted_at IS NULL");
  if (!shop || !*shop) return std::fprintf(stderr, "no shop in %s\n", argv[1]), 1;

  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string at = core::format_time_text(ms);
  std::string item = platform::new_uuid_v7(ms);
  std::string pack_unit = argv[4];
  std::optional<std::string> pack = pack_unit == "-" ? std::nullopt : std::optional(pack_unit);
  std::optional<int64_t> pack_size;
  if (pack) pack_size = int64_t{std::stoll(argv[5])};
  std::optional<std::string> barcode;
  if (argc == 9) barcode = std::string(argv[8]);
  auto s = db::execute(*conn,
                       "INSERT INTO items (id, shop_id, name, base_unit, pack_unit, pack_size, "
                       "sell_price, reorder_level, created_at, updated_at, barcode) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)",
                       item, **shop, std::string(argv[2]), std::string(argv[3]), pack, pack_size,
                       int64_t{std::stoll(argv[6])}, int64_t{std::stoll(argv[7])}, at, barcode);
  if (s)
    s = db::execute(*conn,
                    "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?4, ?4)",
                    platform::new_uuid_v7(ms), **shop, item, at);
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
  std::printf("%s\n", item.c_str());
  return 0;
}
