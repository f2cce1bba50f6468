// The migration runner and the copies kept before an upgrade.
#include "db/migrations.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/keystore.hpp"
#include "db/passphrase.hpp"
#include "platform/files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/test_gate.hpp"

namespace vantolo::db::detail {
const std::vector<std::string_view>& embedded_migrations();
}

namespace vantolo::db {

namespace fs = std::filesystem;

std::span<const std::string_view> MIGRATIONS() { return detail::embedded_migrations(); }

Result<int64_t> count_fk_violations(Db& db) {
  auto n = VANTOLO_TRY(db.query_int("SELECT count(*) FROM pragma_foreign_key_check"));
  return n.value_or(0);
}

Result<int64_t> schema_version(Db& db) {
  auto v = VANTOLO_TRY(db.query_int("PRAGMA user_version"));
  return v.value_or(0);
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

AppError engine_error(sqlite3* h) {
  return core::error_from_db(sqlite3_extended_errcode(h), sqlite3_errmsg(h));
}

// One statement with one text parameter, each row handed to `row`.
Status each_row(Db& db, const char* sql, const std::string* arg,
                const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(), sql, -1, &st, nullptr) != SQLITE_OK)
    return core::fail(engine_error(db.raw()));
  if (arg) sqlite3_bind_text(st, 1, arg->data(), static_cast<int>(arg->size()), SQLITE_TRANSIENT);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return core::fail(engine_error(db.raw()));
  return {};
}

// What the statements of a step reach, as the engine reports each one while it prepares it:
// the tables whose rows or definition they change (triggers' statements included).
struct Reach {
  std::set<std::string> tables;  // lower case
  bool unknown = false;          // something else: only the whole database's check will do
  // An ALTER TABLE, which the engine reports under the table's name before the statement: a
  // rename's new name is only known from the schema after it.
  bool alters = false;
};

int note_reach(void* data, int action, const char* a, const char* b, const char*, const char*) {
  auto* reach = static_cast<Reach*>(data);
  const auto add = [&](const char* table) {
    if (table != nullptr && !std::string_view(table).starts_with("sqlite_"))
      reach->tables.insert(lower(table));
  };
  switch (action) {
  case SQLITE_INSERT:
  case SQLITE_UPDATE:
  case SQLITE_DELETE:
  case SQLITE_CREATE_TABLE:
  case SQLITE_DROP_TABLE:
    add(a);
    break;
  case SQLITE_ALTER_TABLE:  // the schema's name, the table's
    reach->alters = true;
    add(b);
    break;
  case SQLITE_DROP_INDEX:  // a parent's key may go with its index
    add(b);
    break;
  case SQLITE_READ:
  case SQLITE_SELECT:
  case SQLITE_FUNCTION:
  case SQLITE_RECURSIVE:
  case SQLITE_CREATE_INDEX:
  case SQLITE_CREATE_TRIGGER:
  case SQLITE_DROP_TRIGGER:
  case SQLITE_CREATE_VIEW:
  case SQLITE_DROP_VIEW:
  case SQLITE_TRANSACTION:
  case SQLITE_SAVEPOINT:
  case SQLITE_ANALYZE:
  case SQLITE_REINDEX:
    break;
  case SQLITE_PRAGMA:
    if (a == nullptr || lower(a) != "user_version") reach->unknown = true;
    break;
  default:
    reach->unknown = true;
  }
  return SQLITE_OK;
}

// The tables of the schema now, by their lower-case names.
Result<std::set<std::string>> table_names(Db& db) {
  std::set<std::string> names;
  VANTOLO_TRY(each_row(db, "SELECT lower(name) FROM sqlite_master WHERE type = 'table'", nullptr,
                       [&](sqlite3_stmt* st) {
                         names.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                       }));
  return names;
}

// The broken references of each table, as far as the run has counted them; a table that is not
// counted has not changed since the run began, nor have the tables it refers to. A step's check
// compares the tables it reached (and those that refer to them) before and after it. Counts are
// kept by name: a table renamed within a step leaves its count before the step under its old
// name (which holds nothing after it), and its new name, which named no table before the step,
// begins at none; so each broken reference is counted once before the step and once after.
class BrokenReferences {
 public:
  explicit BrokenReferences(Db& db) : db_(db) {}

