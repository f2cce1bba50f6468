// The set-up hook on a real data folder: first start, a waiting restore, a newer database.
#include "startup/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/app.hpp"
#include "app/sales/last_stop.hpp"
#include "app/sync_state.hpp"
#include "commands/dispatcher.hpp"
#include "core/log.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"
#include "orrinde/supervisor.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_server.hpp"
#include "support/test_db.hpp"
#include "sync/transport.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;

core::Status start(const fs::path& dir, commands::AppState& state) {
  startup::SetupOptions options;
  options.data_dir = dir;
  options.clock = std::make_shared<app::FixedClock>(1'700'000'000);
  return startup::setup_app(options, state);
}

// The link's agent a start began, stopped and joined: a test that ends with it still running
// leaves a thread behind at the process's exit.
void stop_agent(commands::AppState& state) {
  if (auto till = state.get()) orrinde::stop_orrinde_agent(*till);
}

TEST(SetupApp, FirstStartMakesKeyDatabaseAndDeviceAndRegistersTheApp) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "com.vantolo.pos";
  commands::AppState state;
  ASSERT_TRUE(start(dir, state));
  ASSERT_TRUE(state.get());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(dir / "db.key"), 64u);
  EXPECT_FALSE(fs::exists(dir / "backups"));
  EXPECT_FALSE(state.get()->shared().device_id().empty());
  EXPECT_EQ(state.get()->data_dir(), dir);
  // The till's App holds the process's one HTTP sync transport, the one phone sessions share.
  EXPECT_EQ(state.get()->transport(), startup::process_sync_transport());
  EXPECT_NE(dynamic_cast<sync::HttpSyncTransport*>(state.get()->transport().get()), nullptr);
}

// The background loop started by the hook ends when stopped, in the middle of its pause: no
// thread of the program is left running past shutdown.
TEST(SetupApp, BackgroundLoopStopsAtShutdown) {
  testing::TempDir tmp;
  startup::BackgroundLoop loop;
  startup::SetupOptions options;
  options.data_dir = tmp.path();
  options.clock = std::make_shared<app::FixedClock>(1'700'000'000);
  options.background = &loop;
  commands::AppState state;
  ASSERT_TRUE(startup::setup_app(options, state));
  EXPECT_TRUE(loop.running());
  std::weak_ptr<app::App> app = state.get();
  state.manage(nullptr);
  loop.stop();
  EXPECT_FALSE(loop.running());
  // The loop's hold on the App went with its thread.
  EXPECT_TRUE(app.expired());
}

TEST(SetupApp, WaitingRestoreIsSwappedInAndTheReplacedFilesAreKept) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  std::string restored_device;
  {
    // What a restore leaves: a database under this till's key, with its own device id.
    auto db = testing::make_test_db(dir);
    ASSERT_TRUE(db.exec("INSERT INTO device_local (id, device_id) VALUES (1, 'restored-device')"));
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  fs::rename(dir / "vantolo.db", dir / "vantolo.restored.db");
  fs::remove(dir / "vantolo.db-wal");
  fs::remove(dir / "vantolo.db-shm");
  std::ofstream(dir / "vantolo.db") << "old";
  std::ofstream(dir / "vantolo.db-wal") << "stale";
  std::ofstream(dir / "vantolo.db-shm") << "stale";

  commands::AppState state;
  auto s = start(dir, state);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(state.get()->shared().device_id(), "restored-device");
  const fs::path kept = dir / "backups" / "vantolo-before-restore-20231114-221320.db";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(kept.string() + "-wal"));
  EXPECT_TRUE(fs::exists(kept.string() + "-shm"));
  EXPECT_FALSE(fs::exists(dir / "vantolo.restored.db"));
}

TEST(SetupApp, RefusalsEndTheStartWithTheirTexts) {
  {
    testing::TempDir tmp;
    {
      auto db = testing::make_test_db(tmp.path());
      ASSERT_TRUE(db.exec("PRAGMA user_version = " + std::to_string(db::SCHEMA_VERSION + 1)));
    }
    commands::AppState state;
    auto s = start(tmp.path(), state);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "this database was made by a newer version of the app: install the latest version");
    EXPECT_FALSE(state.get());
    EXPECT_FALSE(fs::exists(tmp.path() / "backups"));
  }
  {
    testing::TempDir tmp;
    { auto db = testing::make_test_db(tmp.path()); }
    fs::remove(tmp.path() / "db.key");
    commands::AppState state;
    auto s = start(tmp.path(), state);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "encryption key error: the database exists but its key file is missing");
    EXPECT_FALSE(fs::exists(tmp.path() / "db.key"));
  }
}

