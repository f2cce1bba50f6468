// Files written through the sealing layer: they open with their passphrase as the engine's own
// passphrase files, every page sound, holding what was written and read back through the
// layer, with nothing of it in the clear on the disk; the layer opens no journal, and a page
// that cannot be written fails the file.
#include "db/sealed_pages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "db/passphrase.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kSealedMarker = "clear-text-that-must-not-reach-the-disk";

std::string sealed_uri(const fs::path& file, const char* vfs) {
  return "file:" + file.string() + "?vfs=" + vfs;
}

core::Result<std::string> digest_of(db::Db& conn) {
  auto digest = VANTOLO_TRY(conn.query_text("SELECT count(*) || ':' || sum(length(body)) || ':' || "
                                            "min(body) || ':' || max(body) FROM t"));
  return digest.value_or("");
}

// Rows far beyond a small cache, so the engine writes pages out and reads them back while the
// file fills; answers a digest of them as read back.
core::Result<std::string> fill_rows(db::Db& conn) {
  VANTOLO_TRY(conn.exec("PRAGMA cache_size = 20; PRAGMA journal_mode = OFF;"));
  VANTOLO_TRY(conn.exec(
      fmt::format("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);"
                  "CREATE INDEX t_body ON t (body);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
                  " INSERT INTO t SELECT i, '{}' || hex(randomblob(300)) FROM n;",
                  kSealedMarker)));
  return digest_of(conn);
}

TEST(SealedPages, FileOpensWithItsPassphraseSoundAndHoldsWhatWasWrittenThroughTheLayer) {
  TempDir dir;
  const fs::path file = dir.path() / "sealed.db";
  const std::string passphrase = std::string("pass\0word ✓", 13);
  std::string written;
  auto made = db::with_sealed_file(passphrase, [&](const char* vfs) -> core::Status {
    auto conn = VANTOLO_TRY(db::Db::open(sealed_uri(file, vfs)));
    VANTOLO_TRY(db::lay_out_for_sealing(conn, "main"));
    written = VANTOLO_TRY(fill_rows(conn));
    VANTOLO_TRY(conn.exec("PRAGMA user_version = 7;"));
    return {};
  });
  ASSERT_TRUE(made) << made.error().debug();
  ASSERT_EQ(written.substr(0, 5), "1500:");

  const std::string bytes = testing::read_file(file);
  ASSERT_GT(bytes.size(), 1'000'000u);
  EXPECT_EQ(bytes.size() % 4096, 0u);
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find(kSealedMarker), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "sealed.db-journal"));

  auto opened = db::open_with_passphrase(file, passphrase);
  ASSERT_TRUE(opened) << opened.error().debug();
  ASSERT_TRUE(opened->has_value()) << "the engine does not open the sealed file";
  db::Db& sealed = **opened;
  auto sound = db::every_page_sound(sealed);
  ASSERT_TRUE(sound) << sound.error().debug();
  EXPECT_TRUE(*sound);
  EXPECT_EQ(digest_of(sealed).value_or("unreadable"), written);
  EXPECT_EQ(sealed.query_int("PRAGMA user_version")->value_or(-1), 7);

  for (const std::string& wrong : {std::string("pass"), std::string("pass\0word ✓ ", 14)}) {
    auto refused = db::open_with_passphrase(file, wrong);
    ASSERT_TRUE(refused) << refused.error().debug();
    EXPECT_FALSE(refused->has_value());
  }
}

TEST(SealedPages, TheLayerOpensOneFileAndNeverAJournal) {
  TempDir dir;
  const fs::path file = dir.path() / "sealed.db";
  bool second_opened = true;
  auto made = db::with_sealed_file("a passphrase", [&](const char* vfs) -> core::Status {
    auto conn = VANTOLO_TRY(db::Db::open(sealed_uri(file, vfs)));
    VANTOLO_TRY(db::lay_out_for_sealing(conn, "main"));
    second_opened = static_cast<bool>(db::Db::open(sealed_uri(dir.path() / "other.db", vfs)));
    // A rollback journal would hold clear pages: the write that needs one fails.
    return conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY);");
  });
  EXPECT_FALSE(made);
  EXPECT_FALSE(second_opened);
  EXPECT_FALSE(fs::exists(dir.path() / "sealed.db-journal"));
  EXPECT_FALSE(fs::exists(dir.path() / "other.db"));
}

// A drive that takes only so much: the file's writes fail part-way, on the workers.
class SealedFileSizeLimit {
 public:
  explicit SealedFileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~SealedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SealedPages, AFileThatCannotBeWrittenWholeIsAFailure) {
  TempDir dir;
  const fs::path file = dir.path() / "sealed.db";
  core::Status made;
  {
    SealedFileSizeLimit limit(256 * 1024);
    made = db::with_sealed_file("a passphrase", [&](const char* vfs) -> core::Status {
      auto conn = VANTOLO_TRY(db::Db::open(sealed_uri(file, vfs)));
      VANTOLO_TRY(db::lay_out_for_sealing(conn, "main"));
      // Every page stays in the cache until the commit: nothing is read back, so only the
      // layer can tell that its writes failed.
      return conn.exec(
          "PRAGMA cache_size = -50000; PRAGMA journal_mode = OFF;"
          "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
          " INSERT INTO t SELECT i, hex(randomblob(300)) FROM n;");
    });
  }
  ASSERT_FALSE(made) << "a file cut off at 256 KiB was answered as written";
  EXPECT_LE(fs::file_size(file), 256u * 1024u);
}

}  // namespace
}  // namespace vantolo
