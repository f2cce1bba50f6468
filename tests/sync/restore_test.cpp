// A linked till restored from its backup, on the same computer or a new one, against the real
// sync service on loopback over both store kinds: the first round takes back what it sent after
// the backup, its receipt numbers follow the highest it used, the service's rows stay as they
// were, and until then it hands out no number. A kill during that catch-up leaves it owed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/backup/backup.hpp"
#include "app/setup.hpp"
#include "core/codes.hpp"
#include "db/restore_swap.hpp"
#include "sync/catch_up.hpp"
#include "sync/link.hpp"
#include "sync_fixture.hpp"

extern char** environ;

namespace vantolo::sync::test {
namespace {

using testing::Hub;
using testing::StoreKind;

constexpr std::string_view PASSWORD = "password1";

// Forwards every call to the real transport. `drop_flag` sends pulls without the own-rows flag,
// so the real service answers as one from before the flag would; `kill_at_own_pull` ends the
// process, as a power cut would, before that many-th pull with the flag goes out.
class Relay final : public app::SyncTransport {
 public:
  bool drop_flag = false;
  int kill_at_own_pull = 0;

  core::Result<core::RegisterResponse> register_device(const std::string& s,
                                                       const core::RegisterRequest& r) override {
    return inner_->register_device(s, r);
  }
  core::Result<core::RedeemResponse> redeem(const std::string& s,
                                            const core::RedeemRequest& r) override {
    return inner_->redeem(s, r);
  }
  core::Result<core::PairingCodeResponse> pairing_code(const std::string& s, const std::string& t,
                                                       const core::PairingCodeRequest& r) override {
    return inner_->pairing_code(s, t, r);
  }
  core::Result<core::DeviceList> devices(const std::string& s, const std::string& t) override {
    return inner_->devices(s, t);
  }
  core::Result<core::PushResponse> push(const std::string& s, const std::string& t,
                                        const core::PushRequest& r) override {
    return inner_->push(s, t, r);
  }
  core::Result<core::PullResponse> pull(const std::string& s, const std::string& t,
                                        const core::PullRequest& r) override {
    core::PullRequest sent = r;
    if (r.include_own && ++own_pulls_ == kill_at_own_pull) ::raise(SIGKILL);
    if (drop_flag) sent.include_own.reset();
    return inner_->pull(s, t, sent);
  }

 private:
  std::shared_ptr<app::SyncTransport> inner_ = shared_transport();
  int own_pulls_ = 0;
};

// Rediscovery would broadcast on the machine's network: a round here finds nothing.
const RoundOptions NO_DISCOVERY{
    [](const std::optional<std::string>&) { return std::vector<DiscoveredShop>{}; }};

core::Result<app::SaleView> sell_one(Till& till, const std::string& item) {
  app::NewSale sale;
  sale.id = platform::new_uuid_v7(till.clock->now_ms());
  sale.lines.push_back(app::CartLine{item, 1, 1000, false});
  till.clock->advance(7);
  return app::complete_sale(*till.app, sale);
}

// The shop's sync service as a test reaches it: its address, a registration code it holds, and
// every row it stores for a shop, one line each (table, id, data and number).
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string url() = 0;
  virtual std::string registration_code() = 0;
  virtual std::set<std::string> rows(const std::string& shop) = 0;

 protected:
  static std::string rows_sql(StoreKind kind, const std::string& shop) {
    if (kind == StoreKind::Sqlite)
      return "SELECT group_concat(line, char(10)) FROM (SELECT tbl || ' ' || id || ' ' || data "
             "|| ' ' || seq AS line FROM hub_rows WHERE shop_id = '" +
             shop + "' ORDER BY seq)";
    return "SELECT string_agg(tbl || ' ' || id || ' ' || data::text || ' ' || seq, E'\\n' "
           "ORDER BY seq) FROM sync_rows WHERE shop_id = '" +
           shop + "'";
  }
  static std::set<std::string> lines(const std::optional<std::string>& text) {
    std::set<std::string> out;
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }
};

// The service in this process, on loopback.
class InProcess final : public Service {
 public:
  explicit InProcess(StoreKind kind) : hub_(kind) {}
  std::string url() override { return Till::base(hub_); }
  std::string registration_code() override { return hub_.new_registration_code(); }
  std::set<std::string> rows(const std::string& shop) override {
    return lines(hub_.sql_text(rows_sql(hub_.kind, shop)));
  }

