// The second half of a restore: the waiting database takes the live one's place.
#include "db/restore_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "db/keystore.hpp"
#include "platform/files.hpp"

namespace vantolo::db {

namespace fs = std::filesystem;
using core::AppError;

namespace {

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

core::Status rename_over(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return core::fail(AppError::io(std::strerror(errno)));
  return {};
}

// A kept file holds the shop's records like the live one: this user's alone, whatever mode an
// older version gave it.
core::Status keep(const fs::path& from, const fs::path& to) {
  VANTOLO_TRY(rename_over(from, to));
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::chmod(to.c_str(), 0600);
  return {};
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// "YYYYMMDD-HHMMSS" and nothing else: the marker's text becomes part of a file name.
bool is_stamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

std::optional<std::string> read_stamp(const fs::path& marker) {
  // Read without waiting; what is not a file there is a damaged stamp, made again.
  platform::OwnFile got = platform::read_own_file_or_clear(marker, 64, "vantolo_lib::db::backup");
  if (got.kind != platform::OwnFile::Kind::File || !is_stamp(got.text)) return std::nullopt;
  return std::move(got.text);
}

// The stamp of an interrupted swap, or a new one recorded (synced) before anything moves.
core::Result<std::string> swap_stamp(const fs::path& marker, int64_t now_unix) {
  if (auto kept = read_stamp(marker)) return *kept;
  std::string stamp = core::format_file_stamp(now_unix);
  VANTOLO_TRY(platform::write_secret_file(marker, stamp));
  return stamp;
}

}  // namespace

core::Status swap_in_restore(const fs::path& data_dir, int64_t now_unix) {
  return swap_in_restore(data_dir, now_unix, [](int) {});
}

core::Status swap_in_restore(const fs::path& data_dir, int64_t now_unix,
                             const std::function<void(int)>& before_rename) {
  const fs::path waiting = data_dir / RESTORED_FILE;
  const fs::path marker = data_dir / SWAP_STAMP_FILE;
  if (!has_metadata(waiting)) {
    // Left by a swap that ended after its last rename.
    std::error_code ec;
    fs::remove(marker, ec);
    return {};
  }

  const fs::path backups = data_dir / BACKUPS_DIR;
  VANTOLO_TRY(create_private_dir(backups));
  if (std::error_code ec; !fs::is_directory(backups, ec)) {
    return core::fail(AppError::io(std::strerror(ENOTDIR)));
  }
  auto stamp = VANTOLO_TRY(swap_stamp(marker, now_unix));
  const fs::path kept = backups / ("vantolo-before-restore-" + stamp + ".db");

  int renames = 0;
  const fs::path live = data_dir / DB_FILE;
  if (has_metadata(live)) {
    before_rename(renames++);
    VANTOLO_TRY(keep(live, kept));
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
    before_rename(renames++);
    VANTOLO_TRY(keep(companion, target));
  }

  before_rename(renames++);
  VANTOLO_TRY(rename_over(waiting, live));
  sync_dir(backups);
  sync_dir(data_dir);
  std::error_code ec;
  fs::remove(marker, ec);
  core::log_for("vantolo_lib::db::backup")
      .info("restored the records from a backup; the ones replaced are kept at {}", kept.string());
  return {};
}

}  // namespace vantolo::db
