// A receipt printer for tests: the far end of a pseudo-terminal, whose port name is what the
// printing code opens, and which reads back what reached it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vantolo::testing {

class FakePrinter {
 public:
  FakePrinter() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    port_ = ::ptsname(master_);
    held_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // no hang-up between jobs
    EXPECT_GE(held_, 0);
  }
  ~FakePrinter() {
    ::close(held_);
    ::close(master_);
  }
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;
  const std::string& port() const { return port_; }

  // Reads until n bytes came, pausing after each `chunk` like a slow printer; a port quiet for
  // ten seconds ends the wait so a fault fails instead of hanging.
  std::string read(size_t n, size_t chunk = SIZE_MAX,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::string got;
    size_t since_pause = 0;
    char buf[8192];
    for (int idle = 0; got.size() < n && idle < 100;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      const size_t want = std::min({sizeof buf, n - got.size(), chunk - since_pause});
      const ssize_t k = ::read(master_, buf, want);
      if (k <= 0) continue;
      got.append(buf, static_cast<size_t>(k));
      since_pause += static_cast<size_t>(k);
      if (since_pause >= chunk) {
        std::this_thread::sleep_for(pause);
        since_pause = 0;
      }
    }
    return got;
  }
  bool has_unread() const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int master_ = -1;
  int held_ = -1;
  std::string port_;
};

}  // namespace vantolo::testing
