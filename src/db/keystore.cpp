// Key file reading and making, and the keyed opening of the till's database.
#include "db/keystore.hpp"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace vantolo::db {

namespace fs = std::filesystem;

namespace {

// A key is 64 characters; white space around them is allowed, a file this long is no key.
constexpr size_t KEY_FILE_LIMIT = 4096;

AppError io_error(int err) { return AppError::io(std::strerror(err)); }
AppError io_error(const std::error_code& ec) { return AppError::io(ec.message()); }

// White space as the key file may carry it: a line break after the digits, stray blanks.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Status create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return core::fail(io_error(ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(io_error(errno));
  return {};
}

Result<DbKey> load_or_create_db_key(const fs::path& data_dir, bool db_exists,
                                    const core::RandomSource& random) {
  const fs::path key_path = data_dir / KEY_FILE;
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) {
    if (db_exists)
      return core::fail(AppError::key("the database exists but its key file is missing"));
    DbKey key{};
    random(key);
    VANTOLO_TRY(platform::write_secret_file(key_path, core::hex_encode(key)));
    return key;
  }

  // Read without waiting: a pipe or a device where the key belongs would hold the start for
  // ever. What is not a file, or far longer than a key, is a damaged key file.
  const platform::OwnFile got = platform::read_own_file(key_path, KEY_FILE_LIMIT);
  if (got.kind == platform::OwnFile::Kind::NotAFile)
    core::log_for("vantolo_lib::db")
        .warn("{} in the data folder is not a file; it is read as a damaged key file", KEY_FILE);
  if (got.kind == platform::OwnFile::Kind::Unreadable && got.error != EFBIG)
    return core::fail(io_error(got.error ? got.error : EIO));
  std::string_view text = trim_ascii(got.text);
  if (got.kind != platform::OwnFile::Kind::File)
    return core::fail(AppError::key("the stored key has the wrong length"));

  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (text.size() != 64 || !ascii)
    return core::fail(AppError::key("the stored key has the wrong length"));

  auto bytes = core::hex_decode(text);
  if (!bytes) return core::fail(AppError::key("the stored key is not hex"));
  DbKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Status unlock_database(Db& db, const DbKey& key) {
  // Keep SQLCipher from printing "hmac check failed" on a wrong key.
  (void)db.exec("PRAGMA cipher_log_source = NONE;");
  std::string pragma = "PRAGMA key = \"x'" + core::hex_encode(key) + "'\";";
  auto keyed = db.exec(pragma);
  std::fill(pragma.begin(), pragma.end(), '\0');
  if (!keyed) return keyed;

  auto probe = db.query_int("SELECT count(*) FROM sqlite_master");
  if (!probe) return core::fail(AppError::key("the key does not match this database file"));

  VANTOLO_TRY(db.exec("PRAGMA journal_mode = WAL;"
                      "PRAGMA synchronous = FULL;"
                      "PRAGMA foreign_keys = ON;"
                      "PRAGMA busy_timeout = 5000;"));
  db.keep_key(std::vector<uint8_t>(key.begin(), key.end()));
  return {};
}

Result<Db> open_reader(const Db& writer) {
  auto db = VANTOLO_TRY(open_beside(writer));
  VANTOLO_TRY(db.exec("PRAGMA query_only = ON;"));
  return db;
}

Result<Db> open_beside(const Db& writer) {
  const auto& kept = writer.kept_key();
  const fs::path file = writer.file();
  if (kept.size() != DbKey{}.size() || file.empty())
    return core::fail(AppError::db(14, "the database has no file and key to open a reader on"));
  DbKey key{};
  std::copy(kept.begin(), kept.end(), key.begin());
  auto db = VANTOLO_TRY(Db::open(file));
  auto s = unlock_database(db, key);
  std::fill(key.begin(), key.end(), uint8_t{0});
  if (!s) return core::fail(s.error());
  return db;
}

Result<Db> open_database(const fs::path& path, const DbKey& key) {
  auto db = VANTOLO_TRY(Db::open(path));
  VANTOLO_TRY(unlock_database(db, key));
  return db;
}

}  // namespace vantolo::db
