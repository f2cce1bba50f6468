/*
 * Holds the caller in a blocking write-only open of a FIFO, which returns once a reader opens it;
 * with no folder set, it returns at once.
 */
#include "platform/test_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantolo::platform {

namespace {

// Set once before any other thread runs, read only after.
std::filesystem::path& gates() {
  static std::filesystem::path folder;
  return folder;
}

}  // namespace

void open_test_gates(const std::filesystem::path& folder) { gates() = folder; }

void pass_test_gate(std::string_view moment) {
  if (gates().empty()) return;
  const std::filesystem::path gate = gates() / std::string(moment);
  struct stat st {};
  if (::lstat(gate.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd = -1;
  // A signal can interrupt the waiting open with EINTR; without the retry the program would pass
  // the gate early.
  do fd = ::open(gate.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
}

}  // namespace vantolo::platform