// A pipe where one of the start's own small files belongs would hold a plain read for ever (an
// upgrading start before its copy, with the page on "updating its records"); a folder can be
// neither read nor replaced. Either is logged and replaced, and the start, an upgrading one, is
// done within a second.
TEST(SetupApp, APipeOrAFolderWhereARunFileBelongsIsLoggedAndReplacedWithoutWaiting) {
  struct Case {
    std::string file;
    std::string target;  // the log's target that names it
  };
  const Case cases[] = {
      {std::string(db::UPGRADE_NOTE_FILE), "vantolo_lib::db"},
      {"running", "vantolo_lib::app::sales"},
      {"run-start", "vantolo_lib::app::sales"},
      {"cut-off-sales", "vantolo_lib::app::sales"},
  };
  for (const Case& c : cases) {
    for (const bool pipe : {true, false}) {
      SCOPED_TRACE(c.file + (pipe ? " as a pipe" : " as a folder"));
      testing::TempDir tmp;
      const fs::path& dir = tmp.path();
      // Older records: the start upgrades them, and reads the note of an upgrade cut off.
      { auto older = testing::make_test_db(dir, static_cast<int>(db::SCHEMA_VERSION) - 1); }
      const fs::path at = dir / c.file;
      if (pipe) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        fs::create_directories(at / "inside");
        std::ofstream(at / "inside" / "note") << "x";
      }
      auto log = std::make_shared<testing::CaptureSink>();
      core::set_log_sinks({log});
      commands::AppState state;
      // The start runs on this thread, as the program's does (it sets up the crash hook for
      // its thread). A writer knocks at the pipe while it runs: a writer's open that does not
      // wait succeeds only while someone has the pipe open to read, as a start held there
      // would, and it lets that start go, so the test ends either way, however slow the
      // machine.
      std::promise<void> done;
      std::atomic<bool> held_at_pipe{false};
      std::thread let_go([&at, &held_at_pipe, pipe, finished = done.get_future()] {
        while (pipe &&
               finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
          int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) continue;
          // Once the pipe is replaced, the file in its place opens too: that is no hold.
          struct stat st {};
          if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) held_at_pipe = true;
          ::close(fd);
        }
      });
      auto s = start(dir, state);
      done.set_value();
      let_go.join();
      stop_agent(state);
      core::set_log_sinks({});
      EXPECT_FALSE(held_at_pipe) << "the start waited at the pipe";
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*db::schema_version(state.get()->shared().lock().conn()), db::SCHEMA_VERSION);
      bool logged = false;
      for (const testing::LogLine& line : log->lines())
        logged |= line.level == spdlog::level::warn && line.target == c.target &&
                  line.text == c.file + " in the data folder is not a file; it is removed and the "
                                        "file written again";
      EXPECT_TRUE(logged);
      std::error_code ec;
      const auto now = fs::symlink_status(at, ec).type();
      EXPECT_TRUE(now == fs::file_type::regular || now == fs::file_type::not_found)
          << "still not a file";
    }
  }
}

// A link where one of the run's files belongs is replaced by a file of the data folder: the file
// it leads to, elsewhere, is never written.
TEST(SetupApp, ALinkWhereARunFileBelongsIsReplacedAndWhatItLeadsToIsUntouched) {
  for (const std::string name : {"running", "run-start", "cut-off-sales"}) {
    SCOPED_TRACE(name);
    testing::TempDir tmp, elsewhere;
    const fs::path theirs = elsewhere.path() / "theirs";
    { std::ofstream(theirs) << "not the till's"; }
    fs::create_symlink(theirs, tmp.path() / name);
    commands::AppState state;
    auto s = start(tmp.path(), state);
    ASSERT_TRUE(s) << s.error().message();
    // The run's mark, written again as this run goes on, and a clean stop.
    app::note_alive(*state.get());
    app::note_clean_stop(tmp.path());
    stop_agent(state);
    std::ifstream in(theirs);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "not the till's");
    std::error_code ec;
    const auto now = fs::symlink_status(tmp.path() / name, ec).type();
    EXPECT_TRUE(now == fs::file_type::regular || now == fs::file_type::not_found) << "still a link";
  }
}
}  // namespace
}  // namespace vantolo

namespace vantolo {
namespace {

using namespace std::chrono_literals;

// A till over a fresh database with its own HTTP transport, linked to `base`.
std::shared_ptr<app::App> linked_till(const fs::path& dir, const std::string& base) {
  auto shared = app::AppShared::open(testing::make_test_db(dir));
  EXPECT_TRUE(shared);
  std::shared_ptr<app::App> till =
      app::App::for_till(*shared, std::make_shared<sync::HttpSyncTransport>());
  EXPECT_TRUE(till->shared().write([&](app::WriteCtx& ctx) -> core::Status {
    VANTOLO_TRY(app::set_sync_state(ctx.conn, "server_url", base));
    return app::set_sync_state(ctx.conn, "token", "t0k3n");
  }));
  return till;
}

TEST(BackgroundLoop, RunsARoundAfterEachPauseAndShutdownCutsShortItsTransfer) {
  // The service takes its time: a pull would be answered after twenty seconds.
  testing::ScriptedServer service([](const testing::SeenRequest&) {
    return testing::ScriptedReply{testing::http_reply(200, R"({"rows":[],"next":0,"more":false})"),
                                  20'000ms};
  });
  testing::TempDir tmp;
  auto till = linked_till(tmp.path(), service.base());
  startup::BackgroundLoop loop;
  loop.set_pause(50ms);
  loop.start(till);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (service.requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/sync/pull");

  auto start = std::chrono::steady_clock::now();
  loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(loop.running());
}

TEST(BackgroundLoop, AnUnlinkedTillSendsNothing) {
  testing::ScriptedServer service([](const testing::SeenRequest&) {
    return testing::ScriptedReply{testing::http_reply(500, "")};
  });
  testing::TempDir tmp;
  auto till = linked_till(tmp.path(), service.base());
  ASSERT_TRUE(till->shared().write([](app::WriteCtx& ctx) {
    return db::execute(ctx.conn, "DELETE FROM sync_state WHERE key = 'token'");
  }));
  startup::BackgroundLoop loop;
  loop.set_pause(20ms);
  loop.start(till);
  std::this_thread::sleep_for(300ms);
  loop.stop();
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace vantolo
