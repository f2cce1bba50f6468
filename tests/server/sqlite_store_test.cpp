// The SQLite store on a real encrypted hub.db: an earlier file keeps working, numbers rise across
// shops, and an operation that throws rolls back and leaves the store usable.
#include "server/sqlite_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "server/service.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;

// Runs the store on a database file in a temporary directory, opening it with open_sqlite_store
// and checking what its calls answer. Where a test needs to act behind the store's back, it opens
// the same file through db::open_database: to lay down an older or newer schema, to hold the write
// lock, or to look at what was left. The directory object is declared before the store and so
// outlives it. Devices come from one helper in which just the id, the shop and the token hash
// vary.
server::Device device(const std::string& id, const std::string& shop, const std::string& hash) {
  return server::Device{id, shop, "Till", "A", hash, 5, false};
}

TEST(SqliteStore, AFileOfTheEarlierSchemaKeepsItsRowsAndGainsWhatItLacks) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "hub.db";
  {
    // The six statements a store was first made with, and a device in it.
    auto db = db::open_database(path, testing::test_key(dir.path()));
    // None of these statements sets user_version, so the file stays at SQLite's default of 0. The
    // pull index is made without updated_by, which the last check looks for.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE hub_registration_codes (code TEXT PRIMARY KEY, used_at INTEGER, shop_id "
        "TEXT);"
        "CREATE TABLE hub_shops (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE hub_devices (id TEXT PRIMARY KEY, shop_id TEXT NOT NULL, name TEXT NOT NULL, "
        "receipt_prefix TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, last_seen INTEGER, "
        "revoked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE hub_pairing_codes (code TEXT PRIMARY KEY, shop_id TEXT NOT NULL, expires_at "
        "INTEGER NOT NULL, used_at INTEGER);"
        "CREATE TABLE hub_rows (shop_id TEXT NOT NULL, tbl TEXT NOT NULL, id TEXT NOT NULL, data "
        "TEXT NOT NULL, updated_by TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (shop_id, tbl, "
        "id));"
        "CREATE INDEX hub_rows_pull ON hub_rows (shop_id, seq);"
        "INSERT INTO hub_shops VALUES ('shop-1', 'Kings');"
        "INSERT INTO hub_devices (id, shop_id, name, receipt_prefix, token_hash) "
        "VALUES ('dev-1', 'shop-1', 'Till', 'A', 'h1');"
        "INSERT INTO hub_pairing_codes VALUES ('CODE2345', 'shop-1', 9999999999, NULL);"));
  }
  // The first pass brings the file up to date and the second must accept what the first left
  // behind. The store goes out of scope at the end of a pass, so the file is truly opened again.
  for (int start = 0; start < 2; ++start) {
    auto store = server::open_sqlite_store(path, testing::test_key(dir.path()));
    ASSERT_TRUE(store) << store.error().text;
    auto found = (*store)->device_by_token_hash("h1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->shop_id, "shop-1");
  }
  auto store = *server::open_sqlite_store(path, testing::test_key(dir.path()));
  // At time 100 the code is far from its expiry. Redeeming it names the shop but must not use it
  // up, since the insert below pairs a device with the same code.
  EXPECT_EQ(store->redeem_pairing_code("CODE2345", 100).value(),
            std::optional<std::string>("shop-1"));
  EXPECT_TRUE(store->insert_paired_device(device("dev-2", "shop-1", "h2"), "CODE2345", 100));
  EXPECT_EQ(store->list_shop_devices("shop-1")->size(), 2u);
  // It now records every step, and its pull index carries the writer of each row.
  store.reset();
  auto look = db::open_database(path, testing::test_key(dir.path()));
  EXPECT_EQ(look->query_int("PRAGMA user_version").value(), server::HUB_SCHEMA_VERSION);
  EXPECT_EQ(
      look->query_text("SELECT group_concat(name, ',') FROM pragma_index_info('hub_rows_pull')")
          .value(),
      "shop_id,seq,updated_by");
}

TEST(SqliteStore, AFileOfANewerSchemaIsRefusedWithASentenceAndLeftUntouched) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "hub.db";
  // Makes a file of the current schema. The store is a temporary that closes at the end of the
  // statement, before the file is altered below.
  ASSERT_TRUE(server::open_sqlite_store(path, testing::test_key(dir.path())));
  {
    auto db = db::open_database(path, testing::test_key(dir.path()));
    // The dropped index is a tell-tale: if opening ran its schema steps before it looked at the
    // version, the index would be back and the count at the end would be 1.
    ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(server::HUB_SCHEMA_VERSION + 1) +
                         "; DROP INDEX hub_rows_pull;"));
  }
  auto refused = server::open_sqlite_store(path, testing::test_key(dir.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "hub.db was made by a newer version of Vantolo (schema " +
                std::to_string(server::HUB_SCHEMA_VERSION + 1) + "; this program knows up to " +
                std::to_string(server::HUB_SCHEMA_VERSION) + "): update Vantolo on this computer");
  auto look = db::open_database(path, testing::test_key(dir.path()));
  EXPECT_EQ(
      look->query_int("SELECT count(*) FROM sqlite_master WHERE name = 'hub_rows_pull'").value(),
      0);
}

