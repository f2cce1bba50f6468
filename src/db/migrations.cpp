// The migration runner and the copies kept before an upgrade.
#include "db/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "db/keystore.hpp"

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

Status run_migrations(Db& db, std::span<const std::string_view> steps, int64_t current) {
  for (size_t i = static_cast<size_t>(std::max<int64_t>(current, 0)); i < steps.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i) + 1;
    auto before = VANTOLO_TRY(count_fk_violations(db));

    auto batch =
        db.exec(fmt::format("BEGIN IMMEDIATE;\n{}\nPRAGMA user_version = {};", steps[i], n));
    if (!batch) {
      (void)db.exec("ROLLBACK;");
      return batch;
    }
    auto after = count_fk_violations(db);
    if (!after) {
      (void)db.exec("ROLLBACK;");
      return core::fail(after.error());
    }
    if (*after > before) {
      (void)db.exec("ROLLBACK;");
      return core::fail(AppError::invalid(fmt::format(
          "upgrade step {} would break {} records; it was not applied", n, *after - before)));
    }
    if (auto c = db.exec("COMMIT;"); !c) {
      (void)db.exec("ROLLBACK;");
      return c;
    }
    core::log_for("vantolo_lib::db::migrations").info("applied migration {}", n);
  }
  return {};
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
  VANTOLO_TRY(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  auto v = VANTOLO_TRY(schema_version(db));

  fs::path dir = (db_path.has_parent_path() ? db_path.parent_path() : fs::path(".")) / BACKUPS_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  fs::path copy = dir / fmt::format("vantolo-v{}-{}.db", v, core::format_file_stamp(now_unix));
  fs::copy_file(db_path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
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

Status upgrade_database(Db& db, const fs::path& db_path, int64_t now_unix) {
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
  auto run = run_migrations(db, MIGRATIONS(), v);
  if (was_on) {
    // Switched back even when a step failed; a failure here wins over the step's error.
    VANTOLO_TRY(db.exec("PRAGMA foreign_keys = ON;"));
  }
  return run;
}

}  // namespace vantolo::db
