#include "shell/stop_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace vantolo::shell {

namespace {

// The descriptor of the StopSignals held now: a signal handler can reach nothing else.
std::atomic<int> current_fd{-1};
// How many handlers are between their read of current_fd and the end of their write: a
// descriptor is closed only once none is, or a handler on another thread could write into
// whatever file took its number.
std::atomic<int> in_handlers{0};

void raise_on(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  // Only a full counter refuses the write, and a full counter is readable already.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

extern "C" void vantolo_on_stop_signal(int) {
  const int saved = errno;
  in_handlers.fetch_add(1);
  raise_on(current_fd.load());
  in_handlers.fetch_sub(1);
  errno = saved;
}

bool readable(int fd, int timeout_ms) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

}  // namespace

StopSignals::StopSignals() {
  fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0) return;
  before_ = current_fd.exchange(fd_);
  if (readable(before_, 0)) ask();
  struct sigaction action {};
  action.sa_handler = vantolo_on_stop_signal;
  sigemptyset(&action.sa_mask);
  // A system call a signal cuts short goes on: the stop is read from the descriptor.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
  sigaction(SIGHUP, &action, &old_hup_);
}

StopSignals::~StopSignals() {
  if (fd_ < 0) return;
  // The one before takes the signals back first: a signal between the two steps reaches it.
  current_fd.store(before_);
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGHUP, &old_hup_, nullptr);
  if (asked()) raise_on(before_);
  while (in_handlers.load() != 0) std::this_thread::yield();
  ::close(fd_);
}

bool StopSignals::asked() const { return readable(fd_, 0); }

void StopSignals::ask() const { raise_on(fd_); }

void StopSignals::wait() const {
  while (fd_ >= 0 && !readable(fd_, -1)) {
  }
}

}  // namespace vantolo::shell
