// The backup commands through the real dispatcher: a backup made on one computer is found,
// checked and restored on a new one, which then starts as the same device of the same shop,
// every file of it private whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "db/keystore.hpp"
#include "db/restore_swap.hpp"
#include "orrinde/supervisor.hpp"
#include "startup/startup.hpp"
#include "support/file_modes.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Call;
using commands::json;
using commands::ojson;

// One computer: its own data folder, database, App and dispatcher.
struct Computer {
  // A failed open throws because gtest's ASSERT macros return from the function and can't be used
  // in a constructor. The App is then shared between `till` and the dispatcher's state, so the
  // database stays open until both let go.
  explicit Computer(std::shared_ptr<app::Clock> clock) {
    auto shared = app::AppShared::open(testing::make_test_db(dir.path()), std::move(clock));
    if (!shared) throw std::runtime_error(shared.error().message());
    till = app::App::for_till(std::move(*shared));
    till->with_data_dir(dir.path());
    dispatcher.state().manage(till);
  }

  // The promise lets the caller wait for the answer whether it comes at once or from another
  // thread. When no command has that name, waiting could block for good, so a failed answer is
  // made up instead.
  Answer call(const std::string& name, json body = json::object()) {
    std::promise<Answer> answered;
    bool handled = dispatcher.dispatch_command(Call{name, std::move(body), {}},
                                               [&](Answer a) { answered.set_value(std::move(a)); });
    EXPECT_TRUE(handled) << name;
    return handled ? answered.get_future().get() : Answer{false, ojson("not handled")};
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the App and the
  // dispatcher that use it.
  testing::TempDir dir;
  std::shared_ptr<app::App> till;
  commands::Dispatcher dispatcher{commands::command_table()};
};

using testing::mode_of;
using testing::OpenUmask;

// Directory order is unspecified; sorting makes the list comparable with a fixed one.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupCommands, BackupMadeHereIsFoundCheckedAndRestoredOnANewComputer) {
  // Set before the first file is made, so the modes checked below have to come from the program
  // and not from a strict umask.
  OpenUmask umask;
  // This is 2026-01-01 00:00:00 UTC, the business date of the sale inserted below.
  auto clock = std::make_shared<app::FixedClock>(1'767'225'600);
  Computer old_till(clock);
  json input = {{"shop_name", "Kings"}, {"address", "1 Main St"}, {"phone", "076000000"},
                {"owner_name", "Ama"},  {"owner_pin", "1234"},    {"pharmacy_mode", false}};
  Answer setup = old_till.call("setup_shop", {{"input", input}});
  ASSERT_TRUE(setup.ok) << setup.value.dump();
  const std::string owner = setup.value["user_id"];
  {
    auto g = old_till.till->shared().lock();
    auto shop = app::read_device_shop_id(g.conn());
    // Two questions in one: whether the read worked, and whether it found a shop.
    ASSERT_TRUE(shop && *shop);
    // One item and one sale, so the summary of the backup has known counts, and the sale's
    // created_at is what must come back as last_sale.
    ASSERT_TRUE(g.conn().exec(fmt::format(
        "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES "
        "('i1', '{0}', 'Rice', 500, 't', 't');"
        "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
        "total,"
        " created_at, updated_at) VALUES ('s1', '{0}', 'A-1', '{1}', '{2}', '2026-01-01', 500, 500,"
        " '2026-01-01T09:00:00.000Z', 't');",
        **shop, owner, old_till.till->shared().device_id())));
  }
  auto old_device = app::this_device(old_till.till->shared());
  ASSERT_TRUE(old_device && *old_device);

  testing::TempDir drive;
  // The apostrophe, double quotes and non-ASCII letter would show up any step that quotes or
  // re-encodes the password differently when making the backup and when opening it.
  const std::string password = "Mama's \"safe\" ñ";
  Answer made =
      old_till.call("make_backup", {{"folder", drive.path().string()}, {"password", password}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  const std::string path = made.value.get<std::string>();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0700u);
  EXPECT_EQ(mode_of(old_till.dir.path() / "last-backup.json"), 0600u);

  Answer found = old_till.call("find_backups", {{"folder", drive.path().string()}});
  ASSERT_TRUE(found.ok);
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0]["path"], path);
  // The answer is ordered JSON, so the position of a key is part of what the page receives and can
  // be tested.
  EXPECT_EQ(found.value[0].begin().key(), "path");

