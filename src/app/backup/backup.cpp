// Encrypted backups: the export that writes every encrypted copy, making, finding, checking
// and restoring backup files.
#include "app/backup/backup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/people/session.hpp"
#include "app/sales/unseen.hpp"
#include "app/settings.hpp"
#include "app/sync_state.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "db/passphrase.hpp"
#include "db/restore_swap.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/test_gate.hpp"

namespace vantolo::app {

namespace fs = std::filesystem;
using core::AppError;
using core::fail;
using core::invalid_input;

namespace {

constexpr std::string_view kNoPhone = "backups work on the computer, not on a phone";
constexpr std::string_view kNoFolder =
    "that drive or folder can't be found: is the flash drive in?";
constexpr std::string_view kCantWrite = "couldn't write to that drive: is it full, or locked?";
constexpr std::string_view kBadFolderName = "that folder's name can't be used";
constexpr std::string_view kFileGone =
    "that backup file is not there any more (was the drive taken out?)";
constexpr std::string_view kWrongPassword =
    "the password is wrong, or this file is not a Vantolo backup";
constexpr std::string_view kNewer =
    "this backup was made by a newer version of Vantolo: install the latest version first";
constexpr std::string_view kNoShop = "this backup has no shop in it";
constexpr std::string_view kRestoring =
    "a backup is being restored, so nothing can be saved until Vantolo starts again with its "
    "records";
constexpr std::string_view kNotReadBack =
    "the backup could not be read back correctly, so it was removed: try again, or choose "
    "another drive or folder";

constexpr std::string_view kClosing =
    "the backup was not finished because Vantolo was closing: make it again once Vantolo is open";
constexpr std::string_view kRestoreClosing =
    "the restore was not finished because Vantolo was closing: restore it again once Vantolo is "
    "open";

spdlog::logger& log() { return core::log_for("vantolo_lib::db::backup"); }

// The copies being written now, and whether a stop gave them up.
class CopyUnderWay;
std::mutex under_way_mu;
std::set<CopyUnderWay*> under_way;  // under under_way_mu
// The file the last copy that took its name left, until its answer has gone (copy_answered):
// a stop that gives it up before then takes the file away with the words it answers.
std::optional<fs::path> named_unanswered;  // under under_way_mu
std::thread::id named_on;                  // under under_way_mu: the thread it ended on
// Set at the stop: read between the pages a copy writes, so a slow drive holds no stop.
std::atomic<bool> given_up{false};

// One copy under way for as long as it lives: its partial file, and the name it took.
class CopyUnderWay {
 public:
  explicit CopyUnderWay(fs::path part) : part_(std::move(part)) {
    std::lock_guard lock(under_way_mu);
    under_way.insert(this);
    // Copies go one at a time: the last one has answered.
    named_unanswered.reset();
  }
  ~CopyUnderWay() {
    std::lock_guard lock(under_way_mu);
    under_way.erase(this);
    if (!named_.empty() && !abandoned_) {
      named_unanswered = named_;
      named_on = std::this_thread::get_id();
    }
  }
  CopyUnderWay(const CopyUnderWay&) = delete;
  CopyUnderWay& operator=(const CopyUnderWay&) = delete;
  // Whether a stop gave it up; it then takes no name.
  static bool given_up_now() { return given_up.load(); }

  // The finished copy takes its name `final_path`, unless a stop has begun (`closing` is then
  // answered): taken under the lock a stop gives copies up with, so a stop finds the copy either
  // nameless or named, never between. The folder is synced after, outside it.
  core::Status take_name(const fs::path& final_path, std::string_view closing) {
    {
      std::lock_guard lock(under_way_mu);
      if (abandoned_ || given_up.load()) return fail(invalid_input(closing));
      VANTOLO_TRY(db::rename_file(part_, final_path));
      named_ = final_path;
    }
    db::sync_folder_of(final_path);
    return {};
  }
  // Whether a stop that would not wait for it gave it up: its file is gone and its page was told
  // it was not finished, so it answers so too.
  bool abandoned() const {
    std::lock_guard lock(under_way_mu);
    return abandoned_;
  }
  // With under_way_mu held: the stop gives it up. The writer may be held in a write that never
  // returns: the names go now, and the pages it still writes go with its descriptor.
  void abandon() {
    abandoned_ = true;
    if (::unlink(part_.c_str()) == 0) log().info("a copy under way at the stop was given up");
    if (!named_.empty() && ::unlink(named_.c_str()) == 0)
      log().info("a copy that had taken its name at the stop was given up, and its file removed");
  }

