// Long commands through the bridge's command thread and the real dispatcher: a long read held up
// on its reader connection, or a backup held up on its drive, never holds up a sale, a sign-in or
// a status call sent after it; reports come back in the order they were asked, and backups run
// one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/restore_swap.hpp"
#include "selling_fixture.hpp"
#include "shell/bridge.hpp"

namespace vantolo {
namespace {

using core::Json;
using selling_test::SellingTill;

// How long a test waits for an answer before it fails saying which never came: far above any
// answer's time, so only a call stuck behind another ever reaches it.
constexpr auto kLongReadAnswerBound = std::chrono::seconds(60);

class LongReadBridgeTest : public ::testing::Test, protected SellingTill {
 protected:
  void SetUp() override {
    open(false);
    add_item({"rice", "Rice 1kg", 1250});
    receive("rice", 50);
    commands_ = std::make_unique<shell::CommandThread>([this](shell::BridgeCall call,
                                                              shell::ReplyFn reply) {
      // The program's own hand-over: the JSON text read into the argument object, the
      // answer's JSON written back as the reply's body.
      commands::Call c;
      c.name = call.name;
      c.body = Json::parse(call.body);
      const bool handled = dispatcher_.dispatch_command(std::move(c), [reply](commands::Answer a) {
        reply(shell::BridgeReply{a.ok ? 200 : 400, "application/json",
                                 a.raw ? std::string(a.raw->view()) : a.value.dump()});
      });
      if (!handled) reply(shell::command_not_found(call.name));
    });
  }
  void TearDown() override {
    commands_.reset();
    close();
  }

  // Sends a call through the command thread; its answer, and the order answers came in, are
  // kept as they arrive.
  std::shared_future<shell::BridgeReply> send(const std::string& name, const Json& body,
                                              const std::string& label) {
    auto answered = std::make_shared<std::promise<shell::BridgeReply>>();
    std::shared_future<shell::BridgeReply> out = answered->get_future().share();
    commands_->submit(shell::BridgeCall{name, body.dump(), {}},
                      [this, answered, label](shell::BridgeReply r) {
                        {
                          std::lock_guard lock(order_mu_);
                          order_.push_back(label);
                        }
                        answered->set_value(std::move(r));
                      });
    return out;
  }

  static Json report_of(const std::string& from, const std::string& to) {
    return {{"request", {{"from", from}, {"to", to}}}};
  }

  std::vector<std::string> answered_in_order() {
    std::lock_guard lock(order_mu_);
    return order_;
  }

  std::unique_ptr<shell::CommandThread> commands_;
  std::mutex order_mu_;
  std::vector<std::string> order_;
};

// Holds the reader connection, as a long report reading its year would, until released.
class HeldReader {
 public:
  explicit HeldReader(app::AppShared& shared)
      : thread_([this, &shared] {
          (void)shared.read([this](db::Conn&) -> core::Status {
            held_.set_value();
            release_.get_future().wait();
            return {};
          });
        }) {
    held_.get_future().wait();
  }
  ~HeldReader() {
    release();
    thread_.join();
  }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> held_, release_;
  bool released_ = false;
  std::thread thread_;
};

TEST_F(LongReadBridgeTest, ASaleSentDuringAReportIsAnsweredBeforeTheReportEnds) {
  HeldReader reader(*shared());
  auto report = send("report", report_of("2027-01-01", "2027-01-31"), "report");
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}}, "sale");

  ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready)
      << "the sale waited behind the report";
  EXPECT_EQ(sale.get().status, 200) << sale.get().body;
  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the report was answered while its reader was held";

  reader.release();
  ASSERT_EQ(report.wait_for(kLongReadAnswerBound), std::future_status::ready);
  const auto r = report.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // The report's snapshot began after the sale committed, so it counts the sale.
  EXPECT_EQ(Json::parse(r.body)["totals"]["count"], 1);
  EXPECT_EQ(answered_in_order(), (std::vector<std::string>{"sale", "report"}));
}