  void begin_step() {
    step_.clear();
    step_whole_ = false;
  }

  // Before a statement that reaches `reach`: each table it reaches, and each table that refers
  // to one of them, counted as it is before the statement (once: later it is known).
  Status before(const Reach& reach) {
    if (reach.unknown) {
      step_whole_ = true;
      return all_known_ ? Status{} : count_whole();
    }
    for (const auto& table : reach.tables) {
      VANTOLO_TRY(count(table));
      std::vector<std::string> children;
      VANTOLO_TRY(each_row(db_,
                           "SELECT DISTINCT lower(m.name) FROM sqlite_master m, "
                           "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND "
                           "lower(f.\"table\") = ?1",
                           &table, [&](sqlite3_stmt* st) {
                             children.emplace_back(
                                 reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                           }));
      for (const auto& child : children) VANTOLO_TRY(count(child));
    }
    return {};
  }

  // After a statement that altered a table: the names that it gave to tables (`before` being
  // the schema's names before it) held no table before the step.
  Status after_alter(const std::set<std::string>& before) {
    auto now = VANTOLO_TRY(table_names(db_));
    for (const auto& name : now) {
      if (before.contains(name) || step_.contains(name)) continue;
      step_.insert(name);
      counts_[name] = 0;
    }
    return {};
  }

  // The tables that held broken references when the run first counted them, and how many: what
  // was there before the upgrade.
  const std::map<std::string, int64_t>& found_before() const { return found_; }

  // After the step: the broken references of what it reached, before it and now.
  Result<std::pair<int64_t, int64_t>> compare() {
    int64_t before = 0, after = 0;
    if (step_whole_) {
      for (const auto& [table, n] : counts_) before += n;
      counts_.clear();
      VANTOLO_TRY(count_whole());
      for (const auto& [table, n] : counts_) after += n;
      return std::pair{before, after};
    }
    for (const auto& table : step_) {
      int64_t& n = counts_[table];
      before += n;
      n = VANTOLO_TRY(count_now(table));
      after += n;
    }
    return std::pair{before, after};
  }

  struct Saved {
    std::map<std::string, int64_t> counts;
    bool all_known;
  };
  Saved save() const { return {counts_, all_known_}; }
  // The step was undone: what was counted within it no longer holds.
  void restore(Saved saved) {
    counts_ = std::move(saved.counts);
    all_known_ = saved.all_known;
  }

 private:
  Status count(const std::string& table) {
    step_.insert(table);
    if (counts_.contains(table)) return {};
    const int64_t n = VANTOLO_TRY(count_now(table));
    counts_[table] = n;
    if (n > 0) found_.emplace(table, n);
    return {};
  }

  Result<int64_t> count_now(const std::string& table) {
    int64_t exists = 0;
    VANTOLO_TRY(each_row(db_,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                         "lower(name) = ?1",
                         &table, [&](sqlite3_stmt* st) { exists = sqlite3_column_int64(st, 0); }));
    if (exists == 0) return int64_t{0};
    int64_t n = 0;
    VANTOLO_TRY(each_row(db_, "SELECT count(*) FROM pragma_foreign_key_check(?1)", &table,
                         [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0); }));
    return n;
  }

