// Chaining std::terminate and the fatal signals through one crash line.
#include "platform/crash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace vantolo::platform {

namespace {

// Kept as plain buffers: the signal path may not allocate.
char g_crash_path[4096];
char g_version[64];
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[32];
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void append_line(const char* line, size_t n) {
  if (!g_crash_path[0]) return;
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line, n);
  (void)ignored;
  ::close(fd);
}

// JSON string contents with the characters that need escaping escaped.
void escape_into(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += c;
      }
    }
  }
}

void on_terminate() {
  std::string message = "uncaught failure";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  write_crash_report(message);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_signal(int sig) {
  // Async-signal-safe: a fixed line built without allocation.
  char line[256];
  int n = std::snprintf(line, sizeof line, "{\"version\":\"%s\",\"message\":\"fatal signal %d\"}\n",
                        g_version, sig);
  if (n > 0)
    append_line(line,
                static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
}

}  // namespace

void write_crash_report(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = "{\"at\":\"";
  line += when;
  line += "\",\"version\":\"";
  escape_into(line, g_version);
  line += "\",\"message\":\"";
  escape_into(line, message);
  line += "\"}\n";
  append_line(line.data(), line.size());
}

void install_crash_handler(const std::filesystem::path& data_dir, std::string_view version) {
  std::string path = (data_dir / CRASH_FILE).string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s", path.c_str());
  std::snprintf(g_version, sizeof g_version, "%.*s", static_cast<int>(version.size()),
                version.data());
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
}

}  // namespace vantolo::platform