TEST(SqliteStore, FailuresSayWhetherTheyMayPassLaterOrMeetARowAlreadyThere) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "hub.db";
  auto store = *server::open_sqlite_store(path, testing::test_key(dir.path()));
  ASSERT_TRUE(store->insert_pairing_code("CODE2345", "shop-1", 100));
  // The code is already in the table, so this meets the existing row; the caller must be able to
  // tell that from a passing lock.
  auto taken = store->insert_pairing_code("CODE2345", "shop-1", 100);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, server::StoreErrorKind::Conflict) << taken.error().text;
  // Another writer holds the file past the busy time-out: the same request later may pass.
  auto other = db::open_database(path, testing::test_key(dir.path()));
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first
  // statement, and the store's insert would go through.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto busy = store->insert_pairing_code("CODE6789", "shop-1", 100);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, server::StoreErrorKind::Transient) << busy.error().text;
  // The retry has the same arguments as the refused call, so its success also shows that the
  // refused call stored nothing; otherwise it would be a Conflict.
  ASSERT_TRUE(other->exec("COMMIT"));
  EXPECT_TRUE(store->insert_pairing_code("CODE6789", "shop-1", 100));
}

TEST(SqliteStore, ARegistrationCodeStoredAgainIsKeptAsItIs) {
  testing::TempDir dir;
  auto store = *server::open_sqlite_store(dir.path() / "hub.db", testing::test_key(dir.path()));
  ASSERT_TRUE(store->insert_registration_code("ABCDEFGH"));
  server::Registration r{"ABCDEFGH", "shop-1", "Kings", device("dev-1", "shop-1", "h1"), 100};
  ASSERT_EQ(store->register_shop(r), server::StoreResult<bool>(true));
  // Unlike a pairing code, a registration code that is already there is no Conflict, and storing
  // it again must not clear its used mark.
  EXPECT_TRUE(store->insert_registration_code("ABCDEFGH"));
  // Still spent: another shop cannot register with it.
  r.shop_id = "shop-2";
  r.device = device("dev-2", "shop-2", "h2");
  // A result of false is a finished operation that answers no, not an error. Shop and device are
  // both new here, so just the spent code can be the cause.
  EXPECT_EQ(store->register_shop(r), server::StoreResult<bool>(false));
}

TEST(SqliteStore, NumbersRiseAcrossShopsAndAReplacedRowTakesANewOne) {
  testing::TempDir dir;
  auto store = *server::open_sqlite_store(dir.path() / "hub.db", testing::test_key(dir.path()));
  // Writes one row in a push of its own and hands its number out through seq. If the upsert fails,
  // seq keeps its 0 and the comparisons below report it.
  auto upsert = [&](const std::string& shop, const std::string& id, int64_t& seq) {
    EXPECT_TRUE(store->push(shop, "dev", [&](server::PushTx& tx) -> server::StoreStatus {
      auto s = tx.upsert_row("items", id, core::DataObject{{"id", id}});
      if (s) seq = *s;
      return {};
    }));
  };
  int64_t a = 0, again = 0, b = 0;
  upsert("shop-1", "r1", a);
  upsert("shop-1", "r1", again);
  upsert("shop-2", "r1", b);
  // One counter serves all shops: the first write takes 1, writing the same row again takes 2
  // instead of keeping 1, and the same id in another shop takes 3.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(again, 2);
  EXPECT_EQ(b, 3);
  auto page = store->pull_page("shop-2", 0, "other", 10);
  EXPECT_EQ(page->max_seq, 3);
  // A shop without rows answers 0, the position asked from, even though other shops have already
  // used numbers.
  EXPECT_EQ(store->pull_page("shop-3", 0, "other", 10)->max_seq, 0);
}

TEST(SqliteStore, AnOperationThatThrowsRollsBackAndTheStoreGoesOn) {
  testing::TempDir dir;
  // The flag is shared because the hook given to the store holds it as well as the test.
  auto fail_next = std::make_shared<std::atomic<bool>>(false);
  auto store = *server::open_sqlite_store(
      dir.path() / "hub.db", testing::test_key(dir.path()), [fail_next](std::string_view sql) {
        // The prefix is tested first, so other statements leave the flag armed. exchange(false)
        // disarms it as it fires, so the second registration is not disturbed.
        if (sql.starts_with("INSERT INTO hub_devices") && fail_next->exchange(false))
          throw std::runtime_error("out of memory");
      });
  ASSERT_TRUE(store->insert_registration_code("ABCDEFGH"));
  server::Registration r{"ABCDEFGH", "shop-1", "Kings", device("dev-1", "shop-1", "h1"), 100};
  fail_next->store(true);
  auto failed = store->register_shop(r);
  ASSERT_FALSE(failed);
  // The exception does not reach the caller: it comes back as an error whose text is the
  // exception's own after "internal: ".
  EXPECT_EQ(failed.error().text, "internal: out of memory");
  // Nothing of it stayed: the code is unspent and the shop absent, so the same registration works.
  EXPECT_EQ(store->register_shop(r), server::StoreResult<bool>(true));
  EXPECT_TRUE(store->device_by_token_hash("h1").value().has_value());
}

}  // namespace
}  // namespace vantolo
