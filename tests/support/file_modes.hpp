// File permissions as the tests check them: a path's mode bits, and an open umask for the span of
// a test, so that only the modes the program asks for count.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace vantolo::testing {

// The permission bits of the path itself (a link is not followed); 07777 when it is not there.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The process's umask is 000 while one of these lives, and what it was after.
class OpenUmask {
 public:
  OpenUmask() : saved_(::umask(0)) {}
  ~OpenUmask() { ::umask(saved_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace vantolo::testing
