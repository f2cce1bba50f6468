// The key file's rules and the keyed opening of the till's database.
#include "db/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "core/hex.hpp"
#include "db/migrations.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Drives the key file through two byte sources: counting_bytes where a key may be made, so its
// text is known beforehand, and no_bytes_wanted where one may only be read, which fails the test
// when called. The database tests build a till database in a temporary folder, then open its file
// with the folder's key, with another key, and through the sqlcipher program. write_text plants
// the key texts to be judged and the scripts for that program.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Bytes 0, 1, 2, ...: a new key is then known in advance.
void counting_bytes(std::span<uint8_t> out) {
  // The caller's span sets the length; the cast would start again at 0 after 255.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
}

// For calls that must read a key and never make one.
void no_bytes_wanted(std::span<uint8_t>) { ADD_FAILURE() << "a key was made"; }

TEST(KeyFile, NewFolderGetsSixtyFourLowerHexCharsPrivateToTheUser) {
  TempDir tmp;
  // false says no database exists yet, the condition under which a key may be made.
  auto key = db::load_or_create_db_key(tmp.path(), false, counting_bytes);
  ASSERT_TRUE(key) << key.error().message();
  const fs::path file = tmp.path() / "db.key";
  const std::string text = testing::read_file(file);
  EXPECT_EQ(text, core::hex_encode(*key));
  // 32 bytes, 0 to 31, so the text ends in 1f.
  EXPECT_EQ(text, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may stay beside the finished key.
  EXPECT_FALSE(fs::exists(tmp.path() / "db.key.tmp"));

  // Read back the same bytes on the next start.
  auto again = db::load_or_create_db_key(tmp.path(), true, no_bytes_wanted);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

// A newly made key could never open the existing database, so a missing key file has to be an
// error and must leave the folder without a new one.
TEST(KeyFile, DatabaseWithoutKeyFileIsRefusedAndNoKeyIsWritten) {
  TempDir tmp;
  auto key = db::load_or_create_db_key(tmp.path(), true, no_bytes_wanted);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code(), "internal");
  EXPECT_EQ(key.error().message(),
            "encryption key error: the database exists but its key file is missing");
  EXPECT_FALSE(fs::exists(tmp.path() / "db.key"));
}

// Outer blanks and line ends go first: the Windows case is 68 bytes and leaves 64. Length is
// judged before the digits, so 63 letters give the length error, while 31 + 1 + 32 with an inner
// blank passes it and fails as not hex. The non-ASCII text is 64 bytes long but only 63
// characters, and is refused for its length.
TEST(KeyFile, StoredTextsAreReadOrRefusedByTheirRules) {
  const std::string good(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"lower case", good, nullptr},
      {"trailing newline", good + "\n", nullptr},
      {"windows line end and blanks", "  " + good + "\r\n", nullptr},
      {"upper case", std::string(32, 'A') + std::string(32, 'f'), nullptr},
      {"63 chars", std::string(63, 'a'), "the stored key has the wrong length"},
      {"65 chars", std::string(65, 'a'), "the stored key has the wrong length"},
      {"empty", "", "the stored key has the wrong length"},
      {"non-ascii of 64 bytes", std::string(62, 'a') + "\xc3\xa9",
       "the stored key has the wrong length"},
      {"letter beyond f", std::string(63, 'a') + "g", "the stored key is not hex"},
      {"inner blank", std::string(31, 'a') + " " + std::string(32, 'a'),
       "the stored key is not hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp.path() / "db.key", c.text);
    auto key = db::load_or_create_db_key(tmp.path(), true, no_bytes_wanted);
    if (!c.error) {
      ASSERT_TRUE(key) << key.error().message();
      // Each accepted text starts with the digits aa in either case, so one expected byte serves
      // them all.
      EXPECT_EQ((*key)[0], 0xaa);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), core::AppError::Kind::Key);
      // text() is the bare reason; message() puts "encryption key error: " in front of it.
      EXPECT_EQ(key.error().text(), c.error);
    }
  }
}

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByte) {
  // 0x00 and 0x0f need their leading zero, or the text would come out shorter than two digits per
  // byte.
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(core::hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(core::hex_encode({}), "");
}

TEST(OpenDatabase, FileIsEncryptedAndOpensOnlyWithItsKey) {
  TempDir tmp;
  { auto db = testing::make_test_db(tmp.path()); }
  // The block above closes the database before its file is read.
  const fs::path file = tmp.path() / "vantolo.db";
  // An unencrypted SQLite file starts with this fixed 16-byte header.
  const std::string head = testing::read_file(file).substr(0, 16);
  // The length 16 matters: without it the string would stop before the zero byte at 15 characters,
  // and the two would differ even for a plain file.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  // Another till's key does not open it.
  db::DbKey other{};
  other.fill(0x42);
  auto wrong = db::open_database(file, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "encryption key error: the key does not match this database file");

  auto right = db::open_database(file, testing::test_key(tmp.path()));
  ASSERT_TRUE(right) << right.error().message();
  // -1 stands in for a missing row and matches none of the expected values.
  EXPECT_EQ(right->query_int("PRAGMA user_version")->value_or(-1), db::SCHEMA_VERSION);
  EXPECT_EQ(*right->query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(right->query_int("PRAGMA foreign_keys")->value_or(-1), 1);
  // 2 is FULL, which in WAL mode syncs the log at each commit.
  EXPECT_EQ(right->query_int("PRAGMA synchronous")->value_or(-1), 2);
  // Milliseconds to wait for another connection's lock before giving up.
  EXPECT_EQ(right->query_int("PRAGMA busy_timeout")->value_or(-1), 5000);
}

TEST(OpenDatabase, SqlcipherToolOpensItWithTheRawKeyAndRefusesItWithout) {
  TempDir tmp;
  { auto db = testing::make_test_db(tmp.path()); }
  const std::string key = core::hex_encode(testing::test_key(tmp.path()));
  const fs::path file = tmp.path() / "vantolo.db";
  // The script goes in through a file because the key statement holds both kinds of quotes, which
  // the shell would otherwise take apart. Errors land in out.txt along with the results.
  auto run = [&](const std::string& script) {
    write_text(tmp.path() / "script.sql", script);
    std::string cmd = "sqlcipher '" + file.string() + "' < '" +
                      (tmp.path() / "script.sql").string() + "' > '" +
                      (tmp.path() / "out.txt").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    return std::make_pair(rc, testing::read_file(tmp.path() / "out.txt"));
  };
  // The x'...' form hands SQLCipher the key bytes themselves; other text would be treated as a
  // passphrase and derived into a different key.
  auto [rc_ok, out_ok] = run("PRAGMA key = \"x'" + key + "'\";\nPRAGMA user_version;\n");
  EXPECT_EQ(rc_ok, 0);
  EXPECT_NE(out_ok.find(std::to_string(db::SCHEMA_VERSION)), std::string::npos) << out_ok;
  auto [rc_bad, out_bad] = run("SELECT count(*) FROM sqlite_master;\n");
  // Without a key the encrypted first page doesn't read as SQLite, so the tool's error text is
  // checked, not its exit code.
  EXPECT_NE(out_bad.find("file is not a database"), std::string::npos) << out_bad;
}

TEST(CipherVersion, LinkedLibraryIsSqlcipherFourSix) {
  EXPECT_TRUE(db::cipher_version_ok(db::cipher_version())) << db::cipher_version();
  EXPECT_FALSE(db::cipher_version_ok(""));
  EXPECT_FALSE(db::cipher_version_ok("4.5.6 community"));
  // Starts with "4.6" but is another minor version, so the dot after the 6 has to count.
  EXPECT_FALSE(db::cipher_version_ok("4.60.0"));
  EXPECT_TRUE(db::cipher_version_ok("4.6.1 community"));
}

}  // namespace
}  // namespace vantolo