 private:
  Hub hub_;
};

// The real vantolo-sync-service program, started as a process on loopback with one registration
// code, on a hub.db of its own or a fresh schema of the test PostgreSQL server.
class Program final : public Service {
 public:
  static constexpr const char* CODE = "RSTR-2345";

  explicit Program(StoreKind kind) : kind_(kind) {
    const std::filesystem::path out = dir_.path() / "stdout.txt";
    std::vector<std::string> args = {VANTOLO_SYNC_SERVICE, "--listen", "127.0.0.1:0",
                                     "--registration-code", CODE};
    if (kind == StoreKind::Sqlite) {
      args.insert(args.end(), {"--sqlite", (dir_.path() / "hub.db").string()});
    } else {
      pg_ = std::make_unique<testing::PgSchema>();
      args.insert(args.end(), {"--postgres", pg_->conninfo});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, VANTOLO_SYNC_SERVICE, &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // It prints its address once it listens.
    const std::regex line(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 400 && port_ == 0 && pid_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string text = testing::read_file(out);
      std::smatch m;
      if (std::regex_search(text, m, line)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
    }
    if (port_ == 0) throw std::runtime_error("the sync service printed no address");
  }
  ~Program() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string url() override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string registration_code() override { return CODE; }
  std::set<std::string> rows(const std::string& shop) override {
    if (pg_) return lines(pg_->look.text(rows_sql(kind_, shop)));
    auto db = db::open_database(dir_.path() / "hub.db", testing::test_key(dir_.path()));
    if (!db) throw std::runtime_error(db.error().message());
    auto text = db->query_text(rows_sql(kind_, shop));
    return lines(text ? *text : std::nullopt);
  }

 private:
  StoreKind kind_;
  testing::TempDir dir_;
  std::unique_ptr<testing::PgSchema> pg_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A shop of two linked tills: A set it up, made an item and backed up; B joined. A lives in
// `folder` so that a restore can replace its records and a new Till can start over them.
struct Shop {
  std::unique_ptr<Service> service;
  testing::TempDir folder, drive, new_computer;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::optional<Till> a;
  Till b;
  std::string soap, owner, shop, device, backup_file, cursor_at_backup;

  explicit Shop(StoreKind kind, bool real_program = false)
      : service(real_program ? std::unique_ptr<Service>(std::make_unique<Program>(kind))
                             : std::make_unique<InProcess>(kind)) {
    { auto made = testing::make_test_db(folder.path()); }
    a.emplace(folder.path(), relay);
    a->app->with_data_dir(folder.path());
    a->set_up_shop();
    a->link(service->url(), service->registration_code(), a->shop_id, "A");
    soap = a->item("Soap", 1000);
    EXPECT_TRUE(a->round());
    b.join(service->url(), *a);
    EXPECT_TRUE(b.round());
    owner = a->owner_id;
    shop = a->shop_id;
    device = a->device();
    EXPECT_TRUE(a->round());
    auto made = app::make_backup(*a->app, drive.path().string(), PASSWORD);
    EXPECT_TRUE(made) << made.error().debug();
    backup_file = made.value_or("");
    cursor_at_backup = a->state("cursor").value_or("");
  }

  // restore_backup through A's App (`onto_new_computer`: through a computer never set up, with
  // its own key), then a start over the swapped-in records, signed in as the owner.
  Till& restore(bool onto_new_computer = false) {
    const int64_t now = a->clock->now_unix() + 60;
    std::filesystem::path dir = folder.path();
    if (onto_new_computer) {
      dir = new_computer.path();
      { auto fresh = testing::make_test_db(dir); }
      Till fresh{dir, relay};
      fresh.app->with_data_dir(dir);
      auto r = app::restore_backup(*fresh.app, backup_file, PASSWORD);
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      auto r = app::restore_backup(*a->app, backup_file, PASSWORD);
      EXPECT_TRUE(r) << r.error().debug();
    }
    a.reset();
    auto swapped = db::swap_in_restore(dir, now);
    EXPECT_TRUE(swapped) << swapped.error().debug();
    a.emplace(dir, relay);
    a->app->with_data_dir(dir);
    a->clock->set_unix(now);
    a->owner_id = owner;
    a->shop_id = shop;
    EXPECT_TRUE(app::sign_in(*a->app, owner, "1234"));
    return *a;
  }

  std::set<std::string> store_rows() { return service->rows(shop); }
};

std::map<std::string, std::string> synced_rows(Till& till) {
  std::map<std::string, std::string> out;
  for (const auto& t : core::SYNC_TABLES) out[std::string(t.name)] = till.rows(t);
  return out;
}

// Each thing a restored till must not hand out before its catch-up, asked through its command.
void expect_no_number_handed_out(Till& till, const std::string& item) {
  struct Case {
    const char* what;
    std::function<core::Status()> ask;
  };
  const Case cases[] = {
      {"a sale",
       [&]() -> core::Status {
         auto r = sell_one(till, item);
         return r ? core::Status{} : core::Status(core::fail(r.error()));
       }},
      {"a new item code",
       [&]() -> core::Status {
         auto r = app::new_item_code(*till.app);
         return r ? core::Status{} : core::Status(core::fail(r.error()));
       }},
      {"codes for items without one",
       [&]() -> core::Status {
         auto r = app::give_item_codes(*till.app, {item});
         return r ? core::Status{} : core::Status(core::fail(r.error()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid");
    EXPECT_NE(r.error().message().find("restored from a backup"), std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().message().find("sync"), std::string::npos) << r.error().message();
  }
}

// Where the backup is restored, and which service the shop syncs through.
enum class Setting { SameComputer, NewComputer, NewComputerRealProgram };

class RestoredTill : public ::testing::TestWithParam<std::tuple<StoreKind, Setting>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == StoreKind::Postgres) VANTOLO_NEED_TEST_PG();
  }
};

std::string setting_name(const ::testing::TestParamInfo<std::tuple<StoreKind, Setting>>& info) {
  const char* settings[] = {"same_computer", "new_computer", "new_computer_real_service"};
  return std::string(std::get<0>(info.param) == StoreKind::Sqlite ? "sqlite_" : "postgres_") +
         settings[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Store, RestoredTill,
    ::testing::Combine(::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                       ::testing::Values(Setting::SameComputer, Setting::NewComputer,
                                         Setting::NewComputerRealProgram)),
    setting_name);

TEST_P(RestoredTill, TakesBackWhatItSentAfterTheBackupAndNumbersOnFromTheHighest) {
  const Setting setting = std::get<1>(GetParam());
  Shop s(std::get<0>(GetParam()), setting == Setting::NewComputerRealProgram);
  for (int i = 0; i < 3; ++i) s.a->sell(s.soap, 1);
  // And an item given this till's first item code.
  const std::string rice = s.a->item("Rice", 10);
  ASSERT_EQ(app::give_item_codes(*s.a->app, {rice}).value_or(0), 1u);
  const std::string code = *s.a->shared->lock()
                                .conn()
                                .query_text("SELECT barcode FROM items WHERE id = '" + rice + "'")
                                .value_or(std::nullopt);
  ASSERT_TRUE(s.a->round());
  ASSERT_TRUE(s.b.round());
  ASSERT_EQ(s.b.count("SELECT count(*) FROM sales"), 3);
  const auto before = synced_rows(*s.a);
  const auto held = s.store_rows();
  ASSERT_EQ(std::count_if(held.begin(), held.end(),
                          [](const std::string& line) { return line.starts_with("sales "); }),
            3);

  Till& r = s.restore(setting != Setting::SameComputer);
  EXPECT_EQ(r.device(), s.device);  // it goes on as the same device
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), s.cursor_at_backup);
  EXPECT_EQ(r.count("SELECT count(*) FROM sales"), 0);

  // With the service out of reach the catch-up cannot run: still no number, still owed.
  const std::string url = *r.state("server_url");
  r.set_state("server_url", "http://127.0.0.1:1");
  expect_no_number_handed_out(r, s.soap);
  auto offline = r.round(NO_DISCOVERY);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code(), "offline");
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), s.cursor_at_backup);
  expect_no_number_handed_out(r, s.soap);
  r.set_state("server_url", url);