  // Every table at once; a table counted before keeps what it holds (its count before the step).
  Status count_whole() {
    std::map<std::string, int64_t> all;
    VANTOLO_TRY(each_row(db_,
                         "SELECT lower(\"table\"), count(*) FROM pragma_foreign_key_check "
                         "GROUP BY 1",
                         nullptr, [&](sqlite3_stmt* st) {
                           all[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
                               sqlite3_column_int64(st, 1);
                         }));
    for (const auto& [table, n] : all)
      if (!counts_.contains(table)) found_.emplace(table, n);
    for (auto& [table, n] : counts_) all[table] = n;
    counts_ = std::move(all);
    all_known_ = true;
    return {};
  }

  Db& db_;
  std::map<std::string, int64_t> counts_;
  bool all_known_ = false;  // counts_ holds every table with a broken reference
  // Kept when a step is undone: what was counted before it still held before the run.
  std::map<std::string, int64_t> found_;
  std::set<std::string> step_;
  bool step_whole_ = false;
};

// The step's statements one at a time; before each, what it reaches is counted.
Status run_statements(Db& db, std::string_view sql, BrokenReferences& refs) {
  std::string text(sql);
  const char* at = text.c_str();
  while (*at != '\0') {
    Reach reach;
    sqlite3_set_authorizer(db.raw(), note_reach, &reach);
    sqlite3_stmt* st = nullptr;
    const char* rest = nullptr;
    const int prepared = sqlite3_prepare_v2(db.raw(), at, -1, &st, &rest);
    sqlite3_set_authorizer(db.raw(), nullptr, nullptr);
    if (prepared != SQLITE_OK) return core::fail(engine_error(db.raw()));
    at = rest;
    if (st == nullptr) continue;  // white space or a comment
    if (auto counted = refs.before(reach); !counted) {
      sqlite3_finalize(st);
      return counted;
    }
    std::set<std::string> names;
    if (reach.alters) {
      auto listed = table_names(db);
      if (!listed) {
        sqlite3_finalize(st);
        return core::fail(listed.error());
      }
      names = std::move(*listed);
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return core::fail(engine_error(db.raw()));
    if (reach.alters) VANTOLO_TRY(refs.after_alter(names));
  }
  return {};
}

// One step inside the run's transaction, under a savepoint of its own: the step and its version
// number land together, or neither does. Only the tables the step reaches are checked for
// broken references (the whole database when it does something else).
Status run_one_migration(Db& db, std::string_view step, int64_t n, BrokenReferences& refs) {
  auto kept = refs.save();
  refs.begin_step();
  auto undo = [&] {
    refs.restore(std::move(kept));
    // An error that ended the whole transaction (the engine rolls back on some) leaves no
    // savepoint to go back to; the caller sees that the transaction is gone.
    if (db.in_transaction()) (void)db.exec("ROLLBACK TO migration_step; RELEASE migration_step;");
  };
  VANTOLO_TRY(db.exec("SAVEPOINT migration_step;"));
  Status batch = run_statements(db, step, refs);
  if (batch) batch = db.exec(fmt::format("PRAGMA user_version = {};", n));
  if (!batch) {
    undo();
    return batch;
  }
  auto counted = refs.compare();
  if (!counted) {
    undo();
    return core::fail(counted.error());
  }
  const auto [before, after] = *counted;
  if (after > before) {
    undo();
    return core::fail(AppError::invalid(fmt::format(
        "upgrade step {} would break {} records; it was not applied", n, after - before)));
  }
  if (auto r = db.exec("RELEASE migration_step;"); !r) {
    undo();
    return r;
  }
  return {};
}

// References broken before the upgrade are the shop's records as they were: the upgrade goes
// on, and a later look at the records knows where they are.
void log_found_before(const BrokenReferences& refs) {
  const auto& found = refs.found_before();
  if (found.empty()) return;
  std::string tables;
  for (const auto& [table, n] : found)
    tables += fmt::format("{}{} {}", tables.empty() ? "" : ", ", table, n);
  core::log_for("vantolo_lib::db::migrations")
      .warn("the records held broken references before this upgrade, left as they were: {}",
            tables);
}

// `say_found`: whether this run logs the references it finds broken from before (a run again
// after the engine undid the first says nothing more).
Status run_steps(Db& db, std::span<const std::string_view> steps, int64_t current, bool say_found) {
  const size_t first = static_cast<size_t>(std::max<int64_t>(current, 0));
  if (first >= steps.size()) return {};
  VANTOLO_TRY(db.exec("BEGIN IMMEDIATE;"));
  size_t done = first;
  Status outcome;
  BrokenReferences refs(db);
  for (; done < steps.size(); ++done) {
    outcome = run_one_migration(db, steps[done], static_cast<int64_t>(done) + 1, refs);
    if (!outcome) break;
  }
  if (say_found) log_found_before(refs);
  if (!db.in_transaction()) {
    // The engine rolled back the whole transaction: the steps that had passed are applied again
    // on their own, and the failure stands.
    if (!outcome && done > first) (void)run_steps(db, steps.first(done), current, false);
    return outcome;
  }
  if (auto c = db.exec("COMMIT;"); !c) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK;");
    return c;
  }
  auto& log = core::log_for("vantolo_lib::db::migrations");
  for (size_t i = first; i < done; ++i) log.info("applied migration {}", i + 1);
  return outcome;
}

}  // namespace

