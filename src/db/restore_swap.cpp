// The second half of a restore: the waiting database takes the live one's place.
#include "db/restore_swap.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/dates.hpp"
#include "core/log.hpp"

namespace vantolo::db {

namespace fs = std::filesystem;
using core::AppError;

namespace {

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

core::Status rename_over(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return core::fail(AppError::io(std::strerror(errno)));
  return {};
}

}  // namespace

core::Status swap_in_restore(const fs::path& data_dir, int64_t now_unix) {
  const fs::path waiting = data_dir / RESTORED_FILE;
  if (!has_metadata(waiting)) return {};

  const fs::path backups = data_dir / "backups";
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  const fs::path kept = backups / ("vantolo-before-restore-" + core::format_file_stamp(now_unix) + ".db");

  const fs::path live = data_dir / "vantolo.db";
  if (has_metadata(live)) {
    if (auto s = rename_over(live, kept); !s) return s;
  }
  // The old write-ahead log must never meet the restored file: SQLite would replay its frames
  // into it. Companions left by this swap or by one that crashed midway go with the kept copy,
  // and the swap stops if one of them cannot be moved.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = live;
    companion += suffix;
    if (!has_metadata(companion)) continue;
    fs::path target = kept;
    target += suffix;
    if (auto s = rename_over(companion, target); !s) return s;
  }

  if (auto s = rename_over(waiting, live); !s) return s;
  core::log_for("vantolo_lib::db::backup")
      .info("restored the records from a backup; the ones replaced are kept at {}", kept.string());
  return {};
}

}  // namespace vantolo::db