  auto caught = r.round();
  ASSERT_TRUE(caught) << caught.error().debug();
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), std::nullopt);
  EXPECT_EQ(r.state("last_error"), std::nullopt);
  EXPECT_EQ(r.state("applying"), "0");
  // The three sales are back with their lines, payments and stock movements, every synced row
  // as it was before the restore (the audit log has the new start's sign-in on top).
  const auto after = synced_rows(r);
  for (const auto& [table, rows] : before) {
    if (table == "audit_log") continue;
    EXPECT_EQ(after.at(table), rows) << table;
  }
  EXPECT_NE(after.at("audit_log").find(before.at("audit_log")), std::string::npos);
  EXPECT_EQ(r.count("SELECT count(*) FROM sales"), 3);
  EXPECT_EQ(r.count("SELECT count(*) FROM sale_items"), 3);
  // Taking back queues nothing: what came from the service goes nowhere again.
  EXPECT_EQ(r.count("SELECT count(*) FROM sync_outbox WHERE tbl = 'sales'"), 0);

  // Every row the service held before the restore is still there, unchanged and unrenumbered.
  const auto still = s.store_rows();
  for (const std::string& line : held) EXPECT_TRUE(still.contains(line)) << line;

  // The other till is level, then receives only the new sale's rows.
  ASSERT_TRUE(s.b.round());
  auto sale = sell_one(r, s.soap);
  ASSERT_TRUE(sale) << sale.error().debug();
  EXPECT_EQ(sale->receipt_no, "A-000004");
  // Its next item code follows the one it gave after the backup.
  auto next_code = app::new_item_code(*r.app);
  ASSERT_TRUE(next_code) << next_code.error().debug();
  EXPECT_EQ(*next_code, core::next_item_code(0, std::span(&code, 1)).value_or(""));
  EXPECT_NE(*next_code, code);
  const int64_t queued = r.count("SELECT count(*) FROM sync_outbox");
  ASSERT_TRUE(r.round());
  auto level = s.b.round();
  ASSERT_TRUE(level) << level.error().debug();
  EXPECT_EQ(level->pulled, static_cast<uint64_t>(queued));
  EXPECT_EQ(s.b.count("SELECT count(*) FROM sales"), 4);
  EXPECT_EQ(s.b.count("SELECT count(*) FROM sales WHERE receipt_no = 'A-000004'"), 1);
  const auto final_rows = s.store_rows();
  for (const std::string& line : held) EXPECT_TRUE(final_rows.contains(line)) << line;
}

