// The log outputs on a real folder: private modes whatever the umask, and records that reach
// the file at once, so a killed program leaves them behind.
#include "core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/product.hpp"
#include "startup/startup.hpp"
#include "support/file_modes.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;

TEST(Logging, FolderAndFilesArePrivateUnderAnOpenUmask) {
  testing::TempDir tmp;
  const fs::path logs = tmp.path() / "state" / "logs";
  {
    testing::OpenUmask open_umask;
    ASSERT_TRUE(startup::configure_logging(logs));
    // Past the size limit, so a file set aside and a fresh one are made too.
    const std::string big(20'000, 'x');
    for (int i = 0; i < 110; ++i) core::log_for("vantolo_lib::test").info("{}", big);
  }
  core::set_log_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  EXPECT_EQ(mode_of(logs), 0700u);
  ASSERT_TRUE(fs::exists(logs / "vantolo.1.log"));
  for (const char* name : {"vantolo.log", "vantolo.1.log"})
    EXPECT_EQ(mode_of(logs / name), 0600u) << name;
}

// The real program, killed with SIGKILL once it serves: its log file holds the start line and
// the last record written before the kill.
TEST(Logging, RecordsSurviveAKill) {
  testing::TempDir tmp;
  const fs::path home = tmp.path();
  fs::create_directories(home / "data");
  fs::create_directories(home / "state");
  const fs::path out = home / "stdout.txt";
  std::string data = "XDG_DATA_HOME=" + (home / "data").string();
  std::string state = "XDG_STATE_HOME=" + (home / "state").string();
  std::string homevar = "HOME=" + home.string();
  char* envp[] = {data.data(),
                  state.data(),
                  homevar.data(),
                  const_cast<char*>("DISPLAY="),
                  const_cast<char*>("VANTOLO_POST_OFFICE=http://127.0.0.1:9"),
                  nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(VANTOLO_TEST_BINARY), const_cast<char*>("--serve"),
                  const_cast<char*>("0"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VANTOLO_TEST_BINARY, &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Serving means start-up is over: its last record (the last migration) is written.
  bool serving = false;
  for (int i = 0; i < 600 && !serving; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serving = testing::read_file(out).find("http://127.0.0.1:") != std::string::npos;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(serving) << testing::read_file(out);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string log = testing::read_file(home / "state" / std::string(core::APP_IDENTIFIER) /
                                             "logs" / "vantolo.log");
  EXPECT_NE(log.find(std::string("Vantolo ") + std::string(core::product_version()) + " starting"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("applied migration 10"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantolo
