// A backup beside a selling till: the backup's export is held still inside its snapshot while a
// cashier completes a sale, so the sale is known to commit while the backup runs; the backup
// then holds the records as they were when it began, and checks and restores as any other.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "app/backup/backup.hpp"
#include "app/sales/selling.hpp"
#include "db/keystore.hpp"
#include "sales_fixture.hpp"

namespace vantolo::app::test {
namespace {

namespace fs = std::filesystem;

// Where the backup thread stands. Every connection opened on the backup thread gets a progress
// handler that stops it, once, at the first step it takes while its read transaction is open
// with the backup file attached: the export's snapshot is then fixed and nothing is copied yet.
struct ExportPause {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
  bool released = false;
  bool finished = false;
};

ExportPause* g_export_pause = nullptr;
thread_local bool tl_on_backup_thread = false;

int hold_export_in_snapshot(void* arg) {
  auto* conn = static_cast<sqlite3*>(arg);
  if (sqlite3_get_autocommit(conn) || sqlite3_txn_state(conn, "main") < SQLITE_TXN_READ ||
      sqlite3_db_filename(conn, "backup") == nullptr)
    return 0;
  ExportPause* p = g_export_pause;
  if (!p) return 0;
  std::unique_lock lock(p->m);
  if (p->paused) return 0;
  p->paused = true;
  p->cv.notify_all();
  p->cv.wait(lock, [&] { return p->released; });
  return 0;
}

int watch_backup_connections(sqlite3* conn, const char**, const sqlite3_api_routines*) {
  if (tl_on_backup_thread) sqlite3_progress_handler(conn, 50, hold_export_in_snapshot, conn);
  return SQLITE_OK;
}

class BackupBesideSaleTest : public SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    app->with_data_dir(dir.path());
    g_export_pause = &pause;
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_backup_connections)),
              SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch_backup_connections));
    g_export_pause = nullptr;
    SalesTest::TearDown();
  }

  NewSale sale_of(const std::string& item_id, int n) {
    NewSale s;
    s.id = fmt::format("5a1e0000-0000-4000-8000-{:012}", n);
    s.lines.push_back(CartLine{item_id, 2, 1000, false});
    return s;
  }

  ExportPause pause;
  vantolo::testing::TempDir drive;
};

TEST_F(BackupBesideSaleTest, SaleCommitsWhileTheBackupRunsAndTheBackupKeepsItsStartingSnapshot) {
  const std::string rice = item("Rice");
  // A few hundred more items with their stock, so the export has pages to copy.
  for (int i = 0; i < 300; ++i) item(fmt::format("Item {}", i));
  auto before = complete_sale(*cashier, sale_of(rice, 1));
  ASSERT_TRUE(before) << before.error().debug();

  auto backup = std::async(std::launch::async, [&] {
    tl_on_backup_thread = true;
    auto made = make_backup(*app, drive.path().string(), "a long backup password");
    std::lock_guard lock(pause.m);
    pause.finished = true;
    pause.cv.notify_all();
    return made;
  });
  {
    std::unique_lock lock(pause.m);
    pause.cv.wait(lock, [&] { return pause.paused || pause.finished; });
    ASSERT_TRUE(pause.paused) << "the backup ended without exporting on a connection of its own";
  }

  // The backup stands inside its snapshot; the sale takes the writer and commits.
  auto during = complete_sale(*cashier, sale_of(rice, 2));
  bool backup_still_running = false;
  {
    std::lock_guard lock(pause.m);
    backup_still_running = !pause.finished;
    pause.released = true;
    pause.cv.notify_all();
  }
  auto made = backup.get();
  ASSERT_TRUE(during) << during.error().debug();
  EXPECT_TRUE(backup_still_running);
  ASSERT_TRUE(made) << made.error().debug();

  // A connection of its own sees the sale committed, its stock off the item.
  {
    auto g = shared->lock();
    auto reader = db::open_reader(g.conn().db());
    ASSERT_TRUE(reader) << reader.error().debug();
    EXPECT_EQ(reader->query_int("SELECT count(*) FROM sales WHERE id = '" + during->id + "'")
                  ->value_or(-1),
              1);
    EXPECT_EQ(reader->query_int("SELECT on_hand FROM item_stock WHERE item_id = '" + rice + "'")
                  ->value_or(-1),
              96);
  }

  // The backup checks whole, and holds the first sale but not the one made while it ran.
  auto summary = check_backup(*app, *made, "a long backup password");
  ASSERT_TRUE(summary) << summary.error().debug();
  EXPECT_EQ(summary->sales, 1);
  EXPECT_EQ(summary->items, 301);
  {
    auto file = check_backup_file(*made, "a long backup password");
    ASSERT_TRUE(file) << file.error().debug();
    EXPECT_EQ(
        file->query_int("SELECT count(*) FROM sales WHERE id = '" + before->id + "'")->value_or(-1),
        1);
    EXPECT_EQ(
        file->query_int("SELECT count(*) FROM sales WHERE id = '" + during->id + "'")->value_or(-1),
        0);
    EXPECT_EQ(file->query_int("SELECT on_hand FROM item_stock WHERE item_id = '" + rice + "'")
                  ->value_or(-1),
              98);
  }
  auto restored = restore_backup(*app, *made, "a long backup password");
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->sales, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "vantolo.restored.db"));
}

}  // namespace
}  // namespace vantolo::app::test
