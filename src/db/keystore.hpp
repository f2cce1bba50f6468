// The till's database key: the key file "db.key" beside the database, and the keyed opening
// of a connection with the settings every connection gets.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/random.hpp"
#include "db/db.hpp"

namespace vantolo::db {

using DbKey = std::array<uint8_t, 32>;

inline constexpr std::string_view KEY_FILE = "db.key";
inline constexpr std::string_view DB_FILE = "vantolo.db";
// The folder beside the database that keeps copies of it (before a migration, a restore).
inline constexpr std::string_view BACKUPS_DIR = "backups";

// Creates the folder (and missing parents) with mode 0700 where it makes one.
Status create_private_dir(const std::filesystem::path& dir);

// Reads the key file of `data_dir`, or makes one from `random` when neither it nor the database
// exists.
Result<DbKey> load_or_create_db_key(const std::filesystem::path& data_dir, bool db_exists,
                                    const core::RandomSource& random);

// Keys an open connection with the raw key, proves the key opens the file, then applies the
// connection settings (WAL, synchronous FULL, foreign keys, busy time-out).
Status unlock_database(Db& db, const DbKey& key);

// Opens (creating when missing) and unlocks the database at `path`.
Result<Db> open_database(const std::filesystem::path& path, const DbKey& key);

// A second connection to the file of an unlocked `writer`, for reads only ("query_only"): in WAL
// each of its read transactions sees one snapshot while the writer goes on committing.
Result<Db> open_reader(const Db& writer);
// The same connection that may write: an export reads the shop's database in one snapshot
// through it, beside the writer, and writes only the file it attaches.
Result<Db> open_beside(const Db& writer);

}  // namespace vantolo::db
