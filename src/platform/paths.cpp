// The per-user folders of the XDG base-directory rules.
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vantolo::platform {

namespace fs = std::filesystem;

namespace {

core::Result<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return core::fail(core::AppError::io("the home folder of this user cannot be found"));
}

// An XDG variable counts only when it holds an absolute path.
core::Result<fs::path> base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  auto h = VANTOLO_TRY(home());
  return h / fallback;
}

}  // namespace

core::Result<fs::path> data_dir(std::string_view identifier) {
  auto b = VANTOLO_TRY(base("XDG_DATA_HOME", ".local/share"));
  return b / identifier;
}

core::Result<fs::path> log_dir(std::string_view identifier) {
  auto b = VANTOLO_TRY(base("XDG_STATE_HOME", ".local/state"));
  return b / identifier / "logs";
}

}  // namespace vantolo::platform
