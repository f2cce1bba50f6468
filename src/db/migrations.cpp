// The migration runner and the copies kept before an upgrade.
#include "db/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "db/keystore.hpp"
#include "db/passphrase.hpp"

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

// One step inside the run's transaction, under a savepoint of its own: the step and its version
// number land together, or neither does.
Status run_one_migration(Db& db, std::string_view step, int64_t n) {
  auto before = VANTOLO_TRY(count_fk_violations(db));
  auto undo = [&db] {
    // An error that ended the whole transaction (the engine rolls back on some) leaves no
    // savepoint to go back to; the caller sees that the transaction is gone.
    if (db.in_transaction()) (void)db.exec("ROLLBACK TO migration_step; RELEASE migration_step;");
  };
  auto batch =
      db.exec(fmt::format("SAVEPOINT migration_step;\n{}\nPRAGMA user_version = {};", step, n));
  if (!batch) {
    undo();
    return batch;
  }
  auto after = count_fk_violations(db);
  if (!after) {
    undo();
    return core::fail(after.error());
  }
  if (*after > before) {
    undo();
    return core::fail(AppError::invalid(fmt::format(
        "upgrade step {} would break {} records; it was not applied", n, *after - before)));
  }
  if (auto r = db.exec("RELEASE migration_step;"); !r) {
    undo();
    return r;
  }
  return {};
}

}  // namespace

// Every pending step goes in one transaction and one commit (a new database takes all of them,
// and each commit costs a sync of the log to disk). A step that fails is undone to its
// savepoint and the steps before it are still committed, as if each had been committed alone; a
// crash before the commit leaves the database at the version it had, whole.
Status run_migrations(Db& db, std::span<const std::string_view> steps, int64_t current) {
  const size_t first = static_cast<size_t>(std::max<int64_t>(current, 0));
  if (first >= steps.size()) return {};
  VANTOLO_TRY(db.exec("BEGIN IMMEDIATE;"));
  size_t done = first;
  Status outcome;
  for (; done < steps.size(); ++done) {
    outcome = run_one_migration(db, steps[done], static_cast<int64_t>(done) + 1);
    if (!outcome) break;
  }
  if (!db.in_transaction()) {
    // The engine rolled back the whole transaction: the steps that had passed are applied again
    // on their own, and the failure stands.
    if (!outcome && done > first) (void)run_migrations(db, steps.first(done), current);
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

bool is_upgrade_copy(std::string_view name) {
  return name.starts_with("vantolo-v") && name.ends_with(".db");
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

Status upgrade_database(Db& db, const fs::path& db_path, int64_t now_unix,
                        std::optional<FreshSchema> fresh) {
  auto v = VANTOLO_TRY(schema_version(db));
  if (v > SCHEMA_VERSION) {
    return core::fail(AppError::invalid(
        "this database was made by a newer version of the app: install the latest version"));
  }
  if (v == SCHEMA_VERSION) return {};
  if (v >= 1) {
    VANTOLO_TRY(backup_before_upgrade(db, db_path, now_unix));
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
  return run;
}

}  // namespace vantolo::db