 private:
  fs::path part_;
  fs::path named_;          // under under_way_mu
  bool abandoned_ = false;  // under under_way_mu
};

AppError restoring() { return AppError::invalid(std::string(kRestoring)); }

std::string display_text(const fs::path& p) { return core::to_valid_utf8(p.string()); }

// The name up to its last "." followed by ".part".
fs::path partial_path(const fs::path& final_path) {
  fs::path p = final_path;
  p.replace_extension("part");
  return p;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Whether `name` is one of this program's partial backups: "Vantolo ", a shop name, the time
// text "%Y-%m-%d %H%M", perhaps " (2)" and so on, and ".part". Nothing else in a folder the
// user chose is ever removed.
bool is_own_partial_name(const std::string& name) {
  static const std::regex own(
      R"(Vantolo .+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{4}( \([0-9]+\))?\.part)");
  return std::regex_match(name, own);
}

// A backup cut off (the program ended, the power went) leaves its partial file; the next backup
// in the folder removes every such file, whatever minute it was named for.
void remove_leftover_parts(const fs::path& backups) {
  platform::remove_files_named(backups, is_own_partial_name);
}

// The backup's path: its name, or when a backup of that name exists already (a second backup in
// the same minute) the same name with " (2)", " (3)", ... before the extension, so that the
// earlier backup, which its own answer named, stays.
fs::path free_backup_path(const fs::path& backups, const std::string& name) {
  const fs::path first = backups / name;
  std::error_code ec;
  if (!fs::exists(first, ec) && !ec) return first;
  const std::string stem = first.stem().string();
  for (int n = 2;; ++n) {
    fs::path next = backups / fmt::format("{} ({}).{}", stem, n, BACKUP_EXTENSION);
    if (!fs::exists(next, ec) && !ec) return next;
    if (n >= 1000) return next;  // a folder this full is refused by the drive, not here
  }
}

core::Result<fs::path> require_data_dir(App& app) {
  if (!app.data_dir()) return fail(invalid_input(kNoPhone));
  return *app.data_dir();
}

// A backup copies the records as they are, and a restore sent or staged meanwhile changes
// nothing of that: its entry goes in even while writes are refused, so the answer says what was
// done (the file is there, and "last-backup.json" names it).
core::Status audit_backup(App& app, std::string_view shop_id, const std::string& user_id,
                          std::string_view action, const std::string& file) {
  return app.shared().write_despite_refusal([&](WriteCtx& ctx) {
    return write_audit(ctx, shop_id, user_id, action, "shop", std::string(shop_id),
                       nlohmann::json{{"file", file}});
  });
}

bool keeps_in_file_name(char32_t c) {
  if (c == U' ' || c == U'&' || c == U'-' || c == U'.' || c == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_LO:
  case UTF8PROC_CATEGORY_ND:
  case UTF8PROC_CATEGORY_NL:
  case UTF8PROC_CATEGORY_NO:
  case UTF8PROC_CATEGORY_MC:
    return true;
  default:
    return false;
  }
}

// The restored till keeps its device id, token and cursor, and the service leaves a device's own
// rows out of its pulls: without a catch-up, what the till sent after the backup would never come
// back and its next sales would take receipt numbers the shop already has. The mark goes into the
// copy with the records, so no start can see them without it. A backup that already owed a
// catch-up keeps its own starting point: everything after it still has to come back.
std::string owe_catch_up_sql() {
  return fmt::format(
      "INSERT INTO backup.sync_state (key, value) SELECT '{}', COALESCE((SELECT value FROM "
      "backup.sync_state WHERE key = 'cursor'), '0') WHERE EXISTS (SELECT 1 FROM "
      "backup.sync_state WHERE key = 'token') ON CONFLICT (key) DO NOTHING;",
      CATCH_UP_SINCE);
}

// The restored records count the item list's stamps on from the backup's, past numbers that
// pages took from the records they replace: without the generation of the records they were
// copied from, they draw one of their own at their first start, and every mark of before is
// answered with the whole list. A backup older than the generation's table has none to leave out.
core::Result<std::string> leave_out_list_generation_sql(db::Db& backup) {
  auto table = VANTOLO_TRY(
      backup.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                       "'item_list_generation'"));
  if (table.value_or(0) == 0) return std::string();
  return std::string("DELETE FROM backup.item_list_generation;");
}

// Whether the backup's records hold a link to a shop's sync service: a "token" in sync_state
// (a backup older than the sync tables holds none).
core::Result<bool> holds_sync_link(db::Db& backup) {
  auto table = VANTOLO_TRY(backup.query_int(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sync_state'"));
  if (table.value_or(0) == 0) return false;
  auto token = VANTOLO_TRY(backup.query_int("SELECT count(*) FROM sync_state WHERE key = 'token'"));
  return token.value_or(0) > 0;
}

int64_t seconds_since_1970(fs::file_time_type t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(t).time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

// The copy's pages are encrypted by our own file layer, not by the engine: a fault there, or on
// the drive, would otherwise show only on the day a shop restores, after it has lost its till.
// The copy is opened as a restore opens it and every page proven before it takes its name; it
// is read with no lock held, so the shop sells on meanwhile.
core::Status check_made_backup(const fs::path& part, std::string_view password) {
  auto checked = check_backup_file(part.string(), password);
  if (checked) {
    checked->close();
    return {};
  }
  log().error("a new backup failed its check and was removed: {}", checked.error().debug());
  remove_quietly(part);
  return fail(invalid_input(kNotReadBack));
}

}  // namespace

core::Status authorize_backup(App& app) {
  auto shop = VANTOLO_TRY(device_shop_id(app.shared()));
  if (!shop) return {};
  VANTOLO_TRY(authorize(app, Action::ManageSettings, app.clock().now_unix()));
  return {};
}

core::Status check_backup_password(std::string_view password) {
  size_t n = core::char_count(password);
  if (n < 8) return fail(invalid_input("the backup password needs at least 8 characters"));
  if (n > 100)
    return fail(invalid_input("the backup password is too long (100 characters at most)"));
  return {};
}

core::Result<fs::path> check_backup_folder(std::string_view folder) {
  std::string trimmed = core::trim(folder);
  std::error_code ec;
  if (trimmed.empty() || !fs::is_directory(fs::path(trimmed), ec))
    return fail(invalid_input(kNoFolder));
  return fs::path(trimmed);
}

std::string clean_shop_name(std::string_view name) {
  std::string kept;
  size_t pos = 0;
  while (pos < name.size()) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + pos),
                                static_cast<utf8proc_ssize_t>(name.size() - pos), &cp);
    if (len <= 0) {  // a byte that is not UTF-8 is no letter
      ++pos;
      continue;
    }
    if (keeps_in_file_name(static_cast<char32_t>(cp)))
      kept.append(name.substr(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
  }
  std::string cleaned = core::trim(kept);
  while (!cleaned.empty() && cleaned.back() == '.') cleaned.pop_back();
  if (cleaned.empty()) return "Shop";
  return core::first_chars(cleaned, 40);
}

std::string backup_file_name(std::string_view shop_name, const std::tm& local) {
  return fmt::format("Vantolo {} {:04}-{:02}-{:02} {:02}{:02}.{}", clean_shop_name(shop_name),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, BACKUP_EXTENSION);
}

core::Status export_encrypted_copy(db::Db& conn, const fs::path& target, std::string_view key,
                                   int64_t version, std::string_view on_copy) {
  if (!core::is_valid_utf8(target.string())) return fail(invalid_input(kBadFolderName));
  return db::export_encrypted_copy(conn, target, key, version, on_copy);
}

core::Result<std::string> make_backup(App& app, std::string_view folder,
                                      std::string_view password) {
  const int64_t now = app.clock().now_unix();
  auto session = VANTOLO_TRY(authorize(app, Action::ManageSettings, now));
  VANTOLO_TRY(check_backup_password(password));
  auto data_dir = VANTOLO_TRY(require_data_dir(app));
  auto chosen = VANTOLO_TRY(check_backup_folder(folder));

  // The folder holds every backup of the shop: made for this user alone when it is new.
  const fs::path backups = chosen / BACKUP_FOLDER;
  {
    std::error_code ec;
    if (::mkdir(backups.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(invalid_input(kCantWrite));
    if (!fs::is_directory(backups, ec)) return fail(invalid_input(kCantWrite));
  }

  std::string shop_name;
  {
    auto g = app.shared().lock();
    auto settings = VANTOLO_TRY(load_shop_settings(g.conn(), session.shop_id));
    shop_name = settings.name;
  }

  std::tm local{};
  const std::time_t t = static_cast<std::time_t>(now);
  localtime_r(&t, &local);
  remove_leftover_parts(backups);
  const fs::path final_path = free_backup_path(backups, backup_file_name(shop_name, local));
  const fs::path part = partial_path(final_path);
  CopyUnderWay copying(part);
  if (CopyUnderWay::given_up_now()) return fail(invalid_input(kClosing));

  // The export is slow but must see one consistent database. It reads one snapshot on a
  // connection of its own, beside the writer, so sales go on committing while it runs; a
  // database without a file to open again is exported under the lock, every other user of the
  // connection waiting for it. No session lock is held here.
  auto export_from = [&](db::Db& conn) -> core::Status {
    remove_quietly(part);
    auto version = VANTOLO_TRY(db::schema_version(conn));
    if (!core::is_valid_utf8(part.string())) return fail(invalid_input(kBadFolderName));
    const db::StopWhenSet at_the_stop(conn, given_up);
    if (auto s = db::copy_under_passphrase(conn, part, password, version); !s) {
      remove_quietly(part);
      if (CopyUnderWay::given_up_now()) return fail(invalid_input(kClosing));
      return fail(s.error());
    }
    return {};
  };
  {
    core::Result<db::Db> beside = [&] {
      auto g = app.shared().lock();
      return db::open_beside(g.conn().db());
    }();
    if (beside) {
      VANTOLO_TRY(export_from(*beside));
    } else {
      auto g = app.shared().lock();
      VANTOLO_TRY(export_from(g.conn().db()));
    }
  }
  if (CopyUnderWay::given_up_now()) {
    remove_quietly(part);
    return fail(invalid_input(kClosing));
  }
  VANTOLO_TRY(check_made_backup(part, password));
  if (auto named = copying.take_name(final_path, kClosing); !named) {
    remove_quietly(part);
    return fail(named.error());
  }

  const std::string shown = display_text(final_path);
  LastBackup last{app.clock().now_iso(), shown};
  platform::pass_test_gate(LAST_BACKUP_GATE);
  // A stop that gave it up took its file away: the note never names a file that is not there.
  if (copying.abandoned()) return fail(invalid_input(kClosing));
  // Whatever stands in its place (a pipe, a link, a folder) is replaced, never written through.
  if (auto w = platform::write_run_file(data_dir / LAST_BACKUP_FILE, to_json(last).dump(),
                                        /*secret=*/true, "vantolo_lib::db::backup");
      !w) {
    log().warn("couldn't write {}: {}", LAST_BACKUP_FILE, w.error().message());
  }
  log().info("backup made");

  VANTOLO_TRY(audit_backup(app, session.shop_id, session.user_id, "backup.made", shown));
  if (copying.abandoned()) return fail(invalid_input(kClosing));
  return shown;
}

core::Result<LastBackup> last_backup(App& app) {
  VANTOLO_TRY(authorize(app, Action::ManageSettings, app.clock().now_unix()));
  auto data_dir = VANTOLO_TRY(require_data_dir(app));

  // Read without waiting: a pipe in its place would hold the call, and the command thread, for
  // ever.
  platform::OwnFile kept = platform::read_own_file(data_dir / LAST_BACKUP_FILE, size_t{64} << 10);
  if (kept.kind != platform::OwnFile::Kind::File) return LastBackup{};
  auto parsed = nlohmann::json::parse(kept.text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return LastBackup{};
  auto record = core::read_json<LastBackup>(parsed);
  return record ? *record : LastBackup{};
}

core::Result<std::vector<BackupDrive>> backup_drives(App& app) {
  VANTOLO_TRY(authorize_backup(app));
  return platform::backup_drives();
}

core::Result<std::vector<FoundBackup>> find_backups(App& app, std::string_view folder) {
  VANTOLO_TRY(authorize_backup(app));
  auto chosen = VANTOLO_TRY(check_backup_folder(folder));

  struct Seen {
    fs::path path;
    std::optional<fs::file_time_type> written;
  };
  std::vector<Seen> seen;
  const std::string wanted = fmt::format(".{}", BACKUP_EXTENSION);
  for (const fs::path& dir : {chosen, chosen / BACKUP_FOLDER}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      if (p.filename().extension().string() != wanted) continue;
      std::error_code tec;
      auto t = fs::last_write_time(p, tec);
      seen.push_back({p, tec ? std::nullopt : std::optional(t)});
    }
  }
  // Oldest first with unreadable times before all, then reversed: newest first, unreadable last.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Seen& a, const Seen& b) { return a.written < b.written; });
  std::reverse(seen.begin(), seen.end());

  std::vector<FoundBackup> found;
  for (const Seen& s : seen) {
    FoundBackup f;
    f.path = display_text(s.path);
    const std::string name = s.path.filename().string();
    f.file_name = core::is_valid_utf8(name) ? name : "";
    std::error_code ec;
    auto t = fs::last_write_time(s.path, ec);
    f.modified = ec ? 0 : seconds_since_1970(t);
    auto size = fs::file_size(s.path, ec);
    f.size = ec ? 0 : size;
    found.push_back(std::move(f));
  }
  return found;
}

core::Result<db::Db> check_backup_file(std::string_view path, std::string_view password) {
  const fs::path file{std::string(path)};
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(file, ec)) return fail(invalid_input(kFileGone));

  auto opened = VANTOLO_TRY(db::open_with_passphrase(file, password));
  if (!opened) return fail(invalid_input(kWrongPassword));
  db::Db backup = std::move(*opened);
  // A damaged backup opens and answers its first reads; a restore would then stop half-way.
  // Every page is read before the file counts as a backup.
  auto sound = VANTOLO_TRY(db::every_page_sound(backup, file, password));
  if (!sound) return fail(invalid_input(kWrongPassword));
  auto version = VANTOLO_TRY(db::schema_version(backup));
  if (version > db::SCHEMA_VERSION) return fail(invalid_input(kNewer));
  if (version < 1) return fail(invalid_input(kWrongPassword));
  return backup;
}

core::Result<BackupSummary> summarize_backup(db::Db& backup) {
  BackupSummary s;
  auto name = VANTOLO_TRY(backup.query_text(
      "SELECT name FROM shops WHERE deleted_at IS NULL ORDER BY created_at LIMIT 1"));
  if (!name) return fail(invalid_input(kNoShop));
  s.shop_name = *name;
  auto sales = VANTOLO_TRY(backup.query_int("SELECT count(*) FROM sales WHERE deleted_at IS NULL"));
  s.sales = sales.value_or(0);
  auto items = VANTOLO_TRY(backup.query_int("SELECT count(*) FROM items WHERE deleted_at IS NULL"));
  s.items = items.value_or(0);
  auto last = VANTOLO_TRY(backup.query_text("SELECT max(created_at) FROM sales"));
  s.last_sale = last;
  return s;
}

core::Result<BackupSummary> check_backup(App& app, std::string_view path,
                                         std::string_view password) {
  VANTOLO_TRY(authorize_backup(app));
  auto backup = VANTOLO_TRY(check_backup_file(path, password));
  return summarize_backup(backup);
}

std::shared_ptr<void> hold_writes_for_restore(App& app, uint64_t sent_order) {
  return app.shared().hold_writes(restoring(), sent_order);
}

core::Result<BackupSummary> restore_backup(App& app, std::string_view path,
                                           std::string_view password) {
  // These records are set aside at the next start if this restore stages its file: from its
  // beginning nothing more is written to them, or a sale answered as saved would vanish then.
  // The hold goes when the restore ends; a restore that staged its file refuses writes for good.
  const auto held = hold_writes_for_restore(app, SentOrder::current());
  // Who restores is settled once, before anything is written: a sign-out while the restore
  // runs (the interface's idle lock sends one) changes nothing of a restore already begun.
  auto shop = VANTOLO_TRY(device_shop_id(app.shared()));
  std::optional<Session> session;
  if (shop) session = VANTOLO_TRY(authorize(app, Action::ManageSettings, app.clock().now_unix()));
  auto data_dir = VANTOLO_TRY(require_data_dir(app));

  auto backup = VANTOLO_TRY(check_backup_file(path, password));
  auto summary = VANTOLO_TRY(summarize_backup(backup));
  auto version = VANTOLO_TRY(db::schema_version(backup));

  const fs::path target = data_dir / db::RESTORED_FILE;
  const fs::path part = data_dir / db::RESTORED_PART_FILE;
  bool staged = false;
  CopyUnderWay copying(part);
  auto prepared = [&]() -> core::Status {
    if (CopyUnderWay::given_up_now()) return fail(invalid_input(kRestoreClosing));
    auto key =
        VANTOLO_TRY(db::load_or_create_db_key(data_dir, /*db_exists=*/true, platform::fill_random));
    remove_quietly(part);
    auto linked = VANTOLO_TRY(holds_sync_link(backup));
    auto leave_out = VANTOLO_TRY(leave_out_list_generation_sql(backup));
    auto unseen = VANTOLO_TRY(unseen_on_restore_sql(app, backup));
    const std::string on_copy = (linked ? owe_catch_up_sql() : std::string()) + leave_out + unseen;
    std::string raw_key = "x'" + core::hex_encode(key) + "'";
    core::Status exported = [&] {
      const db::StopWhenSet at_the_stop(backup, given_up);
      return app::export_encrypted_copy(backup, part, raw_key, version, on_copy);
    }();
    std::fill(raw_key.begin(), raw_key.end(), '\0');
    if (!exported && CopyUnderWay::given_up_now()) {
      remove_quietly(part);
      return fail(invalid_input(kRestoreClosing));
    }
    VANTOLO_TRY(exported);
    platform::pass_test_gate(RESTORE_COPIED_GATE);
    VANTOLO_TRY(copying.take_name(target, kRestoreClosing));
    staged = true;
    platform::pass_test_gate(RESTORE_STAGED_GATE);
    app.shared().refuse_writes(restoring());
    backup.close();
    if (!session) return {};
    return app.shared().write_despite_refusal([&](WriteCtx& ctx) {
      return write_audit(ctx, *shop, session->user_id, "backup.restored", "shop", *shop,
                         nlohmann::json{{"file", std::string(path)}});
    });
  }();
  if (!prepared) {
    // A restore answered as failed leaves nothing to be swapped in; the till takes writes
    // again unless an earlier restore still waits.
    remove_quietly(part);
    if (staged) remove_quietly(target);
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) app.shared().refuse_writes(std::nullopt);
    return fail(prepared.error());
  }
  // A stop that gave it up took its copy away with the words it answered: nothing waits for
  // the next start, and the till takes writes again (for as long as it still runs).
  if (copying.abandoned()) {
    app.shared().refuse_writes(std::nullopt);
    return fail(invalid_input(kRestoreClosing));
  }
  log().info("backup restored; it takes effect at the next start");
  return summary;
}

void stop_copies_under_way() {
  given_up = true;
  db::StopWhenSet::wake_all();
}

void let_copies_begin_again() { given_up = false; }

core::AppError not_finished_at_stop(bool restore) {
  return invalid_input(restore ? kRestoreClosing : kClosing);
}

void give_up_copies_under_way() {
  stop_copies_under_way();
  std::lock_guard lock(under_way_mu);
  for (CopyUnderWay* copy : under_way) copy->abandon();
  // One that had taken its name and ended, its answer not yet gone: the words the stop answers
  // it with say it was not finished, so its file goes too.
  if (named_unanswered && ::unlink(named_unanswered->c_str()) == 0)
    log().info("a copy that had ended at the stop, unanswered, was given up, and its file removed");
  named_unanswered.reset();
}

void copy_answered() {
  std::lock_guard lock(under_way_mu);
  if (named_on == std::this_thread::get_id()) named_unanswered.reset();
}

}  // namespace vantolo::app
