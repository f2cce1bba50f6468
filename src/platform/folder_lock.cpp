// The data folder's lock: flock(2) on a regular file opened without following a link.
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

// The lock file's descriptor, a regular file's; what stands there in its place is taken away
// once.
core::Result<int> open_lock_file(const fs::path& file) {
  for (int tries = 0;; ++tries) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    if (fd >= 0) {
      ::close(fd);
      err = EINVAL;
    }
    if (tries > 0 || (err != ELOOP && err != EISDIR && err != EINVAL && err != ENXIO))
      return core::fail(AppError::io(std::strerror(err)));
    core::log_for("vantolo_lib")
        .warn("{} in the data folder is not a file; it is removed and the file written again",
              file.filename().string());
    VANTOLO_TRY(remove_not_a_file(file));
  }
}

core::Result<std::shared_ptr<FolderLock>> take_lock(const fs::path& folder, bool wait);

}  // namespace

struct FolderLock::Made {
  static std::shared_ptr<FolderLock> make(int fd, std::string key) {
    return std::shared_ptr<FolderLock>(new FolderLock(fd, std::move(key)));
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
  const int fd = VANTOLO_TRY(open_lock_file(folder / FOLDER_LOCK_FILE));
  int got = 0;
  while ((got = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (got != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::shared_ptr<FolderLock>();
    return core::fail(AppError::io(std::strerror(err)));
  }
  auto made = FolderLock::Made::make(fd, key);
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
  ::close(fd_);
}

void FolderLock::note(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) return;
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string folder_lock_note(const fs::path& folder) {
  OwnFile got = read_own_file(folder / FOLDER_LOCK_FILE, 4096);
  if (got.kind != OwnFile::Kind::File) return {};
  return core::trim(got.text);
}

}  // namespace vantolo::platform
