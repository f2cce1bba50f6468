// Tests that load the machine on purpose (floods of connections and commands from many addresses)
// and measure how the others are served beside it take turns: with two of them at once, each
// would measure the other's flood as well as its own. Held for the fixture's life, from before
// its program starts; other tests still run beside it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace vantolo::testing {

class LoadAlone {
 public:
  LoadAlone() : fd_(::open("/tmp/vantolo-tests-load.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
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
