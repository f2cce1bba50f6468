// Test fixtures: a temporary folder removed at the end, and a real encrypted database made by
// the real schema steps.
#pragma once

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"

#define VANTOLO_TEST_SUPPORT_TEMP_DIR 1

namespace vantolo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A database "vantolo.db" in `dir`, keyed with the key file of `dir` (made when missing), with
// steps 1..up_to_step applied by the real runner and foreign keys on. The steps run once per
// test program: a folder without a key or database gets a copy of that database and its key.
db::Db make_test_db(const std::filesystem::path& dir,
                    int up_to_step = static_cast<int>(db::SCHEMA_VERSION));

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// The key of `dir`'s key file (made when missing).
db::DbKey test_key(const std::filesystem::path& dir);

}  // namespace vantolo::testing
