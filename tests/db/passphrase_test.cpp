// Encrypted copies and their read-back: a finished copy leaves none of its pages in the page
// cache, so the check that follows reads what the drive holds; and the check's one walk of a
// copy finds a changed byte in any of its pages.
#include "db/passphrase.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "db/migrations.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// How many of the file's pages the page cache holds, as the kernel tells it for a mapping of
// the whole file (mapping reads nothing in).
size_t resident_pages(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  struct stat st {};
  ::fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map " + file.string());
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  const int rc = ::mincore(map, size, in.data());
  ::munmap(map, size);
  if (rc != 0) throw std::runtime_error("mincore failed");
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// The till's database with a few thousand rows beside its schema.
db::Db filled_db(const fs::path& dir) {
  db::Db conn = testing::make_test_db(dir);
  auto made =
      conn.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, body TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                " INSERT INTO filler SELECT i, hex(randomblob(200)) FROM n;");
  if (!made) throw std::runtime_error(made.error().debug());
  return conn;
}

std::string raw_key_text(const fs::path& dir) {
  return "x'" + core::hex_encode(testing::test_key(dir)) + "'";
}

TEST(EncryptedCopies, FinishedCopyLeavesNoPageCachedSoItsCheckReadsTheDrive) {
  TempDir dir;
  db::Db conn = filled_db(dir.path());
  const int64_t version = db::schema_version(conn).value();
  struct Case {
    const char* how;
    fs::path file;
    std::string key;
    std::function<core::Status(const fs::path&, const std::string&)> copy;
  } cases[] = {
      {"page for page under a password", dir.path() / "backup.part", "a long backup password",
       [&](const fs::path& f, const std::string& k) {
         return db::copy_under_passphrase(conn, f, k, version);
       }},
      {"by the engine's export under the device key", dir.path() / "restored.part",
       raw_key_text(dir.path()),
       [&](const fs::path& f, const std::string& k) {
         return db::export_encrypted_copy(conn, f, k, version);
       }},
  };
  for (const auto& c : cases) {
    auto made = c.copy(c.file, c.key);
    ASSERT_TRUE(made) << c.how << ": " << made.error().debug();
    ASSERT_GT(fs::file_size(c.file), 400'000u) << c.how;
    // Every page the copy wrote has left the cache once it is on the drive.
    EXPECT_EQ(resident_pages(c.file), 0u) << c.how;

    // So the check's reads go to the file: after it, the pages it read are in the cache.
    auto opened = db::open_with_passphrase(c.file, c.key);
    ASSERT_TRUE(opened && *opened) << c.how;
    auto sound = db::every_page_sound(**opened, c.file, c.key);
    ASSERT_TRUE(sound) << c.how << ": " << sound.error().debug();
    EXPECT_TRUE(*sound) << c.how;
    const size_t file_pages = fs::file_size(c.file) / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_GE(resident_pages(c.file), file_pages * 9 / 10) << c.how;
  }
}

TEST(EncryptedCopies, OneWalkOfACopyFindsAChangedByteInEveryPage) {
  TempDir dir;
  db::Db conn = filled_db(dir.path());
  const fs::path good = dir.path() / "copy.db";
  const std::string key = raw_key_text(dir.path());
  ASSERT_TRUE(db::export_encrypted_copy(conn, good, key, 1));
  std::string bytes = testing::read_file(good);
  constexpr size_t kPage = 4096;
  ASSERT_EQ(bytes.size() % kPage, 0u);
  const size_t pages = bytes.size() / kPage;
  ASSERT_GE(pages, 100u);
  {
    auto opened = db::open_with_passphrase(good, key);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((**opened).query_int("PRAGMA freelist_count").value(), 0);
    EXPECT_TRUE(db::every_page_sound(**opened).value());
  }

  const fs::path damaged = dir.path() / "damaged.db";
  for (size_t p = 0; p < pages; ++p) {
    // A byte of the page's records, or of its code at its end.
    const size_t at = p * kPage + (p % 2 == 0 ? 2000 : kPage - 5);
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << changed;
    auto opened = db::open_with_passphrase(damaged, key);
    ASSERT_TRUE(opened) << "page " << p << ": " << opened.error().debug();
    if (!*opened) continue;  // its first page: the file no longer opens
    auto sound = db::every_page_sound(**opened, damaged, key);
    ASSERT_TRUE(sound) << "page " << p << ": " << sound.error().debug();
    EXPECT_FALSE(*sound) << "a changed byte in page " << p + 1 << " of " << pages << " passed";
  }
}

}  // namespace
}  // namespace vantolo
