// The data folder's lock: flock(2) on the folder's own descriptor, and a note of where its holder
// is in a file beside.
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace vantolo::platform {

namespace fs = std::filesystem;
using core::AppError;

namespace {

std::mutex held_mu;
// The locks this program holds, by folder: flock excludes a second descriptor of the same
// program, so a second take must share the first.
std::map<std::string, std::weak_ptr<FolderLock>>& held() {
  static std::map<std::string, std::weak_ptr<FolderLock>> locks;
  return locks;
}

core::Status make_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return core::fail(AppError::io(std::strerror(errno)));
  return {};
}

// Writes `text` as the note, in place when the file is the folder's own regular file, so a
// reader never waits and sees the old note, none or the new one; anything else at its name (a
// link, a pipe, a folder, a file linked elsewhere too) is replaced, never opened to write.
void write_note(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    if (::ftruncate(fd, 0) == 0) {
      size_t at = 0;
      while (at < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    return;
  }
  if (fd >= 0) ::close(fd);
  (void)write_run_file(file, text, false, "vantolo_lib");
}

core::Result<std::shared_ptr<FolderLock>> take_lock(const fs::path& folder, bool wait);

}  // namespace

struct FolderLock::Made {
  static std::shared_ptr<FolderLock> make(int fd, std::string key, fs::path folder) {
    return std::shared_ptr<FolderLock>(new FolderLock(fd, std::move(key), std::move(folder)));
  }
};

namespace {

core::Result<std::shared_ptr<FolderLock>> take_lock(const fs::path& folder, bool wait) {
  VANTOLO_TRY(make_folder(folder));
  std::error_code ec;
  fs::path where = fs::weakly_canonical(folder, ec);
  const std::string key = (ec ? folder : where).string();
  {
    std::lock_guard lock(held_mu);
    if (auto mine = held()[key].lock()) return mine;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return core::fail(AppError::io(std::strerror(errno)));
  int got = 0;
  while ((got = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (got != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::shared_ptr<FolderLock>();
    return core::fail(AppError::io(std::strerror(err)));
  }
  // What a holder before this one noted (one killed leaves its note) is no longer so.
  write_note(folder / FOLDER_LOCK_FILE, "");
  auto made = FolderLock::Made::make(fd, key, folder);
  std::lock_guard lock(held_mu);
  held()[key] = made;
  return made;
}

}  // namespace

core::Result<std::shared_ptr<FolderLock>> FolderLock::try_take(const fs::path& folder) {
  return take_lock(folder, false);
}

core::Result<std::shared_ptr<FolderLock>> FolderLock::take(const fs::path& folder) {
  return take_lock(folder, true);
}

FolderLock::~FolderLock() {
  {
    std::lock_guard lock(held_mu);
    auto it = held().find(key_);
    if (it != held().end() && it->second.expired()) held().erase(it);
  }
  write_note(folder_ / FOLDER_LOCK_FILE, "");
  ::close(fd_);
}

void FolderLock::note(std::string_view text) { write_note(folder_ / FOLDER_LOCK_FILE, text); }

std::string folder_lock_note(const fs::path& folder) {
  OwnFile got = read_own_file(folder / FOLDER_LOCK_FILE, 4096);
  if (got.kind != OwnFile::Kind::File) return {};
  return core::trim(got.text);
}

}  // namespace vantolo::platform
