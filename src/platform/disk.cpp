// Free space through statvfs: f_bavail, the blocks an unprivileged user may still take.
#include "platform/disk.hpp"

#include <sys/statvfs.h>

namespace vantolo::platform {

std::optional<uint64_t> free_bytes_available(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace vantolo::platform
