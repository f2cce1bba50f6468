// Restart on request: end the running loop, then exec the program again with its arguments.
#include "shell/restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.hpp"

namespace vantolo::shell {

namespace {
constexpr const char* HANDOFF_ENV = "VANTOLO_HANDOFF_FD";

// The shell module's two locks, this and the command bridge's queue lock, are leaves: each is
// taken with the other not held, and no command or quitter runs under either.
std::mutex quit_mu;
std::function<void()> quitter;  // guarded by quit_mu
std::atomic<bool> requested{false};
std::optional<detail::Handoff> pending;  // guarded by quit_mu
std::atomic<bool> taken{false};

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  if (args.empty()) args.emplace_back("vantolo");
  return args;
}

// The program's own file by its real path: exec'ing /proc/self/exe would name the new process
// "exe" in the process list.
std::string own_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !std::filesystem::exists(p, ec)) return "/proc/self/exe";  // replaced or deleted
  return p.string();
}

// Sockets and files opened without close-on-exec (Asio's among them) must not leak into the new
// program: it would find its own port still held by the old listener.
void close_on_exec_all_but(int keep) {
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    int fd = -1;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err == std::errc{} && fd > 2 && fd != keep) fds.push_back(fd);
  }
  for (int fd : fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Writes the handoff into a pipe whose read end the new program inherits; answers that end.
int write_handoff(const detail::Handoff& h) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::string text = std::to_string(h.port) + " " + h.token + "\n";
  // A few dozen bytes fit in the pipe's buffer: the write cannot block.
  ssize_t n = write(fds[1], text.data(), text.size());
  close(fds[1]);
  if (n != static_cast<ssize_t>(text.size())) {
    close(fds[0]);
    return -1;
  }
  int flags = fcntl(fds[0], F_GETFD);
  fcntl(fds[0], F_SETFD, flags & ~FD_CLOEXEC);
  return fds[0];
}

}  // namespace

void detail::set_loop_quitter(std::function<void()> quit) {
  std::lock_guard lock(quit_mu);
  quitter = std::move(quit);
}

bool detail::restart_requested() { return requested.load(); }

void detail::set_handoff(std::optional<Handoff> handoff) {
  std::lock_guard lock(quit_mu);
  pending = std::move(handoff);
}

std::optional<detail::Handoff> detail::take_handoff() {
  if (taken.exchange(true)) return std::nullopt;
  const char* env = std::getenv(HANDOFF_ENV);
  if (env == nullptr) return std::nullopt;
  std::string_view text = env;
  int fd = -1;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), fd);
  unsetenv(HANDOFF_ENV);
  if (err != std::errc{} || fd <= 2) return std::nullopt;
  std::string raw;
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || raw.size() > 1024) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto space = raw.find(' ');
  auto end = raw.find('\n');
  if (space == std::string::npos || end == std::string::npos || end < space) return std::nullopt;
  unsigned port = 0;
  auto [pend, perr] = std::from_chars(raw.data(), raw.data() + space, port);
  if (perr != std::errc{} || pend != raw.data() + space || port == 0 || port > 65535) {
    return std::nullopt;
  }
  Handoff h;
  h.port = static_cast<uint16_t>(port);
  h.token = raw.substr(space + 1, end - space - 1);
  if (h.token.empty()) return std::nullopt;
  return h;
}

void detail::exec_self() {
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::optional<Handoff> h;
  {
    std::lock_guard lock(quit_mu);
    h = pending;
  }
  int keep = -1;
  if (h) {
    keep = write_handoff(*h);
    if (keep >= 0) setenv(HANDOFF_ENV, std::to_string(keep).c_str(), 1);
  }
  close_on_exec_all_but(keep);
  std::fflush(nullptr);
  std::string path = own_path();
  execv(path.c_str(), argv.data());
  std::perror("vantolo: restart failed");
  if (keep >= 0) {
    unsetenv(HANDOFF_ENV);
    close(keep);
  }
}

void restart_app() {
  requested = true;
  std::function<void()> quit;
  {
    std::lock_guard lock(quit_mu);
    quit = quitter;
  }
  if (quit) {
    quit();
  } else {
    detail::exec_self();
  }
}

void quit_app() {
  std::function<void()> quit;
  {
    std::lock_guard lock(quit_mu);
    quit = quitter;
  }
  if (quit) quit();
}

}  // namespace vantolo::shell
