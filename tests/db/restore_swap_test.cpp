// The waiting restore takes the live database's place at the next start, also when a start
// was killed between the swap's renames.
#include "db/restore_swap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
constexpr const char* kKept = "vantolo-before-restore-20231114-221320.db";

TEST(SwapInRestore, WithoutWaitingFileNothingHappens) {
  TempDir tmp;
  std::ofstream(tmp.path() / "vantolo.db") << "live";
  ASSERT_TRUE(db::swap_in_restore(tmp.path(), kNow));
  EXPECT_EQ(testing::read_file(tmp.path() / "vantolo.db"), "live");
  EXPECT_FALSE(fs::exists(tmp.path() / "backups"));
}

TEST(SwapInRestore, LiveFilesAndStaleCompanionsAreKeptAndTheRestoreTakesItsPlace) {
  struct Case {
    const char* name;
    bool live, wal, shm;
  } cases[] = {
      {"live with both companions", true, true, true},
      {"live alone", true, false, false},
      {"no live database", false, false, false},
      // A swap that crashed after moving the database left its log behind.
      {"companions without database", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path();
    if (c.live) std::ofstream(dir / "vantolo.db") << "old";
    if (c.wal) std::ofstream(dir / "vantolo.db-wal") << "old wal";
    if (c.shm) std::ofstream(dir / "vantolo.db-shm") << "old shm";
    std::ofstream(dir / "vantolo.restored.db") << "restored";

    ASSERT_TRUE(db::swap_in_restore(dir, kNow));
    EXPECT_EQ(testing::read_file(dir / "vantolo.db"), "restored");
    EXPECT_FALSE(fs::exists(dir / "vantolo.restored.db"));
    EXPECT_FALSE(fs::exists(dir / "vantolo.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "vantolo.db-shm"));
    const fs::path kept = dir / "backups" / kKept;
    EXPECT_EQ(fs::exists(kept), c.live);
    if (c.live) {
      EXPECT_EQ(testing::read_file(kept), "old");
    }
    if (c.wal) {
      EXPECT_EQ(testing::read_file(fs::path(kept.string() + "-wal")), "old wal");
    }
    if (c.shm) {
      EXPECT_EQ(testing::read_file(fs::path(kept.string() + "-shm")), "old shm");
    }
  }
}

TEST(SwapInRestore, RestoredDatabaseOpensWithItsRecordsAfterALiveOneWithAWriteAheadLog) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  // The waiting restore: a real database under this till's key with one marker row.
  auto restored = testing::make_test_db(dir);
  ASSERT_TRUE(
      restored.exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('from backup');"));
  ASSERT_TRUE(restored.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  restored.close();
  fs::rename(dir / "vantolo.db", dir / "vantolo.restored.db");
  fs::remove(dir / "vantolo.db-wal");
  fs::remove(dir / "vantolo.db-shm");

  // The live database, left with committed frames still in its write-ahead log.
  auto live = db::open_database(dir / "vantolo.db", testing::test_key(dir));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE marker (v TEXT); INSERT INTO "
                         "marker VALUES ('live');"));
  ASSERT_TRUE(fs::exists(dir / "vantolo.db-wal"));
  // Copy the files while the connection is open, as a crash would leave them.
  fs::copy_file(dir / "vantolo.db", dir / "crash.db");
  fs::copy_file(dir / "vantolo.db-wal", dir / "crash.db-wal");
  live->close();
  fs::rename(dir / "crash.db", dir / "vantolo.db");
  fs::rename(dir / "crash.db-wal", dir / "vantolo.db-wal");

  ASSERT_TRUE(db::swap_in_restore(dir, kNow));
  auto opened = db::open_database(dir / "vantolo.db", testing::test_key(dir));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened->query_text("SELECT v FROM marker"), "from backup");
  EXPECT_EQ(opened->query_int("SELECT count(*) FROM marker")->value_or(-1), 1);
}

// A live database whose last records stand only in its write-ahead log, as a crash leaves it,
// and a waiting restore: both real databases under the folder's key with one marker row.
void make_live_with_log_and_waiting_restore(const fs::path& dir) {
  {
    auto restored = testing::make_test_db(dir, 1);
    ASSERT_TRUE(
        restored.exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('from backup');"
                      "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  fs::rename(dir / "vantolo.db", dir / "vantolo.restored.db");
  fs::remove(dir / "vantolo.db-wal");
  fs::remove(dir / "vantolo.db-shm");

  auto live = db::open_database(dir / "vantolo.db", testing::test_key(dir));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE marker (v TEXT);"
                         "INSERT INTO marker VALUES ('live');"));
  for (const char* name : {"vantolo.db", "vantolo.db-wal", "vantolo.db-shm"}) {
    fs::copy_file(dir / name, dir / (std::string("crash-") + name));
  }
  live->close();
  for (const char* name : {"vantolo.db", "vantolo.db-wal", "vantolo.db-shm"}) {
    fs::rename(dir / (std::string("crash-") + name), dir / name);
  }
}

std::string marker_of(const fs::path& db_path, const fs::path& dir) {
  auto opened = db::open_database(db_path, testing::test_key(dir));
  if (!opened) return "cannot open: " + opened.error().message();
  auto v = opened->query_text("SELECT group_concat(v) FROM marker");
  return v && *v ? **v : "no marker";
}

TEST(SwapInRestore, StartKilledBetweenRenamesFinishesWithTheKeptDatabaseBesideItsOwnLog) {
  // The swap makes four renames here: the database, its -wal, its -shm, the waiting file.
  for (int killed_before = 0; killed_before < 4; ++killed_before) {
    SCOPED_TRACE(killed_before);
    TempDir tmp;
    const fs::path dir = tmp.path();
    make_live_with_log_and_waiting_restore(dir);
    if (HasFatalFailure()) return;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)db::swap_in_restore(dir, kNow, [&](int done) {
        if (done == killed_before) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The next start, a minute later.
    ASSERT_TRUE(db::swap_in_restore(dir, kNow + 60));
    const fs::path kept = dir / "backups" / kKept;
    EXPECT_TRUE(fs::exists(fs::path(kept.string() + "-wal")));
    std::vector<std::string> kept_names;
    for (const auto& e : fs::directory_iterator(dir / "backups"))
      kept_names.push_back(e.path().filename().string());
    std::sort(kept_names.begin(), kept_names.end());
    EXPECT_EQ(kept_names, (std::vector<std::string>{kKept, std::string(kKept) + "-shm",
                                                    std::string(kKept) + "-wal"}));
    // The kept database's last record is in its log: the two were kept together.
    EXPECT_EQ(marker_of(kept, dir), "live");
    EXPECT_EQ(marker_of(dir / "vantolo.db", dir), "from backup");
    EXPECT_FALSE(fs::exists(dir / "vantolo.restored.db"));
    EXPECT_FALSE(fs::exists(dir / "vantolo.restore-swap"));
  }
}

TEST(SwapInRestore, BackupsFolderThatCannotBeMadeStopsWithEveryFileInPlace) {
  TempDir tmp;
  std::ofstream(tmp.path() / "backups") << "a file in the way";
  std::ofstream(tmp.path() / "vantolo.db") << "old";
  std::ofstream(tmp.path() / "vantolo.restored.db") << "restored";
  auto s = db::swap_in_restore(tmp.path(), kNow);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), core::AppError::Kind::Io);
  EXPECT_EQ(testing::read_file(tmp.path() / "vantolo.db"), "old");
  EXPECT_EQ(testing::read_file(tmp.path() / "vantolo.restored.db"), "restored");
}

}  // namespace
}  // namespace vantolo
