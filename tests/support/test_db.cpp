// Temporary folders and real test databases.
#include "support/test_db.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "db/migrations.hpp"
#include "platform/random.hpp"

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
  auto key = db::load_or_create_db_key(dir, false, platform::fill_random);
  if (!key) throw std::runtime_error("test key: " + key.error().message());
  return *key;
}

namespace {

db::Db migrate_fresh(const fs::path& dir, int up_to_step) {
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

// The folder of this test program's migrated databases, one per step count, named after the
// schema steps' text so that a changed step makes new ones.
fs::path template_dir(int up_to_step) {
  std::string steps;
  for (std::string_view s : db::MIGRATIONS()) steps.append(s).push_back('\0');
  auto exe = fs::read_symlink("/proc/self/exe");
  return exe.parent_path() / ".test-databases" /
         (exe.filename().string() + "-" + std::to_string(std::hash<std::string>{}(steps)) + "-" +
          std::to_string(up_to_step));
}

// Makes the template once for every run of the program: each test (a process of its own under
// ctest) then copies two files instead of running every step. Made aside and renamed into
// place, so programs running in parallel never see half of one.
fs::path migrated_template(int up_to_step) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  const fs::path dir = template_dir(up_to_step);
  std::error_code ec;
  if (fs::exists(dir / db::DB_FILE, ec)) return dir;
  fs::create_directories(dir.parent_path());
  std::string tmpl = (dir.parent_path() / "making-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path part = tmpl;
  { auto db = migrate_fresh(part, up_to_step); }  // closing folds the WAL into the file
  fs::rename(part, dir, ec);
  if (ec) fs::remove_all(part, ec);  // another program made it first
  return dir;
}

}  // namespace

db::Db make_test_db(const fs::path& dir, int up_to_step) {
  std::error_code ec;
  // A folder that already has its own key keeps it: the database is made under that key.
  if (fs::exists(dir / db::KEY_FILE, ec) || fs::exists(dir / db::DB_FILE, ec))
    return migrate_fresh(dir, up_to_step);
  const fs::path from = migrated_template(up_to_step);
  for (std::string_view name : {db::KEY_FILE, db::DB_FILE})
    fs::copy_file(from / name, dir / name, fs::copy_options::overwrite_existing);
  auto db = db::open_database(dir / db::DB_FILE, test_key(dir));
  if (!db) throw std::runtime_error("open test db: " + db.error().message());
  return std::move(*db);
}

}  // namespace vantolo::testing
