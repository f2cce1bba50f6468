// The migration runner: step transactions, the broken-reference check, the newer-version
// refusal and the copies kept before an upgrade.
#include "db/migrations.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "db/query.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps "target: text" of every record.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

struct LogCapture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  LogCapture() { core::set_log_sinks({sink}); }
  ~LogCapture() { core::set_log_sinks({}); }
};

db::Db open_keyed(const fs::path& dir) {
  auto db = db::open_database(dir / "vantolo.db", testing::test_key(dir));
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

const std::vector<std::string_view> kToySteps = {
    "-- 0001 parents\nCREATE TABLE parent (id INTEGER PRIMARY KEY);",
    "-- 0002 children\nCREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES "
    "parent(id));",
    "-- 0003 orphans\nINSERT INTO child (id, parent_id) VALUES (1, 7), (2, 8);",
    "-- 0004 fine\nCREATE TABLE other (x);",
};

TEST(Migrations, NewDatabaseRunsEveryStepInOrderWithoutCopy) {
  TempDir tmp;
  LogCapture log;
  auto db = open_keyed(tmp.path());
  auto s = db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'000);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*db::schema_version(db), db::SCHEMA_VERSION);
  EXPECT_FALSE(fs::exists(tmp.path() / "backups"));
  std::vector<std::string> expected;
  for (int n = 1; n <= db::SCHEMA_VERSION; ++n)
    expected.push_back("vantolo_lib::db::migrations: applied migration " + std::to_string(n));
  EXPECT_EQ(log.sink->lines, expected);
  EXPECT_EQ(db.query_int("PRAGMA foreign_keys")->value_or(-1), 1);
  EXPECT_EQ(db::MIGRATIONS().size(), static_cast<size_t>(db::SCHEMA_VERSION));
  for (size_t i = 0; i < db::MIGRATIONS().size(); ++i) {
    EXPECT_TRUE(db::MIGRATIONS()[i].starts_with("-- 00")) << "step " << i + 1;
  }
}

TEST(Migrations, OlderDatabaseIsCopiedOnceThenUpgradedStepByStep) {
  TempDir tmp;
  { auto old = testing::make_test_db(tmp.path(), 3); }
  LogCapture log;
  auto db = open_keyed(tmp.path());
  ASSERT_EQ(*db::schema_version(db), 3);
  auto s = db::upgrade_database(db, tmp.path() / "vantolo.db",
                                1'700'000'000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*db::schema_version(db), db::SCHEMA_VERSION);

  auto copies = db::list_upgrade_copies(tmp.path() / "backups");
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ((*copies)[0].filename(), "vantolo-v3-20231114-221320.db");
  ASSERT_GE(log.sink->lines.size(), 8u);
  EXPECT_EQ(log.sink->lines[0], "vantolo_lib::db: before upgrading the database: copy kept at " +
                                    (*copies)[0].string());
  for (int n = 4; n <= db::SCHEMA_VERSION; ++n) {
    EXPECT_EQ(log.sink->lines[static_cast<size_t>(n - 3)],
              "vantolo_lib::db::migrations: applied migration " + std::to_string(n));
  }
  // The copy is still the old schema under the same key.
  auto copy = db::open_database((*copies)[0], testing::test_key(tmp.path()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*db::schema_version(*copy), 3);

  // Already current: nothing more is copied or applied.
  log.sink->lines.clear();
  ASSERT_TRUE(db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'100));
  EXPECT_TRUE(log.sink->lines.empty());
  EXPECT_EQ(db::list_upgrade_copies(tmp.path() / "backups")->size(), 1u);
}

// The phone places by address of a database made before phones held their places cannot become
// the phones' passes: the upgrade drops them and the tallies counted at them, and keeps every
// other tally (the till's, the phones' one tally of a person, the owner approvals').
TEST(Migrations, PhonePlacesByAddressAreDroppedWithTheirTalliesOnUpgrade) {
  TempDir tmp;
  {
    auto old = testing::make_test_db(tmp.path(), 25);
    ASSERT_TRUE(
        old.exec("INSERT INTO phone_pin_places (user_id, address, signed_in_at) VALUES "
                 "('u1', '10.0.0.2', 1700000000), ('u2', '10.0.0.3', 1700000000);"
                 "INSERT INTO pin_attempts (user_id, failures, locked_until) VALUES "
                 "('u1', 1, NULL), ('phone:u1', 2, NULL), ('phone:u1@10.0.0.2', 0, 1700000300), "
                 "('phone:u2@10.0.0.3', 4, NULL), ('owner-approval:s', 3, NULL), "
                 "('phone:owner-approval:s', 1, NULL);"));
  }
  auto db = open_keyed(tmp.path());
  ASSERT_TRUE(db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'100));
  EXPECT_EQ(*db::schema_version(db), db::SCHEMA_VERSION);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_schema WHERE name = 'phone_pin_places'")
                ->value_or(-1),
            0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM phone_places")->value_or(-1), 0);
  auto kept = db::query_all<std::string>(db, "SELECT user_id FROM pin_attempts ORDER BY user_id");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, (std::vector<std::string>{"owner-approval:s", "phone:owner-approval:s",
                                             "phone:u1", "u1"}));
}

TEST(Migrations, StepThatWouldBreakReferencesIsRolledBack) {
  TempDir tmp;
  auto db = open_keyed(tmp.path());
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF;"));
  auto s = db::run_migrations(db, kToySteps, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "invalid");
  EXPECT_EQ(s.error().message(), "upgrade step 3 would break 2 records; it was not applied");
  EXPECT_EQ(*db::schema_version(db), 2);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM child")->value_or(-1), 0);
  EXPECT_FALSE(db.in_transaction());
}

TEST(Migrations, ReferencesBrokenBeforeAStepDoNotStopIt) {
  TempDir tmp;
  auto db = open_keyed(tmp.path());
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF;"));
  ASSERT_TRUE(db::run_migrations(db, std::span(kToySteps).first(2), 0));
  ASSERT_TRUE(db.exec("INSERT INTO child VALUES (1, 5), (2, 6), (3, 7);"));
  ASSERT_EQ(*db::count_fk_violations(db), 3);
  const std::vector<std::string_view> steps = {kToySteps[0], kToySteps[1],
                                               "-- 0003 noop\nSELECT 1;", kToySteps[3]};
  auto s = db::run_migrations(db, steps, 2);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*db::schema_version(db), 4);
}

// A step's check looks at the tables it reaches, as the engine reports each statement's reach,
// and at the tables that refer to them; whatever else a step does is checked over the whole
// database. Each way a step can break a reference without naming the table that holds it is
// caught, and a step that breaks none is applied.
TEST(Migrations, AStepIsCheckedOverWhatItReachesAndWhatRefersToIt) {
  const std::vector<std::string_view> base = {
      "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (id INTEGER PRIMARY KEY, "
      "parent_id INTEGER REFERENCES parent (id)); INSERT INTO parent VALUES (1), (2); INSERT INTO "
      "child VALUES (1, 1), (2, 2);",
  };
  struct Case {
    std::string name;
    std::string step;
    int64_t breaks;  // 0: applied
  };
  const Case cases[] = {
      {"the parent's rows deleted", "DELETE FROM parent WHERE id = 1;", 1},
      {"the parent's keys changed", "UPDATE parent SET id = id + 10;", 2},
      {"the parent dropped", "DROP TABLE parent;", 2},
      {"the child's references changed", "UPDATE child SET parent_id = 9 WHERE id = 2;", 1},
      {"a new table of orphans",
       "CREATE TABLE toy (id INTEGER PRIMARY KEY, child_id INTEGER REFERENCES child (id)); "
       "INSERT INTO toy VALUES (1, 7), (2, 1);",
       1},
      {"a column of orphans added",
       "ALTER TABLE parent ADD COLUMN heir INTEGER REFERENCES child (id) DEFAULT 5;", 2},
      {"a trigger's write",
       "CREATE TABLE log (x); CREATE TRIGGER log_clears AFTER INSERT ON log "
       "BEGIN DELETE FROM parent; END; INSERT INTO log VALUES (1);",
       2},
      {"a write after a pragma", "PRAGMA recursive_triggers = ON; DELETE FROM parent;", 2},
      {"the parent renamed", "ALTER TABLE parent RENAME TO elder;", 0},
      {"an index and a view",
       "CREATE INDEX child_parent ON child (parent_id); CREATE VIEW pairs AS "
       "SELECT * FROM child JOIN parent ON parent.id = child.parent_id;",
       0},
      {"rows that refer rightly", "INSERT INTO parent VALUES (3); INSERT INTO child VALUES (3, 3);",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_keyed(tmp.path());
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF;"));
    std::vector<std::string_view> steps = base;
    steps.push_back(c.step);
    auto s = db::run_migrations(db, steps, 0);
    if (c.breaks == 0) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(*db::schema_version(db), 2);
    } else {
      EXPECT_FALSE(s);
      if (!s)
        EXPECT_EQ(s.error().message(), "upgrade step 2 would break " + std::to_string(c.breaks) +
                                           " records; it was not applied");
      EXPECT_EQ(*db::schema_version(db), 1);
      EXPECT_EQ(db.query_int("SELECT count(*) FROM pragma_foreign_key_check")->value_or(-1), 0);
    }
    EXPECT_FALSE(db.in_transaction());
  }
}

// A step that renames a table is checked over the table as it stands after the step: broken
// references that were there before it are counted once, under whichever name they end up, so
// each new one is caught. The whole database's count grows by one in every case.
TEST(Migrations, AStepThatRenamesATableIsCheckedOverTheTableAsItEnds) {
  const std::string_view base =
      "CREATE TABLE grand (id INTEGER PRIMARY KEY); CREATE TABLE parent (id INTEGER PRIMARY KEY, "
      "grand_id INTEGER REFERENCES grand (id)); CREATE TABLE child (id INTEGER PRIMARY KEY, "
      "parent_id INTEGER REFERENCES parent (id)); INSERT INTO grand VALUES (1), (2); INSERT INTO "
      "parent VALUES (1, 1), (2, 2); INSERT INTO child VALUES (1, 1), (2, 2);";
  // The one reference broken before the upgrade, in the table the case renames.
  const std::string orphan_child = "INSERT INTO child VALUES (9, 99);";
  const std::string orphan_parent = "INSERT INTO parent VALUES (9, 99);";
  struct Case {
    std::string name;
    std::string broken_before;
    std::string step;
    int64_t breaks;  // 0: applied
  };
  const Case cases[] = {
      {"the child renamed, then a reference broken", orphan_child,
       "ALTER TABLE child RENAME TO kid; UPDATE kid SET parent_id = 98 WHERE id = 2;", 1},
      {"the child renamed, then a parent row deleted", orphan_child,
       "ALTER TABLE child RENAME TO kid; DELETE FROM parent WHERE id = 2;", 1},
      {"the parent renamed, then a row it refers to deleted", orphan_parent,
       "ALTER TABLE parent RENAME TO elder; DELETE FROM grand WHERE id = 2;", 1},
      {"the parent renamed, then one of its rows deleted", orphan_parent,
       "ALTER TABLE parent RENAME TO elder; DELETE FROM elder WHERE id = 2;", 1},
      {"the child renamed twice, then an orphan added", orphan_child,
       "ALTER TABLE child RENAME TO kid; ALTER TABLE kid RENAME TO young; "
       "INSERT INTO young VALUES (3, 97);",
       1},
      {"the child rebuilt under its own name, a reference lost on the way", orphan_child,
       "CREATE TABLE child_new (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id)); "
       "INSERT INTO child_new SELECT id, CASE id WHEN 2 THEN 98 ELSE parent_id END FROM child; "
       "DROP TABLE child; ALTER TABLE child_new RENAME TO child;",
       1},
      {"the grandparent renamed, then a row it holds deleted", orphan_parent,
       "ALTER TABLE grand RENAME TO root; DELETE FROM root WHERE id = 2;", 1},
      {"the child renamed, the old orphan kept", orphan_child,
       "ALTER TABLE child RENAME TO kid; UPDATE kid SET id = id + 10;", 0},
      {"the parent renamed and its orphan mended", orphan_parent,
       "ALTER TABLE parent RENAME TO elder; UPDATE elder SET grand_id = 1 WHERE id = 9;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_keyed(tmp.path());
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF;"));
    const std::vector<std::string_view> steps = {base, c.step};
    ASSERT_TRUE(db::run_migrations(db, std::span(steps).first(1), 0));
    ASSERT_TRUE(db.exec(c.broken_before));
    ASSERT_EQ(*db::count_fk_violations(db), 1);
    // What the step does to the whole database's count, run alone and undone.
    ASSERT_TRUE(db.exec("SAVEPOINT alone;"));
    ASSERT_TRUE(db.exec(c.step));
    const int64_t whole_after = *db::count_fk_violations(db);
    ASSERT_TRUE(db.exec("ROLLBACK TO alone; RELEASE alone;"));
    if (c.breaks == 0) {
      EXPECT_LE(whole_after, 1);
    } else {
      EXPECT_EQ(whole_after, 1 + c.breaks);
    }

    auto s = db::run_migrations(db, steps, 1);
    if (c.breaks == 0) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(*db::schema_version(db), 2);
      EXPECT_EQ(*db::count_fk_violations(db), whole_after);
    } else {
      EXPECT_FALSE(s) << "applied though the whole database's count went from 1 to " << whole_after;
      if (!s)
        EXPECT_EQ(s.error().message(), "upgrade step 2 would break " + std::to_string(c.breaks) +
                                           " records; it was not applied");
      EXPECT_EQ(*db::schema_version(db), 1);
      EXPECT_EQ(*db::count_fk_violations(db), 1);
    }
    EXPECT_FALSE(db.in_transaction());
  }
}

// References broken before an upgrade do not stop it; the log says once which tables hold them
// and how many, however many steps come upon them.
TEST(Migrations, ReferencesBrokenBeforeAnUpgradeAreLoggedOnceWithTheirTables) {
  TempDir tmp;
  auto db = open_keyed(tmp.path());
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF;"));
  const std::vector<std::string_view> steps = {
      kToySteps[0],
      kToySteps[1],
      "-- 0003 more children\nCREATE TABLE toy (id INTEGER PRIMARY KEY, child_id INTEGER "
      "REFERENCES child (id));",
      "-- 0004 a column\nALTER TABLE child ADD COLUMN name TEXT;",
      "-- 0005 the children again\nUPDATE child SET name = 'c' || id;",
      "-- 0006 the whole database\nPRAGMA recursive_triggers = ON;",
  };
  ASSERT_TRUE(db::run_migrations(db, std::span(steps).first(3), 0));
  ASSERT_TRUE(db.exec("INSERT INTO child VALUES (1, 5), (2, 6), (3, 7); "
                      "INSERT INTO toy VALUES (1, 1), (2, 44);"));
  LogCapture log;
  auto s = db::run_migrations(db, steps, 3);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*db::schema_version(db), 6);
  std::vector<std::string> said;
  for (const auto& line : log.sink->lines)
    if (line.find("broken references") != std::string::npos) said.push_back(line);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "vantolo_lib::db::migrations: the records held broken references before "
                      "this upgrade, left as they were: child 3, toy 1"}));

  // An upgrade that comes upon none says nothing of them.
  ASSERT_TRUE(db.exec("DELETE FROM child; DELETE FROM toy;"));
  log.sink->lines.clear();
  const std::vector<std::string_view> more = {steps[0],
                                              steps[1],
                                              steps[2],
                                              steps[3],
                                              steps[4],
                                              steps[5],
                                              "-- 0007 again\nUPDATE child SET name = '';"};
  ASSERT_TRUE(db::run_migrations(db, more, 6));
  EXPECT_EQ(log.sink->lines,
            (std::vector<std::string>{"vantolo_lib::db::migrations: applied migration 7"}));
}

