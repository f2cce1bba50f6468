// A named pipe put where a piece of work opens a file: the work's open waits until the test
// opens the other end, so a test holds that work at a known point (a lock it holds, a write on
// its way) without any timing, and lets it go when it has looked.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/test_gate.hpp"

namespace vantolo::testing {

// This test program's folder of test gates, opened at its first call: a test file calls it as
// its globals are made, before any thread runs.
inline const std::filesystem::path& test_gates() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path f =
        std::filesystem::temp_directory_path() / ("vantolo-gates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f);
    platform::open_test_gates(f);
    return f;
  }();
  return folder;
}

class FifoGate {
 public:
  explicit FifoGate(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  const std::filesystem::path& path() const { return path_; }

  // Waits until thread `tid` of this process sleeps in an open, which only the gate makes it do.
  static void wait_until_held(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (;;) {
      if (sleeping(task) && in_open(task)) return;
      std::this_thread::yield();
    }
  }

  // Waits until some thread of this process sleeps in an open, for work on a pool whose thread
  // the test cannot name; false when none has within `limit`.
  static bool wait_until_any_held(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string task = t.path().string();
        if (sleeping(task) && in_open(task)) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // The held work opened the pipe to write: its bytes are read to their end and given back.
  std::string release_writer() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("the gate's reading end did not open");
    std::string got = read_to_end(fd);
    ::close(fd);
    return got;
  }

  // For work in another process, whose threads the test cannot watch: the reading end is opened
  // at once and held, so the work's open does not wait whether it has come yet or not, and its
  // bytes are read to their end once it has written them and closed. Gives up on a writer that
  // has not come within `limit`.
  std::string release_writer_of_another_process(std::chrono::milliseconds limit) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("the gate's reading end did not open");
    // A reading end that has never had a writer reports neither bytes nor a hang-up: the poll
    // waits for the writer's first bytes, or for its close when it wrote none.
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    std::string got;
    if (ready > 0) {
      ::fcntl(fd, F_SETFL, 0);
      got = read_to_end(fd);
    }
    ::close(fd);
    return got;
  }

  // The held work opened the pipe to read: it reads an empty file.
  void release_reader() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("the gate's writing end did not open");
    ::close(fd);
  }

  // The calling thread's id, as wait_until_held takes it.
  static pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

 private:
  // What the writer sends until it closes its end.
  static std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  static std::string read_text(const std::string& file) {
    std::ifstream in(file);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool sleeping(const std::string& task) {
    // The state follows the name in parentheses, which may itself hold spaces.
    std::string stat = read_text(task + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  }
  static bool in_open(const std::string& task) {
    std::istringstream fields(read_text(task + "/syscall"));
    long number = -1;
    fields >> number;
#ifdef SYS_open
    if (number == SYS_open) return true;
#endif
    return number == SYS_openat;
  }

  std::filesystem::path path_;
};

}  // namespace vantolo::testing
