// The data folder at start: private whatever the umask or an older version left, without the
// leftovers of a cut-off restore, and a new database whose files only this user can read.
#include "db/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "db/keystore.hpp"
#include "platform/random.hpp"
#include "support/file_modes.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::OpenUmask;
using testing::TempDir;

void write_text(const fs::path& p, const std::string& s, mode_t mode) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

TEST(PrepareDataFolder, EveryStartMakesTheFolderPrivateAndDropsACutOffRestore) {
  OpenUmask umask;
  TempDir tmp;
  const fs::path dir = tmp.path() / "com.vantolo.pos";
  fs::create_directories(dir / "backups");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "backups").c_str(), 0777);
  struct File {
    std::string name;
    unsigned mode_after;  // 0: removed
  } files[] = {
      {"vantolo.restored.part", 0},
      {"vantolo.restored.part-journal", 0},
      {"vantolo.db", 0600},
      {"vantolo.db-wal", 0600},
      {"vantolo.db-shm", 0600},
      {"db.key", 0600},
      {"vantolo.restored.db", 0600},
      {"backups/vantolo-before-restore-20231114-221320.db", 0600},
      {"backups/vantolo-v9-20231114-221320.db", 0600},
      {"notes.txt", 0644},  // not the program's: left alone
  };
  for (const auto& f : files) write_text(dir / f.name, f.name, 0644);
  fs::create_symlink(dir / "notes.txt", dir / "backups" / "link.db");

  ASSERT_TRUE(db::prepare_data_folder(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "backups"), 0700u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    if (f.mode_after == 0) {
      EXPECT_FALSE(fs::exists(dir / f.name));
    } else {
      EXPECT_EQ(mode_of(dir / f.name), f.mode_after);
      EXPECT_EQ(testing::read_file(dir / f.name), f.name);
    }
  }

  // A new folder is made private too, and nothing else appears in it.
  const fs::path fresh = tmp.path() / "new" / "com.vantolo.pos";
  ASSERT_TRUE(db::prepare_data_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_TRUE(fs::is_empty(fresh));
}

TEST(PrepareDataFolder, NewDatabaseAndItsLogAreReadableByThisUserAloneWhateverTheUmask) {
  OpenUmask umask;
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  ASSERT_TRUE(db::prepare_data_folder(dir));
  auto key = db::load_or_create_db_key(dir, false, platform::fill_random);
  ASSERT_TRUE(key);
  auto conn = db::open_private_database(dir / db::DB_FILE);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(db::unlock_database(*conn, *key));
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');"));
  for (const char* name : {"vantolo.db", "vantolo.db-wal", "vantolo.db-shm", "db.key"}) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  conn->close();

  // An existing database opens as it is, its records kept.
  auto again = db::open_private_database(dir / db::DB_FILE);
  ASSERT_TRUE(again);
  ASSERT_TRUE(db::unlock_database(*again, *key));
  EXPECT_EQ(again->query_text("SELECT v FROM t").value(), "x");
}

}  // namespace
}  // namespace vantolo