TEST(Migrations, FailingStepKeepsTheVersionAndReportsTheEngineText) {
  TempDir tmp;
  auto db = open_keyed(tmp.path());
  const std::vector<std::string_view> steps = {
      kToySteps[0], "-- 0002 bad\nCREATE TABLE t (a); INSERT INTO nowhere VALUES (1);"};
  auto s = db::run_migrations(db, steps, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "internal");
  EXPECT_NE(s.error().message().find("no such table: nowhere"), std::string::npos);
  EXPECT_EQ(*db::schema_version(db), 1);
  EXPECT_FALSE(db.query_int("SELECT 1 FROM sqlite_master WHERE name = 't'")->has_value());
}

// "type name table: sql" of every schema entry, in the order the engine keeps them.
std::vector<std::string> schema_entries(db::Db& db) {
  auto rows = db::query_all<std::string>(
      db, "SELECT type || ' ' || name || ' ' || tbl_name || ': ' || coalesce(sql, '') "
          "FROM sqlite_master ORDER BY rowid");
  if (!rows) throw std::runtime_error(rows.error().message());
  return *rows;
}

TEST(Migrations, NewDatabaseInOneRunOrFromTheFreshSchemaMatchesOneStepAtATime) {
  TempDir one_dir, all_dir, fresh_dir;
  auto one = open_keyed(one_dir.path());
  ASSERT_TRUE(one.exec("PRAGMA foreign_keys = OFF;"));
  for (int64_t n = 1; n <= db::SCHEMA_VERSION; ++n) {
    auto s = db::run_migrations(one, db::MIGRATIONS().first(static_cast<size_t>(n)), n - 1);
    ASSERT_TRUE(s) << "step " << n << ": " << s.error().message();
    ASSERT_EQ(*db::schema_version(one), n);
  }
  const auto expected = schema_entries(one);
  EXPECT_GT(expected.size(), 100u);

  auto all = open_keyed(all_dir.path());
  ASSERT_TRUE(db::upgrade_database(all, all_dir.path() / "vantolo.db", 1'700'000'000));
  EXPECT_EQ(*db::schema_version(all), db::SCHEMA_VERSION);
  EXPECT_EQ(schema_entries(all), expected);

  LogCapture log;
  auto fresh = open_keyed(fresh_dir.path());
  ASSERT_EQ(db::fresh_schema().version, db::SCHEMA_VERSION);
  auto s = db::upgrade_database(fresh, fresh_dir.path() / "vantolo.db", 1'700'000'000,
                                db::fresh_schema());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*db::schema_version(fresh), db::SCHEMA_VERSION);
  EXPECT_EQ(schema_entries(fresh), expected);
  EXPECT_EQ(fresh.query_int("PRAGMA foreign_keys")->value_or(-1), 1);
  EXPECT_FALSE(fresh.in_transaction());
  std::vector<std::string> applied;
  for (int n = 1; n <= db::SCHEMA_VERSION; ++n)
    applied.push_back("vantolo_lib::db::migrations: applied migration " + std::to_string(n));
  EXPECT_EQ(log.sink->lines, applied);
}

TEST(Migrations, FreshSchemaIsOnlyForADatabaseWithNothingInIt) {
  struct Case {
    const char* name;
    std::string before;  // run on the new file first
    db::FreshSchema fresh;
    int64_t version;   // after the upgrade
    bool fresh_table;  // whether the fresh schema's own table is there
  } cases[] = {
      {"empty", "", {db::SCHEMA_VERSION, "CREATE TABLE only_fresh (x);"}, db::SCHEMA_VERSION, true},
      // A table already there: the steps run (and here fail on it), the schema is not used.
      {"not empty",
       "CREATE TABLE shops (x);",
       {db::SCHEMA_VERSION, "CREATE TABLE only_fresh (x);"},
       0,
       false},
      // Made for another version: the steps run.
      {"other version",
       "",
       {db::SCHEMA_VERSION - 1, "CREATE TABLE only_fresh (x);"},
       db::SCHEMA_VERSION,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_keyed(tmp.path());
    if (!c.before.empty()) {
      ASSERT_TRUE(db.exec(c.before));
    }
    (void)db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'000, c.fresh);
    EXPECT_EQ(*db::schema_version(db), c.version);
    EXPECT_EQ(db.query_int("SELECT 1 FROM sqlite_master WHERE name = 'only_fresh'")->has_value(),
              c.fresh_table);
    EXPECT_FALSE(db.in_transaction());
  }
}

TEST(Migrations, StepThatEndsTheWholeTransactionKeepsTheStepsBeforeIt) {
  // RAISE(ROLLBACK) ends the run's transaction, not only the step: the steps before it are
  // applied again, and the database is where a step-by-step run would have left it.
  TempDir tmp;
  LogCapture log;
  auto db = open_keyed(tmp.path());
  const std::vector<std::string_view> steps = {
      "CREATE TABLE guarded (x); CREATE TRIGGER guarded_none BEFORE INSERT ON guarded "
      "BEGIN SELECT RAISE(ROLLBACK, 'no rows here'); END;",
      "CREATE TABLE second (y);",
      "CREATE TABLE third (z); INSERT INTO guarded VALUES (1);",
      "CREATE TABLE fourth (w);",
  };
  auto s = db::run_migrations(db, steps, 0);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no rows here"), std::string::npos);
  EXPECT_EQ(*db::schema_version(db), 2);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.query_int("SELECT 1 FROM sqlite_master WHERE name = 'second'")->has_value());
  EXPECT_FALSE(db.query_int("SELECT 1 FROM sqlite_master WHERE name = 'third'")->has_value());
  EXPECT_EQ(log.sink->lines,
            (std::vector<std::string>{"vantolo_lib::db::migrations: applied migration 1",
                                      "vantolo_lib::db::migrations: applied migration 2"}));
}

TEST(Migrations, NewerDatabaseIsRefusedWithoutCopyOrStep) {
  TempDir tmp;
  auto db = open_keyed(tmp.path());
  const int64_t newer = db::SCHEMA_VERSION + 1;
  ASSERT_TRUE(db.exec("CREATE TABLE x (a); PRAGMA user_version = " + std::to_string(newer) + ";"));
  auto s = db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "this database was made by a newer version of the app: install the latest version");
  EXPECT_EQ(*db::schema_version(db), newer);
  EXPECT_FALSE(fs::exists(tmp.path() / "backups"));
}

