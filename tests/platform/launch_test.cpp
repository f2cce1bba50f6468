// Starting the installer: the real file started as its own program in a session of its own
// with the installer's arguments, and every way it can fail put in a sentence.
#include "platform/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantolo::platform {
namespace {

namespace fs = std::filesystem;

std::string wait_for_file(const fs::path& p) {
  // The installer runs on its own: wait (boundedly) until it has written its record.
  for (int i = 0; i < 1000 && !fs::exists(p.string() + ".done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantolo-launch-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Launch, StartsTheInstallerWithItsArgumentsInItsOwnSession) {
  auto installer = dir_ / "vantolo-1.2.0-setup.exe";
  auto record = dir_ / "argv.txt";
  // Downloaded files come without the execute bit.
  std::ofstream(installer)
      << "#!/bin/sh\n"
      << "{ printf '%s|' \"$0\" \"$@\"; echo; cut -d' ' -f6 /proc/$$/stat; } > '" << record.string()
      << "'\n"
      << "touch '" << record.string() << ".done'\n";
  fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);

  auto r = launch_installer(installer);
  ASSERT_TRUE(r) << r.error();
  std::string got = wait_for_file(record);
  std::istringstream lines(got);
  std::string argv, session;
  std::getline(lines, argv);
  std::getline(lines, session);
  EXPECT_EQ(argv, installer.string() + "|/P|/UPDATE|/R|");
  EXPECT_NE(std::stol(session), static_cast<long>(::getsid(0)));
  EXPECT_TRUE((fs::status(installer).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(Launch, EachFailureIsASentence) {
  auto plain = dir_ / "not-a-program.exe";
  std::ofstream(plain) << "\x7f"
                          "garbage that is no program";
  auto folder = dir_ / "a-folder";
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {dir_ / "missing-setup.exe", "the update file has gone missing"},
      {plain / "below-a-file", "the update file has gone missing"},
      {folder, "the computer wouldn't let the installer start, so the update wasn't installed"},
      {plain, "the computer couldn't start the installer (code 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = launch_installer(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace
}  // namespace vantolo::platform
