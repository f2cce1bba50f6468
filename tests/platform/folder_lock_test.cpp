// One program per data folder: the lock another program holds is refused without waiting, is
// shared within a program, and goes with its program however that program ends.
#include "platform/folder_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace vantolo::platform {
namespace {

namespace fs = std::filesystem;

struct LockScratch {
  fs::path path;
  LockScratch() {
    std::string tmpl = (fs::temp_directory_path() / "vantolo-lock-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~LockScratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  LockScratch(const LockScratch&) = delete;
  LockScratch& operator=(const LockScratch&) = delete;
};

// Another program that takes the folder's lock, notes `note` and waits to be killed; its pid once
// it holds the lock.
pid_t holder(const fs::path& folder, const std::string& note) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto held = FolderLock::try_take(folder);
    if (!held || !*held) ::_exit(3);
    (*held)->note(note);
    char one = 1;
    (void)::write(ready[1], &one, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool held = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  return held ? pid : -1;
}

TEST(FolderLock, IsRefusedWhileAnotherProgramHoldsItAndFreeOnceItIsKilled) {
  LockScratch scratch;
  const fs::path folder = scratch.path / "data" / "com.vantolo.pos";
  const pid_t other = holder(folder, "http://127.0.0.1:8080/");
  ASSERT_GT(other, 0);
  const auto before = std::chrono::steady_clock::now();
  auto refused = FolderLock::try_take(folder);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(folder_lock_note(folder), "http://127.0.0.1:8080/");

  // A kill -9 leaves no lock behind.
  ASSERT_EQ(::kill(other, SIGKILL), 0);
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);
  auto mine = FolderLock::try_take(folder);
  ASSERT_TRUE(mine && *mine);
  // Within this program the lock is one: an upgrade's take shares it rather than waiting on it.
  auto again = FolderLock::take(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), mine->get());
}

TEST(FolderLock, TakesThePlaceOfWhatIsNoFile) {
  LockScratch scratch;
  const fs::path elsewhere = scratch.path / "elsewhere";
  std::ofstream(elsewhere) << "theirs";
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    const fs::path folder = scratch.path / ("data" + std::to_string(kind));
    fs::create_directories(folder);
    const fs::path at = folder / FOLDER_LOCK_FILE;
    if (kind == 0) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    if (kind == 1) fs::create_directories(at / "inner");
    if (kind == 2) fs::create_symlink(elsewhere, at);
    auto held = FolderLock::try_take(folder);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_NE(*held, nullptr);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
  }
  std::ifstream in(elsewhere);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "theirs");
}

}  // namespace
}  // namespace vantolo::platform
