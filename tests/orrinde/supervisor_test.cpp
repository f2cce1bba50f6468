// The supervisor on a real till database in a temporary folder, against the fake maker's
// service: where the agent runs, the crash file's records, the notices, the outbox and the
// host's health figures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "link_fixture.hpp"
#include "orrinde/host.hpp"
#include "orrinde/outbox.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LinkTill;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* STARTED = "Orrinde connection started on this device";
constexpr const char* STOPPED = "Orrinde connection stopped on this device";

TEST_F(LinkTill, TheAgentRunsOnlyOnTheTillThatTalksAndRestartsWhenItBecomesTheMainComputer) {
  tick();
  EXPECT_EQ(count_of(log(), STARTED), 1u);
  ASSERT_TRUE(orrinde::agent_handle(*till_));

  // Linked to a main computer: the next tick stops it (writing what its outbox still held), and
  // later ticks start nothing.
  ASSERT_TRUE(orrinde::agent_handle(*till_)->outbox->append("help", "{}", "t"));
  exec("INSERT INTO sync_state (key, value) VALUES ('server_url', 'http://192.0.2.7:8787'), "
       "('token', 'tok')");
  tick();
  EXPECT_EQ(count_of(log(), STOPPED), 1u);
  EXPECT_FALSE(orrinde::agent_handle(*till_));
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox WHERE kind = 'help'"), 1);
  tick();
  EXPECT_EQ(count_of(log(), STARTED), 1u);

  // Back to linked to nobody, then made the main computer while the agent runs: one tick stops
  // the agent and starts a new one whose host knows it hosts.
  exec("DELETE FROM sync_state");
  tick();
  auto before = orrinde::agent_handle(*till_);
  ASSERT_TRUE(before);
  exec("INSERT INTO sync_state (key, value) VALUES ('hosting', '1'), "
       "('server_url', 'http://127.0.0.1:8787'), ('token', 'tok')");
  tick();
  EXPECT_EQ(count_of(log(), STARTED), 3u);
  EXPECT_EQ(count_of(log(), STOPPED), 2u);
  auto after = orrinde::agent_handle(*till_);
  ASSERT_TRUE(after);
  EXPECT_NE(before->agent.core(), after->agent.core());
  EXPECT_NE(before->outbox, after->outbox);
}

// Two tills' Apps in one process: each keeps its own agent, its own report route to it and its
// own queue of reports, so starting, stopping or logging for one leaves the other as it was.
TEST_F(LinkTill, TwoAppsInOneProcessKeepTheirOwnAgentAndPendingReports) {
  testing::TempDir other_dir;
  auto shared = app::AppShared::open(testing::make_test_db(other_dir.path()), clock);
  ASSERT_TRUE(shared) << shared.error().message();
  auto other = app::App::for_till(*shared);
  other->with_data_dir(other_dir.path());
  orrinde::set_agent_config_hook(*other, [](agent::AgentConfig& c) { c.start_thread = false; });

  tick();
  ASSERT_TRUE(orrinde::agent_handle(*till_));
  EXPECT_FALSE(orrinde::agent_handle(*other));
  EXPECT_TRUE(till_->shared().services().agent_reports->get());
  EXPECT_FALSE(other->shared().services().agent_reports->get());

  orrinde::supervise_orrinde_agent(*other);
  auto mine = orrinde::agent_handle(*till_);
  auto theirs = orrinde::agent_handle(*other);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  EXPECT_NE(mine->agent.core(), theirs->agent.core());
  EXPECT_NE(mine->outbox, theirs->outbox);

  // An error logged by this program reaches this till's queue, not the other's.
  core::log_for("vantolo_lib::printing").error("paper jam");
  ASSERT_EQ(orrinde::pending_reports(*till_)->copy(50).size(), 1u);
  EXPECT_TRUE(orrinde::pending_reports(*other)->copy(50).empty());

  orrinde::stop_orrinde_agent(*other);
  EXPECT_FALSE(orrinde::agent_handle(*other));
  EXPECT_FALSE(other->shared().services().agent_reports->get());
  auto still = orrinde::agent_handle(*till_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->agent.core(), mine->agent.core());
  EXPECT_TRUE(till_->shared().services().agent_reports->get());
}