using OldService = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(OldService);

TEST_P(OldService, ThatDoesNotSayItSentTheOwnRowsLeavesTheCatchUpOwedWithTheReason) {
  Shop s(GetParam());
  for (int i = 0; i < 3; ++i) s.a->sell(s.soap, 1);
  ASSERT_TRUE(s.a->round());
  Till& r = s.restore();
  s.relay->drop_flag = true;

  auto refused = r.round();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), OLD_SERVICE_NO_CATCH_UP);
  EXPECT_EQ(r.state("last_error"), std::string(OLD_SERVICE_NO_CATCH_UP));
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), s.cursor_at_backup);
  EXPECT_EQ(r.count("SELECT count(*) FROM sales"), 0);
  expect_no_number_handed_out(r, s.soap);

  // Once the service honours the flag, the next round completes it.
  s.relay->drop_flag = false;
  auto caught = r.round();
  ASSERT_TRUE(caught) << caught.error().debug();
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), std::nullopt);
  EXPECT_EQ(r.count("SELECT count(*) FROM sales"), 3);
  auto sale = sell_one(r, s.soap);
  ASSERT_TRUE(sale) << sale.error().debug();
  EXPECT_EQ(sale->receipt_no, "A-000004");
}

// A restored till that its shop removed can never catch up: it is not held back while unlinked,
// and linking it to a new store leaves nothing of the old one owed.
TEST(RestoredTillRemoved, IsNotHeldBackAndANewLinkOwesNothing) {
  Shop s(StoreKind::Sqlite);
  s.a->sell(s.soap, 1);
  ASSERT_TRUE(s.a->round());
  Till& r = s.restore();
  expect_no_number_handed_out(r, s.soap);

  // As the round leaves a till whose device the service no longer knows.
  ASSERT_TRUE(
      r.shared->write([](app::WriteCtx& ctx) { return delete_sync_state(ctx.conn, "token"); }));
  ASSERT_TRUE(r.state(app::CATCH_UP_SINCE));
  auto sale = sell_one(r, s.soap);
  ASSERT_TRUE(sale) << sale.error().debug();

  auto session = app::current_session(*r.app, r.clock->now_unix());
  ASSERT_TRUE(session);
  ASSERT_TRUE(store_server_link(*r.shared, "https://sync.example.com", "new-token", *session,
                                LinkKind::Cloud));
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), std::nullopt);
  EXPECT_EQ(r.state("cursor"), std::nullopt);
  auto next = sell_one(r, s.soap);
  ASSERT_TRUE(next) << next.error().debug();
}

