// Files under a passphrase: opening one read-only, proving every page of it, and writing an
// encrypted copy of a connection's database that is on the disk when the copy is answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::db {

// Opens an existing file read-only and keys it with `passphrase` (its bytes as they are, any
// character allowed). Answers nullopt when the passphrase does not open the file: a wrong
// passphrase, a file that is not a database, or one that is not encrypted.
Result<std::optional<Db>> open_with_passphrase(const std::filesystem::path& file,
                                               std::string_view passphrase);

// Reads every page of the connection's main database: each page's authentication code, then
// the tree structure. False when any of it is damaged; an error only when the file could not
// be read at all (a drive taken out, no memory). A file without free pages (every copy the
// export makes) is read once: the tree's walk reads every page, and the engine proves each
// page's code as it reads it.
Result<bool> every_page_sound(Db& conn);
// The same for `conn`, opened on `file` with `passphrase`. A thread of its own reads the file
// from start to end beside the walk, so the drive is read in one pass in order rather than page
// by page in the trees' order. Where free pages make two reads needed, the codes are read on a
// second connection to the file, on a thread of its own, while `conn` walks the tree, so the
// two reads take two cores rather than one after the other.
Result<bool> every_page_sound(Db& conn, const std::filesystem::path& file,
                              std::string_view passphrase);

// Copies everything the connection's main database holds into a new file at `target` (mode
// 0600, made anew), keyed with `key` (a passphrase, or the raw-key text "x'…'"), with
// user_version `version`. The copy is written in one transaction without a journal and
// synced once: a crash leaves a partial file that the caller's rename never exposed.
// `on_copy`, when given, runs in the same transaction on the copy, attached as "backup".
Status export_encrypted_copy(Db& conn, const std::filesystem::path& target, std::string_view key,
                             int64_t version, std::string_view on_copy = {});

// Copies everything the connection's main database holds into a new file at `target` (mode
// 0600, made anew) under `passphrase`, with user_version `version`, synced once at the end.
// Page for page, the pages encrypted on several threads, when the database's layout allows
// it; else by the export above. Either file opens with `open_with_passphrase`.
Status copy_under_passphrase(Db& conn, const std::filesystem::path& target,
                             std::string_view passphrase, int64_t version);

// Copies the connection's main database, page for page, as the connection sees it (pages still
// in its write-ahead log included, whatever other connections' snapshots hold back), into a new
// file at `target` (mode 0600, made anew) keyed with the key the connection was unlocked with,
// synced once at the end. It opens as the database itself does. Needs a connection unlocked
// with a kept key (`unlock_database`).
Status copy_under_own_key(Db& conn, const std::filesystem::path& target);

// Syncs a finished file's bytes to the disk.
Status sync_file(const std::filesystem::path& path);

// Renames a finished file over `to` and syncs the folder, so the new name survives a crash.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// Its two steps, for a caller that takes the name under a lock of its own and syncs outside it
// (a slow disk's sync never holds that lock): the rename alone, and the sync of the folder that
// holds `file` (a folder that cannot be synced, on some drives, is left as durable as the drive
// allows).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
void sync_folder_of(const std::filesystem::path& file);

}  // namespace vantolo::db
