// Tests that load the machine on purpose (floods of connections and commands from many addresses)
// and measure how the others are served beside it take turns: with two of them at once, each
// would measure the other's flood as well as its own. Held for the fixture's life, from before
// its program starts; other tests still run beside it. The lock is a file in the temporary folder
// (TMPDIR, else /tmp): runs given folders of their own, each on cores of its own, keep apart.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vantolo::testing {

class LoadAlone {
 public:
  LoadAlone()
      : fd_(::open((std::filesystem::temp_directory_path() / "vantolo-tests-load.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the load tests' lock file");
    while (::flock(fd_, LOCK_EX) != 0) {
    }
  }
  ~LoadAlone() { ::close(fd_); }
  LoadAlone(const LoadAlone&) = delete;
  LoadAlone& operator=(const LoadAlone&) = delete;

 private:
  int fd_;
};

}  // namespace vantolo::testing
