// Start-up care of the data folder: its mode, the leftovers of a cut-off restore and the modes
// of the files that hold the shop's records or their key.
#include "db/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "db/keystore.hpp"
#include "db/restore_swap.hpp"

namespace vantolo::db {

namespace fs = std::filesystem;

namespace {

// Only a regular file is narrowed, never what a link points at.
void narrow_file(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) != 0600) (void)::chmod(p.c_str(), 0600);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Status prepare_data_folder(const fs::path& dir) {
  VANTOLO_TRY(create_private_dir(dir));
  // A folder this user may use but not change (made by another account) still starts: its
  // files keep their own modes.
  if (::chmod(dir.c_str(), 0700) != 0) {
    core::log_for("vantolo_lib::db")
        .warn("couldn't make the data folder private: {}", std::strerror(errno));
  }

  // A restore cut off while it wrote its copy: the next restore would replace it, but until
  // then it holds the shop's records for nothing.
  const fs::path part = dir / RESTORED_PART_FILE;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path p = part;
    p += suffix;
    remove_quietly(p);
  }

  for (std::string_view name : {DB_FILE, KEY_FILE, RESTORED_FILE}) {
    narrow_file(dir / name);
    if (name != KEY_FILE) {
      for (const char* suffix : {"-wal", "-shm"}) narrow_file(dir / (std::string(name) + suffix));
    }
  }
  const fs::path backups = dir / BACKUPS_DIR;
  struct stat st {};
  if (::lstat(backups.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)::chmod(backups.c_str(), 0700);
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
      narrow_file(it->path());
    }
  }
  return {};
}

Result<Db> open_private_database(const fs::path& path) {
  // A file that cannot be made here is left for the engine's open to report.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return Db::open(path);
}

}  // namespace vantolo::db