// Every pending step goes in one transaction and one commit (a new database takes all of them,
// and each commit costs a sync of the log to disk). A step that fails is undone to its
// savepoint and the steps before it are still committed, as if each had been committed alone; a
// crash before the commit leaves the database at the version it had, whole.
Status run_migrations(Db& db, std::span<const std::string_view> steps, int64_t current) {
  return run_steps(db, steps, current, true);
}

bool is_upgrade_copy(std::string_view name) {
  return name.starts_with("vantolo-v") && name.ends_with(".db");
}

bool is_half_made_copy(std::string_view name) {
  return name.starts_with("vantolo-v") && name.find(".db.part") != std::string_view::npos;
}

Result<std::vector<fs::path>> list_upgrade_copies(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_upgrade_copy(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

Result<fs::path> backup_before_upgrade(Db& db, const fs::path& db_path, int64_t now_unix) {
  auto v = VANTOLO_TRY(schema_version(db));

  fs::path dir = (db_path.has_parent_path() ? db_path.parent_path() : fs::path(".")) / BACKUPS_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  fs::path copy = dir / fmt::format("vantolo-v{}-{}.db", v, core::format_file_stamp(now_unix));
  // The installer starts moments after this copy, and a power cut then must not leave the
  // rollback copy empty: written under a name no listing takes, synced, then renamed into place.
  // The file alone would lack the sales still in the write-ahead log, and a reader's snapshot
  // keeps a checkpoint from moving them: the engine copies the database as this connection
  // sees it instead.
  fs::path part = copy;
  part += ".part";
  Status kept = copy_under_own_key(db, part);
  if (kept) kept = rename_durably(part, copy);
  if (!kept) {
    fs::remove(part, ec);
    return core::fail(kept.error());
  }
  core::log_for("vantolo_lib::db")
      .info("before upgrading the database: copy kept at {}", copy.string());

  auto copies = VANTOLO_TRY(list_upgrade_copies(dir));
  std::vector<std::pair<std::optional<fs::file_time_type>, fs::path>> dated;
  for (auto& p : copies) {
    auto t = fs::last_write_time(p, ec);
    dated.emplace_back(ec ? std::nullopt : std::optional(t), p);
  }
  // Newest first; copies whose time cannot be read go last.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    return a.first.has_value() && !b.first.has_value();
  });
  for (size_t i = 5; i < dated.size(); ++i) fs::remove(dated[i].second, ec);
  return copy;
}

namespace {

// Whether the database holds no schema entry at all: only then is the fresh schema its whole
// history.
Result<bool> database_is_empty(Db& db) {
  auto n = VANTOLO_TRY(db.query_int("SELECT count(*) FROM sqlite_master"));
  return n.value_or(0) == 0;
}

Status make_fresh_schema(Db& db, const FreshSchema& fresh) {
  auto made = db.exec(fmt::format("BEGIN IMMEDIATE;\n{}\nPRAGMA user_version = {};\nCOMMIT;",
                                  fresh.sql, fresh.version));
  if (!made) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK;");
    return made;
  }
  auto& log = core::log_for("vantolo_lib::db::migrations");
  for (int64_t n = 1; n <= fresh.version; ++n) log.info("applied migration {}", n);
  return {};
}

}  // namespace

namespace {

// The data folder held for one start's upgrade: the folder's one lock, the program's own (shared
// when the program holds it already), so no second program ever takes the first one's copy
// under way for a leftover.
class UpgradeLock {
 public:
  explicit UpgradeLock(const fs::path& folder) {
    if (auto taken = platform::FolderLock::take(folder)) held_ = std::move(*taken);
  }