TEST_F(LongReadBridgeTest, CallsOfOneScreenAreAnsweredInTheOrderAsked) {
  HeldReader reader(*shared());
  // Three reports queued behind the held reader, then two immediate calls after them.
  std::vector<std::shared_future<shell::BridgeReply>> reports;
  const char* months[] = {"2027-01", "2027-02", "2027-03"};
  for (const char* m : months)
    reports.push_back(send("report", report_of(std::string(m) + "-01", std::string(m) + "-28"), m));
  auto first = send("sales_today", Json::object(), "sales_today");
  auto second = send("today_summary", Json::object(), "today_summary");
  ASSERT_EQ(second.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  reader.release();
  for (size_t i = 0; i < reports.size(); ++i) {
    ASSERT_EQ(reports[i].wait_for(kLongReadAnswerBound), std::future_status::ready) << months[i];
    const auto r = reports[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["from"], std::string(months[i]) + "-01");
  }
  EXPECT_EQ(answered_in_order(), (std::vector<std::string>{"sales_today", "today_summary",
                                                           "2027-01", "2027-02", "2027-03"}));
}

TEST_F(LongReadBridgeTest, ASaleIsAnsweredWhileEachStockListWaitsForTheReader) {
  // list_items first: nothing is kept yet, so it reads every item on the reader connection.
  for (const char* name : {"list_items", "stock_overview", "reorder_list", "expiry_report"}) {
    SCOPED_TRACE(name);
    HeldReader reader(*shared());
    auto listed = send(name, Json::object(), name);
    auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    auto status = send("app_status", Json::object(), "app_status");
    ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "the status call waited behind " << name;
    ASSERT_EQ(sale.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(sale.get().status, 200) << sale.get().body;
    EXPECT_EQ(listed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered while its reader was held";

    reader.release();
    ASSERT_EQ(listed.wait_for(kLongReadAnswerBound), std::future_status::ready);
    ASSERT_EQ(listed.get().status, 200) << listed.get().body;
  }
  // The list kept from the first read was brought up to every sale since.
  auto listed = send("list_items", Json::object(), "list_items");
  ASSERT_EQ(listed.wait_for(kLongReadAnswerBound), std::future_status::ready);
  const Json items = Json::parse(listed.get().body);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["on_hand"], 46);
}

// The backups' lane, with make_backup's row held at its start until the test lets it go: the
// real row runs after, on the same lane.
class HeldBackups {
 public:
  static std::span<const commands::CommandRow> table() {
    static const std::vector<commands::CommandRow> rows = [] {
      std::vector<commands::CommandRow> r(commands::command_table().begin(),
                                          commands::command_table().end());
      for (auto& row : r) {
        if (row.name != "make_backup") continue;
        real() = row.run;
        row.run = &held;
      }
      return r;
    }();
    return rows;
  }
  // Lets every held backup go on, once; reset makes a new gate for the next test.
  static void release() {
    if (!released().exchange(true)) gate().set_value();
  }
  static void reset() {
    gate() = std::promise<void>();
    opened() = gate().get_future().share();
    entered() = 0;
    released() = false;
  }
  static std::atomic<int>& entered() {
    static std::atomic<int> n{0};
    return n;
  }
  // Whether `n` backups have begun within `bound`.
  static bool wait_entered(int n, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (entered().load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  static std::atomic<bool>& released() {
    static std::atomic<bool> done{false};
    return done;
  }

 private:
  static std::optional<commands::Outcome> held(const commands::Context& ctx) {
    ++entered();
    std::shared_future<void> own = opened();  // each waiter through a copy of its own
    own.wait();
    return real()(ctx);
  }
  static commands::Handler& real() {
    static commands::Handler h = nullptr;
    return h;
  }
  static std::promise<void>& gate() {
    static std::promise<void> p;
    return p;
  }
  static std::shared_future<void>& opened() {
    static std::shared_future<void> f;
    return f;
  }
};

class BackupLaneTest : public LongReadBridgeTest {
 protected:
  void SetUp() override {
    LongReadBridgeTest::SetUp();
    till()->with_data_dir(tmp_.path());
    HeldBackups::reset();
    held_.state().manage(till());
    commands_ = std::make_unique<shell::CommandThread>(
        [this](shell::BridgeCall call, shell::ReplyFn reply) {
          commands::Call c;
          c.name = call.name;
          c.body = Json::parse(call.body);
          const bool handled = held_.dispatch_command(std::move(c), [reply](commands::Answer a) {
            reply(shell::BridgeReply{a.ok ? 200 : 400, "application/json",
                                     a.raw ? std::string(a.raw->view()) : a.value.dump()});
          });
          if (!handled) reply(shell::command_not_found(call.name));
        });
  }
  void TearDown() override {
    HeldBackups::release();
    commands_.reset();
    held_.drain();
    LongReadBridgeTest::TearDown();
  }

  Json backup_of() const {
    return {{"folder", drive_.path().string()}, {"password", "a long backup password"}};
  }

  testing::TempDir drive_;
  commands::Dispatcher held_{HeldBackups::table()};
};

TEST_F(BackupLaneTest, ASaleASignInAndAStatusAreAnsweredWhileABackupIsMade) {
  auto backup = send("make_backup", backup_of(), "backup");
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}}, "sale");
  auto signed_in = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "sign_in");
  auto status = send("app_status", Json::object(), "app_status");
  ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready)
      << "the calls waited behind the backup";
  for (auto* answer : {&sale, &signed_in, &status}) EXPECT_EQ(answer->get().status, 200);
  EXPECT_EQ(backup.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HeldBackups::release();
  ASSERT_EQ(backup.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(backup.get().status, 200) << backup.get().body;
  // The backup's snapshot began after the sale committed: the file holds it.
  auto checked = send(
      "check_backup",
      {{"path", Json::parse(backup.get().body)}, {"password", "a long backup password"}}, "check");
  ASSERT_EQ(checked.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(checked.get().status, 200) << checked.get().body;
  EXPECT_EQ(Json::parse(checked.get().body)["sales"], 1);
  EXPECT_EQ(answered_in_order(),
            (std::vector<std::string>{"sale", "sign_in", "app_status", "backup", "check"}));
}

TEST_F(BackupLaneTest, BackupsAndARestoreRunOneAtATimeInTheOrderSent) {
  auto first = send("make_backup", backup_of(), "first");
  auto second = send("make_backup", backup_of(), "second");
  auto found = send("find_backups", {{"folder", drive_.path().string()}}, "found");
  auto status = send("app_status", Json::object(), "app_status");
  ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_TRUE(HeldBackups::wait_entered(1, kLongReadAnswerBound)) << "the first backup never began";
  // The second backup waits for the first to end before it starts: never two on one file.
  EXPECT_EQ(HeldBackups::entered().load(), 1);
  EXPECT_EQ(found.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HeldBackups::release();
  ASSERT_EQ(found.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(first.get().status, 200) << first.get().body;
  ASSERT_EQ(second.get().status, 200) << second.get().body;
  const Json listed = Json::parse(found.get().body);
  ASSERT_GE(listed.size(), 1u);
  EXPECT_EQ(HeldBackups::entered().load(), 2);

  auto restored =
      send("restore_backup", {{"path", listed[0]["path"]}, {"password", "a long backup password"}},
           "restored");
  ASSERT_EQ(restored.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(restored.get().status, 200) << restored.get().body;
  // Staged for the next start; the live database is not touched until then.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / db::RESTORED_FILE));
  EXPECT_EQ(answered_in_order(),
            (std::vector<std::string>{"app_status", "first", "second", "found", "restored"}));
}

}  // namespace
}  // namespace vantolo