// What a restore leaves owed, by what the backup's records hold.
TEST(RestoreMark, IsWrittenWithTheRestoredRecordsOnlyForALinkedTill) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> state;  // sync_state at the backup
    std::optional<std::string> owed;
  };
  const Case cases[] = {
      {"never linked", {}, std::nullopt},
      {"linked, never pulled", {{"token", "t"}}, "0"},
      {"linked", {{"token", "t"}, {"cursor", "57"}}, "57"},
      {"linked and still owing an earlier catch-up",
       {{"token", "t"}, {"cursor", "57"}, {"catch_up_since", "12"}},
       "12"},
      {"link removed by the shop", {{"cursor", "57"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir folder, drive;
    { auto made = testing::make_test_db(folder.path()); }
    auto till = std::make_unique<Till>(folder.path());
    till->app->with_data_dir(folder.path());
    till->set_up_shop();
    for (const auto& [key, value] : c.state) till->set_state(key, value);
    auto file = app::make_backup(*till->app, drive.path().string(), PASSWORD);
    ASSERT_TRUE(file) << file.error().debug();
    // The live records are not touched by a restore; only the restored ones owe.
    ASSERT_TRUE(app::restore_backup(*till->app, *file, PASSWORD));
    EXPECT_EQ(till->state(app::CATCH_UP_SINCE),
              c.state.size() == 3 ? std::optional<std::string>("12") : std::nullopt);
    till.reset();
    ASSERT_TRUE(db::swap_in_restore(folder.path(), 1'800'000'100));
    Till restored{folder.path()};
    EXPECT_EQ(restored.state(app::CATCH_UP_SINCE), c.owed);
  }
}

// The child: a start over the restored records whose round is cut by SIGKILL before the second
// page of its catch-up is asked for. Runs only when the parent starts it.
TEST(RestoreKill, Child) {
  const char* dir = std::getenv("VANTOLO_RESTORE_KILL_DIR");
  if (!dir) GTEST_SKIP() << "started by RestoreKill.DuringTheCatchUpLeavesItOwed only";
  auto relay = std::make_shared<Relay>();
  relay->kill_at_own_pull = 2;
  Till till{std::filesystem::path(dir), relay};
  (void)till.round();
  FAIL() << "the round was not cut short";
}

TEST(RestoreKill, DuringTheCatchUpLeavesItOwedAndTheNextRoundCompletesIt) {
  Shop s(StoreKind::Sqlite);
  // More than one page of rows sent after the backup.
  constexpr int SALES = 300;
  for (int i = 0; i < SALES; ++i) s.a->sell(s.soap, 1);
  ASSERT_TRUE(s.a->round());
  ASSERT_GT(s.store_rows().size(), PULL_PAGE_ROWS + 100);
  const std::string dir = s.folder.path().string();
  s.restore();
  s.a.reset();  // the child alone works on the restored records until it is killed

  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The killed child never removes its temporary folders: they go in one the parent removes.
  testing::TempDir child_tmp;
  std::vector<std::string> env = {"TMPDIR=" + child_tmp.path().string(),
                                  "VANTOLO_RESTORE_KILL_DIR=" + dir};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RestoreKill.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  Till r{s.folder.path(), s.relay};
  r.owner_id = s.owner;
  ASSERT_TRUE(app::sign_in(*r.app, s.owner, "1234"));
  // The first page is in, with the catch-up's progress; the rest is still owed.
  auto owed = r.state(app::CATCH_UP_SINCE);
  ASSERT_TRUE(owed);
  EXPECT_GT(read_cursor(owed), read_cursor(s.cursor_at_backup));
  const int64_t partial = r.count("SELECT count(*) FROM sales");
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, SALES);
  expect_no_number_handed_out(r, s.soap);

  auto caught = r.round();
  ASSERT_TRUE(caught) << caught.error().debug();
  EXPECT_EQ(r.state(app::CATCH_UP_SINCE), std::nullopt);
  EXPECT_EQ(r.count("SELECT count(*) FROM sales"), SALES);
  auto sale = sell_one(r, s.soap);
  ASSERT_TRUE(sale) << sale.error().debug();
  EXPECT_EQ(sale->receipt_no, fmt::format("A-{:06}", SALES + 1));
}

}  // namespace
}  // namespace vantolo::sync::test