 private:
  std::shared_ptr<platform::FolderLock> held_;
};

// The copies a start cut off while writing them: never whole, never named as copies.
void remove_half_made_copies(const fs::path& backups) {
  for (const std::string& name : platform::remove_files_named(backups, is_half_made_copy))
    core::log_for("vantolo_lib::db")
        .info("removed {}, a copy left unfinished by a start that was cut off", name);
}

// The whole copy that a start cut off during its upgrade made (named in the note), when this
// start's copy is of the same version: the records have not been upgraded since, and the new
// copy holds them as they are now.
void remove_superseded_copy(const fs::path& backups, std::string_view noted, int64_t version,
                            const fs::path& made) {
  const std::string name(core::trim(noted));
  if (!is_upgrade_copy(name) || fs::path(name).filename().string() != name ||
      !name.starts_with(fmt::format("vantolo-v{}-", version)) || name == made.filename().string())
    return;
  std::error_code ec;
  if (fs::remove(backups / name, ec))
    core::log_for("vantolo_lib::db")
        .info("removed {}, a copy made by a start cut off during its upgrade; {} takes its place",
              name, made.filename().string());
}

// The note a start cut off during its upgrade left, read without waiting: a pipe in its place
// would hold this start for ever, before its copy. Anything but a file there is logged and taken
// away, so the note can be written.
std::optional<std::string> read_note(const fs::path& note) {
  platform::OwnFile got = platform::read_own_file(note);
  if (got.kind == platform::OwnFile::Kind::NotAFile) {
    core::log_for("vantolo_lib::db")
        .warn("{} in the data folder is not a file; it is removed and the file written again",
              note.filename().string());
    if (auto s = platform::remove_not_a_file(note); !s)
      core::log_for("vantolo_lib::db")
          .warn("{} in the data folder could not be removed: {}", note.filename().string(),
                s.error().message());
  }
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  return std::move(got.text);
}

}  // namespace

Status upgrade_database(Db& db, const fs::path& db_path, int64_t now_unix,
                        std::optional<FreshSchema> fresh) {
  const fs::path folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  const fs::path note = folder / UPGRADE_NOTE_FILE;
  UpgradeLock held(folder);
  remove_half_made_copies(folder / BACKUPS_DIR);
  auto v = VANTOLO_TRY(schema_version(db));
  if (v > SCHEMA_VERSION) {
    return core::fail(AppError::invalid(
        "this database was made by a newer version of the app: install the latest version"));
  }
  if (v == SCHEMA_VERSION) {
    // An upgrade done but cut off before its note went: its copy is the one to keep.
    (void)platform::remove_file_durably(note);
    return {};
  }
  if (v >= 1) {
    const std::optional<std::string> noted = read_note(note);
    const fs::path copy = VANTOLO_TRY(backup_before_upgrade(db, db_path, now_unix));
    platform::pass_test_gate(UPGRADE_NOTE_FILE);
    // Whatever stands in its place (a pipe, a link, a folder) is replaced, never written through.
    if (auto s = platform::write_run_file(note, copy.filename().string() + "\n", false,
                                          "vantolo_lib::db");
        !s)
      core::log_for("vantolo_lib::db")
          .warn("the upgrade under way is not noted: {}", s.error().message());
    if (noted) remove_superseded_copy(folder / BACKUPS_DIR, *noted, v, copy);
  }
  auto fk = VANTOLO_TRY(db.query_int("PRAGMA foreign_keys"));
  const bool was_on = fk.value_or(0) != 0;
  VANTOLO_TRY(db.exec("PRAGMA foreign_keys = OFF;"));
  Status run;
  auto empty = v == 0 && fresh && fresh->version == SCHEMA_VERSION ? database_is_empty(db)
                                                                   : Result<bool>(false);
  if (!empty)
    run = core::fail(empty.error());
  else if (*empty)
    run = make_fresh_schema(db, *fresh);
  else
    run = run_migrations(db, MIGRATIONS(), v);
  if (was_on) {
    // Switched back even when a step failed; a failure here wins over the step's error.
    VANTOLO_TRY(db.exec("PRAGMA foreign_keys = ON;"));
  }
  if (run) (void)platform::remove_file_durably(note);
  return run;
}

}  // namespace vantolo::db
