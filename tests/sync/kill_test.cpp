// A till process that sells and runs rounds, killed by SIGKILL at random moments: after each
// restart one round on each till leaves both with the same rows, every row once, and nothing
// left queued.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include "sync_fixture.hpp"

extern char** environ;

namespace vantolo::sync::test {
namespace {

using namespace std::chrono_literals;

// The child: sells and syncs until it is killed. Runs only when the parent starts it.
TEST(SyncKill, Child) {
  const char* dir = std::getenv("VANTOLO_KILL_DIR");
  if (!dir) GTEST_SKIP() << "started by SyncKill.RoundsSurviveSigkill only";
  Till till{std::filesystem::path(dir)};
  till.owner_id = std::getenv("VANTOLO_KILL_OWNER");
  const std::string item = std::getenv("VANTOLO_KILL_ITEM");
  till.clock->set_unix(std::time(nullptr));
  ASSERT_TRUE(app::sign_in(*till.app, till.owner_id, "1234"));
  // Signed in: from here on a kill meets selling and syncing, however slow the start was.
  std::ofstream(std::getenv("VANTOLO_KILL_READY")).put('1');
  for (;;) {
    for (int i = 0; i < 5; ++i) till.sell(item, 1);
    (void)till.round();
  }
}

// The child's temporary folders go in `tmp`, which the parent removes: a child killed mid-sale
// never removes its own.
pid_t spawn_child(const std::string& dir, const std::string& owner, const std::string& item,
                  const std::filesystem::path& ready, const std::filesystem::path& tmp) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env = {"TMPDIR=" + tmp.string(), "VANTOLO_KILL_DIR=" + dir,
                                  "VANTOLO_KILL_OWNER=" + owner, "VANTOLO_KILL_ITEM=" + item,
                                  "VANTOLO_KILL_READY=" + ready.string()};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SyncKill.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data());
  return pid;
}

TEST(SyncKill, RoundsSurviveSigkillAtRandomMoments) {
  testing::Hub hub;
  testing::TempDir folder;
  testing::TempDir marks;
  const std::string a_dir = folder.path().string();
  const auto ready = marks.path() / "ready";
  { auto made = testing::make_test_db(folder.path()); }
  std::string owner, item;
  Till b;
  {
    Till a{folder.path()};
    a.set_up_shop();
    a.link(hub, a.shop_id, "A");
    item = a.item("Soap", 100'000);
    ASSERT_TRUE(a.round());
    owner = a.owner_id;
    b.join(hub, a);
  }  // from here on only the child writes A's folder

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> wait_ms(50, 600);
  int64_t sales = 0;
  for (int kill = 1; kill <= 30; ++kill) {
    std::filesystem::remove(ready);
    pid_t child = spawn_child(a_dir, owner, item, ready, marks.path());
    ASSERT_GT(child, 0);
    // The random moment is counted from the child's sign-in, not from its start, which a
    // loaded machine or the sanitizers can stretch past the longest wait.
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended before selling";
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the child never signed in at kill " << kill;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself at kill " << kill;

    Till a{std::filesystem::path(a_dir)};
    auto ra = a.round();
    ASSERT_TRUE(ra) << "kill " << kill << ": " << ra.error().debug();
    auto rb = b.round();
    ASSERT_TRUE(rb) << "kill " << kill << ": " << rb.error().debug();
    EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0) << kill;
    for (const auto& t : core::SYNC_TABLES) {
      if (t.name == "devices" || t.name == "count_flags") continue;  // each till's own
      ASSERT_EQ(a.rows(t), b.rows(t)) << "kill " << kill << ", table " << t.name;
    }
    EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_rows WHERE tbl = 'sales'"),
              a.count("SELECT count(*) FROM sales"))
        << kill;
    sales = b.count("SELECT count(*) FROM sales");
  }
  // The child did sell and sync between the kills: more than a sale a kill on average, which a
  // loaded machine that stretches every sale still reaches.
  EXPECT_GT(sales, 30);
}

}  // namespace
}  // namespace vantolo::sync::test