// A tick that restarts the agent is held while it starts the new one (its configuration is
// read after the old one stopped) until the test has been answered: reaching the agent meanwhile
// answers at once that none runs, and the tick then publishes the new one.
TEST_F(LinkTill, TheAgentIsReachedWhileATickStopsAndStartsIt) {
  tick();
  auto before = orrinde::agent_handle(*till_);
  ASSERT_TRUE(before);

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};
  orrinde::set_agent_config_hook(*till_, [&entered, &hold, released](agent::AgentConfig& c) {
    c.start_thread = false;
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });
  exec("INSERT INTO sync_state (key, value) VALUES ('hosting', '1'), "
       "('server_url', 'http://127.0.0.1:8787'), ('token', 'tok')");
  auto restarting = std::async(std::launch::async, [&] { tick(); });
  entered.get_future().wait();
  const bool reached_none = !orrinde::agent_handle(*till_).has_value();
  release.set_value();
  restarting.get();
  EXPECT_TRUE(reached_none);
  auto after = orrinde::agent_handle(*till_);
  ASSERT_TRUE(after);
  EXPECT_NE(before->agent.core(), after->agent.core());
  EXPECT_EQ(count_of(log(), STARTED), 2u);
  EXPECT_EQ(count_of(log(), STOPPED), 1u);
}

TEST_F(LinkTill, CrashRecordsWaitInTheFileUntilTheirFlushCommitsThenTravelInTheCheckIn) {
  testing::FakePostOffice office;
  point_at(office);
  tick();
  {
    std::ofstream f(dir_.path() / "hub-agent-crash.json");
    f << R"({"at":"2026-01-01T00:00:01+00:00","location":"src/a.cpp:10","message":"first","thread":"orrinde-agent","version":"1.1.0"})"
      << "\n{broken\r\n"
      << R"({"at":"2026-01-01T00:00:02+00:00","location":"src/b.cpp:20","message":"second","thread":null,"version":"1.1.0"})"
      << "\n";
  }
  // The flush fails: the records are read into memory only, so the file must stay.
  exec("CREATE TEMP TRIGGER no_items BEFORE INSERT ON main.hub_outbox BEGIN SELECT "
       "RAISE(ABORT, 'disk full'); END");
  tick();
  EXPECT_NE(log().find("Orrinde: items not written yet: "), std::string::npos);
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox"), 0);

  // The program dies there (its memory is lost) and starts again.
  close();
  open();
  point_at(office);
  tick();
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox WHERE kind = 'crash'"), 2);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("hub-agent-crash")) << e.path();
  auto first = json::parse(text("SELECT data FROM hub_outbox ORDER BY id LIMIT 1"));
  EXPECT_EQ(first, json::parse(R"({"at":"2026-01-01T00:00:01+00:00","kind":"crash",
    "location":"src/a.cpp:10","message":"first","screen":null,"target":null,"version":"1.1.0"})"));

  // The next check-in carries both and the outbox is empty after it.
  auto running = orrinde::agent_handle(*till_);
  ASSERT_TRUE(running);
  running->agent.run_pass();
  auto checkins = office.seen("/v1/checkin");
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_TRUE(checkins[0].signature_ok);
  auto body = json::parse(checkins[0].body);
  ASSERT_EQ(body["items"].size(), 2u);
  EXPECT_EQ(body["items"][1]["data"]["message"], "second");
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox"), 0);
}

TEST_F(LinkTill, ANoticeFromTheServiceIsKeptOnceWithItsTextTrimmedAndCut) {
  testing::FakePostOffice office;
  point_at(office);
  tick();
  auto running = orrinde::agent_handle(*till_);
  ASSERT_TRUE(running);
  const std::string long_text(2500, 'x');
  office.give_instruction(
      {{"id", "n1"}, {"kind", "notice.show"}, {"data", {{"text", "  Hello  "}}}});
  office.give_instruction({{"id", "n2"}, {"kind", "notice.show"}, {"data", {{"message", "Hi"}}}});
  office.give_instruction(
      {{"id", "n3"}, {"kind", "notice.show"}, {"data", {{"text", 5}, {"message", "no"}}}});
  office.give_instruction({{"id", "n4"}, {"kind", "notice.show"}, {"data", {{"text", long_text}}}});
  office.give_instruction({{"id", "n5"}, {"kind", "feature.set"}, {"data", {{"text", "x"}}}});
  running->agent.run_pass();
  EXPECT_EQ(text("SELECT text FROM hub_notices WHERE id = 'n1'"), "Hello");
  EXPECT_EQ(text("SELECT text FROM hub_notices WHERE id = 'n2'"), "Hi");
  EXPECT_EQ(number("SELECT length(text) FROM hub_notices WHERE id = 'n4'"), 2000);
  EXPECT_EQ(number("SELECT count(*) FROM hub_notices"), 3);
  // The refusal of n3 goes to the service as an error item.
  tick();
  EXPECT_NE(text("SELECT data FROM hub_outbox WHERE kind = 'error'").find("the notice has no text"),
            std::string::npos);

  // The same id again keeps the first text.
  orrinde::OrrindeHost host(dir_.path(), till_->shared_ptr(), nullptr, false);
  auto again = host.apply_instruction({"n1", "notice.show", {{"text", "Other"}}, std::nullopt});
  EXPECT_EQ(again.kind, agent::InstructionOutcome::Kind::Done);
  EXPECT_EQ(text("SELECT text FROM hub_notices WHERE id = 'n1'"), "Hello");
}

