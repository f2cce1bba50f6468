// The system's random source through getrandom(2), with /dev/urandom for kernels without it.
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/codes.hpp"

namespace vantolo::platform {

namespace {

// Reads until `out` is full; on false it may be partly written, so its bytes must not be used.
bool fill_from_urandom(std::span<uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A missing system call is the one error with a fallback; if that fails too, or on any other
      // error but EINTR, the program aborts, so a caller never gets a partly filled buffer.
      if (errno == ENOSYS && fill_from_urandom(out.subspan(done))) return;
      std::fputs("vantolo: the system's random source cannot be read\n", stderr);
      std::abort();
    }
    // getrandom may give fewer bytes than asked, so the loop goes on from `done`: 300 wanted and
    // 256 given leaves 44.
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  fill_random(out);
  return out;
}

std::string new_uuid_v7(int64_t unix_ms) {
  std::array<uint8_t, core::UUID_V7_RANDOM_BYTES> random{};
  fill_random(random);
  return core::uuid_v7(unix_ms, random);
}

}  // namespace vantolo::platform
