// Whole-file reads, and whole-file writes over plain descriptors, retrying interrupted writes.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"

namespace vantolo::platform {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace fs = std::filesystem;
using core::AppError;
using core::Status;

namespace {

AppError io_error(int err) { return AppError::io(std::strerror(err)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The folder that holds `path`, synced: a rename or removal in it outlives a power cut.
void sync_folder_of(const fs::path& path) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

OwnFile read_own_file(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // What stands there when it does not open: a link that leads nowhere (or round in a
    // circle), a socket, or a file this user may not read.
    struct stat st {};
    const int err = errno;
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {OwnFile::Kind::NotAFile, {}};
    return {OwnFile::Kind::Unreadable, {}, err};
  }
  OwnFile out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out = {OwnFile::Kind::Unreadable, {}, errno};
  } else if (!S_ISREG(st.st_mode)) {
    out.kind = OwnFile::Kind::NotAFile;
  } else {
    out.kind = OwnFile::Kind::File;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || out.text.size() + static_cast<size_t>(n) > limit) {
        out = {OwnFile::Kind::Unreadable, {}, n < 0 ? errno : EFBIG};
        break;
      }
      if (n == 0) break;
      out.text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

OwnFile read_own_file_or_clear(const fs::path& path, size_t limit, std::string_view log_target) {
  OwnFile got = read_own_file(path, limit);
  if (got.kind == OwnFile::Kind::NotAFile) {
    core::log_for(log_target)
        .warn("{} in the data folder is not a file; it is taken as a damaged file and removed",
              path.filename().string());
    (void)remove_not_a_file(path);
  }
  return got;
}

Status remove_not_a_file(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (ec) return core::fail(AppError::io(ec.message()));
  if (type == fs::file_type::directory)
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  sync_folder_of(path);
  return {};
}

Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(io_error(errno));
  auto s = write_all(fd, bytes);
  if (::close(fd) != 0 && s) return core::fail(io_error(errno));
  return s;
}

namespace {

// The whole of `bytes` in the file `tmp` opened with `flags` (mode 0600 and no other when
// `secret`), synced to the disk; a file that could not be written whole is removed.
Status write_synced(const fs::path& tmp, int flags, std::string_view bytes, bool secret) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, secret ? 0600 : 0644);
  if (fd < 0) return core::fail(io_error(errno));
  // An earlier, crashed attempt may have left the temporary file with other bits.
  if (secret) (void)::fchmod(fd, 0600);
  auto s = write_all(fd, bytes);
  if (s && ::fsync(fd) != 0) s = core::fail(io_error(errno));
  if (::close(fd) != 0 && s) s = core::fail(io_error(errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

// The bytes to `tmp` (mode 0600 and no other when `secret`), synced, renamed over `path`, and
// the folder synced: a crash or a power cut leaves either the old file or the whole new one.
Status replace_durably(const fs::path& tmp, const fs::path& path, std::string_view bytes,
                       bool secret) {
  if (auto s = write_synced(tmp, O_TRUNC, bytes, secret); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::fail(io_error(err));
  }
  sync_folder_of(path);
  return {};
}

}  // namespace

Status write_secret_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  return replace_durably(tmp, path, bytes, true);
}

Status remove_file_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(io_error(errno));
  }
  sync_folder_of(path);
  return {};
}

Status replace_file_durably(const fs::path& tmp, const fs::path& path, std::string_view bytes) {
  return replace_durably(tmp, path, bytes, false);
}

namespace {

constexpr std::string_view RUN_TMP_MARK = ".new-";

// ".<name>.new-<16 hex digits>": hidden, and never a name the program reads.
fs::path fresh_run_tmp(const fs::path& path) {
  static std::atomic<uint64_t> made{0};
  std::array<uint8_t, 8> tail{};
  fill_random(std::span<uint8_t>(tail.data(), 6));
  const uint64_t n = made.fetch_add(1);
  tail[6] = static_cast<uint8_t>(n >> 8);
  tail[7] = static_cast<uint8_t>(n);
  return path.parent_path() /
         ("." + path.filename().string() + std::string(RUN_TMP_MARK) + core::hex_encode(tail));
}

}  // namespace

bool is_run_file_leftover(const std::string& name) {
  static const std::regex own(R"(\..+\.new-[0-9a-f]{16})");
  return std::regex_match(name, own);
}

void remove_run_file_leftovers(const fs::path& folder) {
  for (const std::string& name : remove_files_named(folder, is_run_file_leftover))
    core::log_for("vantolo_lib")
        .info("removed {}, a file left half-written by a run cut off", name);
}

Status write_run_file(const fs::path& path, std::string_view bytes, bool secret,
                      std::string_view log_target) {
  const fs::path tmp = fresh_run_tmp(path);
  // O_EXCL never follows a link at the new name, and makes a file no one else has open.
  if (auto s = write_synced(tmp, O_EXCL | O_NOFOLLOW | O_NONBLOCK, bytes, secret); !s) return s;
  // rename replaces a link, a pipe or a device node itself; only a folder stands in its way.
  struct stat was {};
  if (::lstat(path.c_str(), &was) == 0 && !S_ISREG(was.st_mode) && !S_ISDIR(was.st_mode))
    core::log_for(log_target)
        .warn("{} in the data folder is not a file; it is removed and the file written again",
              path.filename().string());
  for (int tries = 0;; ++tries) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) break;
    const int err = errno;
    struct stat st {};
    if (tries == 0 && (err == EISDIR || err == ENOTEMPTY || err == EEXIST) &&
        ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      core::log_for(log_target)
          .warn("{} in the data folder is not a file; it is removed and the file written again",
                path.filename().string());
      if (auto gone = remove_not_a_file(path); gone) continue;
    }
    ::unlink(tmp.c_str());
    return core::fail(io_error(err));
  }
  sync_folder_of(path);
  return {};
}

std::vector<std::string>
remove_files_named(const fs::path& folder, const std::function<bool(const std::string&)>& matches) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code kind;
    if (!matches(name) || !it->is_regular_file(kind)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) removed.push_back(std::move(name));
  }
  return removed;
}

}  // namespace vantolo::platform
