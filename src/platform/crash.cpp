// One crash line per failure: panics, uncaught failures and fatal signals, written without
// allocating so that the signal path can use the same writer.
#include "platform/crash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "core/text.hpp"
#include "platform/threads.hpp"

namespace vantolo::platform {

namespace {

// Set once at install: the signal path may neither allocate nor format.
char g_crash_path[4096];
char g_version[256];  // already JSON-escaped
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[32];
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Set by the terminate handler: the abort it ends in is the same failure, already written.
std::atomic<bool> g_terminate_reported{false};
std::atomic<bool> g_in_signal{false};

struct Line {
  char buf[8192];
  size_t n = 0;
  void put(char c) {
    if (n < sizeof buf) buf[n++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void put_digits(long long v, int width) {
    char tmp[24];
    int i = 0;
    if (v < 0) v = 0;
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && i < 20);
    while (i < width) tmp[i++] = '0';
    while (i > 0) put(tmp[--i]);
  }
  // JSON string contents.
  void put_escaped(const char* s, size_t len) {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c == '\n') {
        put("\\n");
      } else if (c < 0x20) {
        put("\\u00");
        put(hex[c >> 4]);
        put(hex[c & 15]);
      } else {
        put(static_cast<char>(c));
      }
    }
  }
};

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "2026-03-01T14:05:09.250+00:00": a fraction only when it is not zero, as 3, 6 or 9 digits.
void put_time(Line& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long days = ts.tv_sec / 86400;
  long long rem = ts.tv_sec % 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  line.put_digits(y, 4);
  line.put('-');
  line.put_digits(m, 2);
  line.put('-');
  line.put_digits(d, 2);
  line.put('T');
  line.put_digits(rem / 3600, 2);
  line.put(':');
  line.put_digits(rem % 3600 / 60, 2);
  line.put(':');
  line.put_digits(rem % 60, 2);
  long ns = ts.tv_nsec;
  if (ns != 0) {
    line.put('.');
    if (ns % 1'000'000 == 0)
      line.put_digits(ns / 1'000'000, 3);
    else if (ns % 1000 == 0)
      line.put_digits(ns / 1000, 6);
    else
      line.put_digits(ns, 9);
  }
  line.put("+00:00");
}

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void on_terminate() {
  bool already = false;
  std::string message = "panic";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const ThreadPanic&) {
      already = true;  // written when it was raised
    } catch (const std::exception& e) {
      message = core::clip_text(e.what(), 300);
    } catch (...) {
    }
  } else {
    message = "std::terminate called";
  }
  if (!already) write_crash_report(message.c_str(), "std::terminate", 0);
  g_terminate_reported.store(true);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

const char* signal_text(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "fatal signal SIGSEGV";
  case SIGABRT:
    return "fatal signal SIGABRT";
  case SIGBUS:
    return "fatal signal SIGBUS";
  case SIGFPE:
    return "fatal signal SIGFPE";
  case SIGILL:
    return "fatal signal SIGILL";
  }
  return "fatal signal";
}

void on_signal(int sig) {
  // One line per failure: an abort after a reported terminate, or a second fault while this
  // handler runs, is the same failure.
  if (!g_terminate_reported.load() && !g_in_signal.exchange(true))
    write_crash_report(signal_text(sig), "signal", static_cast<unsigned>(sig));
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
}

}  // namespace

void write_crash_report(const char* message, const char* file, unsigned line_no) noexcept {
  if (!g_installed.load()) return;
  // Trim, then clip to 300 code points without splitting one.
  const char* msg = message ? message : "panic";
  size_t len = std::strlen(msg);
  while (len > 0 && is_space(static_cast<unsigned char>(*msg))) ++msg, --len;
  while (len > 0 && is_space(static_cast<unsigned char>(msg[len - 1]))) --len;
  size_t count = 0, cut = len;
  for (size_t i = 0; i < len; ++i) {
    if ((static_cast<unsigned char>(msg[i]) & 0xC0) != 0x80) {
      if (count == 300) {
        cut = i;
        break;
      }
      ++count;
    }
  }
  Line line;
  line.put("{\"at\":\"");
  put_time(line);
  line.put("\",\"location\":\"");
  line.put_escaped(file, std::strlen(file));
  line.put(':');
  line.put_digits(line_no, 1);
  line.put("\",\"message\":\"");
  line.put_escaped(msg, cut);
  if (cut < len) line.put("\xE2\x80\xA6");
  line.put("\",\"thread\":");
  const char* name = this_thread_name();
  if (name[0]) {
    line.put('"');
    line.put_escaped(name, std::strlen(name));
    line.put('"');
  } else if (is_main_thread()) {
    line.put("\"main\"");
  } else {
    line.put("null");
  }
  line.put(",\"version\":\"");
  line.put(g_version);
  line.put("\"}\n");
  if (line.n == sizeof line.buf) return;  // never a cut record

  // Never held nor led elsewhere: a pipe no one reads, a link or a device in the file's place
  // takes no record.
  int fd =
      ::open(g_crash_path,
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > CRASH_FILE_LIMIT) {
    ::close(fd);
    return;
  }
  ssize_t ignored = ::write(fd, line.buf, line.n);  // one write: lines of two threads never mix
  (void)ignored;
  (void)::fsync(fd);
  ::close(fd);
}

void install_crash_handler(const std::filesystem::path& data_dir, std::string_view version) {
  if (g_installed.exchange(true)) return;
  std::string path = (data_dir / CRASH_FILE).string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s", path.c_str());
  Line v;
  v.put_escaped(version.data(), std::min<size_t>(version.size(), 60));
  std::memcpy(g_version, v.buf, v.n);
  g_version[v.n] = '\0';
  // The installing thread's alternate stack; named threads get their own.
  static char* stack = new char[kCrashAltStackSize];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kCrashAltStackSize;
  ::sigaltstack(&ss, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
}

}  // namespace vantolo::platform