TEST(UpgradeCopies, OnlyTheFiveNewestCopiesStayAndOtherFilesAreUntouched) {
  TempDir tmp;
  { auto old = testing::make_test_db(tmp.path(), 1); }
  const fs::path backups = tmp.path() / "backups";
  fs::create_directories(backups);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 6; ++i) {
    fs::path p = backups / ("vantolo-v1-2020010" + std::to_string(i) + "-000000.db");
    std::ofstream(p) << "old";
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  std::ofstream(backups / "vantolo-before-restore-20200101-000000.db") << "kept";
  std::ofstream(backups / "notes.txt") << "kept";

  auto db = open_keyed(tmp.path());
  auto copy = db::backup_before_upgrade(db, tmp.path() / "vantolo.db", 1'700'000'000);
  ASSERT_TRUE(copy) << copy.error().message();
  auto copies = db::list_upgrade_copies(backups);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 5u);
  EXPECT_TRUE(fs::exists(*copy));
  // The oldest two went.
  EXPECT_FALSE(fs::exists(backups / "vantolo-v1-20200100-000000.db"));
  EXPECT_FALSE(fs::exists(backups / "vantolo-v1-20200101-000000.db"));
  EXPECT_TRUE(fs::exists(backups / "vantolo-v1-20200105-000000.db"));
  EXPECT_TRUE(fs::exists(backups / "vantolo-before-restore-20200101-000000.db"));
  EXPECT_TRUE(fs::exists(backups / "notes.txt"));
  // The copy was written under a name of its own and renamed into place: nothing half-made stays.
  EXPECT_EQ(fs::file_size(*copy), fs::file_size(tmp.path() / "vantolo.db"));
  for (const auto& entry : fs::directory_iterator(backups))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

TEST(UpgradeCopies, CopyHoldsTheLastSaleWhileAReaderHoldsAnOlderSnapshot) {
  TempDir tmp;
  { auto old = testing::make_test_db(tmp.path()); }
  auto writer = open_keyed(tmp.path());
  // The lists and reports read on a connection of their own beside the writer: one of them is
  // half-way through its read, so its snapshot keeps the log from being moved into the file.
  auto reader = db::open_reader(writer);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM sales;"));
  ASSERT_TRUE(writer.exec(
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
      "total, created_at, updated_at) VALUES ('s1', 'shop', 'A-1', 'u', 'd', '2026-01-01', 500, "
      "500, '2026-01-01T09:00:00.000Z', '2026-01-01T09:00:00.000Z');"
      "PRAGMA foreign_keys = ON;"));

  const auto began = std::chrono::steady_clock::now();
  auto copy = db::backup_before_upgrade(writer, tmp.path() / "vantolo.db", 1'700'000'000);
  const auto held = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(copy) << copy.error().message();
  // Nothing waited for the reader: the writer's lock was held for the copy alone.
  EXPECT_LT(held, std::chrono::seconds(2));

  auto opened = db::open_database(*copy, testing::test_key(tmp.path()));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->query_int("SELECT count(*) FROM sales WHERE id = 's1'").value(), 1);
  EXPECT_EQ(opened->query_text("PRAGMA quick_check").value(), "ok");
  EXPECT_EQ(db::schema_version(*opened).value(), db::SCHEMA_VERSION);
  ASSERT_TRUE(reader->exec("COMMIT;"));
}

TEST(UpgradeCopies, UnwritableBackupsFolderStopsBeforeAnyStep) {
  // Tests run as root, which writes through permission bits: a plain file named "backups"
  // makes the folder impossible to create all the same.
  TempDir tmp;
  { auto old = testing::make_test_db(tmp.path(), 2); }
  std::ofstream(tmp.path() / "backups") << "not a folder";
  auto db = open_keyed(tmp.path());
  auto s = db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), core::AppError::Kind::Io);
  EXPECT_EQ(*db::schema_version(db), 2);
}