TEST_F(LinkTill, TheOutboxKeepsAFailedFlushInOrderAheadOfNewItemsAndCapsWhatWaits) {
  orrinde::OrrindeOutbox outbox(till_->shared_ptr());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(outbox.append("error", "{\"n\":" + std::to_string(i) + "}", "t"));
  EXPECT_EQ(*outbox.count(), 3u);
  exec("CREATE TEMP TRIGGER third BEFORE INSERT ON main.hub_outbox WHEN NEW.data = '{\"n\":2}' "
       "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto refused = outbox.flush();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, agent::OutboxError::Kind::Database);
  EXPECT_NE(agent::describe(refused.error()).find("no room"), std::string::npos)
      << agent::describe(refused.error());
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox"), 0);
  ASSERT_TRUE(outbox.append("error", "{\"n\":3}", "t"));
  exec("DROP TRIGGER temp.third");
  auto rows = outbox.oldest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*rows)[i].data, "{\"n\":" + std::to_string(i) + "}");
  ASSERT_TRUE(outbox.remove({(*rows)[0].id, 9999}));
  EXPECT_EQ(*outbox.count(), 3u);

  ASSERT_TRUE(outbox.clear());
  for (size_t i = 0; i < orrinde::OrrindeOutbox::MAX_PENDING + 1; ++i)
    ASSERT_TRUE(outbox.append("error", "{}", "t"));
  EXPECT_EQ(*outbox.count(), orrinde::OrrindeOutbox::MAX_PENDING);
}

// An outbox whose till has closed answers every reach for the database as closing, in the
// words the log has always shown.
TEST(OrrindeOutboxOfAClosedTill, AnswersClosingForEveryReachForTheDatabase) {
  orrinde::OrrindeOutbox outbox(std::shared_ptr<app::AppShared>{});
  ASSERT_TRUE(outbox.append("error", "{}", "t"));
  auto error_of = [](const auto& answer) -> std::optional<agent::OutboxError> {
    if (answer) return std::nullopt;
    return answer.error();
  };
  const std::vector<std::pair<std::string, std::optional<agent::OutboxError>>> answers = {
      {"flush", error_of(outbox.flush())},      {"oldest", error_of(outbox.oldest(1))},
      {"remove", error_of(outbox.remove({1}))}, {"sizes", error_of(outbox.sizes())},
      {"count", error_of(outbox.count())},      {"clear", error_of(outbox.clear())},
  };
  for (const auto& [name, error] : answers) {
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->kind, agent::OutboxError::Kind::Closing) << name;
    EXPECT_EQ(agent::describe(*error), "the till is closing") << name;
  }
}

