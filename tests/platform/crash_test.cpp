// The crash file: one line per failure, from a panic on a named thread, a fatal signal and an
// uncaught failure, each in a child process so the hook is this test's own.
#include "platform/crash.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/threads.hpp"

namespace vantolo::platform {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "vantolo-crash-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<nlohmann::json> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Runs `body` in a child process with the hook installed; answers its wait status.
template <typename F> int in_child(const fs::path& dir, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts from the system's own actions, so the hook chains to them and not to a
    // sanitizer's handler, which would exit instead of dying by the signal.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
    install_crash_handler(dir, "9.9.9");
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CrashFile, PanicEndsOnlyItsThreadAndNamesIt) {
  Dir dir;
  int status = in_child(dir.path, [] {
    std::thread t = spawn_named_thread("orrinde-test-crash",
                                       [] { panic("  the test crash \"on purpose\"  "); });
    t.join();
    ::_exit(7);  // still alive after the thread ended
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  auto lines = lines_of(dir.path / CRASH_FILE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["thread"], "orrinde-test-crash");
  EXPECT_EQ(lines[0]["message"], "the test crash \"on purpose\"");
  EXPECT_EQ(lines[0]["version"], "9.9.9");
  EXPECT_TRUE(lines[0]["location"].get<std::string>().find("crash_test.cpp:") != std::string::npos);
  std::vector<std::string> keys;
  for (auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "location", "message", "thread", "version"}));
  EXPECT_TRUE(lines[0]["at"].get<std::string>().ends_with("+00:00"));
  struct stat st {};
  ::stat((dir.path / CRASH_FILE).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashFile, FatalSignalWritesOneLineAndStillKills) {
  Dir dir;
  int status = in_child(dir.path, [] {
    // A real fault on a page that may not be touched (a null store would be caught by UBSan
    // before it reached the processor).
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto lines = lines_of(dir.path / CRASH_FILE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "fatal signal SIGSEGV");
  EXPECT_EQ(lines[0]["thread"], "main");
}

TEST(CrashFile, TerminateWritesOneLineNotTwo) {
  Dir dir;
  int status = in_child(dir.path, [] {
    std::thread t([] { throw std::runtime_error("nobody caught this"); });
    t.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto lines = lines_of(dir.path / CRASH_FILE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "nobody caught this");
  EXPECT_TRUE(lines[0]["thread"].is_null());
}

TEST(CrashFile, LongMessagesAreClippedAndAFullFileTakesNoMore) {
  Dir dir;
  { std::ofstream(dir.path / CRASH_FILE) << std::string(CRASH_FILE_LIMIT + 1, 'x'); }
  int status = in_child(dir.path, [] {
    std::thread t = spawn_named_thread("w", [] { panic("full"); });
    t.join();
  });
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(fs::file_size(dir.path / CRASH_FILE), static_cast<uintmax_t>(CRASH_FILE_LIMIT + 1));

  Dir other;
  in_child(other.path, [] {
    std::thread t = spawn_named_thread("w", [] { panic(std::string(301, 'a')); });
    t.join();
  });
  auto lines = lines_of(other.path / CRASH_FILE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], std::string(300, 'a') + "\u2026");
}

}  // namespace
}  // namespace vantolo::platform