// A start killed while it upgraded leaves a copy half-written, or a whole copy and its note;
// started again and again it would leave one more whole copy each time. The next start removes
// what was cut off: the half-written copies, and the whole copy of the same version that the cut
// start made (its own new copy takes its place); the copies of earlier upgrades finished, the
// databases a restore replaced and other files stay. Once the upgrade is done its note goes.
TEST(UpgradeCopies, WhatAStartCutOffDuringItsUpgradeLeftIsRemovedAtTheNext) {
  struct Case {
    std::string name;
    int64_t version;     // the records' schema version at the start
    bool cut_copy_goes;  // the whole copy the note names is removed
  };
  const Case cases[] = {
      {"cut off during its copy or its steps: upgraded now", 3, true},
      {"cut off after its steps, before its note went", db::SCHEMA_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    { auto made = testing::make_test_db(tmp.path(), c.version); }
    const fs::path backups = tmp.path() / "backups";
    fs::create_directories(backups);
    const std::string cut_copy = "vantolo-v" + std::to_string(c.version) + "-20260101-000100.db";
    std::ofstream(backups / cut_copy) << "the records as the cut start found them";
    std::ofstream(tmp.path() / db::UPGRADE_NOTE_FILE) << cut_copy << "\n";
    const std::vector<std::string> half_made = {
        "vantolo-v" + std::to_string(c.version) + "-20260101-000200.db.part",
        "vantolo-v2-20251201-000000.db.part",
        "vantolo-v2-20251201-000000.db.part-journal",
    };
    for (const auto& name : half_made) std::ofstream(backups / name) << "half";
    const std::vector<std::string> kept = {
        "vantolo-v2-20251101-000000.db",  // an earlier upgrade, finished
        "vantolo-v3-20251102-000000.db",  // another of the same version, not the cut start's
        "vantolo-before-restore-20251201-000000.db",
        "vantolo-before-restore-20251201-000000.db-wal",
        "notes.part",
    };
    for (const auto& name : kept) std::ofstream(backups / name) << "kept";

    auto db = open_keyed(tmp.path());
    auto s = db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'000);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*db::schema_version(db), db::SCHEMA_VERSION);
    for (const auto& name : half_made) EXPECT_FALSE(fs::exists(backups / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(backups / name)) << name;
    EXPECT_EQ(fs::exists(backups / cut_copy), !c.cut_copy_goes);
    EXPECT_FALSE(fs::exists(tmp.path() / db::UPGRADE_NOTE_FILE)) << "the upgrade is done";
    auto copies = db::list_upgrade_copies(backups);
    ASSERT_TRUE(copies);
    // The copies kept: the two earlier ones, and this start's copy or the cut start's.
    EXPECT_EQ(copies->size(), 3u);
  }
}

// An upgrade that cannot finish, started again and again, keeps one copy of the records it
// began from, not one more per start; the copies of an earlier upgrade stay.
TEST(UpgradeCopies, AnUpgradeStartedAgainAndAgainKeepsOneCopyOfItsRecords) {
  TempDir tmp;
  {
    auto made = testing::make_test_db(tmp.path(), 3);
    // Step 4 makes this table: each start's upgrade fails there, after its copy.
    ASSERT_TRUE(made.exec("CREATE TABLE day_closes (x);"));
  }
  const fs::path backups = tmp.path() / "backups";
  fs::create_directories(backups);
  std::ofstream(backups / "vantolo-v2-20251101-000000.db") << "an earlier upgrade";
  for (int start = 0; start < 3; ++start) {
    auto db = open_keyed(tmp.path());
    EXPECT_FALSE(db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'000 + start));
    EXPECT_EQ(*db::schema_version(db), 3);
    EXPECT_EQ(db::list_upgrade_copies(backups)->size(), 2u) << "start " << start;
  }
  auto db = open_keyed(tmp.path());
  ASSERT_TRUE(db.exec("DROP TABLE day_closes;"));
  auto s = db::upgrade_database(db, tmp.path() / "vantolo.db", 1'700'000'100);
  ASSERT_TRUE(s) << s.error().message();
  auto copies = db::list_upgrade_copies(backups);
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_TRUE(fs::exists(backups / "vantolo-v2-20251101-000000.db"));
  EXPECT_FALSE(fs::exists(tmp.path() / db::UPGRADE_NOTE_FILE));
}

TEST(UpgradeCopies, NameTest) {
  struct Case {
    const char* name;
    bool copy;
  } cases[] = {
      {"vantolo-v3-20231114-221320.db", true},
      {"vantolo-v.db", true},
      {"vantolo-before-restore-20231114-221320.db", false},
      {"vantolo-v3-20231114-221320.db.part", false},
      {"Vantolo-v3.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_upgrade_copy(c.name), c.copy) << c.name;
}

}  // namespace
}  // namespace vantolo