TEST_F(LinkTill, HealthFiguresCountTodaysOtherTillsAndTheNewestRealBackup) {
  // The running main computer's store, as the link reaches it: the figure asked for since
  // today's midnight (UTC), leaving out this device.
  class TodaysDevices final : public app::HubDeviceCount {
   public:
    core::Result<uint64_t> seen_since(int64_t since, const std::string& other_than) override {
      asked = {since, other_than};
      return 1;
    }
    std::pair<int64_t, std::string> asked;
  };
  class RunningHub final : public app::HostingHandle {
   public:
    uint16_t till_port() const override { return 8787; }
    std::optional<uint16_t> https_port() const override { return std::nullopt; }
    core::Status add_registration_code(const std::string&) override { return {}; }
    std::shared_ptr<app::HubDeviceCount> device_count() const override { return count; }
    std::shared_ptr<TodaysDevices> count = std::make_shared<TodaysDevices>();
  };
  auto hub = std::make_unique<RunningHub>();
  auto count = hub->count;
  {
    auto& services = till_->shared().services();
    std::lock_guard lock(services.hosting_mu);
    services.hosting = std::move(hub);
  }
  // "last-backup.json" says yesterday; a copy in "backups" is an hour old; a link to a newer file
  // and a folder do not count.
  const auto now = std::chrono::system_clock::now();
  const auto hour_ago =
      std::chrono::time_point_cast<std::chrono::seconds>(now - std::chrono::hours(1));
  std::ofstream(dir_.path() / "last-backup.json") << R"({"at":"2025-12-31 10:00:00Z"})";
  fs::create_directories(dir_.path() / "backups" / "sub");
  std::ofstream(dir_.path() / "backups" / "vantolo-v9.db") << "copy";
  fs::last_write_time(dir_.path() / "backups" / "vantolo-v9.db",
                      fs::file_time_type::clock::from_sys(hour_ago));
  std::ofstream(dir_.path() / "newer") << "x";
  fs::create_symlink(dir_.path() / "newer", dir_.path() / "backups" / "link.db");

  orrinde::OrrindeHost host(dir_.path(), till_->shared_ptr(), till_->shared().services().phones,
                            true);
  auto h = host.health_snapshot();
  EXPECT_EQ(h.devices_today, 1u);
  const int64_t unix_now = clock->now_unix();
  EXPECT_EQ(count->asked,
            std::make_pair(unix_now - unix_now % 86'400, till_->shared().device_id()));
  ASSERT_TRUE(h.last_backup_at);
  EXPECT_EQ(*h.last_backup_at, orrinde::rfc3339_offset(hour_ago));
  EXPECT_TRUE(h.last_backup_at->ends_with("+00:00"));
  ASSERT_TRUE(h.db_bytes);
  EXPECT_GE(*h.db_bytes, fs::file_size(dir_.path() / "vantolo.db"));
  EXPECT_TRUE(h.disk_free_bytes);
  EXPECT_FALSE(h.errors_24h);

  // A till that is not the main computer and runs no phone server counts no devices.
  orrinde::OrrindeHost till_host(dir_.path(), till_->shared_ptr(), nullptr, false);
  EXPECT_FALSE(till_host.health_snapshot().devices_today);
  EXPECT_EQ(till_host.shop_identity(), "Vantolo");
  auto& services = till_->shared().services();
  std::lock_guard lock(services.hosting_mu);
  services.hosting.reset();
}

// The phones are counted outside the phones slot's lock, which is held only to look at the
// slot: the count reads each phone's session from the database.
TEST_F(LinkTill, HealthFiguresCountThePhonesWithThePhonesSlotFree) {
  class HeldCount final : public app::PhoneServerHandle {
   public:
    explicit HeldCount(std::shared_future<void> released) : released_(std::move(released)) {}
    size_t session_count() const override {
      counting.set_value();
      released_.wait();
      return 2;
    }
    mutable std::promise<void> counting;

   private:
    std::shared_future<void> released_;
  };
  std::promise<void> release;
  auto slot = std::make_shared<app::PhonesSlot>();
  auto held = std::make_shared<HeldCount>(release.get_future().share());
  auto counting = held->counting.get_future();
  slot->server = held;
  orrinde::OrrindeHost host(dir_.path(), till_->shared_ptr(), slot, false);
  auto health = std::async(std::launch::async, [&] { return host.health_snapshot(); });
  counting.wait();
  bool slot_free = false;
  {
    std::unique_lock look(slot->mu, std::try_to_lock);
    slot_free = look.owns_lock();
  }
  release.set_value();
  EXPECT_TRUE(slot_free);
  EXPECT_EQ(health.get().devices_today, 2u);
}

TEST(Rfc3339Offset, WritesAFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1'772'373'909)};
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {{nanoseconds(0), "2026-03-01T14:05:09+00:00"},
               {milliseconds(250), "2026-03-01T14:05:09.250+00:00"},
               {microseconds(123'456), "2026-03-01T14:05:09.123456+00:00"},
               {nanoseconds(123'456'700), "2026-03-01T14:05:09.123456700+00:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(orrinde::rfc3339_offset(base + duration_cast<system_clock::duration>(c.extra)),
              c.text);
}

}  // namespace
}  // namespace vantolo
