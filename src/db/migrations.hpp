// The schema's numbered steps and the runner that brings a database up to date, keeping a
// copy of an existing database before it upgrades it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"
#include "db/fresh_schema.hpp"

namespace vantolo::db {

inline constexpr int64_t SCHEMA_VERSION = 31;

// In the data folder while an upgrade runs: the file name of the copy its start made. Found at
// a later start, it says that start was cut off before its upgrade was done; the next copy of
// the same version takes the place of that one. A test gate of the same name is passed once the
// copy is made, before the note is written.
inline constexpr std::string_view UPGRADE_NOTE_FILE = "upgrade-under-way";

// The ordered steps; step N is entry N-1.
std::span<const std::string_view> MIGRATIONS();

// Broken foreign-key references in the whole database.
Result<int64_t> count_fk_violations(Db& db);

Result<int64_t> schema_version(Db& db);

// Applies steps current+1 .. steps.size() in one transaction, each step under a savepoint that
// is rolled back when it fails or would add broken references; the steps before a failed one
// are kept. The caller turns foreign keys off around it.
Status run_migrations(Db& db, std::span<const std::string_view> steps, int64_t current);

// Copies the database file into "backups" beside it as "vantolo-v{V}-{UTC}.db" and keeps the
// five newest such copies. `now_unix` is the current time in Unix seconds.
Result<std::filesystem::path> backup_before_upgrade(Db& db, const std::filesystem::path& db_path,
                                                    int64_t now_unix);

bool is_upgrade_copy(std::string_view file_name);
// A copy's file while it is written ("vantolo-v…db.part", with the engine's companions): one
// found at a start was cut off with the start that wrote it.
bool is_half_made_copy(std::string_view file_name);
Result<std::vector<std::filesystem::path>>
list_upgrade_copies(const std::filesystem::path& backups_dir);

// Brings an unlocked database up to SCHEMA_VERSION the way start-up does: refuses a newer
// schema, copies an existing database that is behind, switches foreign keys off, runs the
// missing steps and switches them back on. What a start cut off during its upgrade left in
// "backups" goes first: the half-made copies, and (once the new copy is made) the whole copy of
// the same version that start made. One start at a time upgrades a data folder: another waits. A
// database with nothing in it is made from `fresh` instead, when given and of this version, in one
// transaction that also sets the version; the log names every step as applied, as when they run one
// by one.
Status upgrade_database(Db& db, const std::filesystem::path& db_path, int64_t now_unix,
                        std::optional<FreshSchema> fresh = std::nullopt);

}  // namespace vantolo::db
