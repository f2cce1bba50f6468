// The installer started with posix_spawn in a new session: glibc's posix_spawn reports a failed
// exec through its return value, so a missing or refused file is answered here, not lost in
// the child.
#include "platform/launch.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

extern char** environ;

namespace vantolo::platform {

std::string launch_error_text(int error) {
  switch (error) {
  case ENOENT:
  case ENOTDIR:
    return "the update file has gone missing";
  case EACCES:
  case EPERM:
    return "the computer wouldn't let the installer start, so the update wasn't installed";
  default:
    return fmt::format("the computer couldn't start the installer (code {})", error);
  }
}

std::expected<void, std::string> launch_installer(const std::filesystem::path& installer) {
  struct stat st {};
  if (::stat(installer.c_str(), &st) != 0) return std::unexpected(launch_error_text(errno));
  if ((st.st_mode & S_IXUSR) == 0 && ::chmod(installer.c_str(), st.st_mode | S_IXUSR) != 0) {
    return std::unexpected(launch_error_text(errno));
  }
  std::string path = installer.string();
  std::vector<std::string> args{path};
  args.insert(args.end(), INSTALLER_ARGS.begin(), INSTALLER_ARGS.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the terminal or window manager ending this program does not end it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(launch_error_text(rc));
  return {};
}

}  // namespace vantolo::platform
