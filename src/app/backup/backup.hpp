// Encrypted backups: making one under the owner's password, remembering the last one, finding
// and checking backup files, and restoring one as the database waiting for the next start.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "db/restore_swap.hpp"
#include "platform/drives.hpp"

namespace vantolo::app {

class App;

inline constexpr std::string_view BACKUP_FOLDER = "Vantolo backups";
inline constexpr std::string_view BACKUP_EXTENSION = "vantolobackup";
inline constexpr std::string_view LAST_BACKUP_FILE = "last-backup.json";
// The test gate a backup passes once its file has taken its name, before "last-backup.json" names
// it: the backup is still under way there.
inline constexpr std::string_view LAST_BACKUP_GATE = "last-backup";
// The test gates a restore passes once its copy is written (before it takes its place, so a
// stop still gives it up) and once it has taken its place (the restore then finishes).
inline constexpr std::string_view RESTORE_COPIED_GATE = "restore-copied";
inline constexpr std::string_view RESTORE_STAGED_GATE = "restore-staged";

// The last backup made on this computer, as kept in "last-backup.json".
struct LastBackup {
  std::optional<std::string> at;
  std::optional<std::string> path;
};

struct FoundBackup {
  std::string path;
  std::string file_name;
  int64_t modified = 0;
  uint64_t size = 0;
};

struct BackupSummary {
  std::string shop_name;
  int64_t sales = 0;
  int64_t items = 0;
  std::optional<std::string> last_sale;
};

using core::to_json;
using platform::BackupDrive;

// Allowed without a session while this device has no shop (a new computer restoring);
// afterwards only a signed-in owner.
core::Status authorize_backup(App& app);

// 8 to 100 Unicode characters; nothing else is asked of it.
core::Status check_backup_password(std::string_view password);
// The trimmed folder, which must be an existing directory.
core::Result<std::filesystem::path> check_backup_folder(std::string_view folder);

// The shop name as it may stand in a file name: letters, digits, " &-._", at most 40
// characters, "Shop" when nothing is left.
std::string clean_shop_name(std::string_view name);
// "Vantolo <clean name> <YYYY-MM-DD HHMM>.vantolobackup" for the given local time.
std::string backup_file_name(std::string_view shop_name, const std::tm& local);

// Copies everything the connection's main database holds into a new file at `target` (mode
// 0600, synced), keyed with `key` (a passphrase, or the raw-key text "x'…'"), with
// user_version `version`; `on_copy` runs on the copy (attached as "backup") in the same
// transaction. A target name that is not Unicode text is refused.
core::Status export_encrypted_copy(db::Db& conn, const std::filesystem::path& target,
                                   std::string_view key, int64_t version,
                                   std::string_view on_copy = {});

// The new backup file's path as display text. The copy takes its final name only once it has
// been opened with its password and every page of it proven, as a restore opens it; a copy that
// fails is removed.
core::Result<std::string> make_backup(App& app, std::string_view folder, std::string_view password);
// Never fails on the file's content: a missing or unreadable record answers both absent.
core::Result<LastBackup> last_backup(App& app);

core::Result<std::vector<BackupDrive>> backup_drives(App& app);
// Backup files in the folder and its "Vantolo backups" sub-folder, newest first.
core::Result<std::vector<FoundBackup>> find_backups(App& app, std::string_view folder);

// Opens a backup file with its password and reads every page of it: a damaged file is
// refused as not a backup. The file is opened read-only, so nothing is ever written to the
// user's drive.
core::Result<db::Db> check_backup_file(std::string_view path, std::string_view password);
core::Result<BackupSummary> summarize_backup(db::Db& backup);
core::Result<BackupSummary> check_backup(App& app, std::string_view path,
                                         std::string_view password);

// Writes the backup, encrypted again under this device's key, as "vantolo.restored.db" in the
// data folder, for the next start to swap in. The live database is not touched. A backup of a
// linked till is written owing a catch-up from its cursor (CATCH_UP_SINCE), so that the
// restored till takes back from its shop what it sent after the backup before it hands out
// another receipt number.
core::Result<BackupSummary> restore_backup(App& app, std::string_view path,
                                           std::string_view password);
// Refuses the writes of the calls sent after the restore's (at `sent_order`, SentOrder), as a
// restore under way does, until the hold answered is let go: taken when a restore is sent, so no
// sale sent while it waits for its turn or checks its file is answered as saved and then set
// aside at the restart. A call sent before the restore is judged as if it had not been sent.
std::shared_ptr<void> hold_writes_for_restore(App& app, uint64_t sent_order);

// At a stop that will not wait for them: every backup and restore still under way is given up,
// as its page is told: their partial files are removed now, and so is the file one of them has
// already named (a backup's file, or the restored records waiting for the next start), so what
// its page is told, that it was not finished, is what the stop did. Each one, should its work
// still return, answers the same and takes no name. A copy that has ended but whose answer has
// not yet gone (copy_answered) is given up the same way.
void give_up_copies_under_way();
// Said on the thread a backup or restore ran on, as its answer goes: a stop can no longer give up
// what it made. Called with the same lock held as give_up_copies_under_way and the answer of the
// copies given up, so the two never cross.
void copy_answered();
// At the start of a stop: every backup and restore still copying gives up between the pages it
// writes, removes its partial file and is answered as above; one past its copy goes on.
void stop_copies_under_way();
// For a program that goes on after such a stop (its tests): copies begin as before.
void let_copies_begin_again();
// The answer of a backup (or restore) given up at a stop.
core::AppError not_finished_at_stop(bool restore);

}  // namespace vantolo::app

namespace vantolo::core {
template <> struct JsonRecord<app::LastBackup> {
  static constexpr std::string_view name = "LastBackup";
  static auto fields() {
    return std::tuple{field("at", &app::LastBackup::at), field("path", &app::LastBackup::path)};
  }
};
template <> struct JsonRecord<app::FoundBackup> {
  static constexpr std::string_view name = "FoundBackup";
  static auto fields() {
    using R = app::FoundBackup;
    return std::tuple{field("path", &R::path), field("file_name", &R::file_name),
                      field("modified", &R::modified), field("size", &R::size)};
  }
};
template <> struct JsonRecord<app::BackupSummary> {
  static constexpr std::string_view name = "BackupSummary";
  static auto fields() {
    using R = app::BackupSummary;
    return std::tuple{field("shop_name", &R::shop_name), field("sales", &R::sales),
                      field("items", &R::items), field("last_sale", &R::last_sale)};
  }
};
}  // namespace vantolo::core