  Answer wrong = old_till.call("check_backup", {{"path", path}, {"password", "not it at all"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value["message"], "the password is wrong, or this file is not a Vantolo backup");
  // A failed check leaves nothing beside the backup, such as a half-opened copy.
  EXPECT_EQ(files_in(fs::path(path).parent_path()),
            std::vector<std::string>{fs::path(path).filename().string()});

  Answer checked = old_till.call("check_backup", {{"path", path}, {"password", password}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value, (ojson{{"shop_name", "Kings"},
                                  {"sales", 1},
                                  {"items", 1},
                                  {"last_sale", "2026-01-01T09:00:00.000Z"}}));

  Answer last = old_till.call("last_backup");
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.value["path"], path);

  // The new computer: never set up, nobody signed in.
  auto new_till = std::make_unique<Computer>(clock);
  // Copied now because the path is needed after the App is let go. The Computer itself stays alive
  // to the end, since it owns this folder.
  const fs::path new_dir = new_till->dir.path();
  Answer refused =
      new_till->call("restore_backup", {{"path", path}, {"password", "not it at all"}});
  EXPECT_EQ(refused.value["message"],
            "the password is wrong, or this file is not a Vantolo backup");
  // A refused restore must leave no finished file, or the next start would swap it in, and no
  // partial one either.
  EXPECT_FALSE(fs::exists(new_dir / "vantolo.restored.db"));
  EXPECT_FALSE(fs::exists(new_dir / "vantolo.restored.part"));

  Answer restored = new_till->call("restore_backup", {{"path", path}, {"password", password}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  // Restoring answers with the same summary as checking, so the person sees the same shop and
  // counts both times.
  EXPECT_EQ(restored.value, checked.value);
  // The restored database only waits beside the live one here; it takes its place at the next
  // start.
  EXPECT_TRUE(fs::exists(new_dir / "vantolo.restored.db"));
  EXPECT_FALSE(fs::exists(new_dir / "vantolo.restored.part"));

  EXPECT_EQ(mode_of(new_dir / "vantolo.restored.db"), 0600u);

  // The next start, after a later restore was cut off and with the folder opened up: the
  // waiting database is swapped in, opens with this computer's key, and nothing is left
  // readable by others.
  new_till->till.reset();
  // `till` was reset just before, so this drops the last share of the App. The start below must
  // not find the old database still open.
  new_till->dispatcher.state().manage(nullptr);  // closes the old database
  std::ofstream(new_dir / "vantolo.restored.part") << "cut off";
  std::ofstream(new_dir / "vantolo.restored.part-journal") << "cut off";
  ::chmod(new_dir.c_str(), 0755);
  commands::AppState started;
  startup::SetupOptions options;
  options.data_dir = new_dir;
  // One hour after the first clock, so the name of the database set aside by this start, ending in
  // 20260101-010000, can be foretold.
  options.clock = std::make_shared<app::FixedClock>(1'767'229'200);
  auto start = startup::setup_app(options, started);
  ASSERT_TRUE(start) << start.error().message();
  app::AppShared& shared = started.get()->shared();
  // The device id comes from the restored database, not from the new computer, and so does the
  // receipt prefix: receipts go on in the old till's series.
  EXPECT_EQ(shared.device_id(), old_till.till->shared().device_id());
  auto device = app::this_device(shared);
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->receipt_prefix, (*old_device)->receipt_prefix);
  EXPECT_EQ((*device)->id, (*old_device)->id);
  {
    auto g = shared.lock();
    EXPECT_EQ(g.conn().query_text("SELECT name FROM shops").value(), "Kings");
    EXPECT_EQ(g.conn().query_int("SELECT count(*) FROM sales").value(), 1);
  }
  EXPECT_FALSE(fs::exists(new_dir / "vantolo.restored.part"));
  EXPECT_FALSE(fs::exists(new_dir / "vantolo.restored.part-journal"));
  EXPECT_EQ(mode_of(new_dir), 0700u);
  EXPECT_EQ(mode_of(new_dir / "backups"), 0700u);
  // The database that was here before the swap is kept, not deleted, and must be as private as the
  // live one.
  const std::string kept = "backups/vantolo-before-restore-20260101-010000.db";
  // The -wal and -shm files exist only while SQLite has the database open, so these modes are read
  // while `started` still holds the App.
  for (const std::string name :
       {"vantolo.db", "vantolo.db-wal", "vantolo.db-shm", "db.key", kept.c_str()}) {
    EXPECT_EQ(mode_of(new_dir / name), 0600u) << name;
  }
  // The start began the link's agent: stopped as the program stops it when it quits.
  orrinde::stop_orrinde_agent(*started.get());
}

TEST(BackupCommands, BackupCommandsAreWindowOnlyAndListedBeforeRestart) {
  std::vector<std::string> names;
  for (const auto& row : commands::command_table()) {
    names.push_back(std::string(row.name));
    // Matching on the name means a backup command added later is held to the same rule without
    // touching this test.
    if (row.name.find("backup") != std::string_view::npos) {
      EXPECT_FALSE(row.phones) << row.name;
    }
  }
  auto at = std::find(names.begin(), names.end(), "recent_activity");
  ASSERT_NE(at, names.end());
  // The search starts at recent_activity, so restart_app must come after it and the two iterators
  // form a valid range.
  auto restart = std::find(at, names.end(), "restart_app");
  ASSERT_NE(restart, names.end());
  // The range includes restart_app itself, hence the + 1. Comparing the whole slice also fails
  // when another command is put in between or two change places.
  EXPECT_EQ(
      std::vector<std::string>(at, restart + 1),
      (std::vector<std::string>{"recent_activity", "backup_drives", "last_backup", "make_backup",
                                "find_backups", "check_backup", "restore_backup", "restart_app"}));
}

}  // namespace
}  // namespace vantolo
