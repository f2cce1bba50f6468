// Temporary folders and real test databases.
#include "support/test_db.hpp"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "db/migrations.hpp"

namespace vantolo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vantolo-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

db::DbKey test_key(const fs::path& dir) {
  auto key = db::load_or_create_db_key(dir, false);
  if (!key) throw std::runtime_error("test key: " + key.error().message());
  return *key;
}

db::Db make_test_db(const fs::path& dir, int up_to_step) {
  auto key = test_key(dir);
  auto db = db::open_database(dir / db::DB_FILE, key);
  if (!db) throw std::runtime_error("open test db: " + db.error().message());
  auto steps = db::MIGRATIONS();
  auto current = db::schema_version(*db);
  if (!current) throw std::runtime_error(current.error().message());
  (void)db->exec("PRAGMA foreign_keys = OFF;");
  auto ran = db::run_migrations(*db, steps.first(static_cast<size_t>(up_to_step)), *current);
  (void)db->exec("PRAGMA foreign_keys = ON;");
  if (!ran) throw std::runtime_error("migrations: " + ran.error().message());
  return std::move(*db);
}

}  // namespace vantolo::testing
