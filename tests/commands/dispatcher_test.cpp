// The dispatcher over the real App on a real database: exact names, argument refusals that
// reach no operation, answers as values, error objects or refusal strings.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "commands/binder.hpp"
#include "core/log.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using commands::Answer;
using commands::Call;
using commands::json;
using commands::ojson;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = app::AppShared::open(testing::make_test_db(tmp_.path()), clock_);
    ASSERT_TRUE(shared) << shared.error().message();
    till_ = app::App::for_till(std::move(*shared));
    till_->with_data_dir(tmp_.path());
    dispatcher_.set_restart([this] { restarts_++; });
  }

  void manage() { dispatcher_.state().manage(till_); }

  // Dispatches and waits for the answer; nullopt when the name is not a command.
  std::optional<Answer> call(const std::string& name, Call::Body body = json::object()) {
    std::promise<Answer> answered;
    Call c{name, std::move(body), {}};
    if (!dispatcher_.dispatch_command(std::move(c),
                                      [&](Answer a) { answered.set_value(std::move(a)); })) {
      return std::nullopt;
    }
    return answered.get_future().get();
  }

  Answer ok(const std::string& name, json body = json::object()) {
    auto a = call(name, std::move(body));
    EXPECT_TRUE(a && a->ok) << name << ": " << (a ? a->value.dump() : "not handled");
    return a.value_or(Answer{});
  }

  std::string set_up_shop() {
    json input = {{"shop_name", "  Kings  "}, {"address", "1 Main St"}, {"phone", "076000000"},
                  {"owner_name", "Ama"},      {"owner_pin", "1234"},    {"pharmacy_mode", false}};
    Answer a = ok("setup_shop", {{"input", input}});
    return a.value.value("user_id", "");
  }

  testing::TempDir tmp_;
  std::shared_ptr<app::FixedClock> clock_ = std::make_shared<app::FixedClock>(1'767'225'600);
  std::shared_ptr<app::App> till_;
  commands::Dispatcher dispatcher_{commands::command_table()};
  int restarts_ = 0;
};

TEST_F(DispatcherTest, NamesMatchWholeAndExactly) {
  manage();
  for (const char* name : {"Touch", "sign_in ", "sign", "SIGN_IN", ""}) {
    EXPECT_FALSE(call(name).has_value()) << '"' << name << '"';
  }
  EXPECT_EQ(commands::not_found_text("Touch"), "Command Touch not found");
  EXPECT_TRUE(call("touch").has_value());
}

TEST_F(DispatcherTest, NoRegisteredAppIsRefusedWithTheMissingStateText) {
  auto a = call("app_status");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value,
            ojson("state not managed for field `app` on command `app_status`. You must call "
                  "`.manage()` before using this command"));
}

TEST_F(DispatcherTest, StatusSetUpSignInAndSettingsAnswerTheirRecords) {
  manage();
  Answer status = ok("app_status");
  EXPECT_EQ(status.value["set_up"], false);
  const std::string owner = set_up_shop();
  ASSERT_FALSE(owner.empty());
  ok("sign_out", nullptr);
  Answer in = ok("sign_in", {{"userId", owner}, {"pin", "1234"}});
  EXPECT_EQ(in.value["user_id"], owner);
  EXPECT_EQ(in.value["role"], "owner");
  // Member order is the record's, not alphabetical.
  EXPECT_EQ(in.value.begin().key(), "user_id");
  Answer settings = ok("get_settings");
  EXPECT_EQ(settings.value["name"], "Kings");
  ok("touch", nullptr);
}

TEST_F(DispatcherTest, ArgumentRefusalsNameKeyCommandAndCauseAndReachNoOperation) {
  manage();
  const std::string owner = set_up_shop();
  json settings = {{"name", "Kings"},
                   {"phone", ""},
                   {"receipt_footer", ""},
                   {"pharmacy_mode", false},
                   {"idle_lock_minutes", 5},
                   {"cashier_discount_cap_pct", 10},
                   {"cashier_can_receive", false},
                   {"expiry_alert_days", 60},
                   {"cashier_can_wholesale", false}};
  struct Case {
    const char* command;
    Call::Body body;
    std::string refusal;
  } cases[] = {
      {"sign_in", json{{"userId", owner}},
       "invalid args `pin` for command `sign_in`: command sign_in missing required key pin"},
      {"sign_in", json::object(),
       "invalid args `userId` for command `sign_in`: command sign_in missing required key userId"},
      {"sign_in", json(nullptr),
       "invalid args `userId` for command `sign_in`: command sign_in missing required key userId"},
      {"sign_in", json{{"userId", 5}, {"pin", "1234"}},
       "invalid args `userId` for command `sign_in`: invalid type: integer `5`, expected a string"},
      {"sign_in", std::string("raw bytes"),
       "invalid args `userId` for command `sign_in`: command sign_in expected a value for key "
       "userId but "
       "the IPC call used a bytes payload"},
      {"recent_activity", json{{"limit", -1}},
       "invalid args `limit` for command `recent_activity`: invalid value: integer `-1`, expected "
       "u32"},
      {"recent_activity", json{{"limit", 20.5}},
       "invalid args `limit` for command `recent_activity`: invalid type: floating point `20.5`, "
       "expected u32"},
      {"recent_activity", json::parse(R"({"limit": 20.0})"),
       "invalid args `limit` for command `recent_activity`: invalid type: floating point `20.0`, "
       "expected u32"},
      {"recent_activity", json::object(),
       "invalid args `limit` for command `recent_activity`: command recent_activity missing "
       "required key limit"},
      {"update_settings", json{{"settings", settings}},
       "invalid args `settings` for command `update_settings`: missing field `address`"},
      {"add_person", json{{"person", {{"name", "Bo"}, {"role", "manager"}, {"pin", "5678"}}}},
       "invalid args `person` for command `add_person`: unknown variant `manager`, expected "
       "`owner` or `cashier`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto a = call(c.command, c.body);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, ojson(c.refusal));
  }
  // The refused sign-ins counted no wrong PIN: the first wrong one still leaves four tries.
  ok("sign_out", nullptr);
  auto wrong = call("sign_in", json{{"userId", owner}, {"pin", "9999"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->value["code"], "wrong_pin");
  EXPECT_EQ(wrong->value["tries_left"], 4);
}

TEST_F(DispatcherTest, OperationFailuresAnswerTheErrorObject) {
  manage();
  auto touch = call("touch");
  ASSERT_TRUE(touch);
  EXPECT_FALSE(touch->ok);
  EXPECT_EQ(touch->value,
            ojson::parse(R"({"code":"signed_out","message":"signed out: enter your PIN"})"));
  set_up_shop();
  // Limit 0 reaches the operation; an extra member is ignored.
  Answer none = ok("recent_activity", {{"limit", 0}, {"extra", true}});
  EXPECT_TRUE(none.value.is_array());
  EXPECT_TRUE(none.value.empty());
  Answer some = ok("recent_activity", {{"limit", 20}});
  EXPECT_FALSE(some.value.empty());
}

TEST_F(DispatcherTest, UpdateSettingsWithoutWholesaleFlagStoresFalseAndAnswersTheStoredRecord) {
  manage();
  set_up_shop();
  json settings = {
      {"name", "  Kings Pharmacy "},   {"address", "1 Main St"},      {"phone", ""},
      {"receipt_footer", "Thanks"},    {"pharmacy_mode", true},       {"idle_lock_minutes", 10},
      {"cashier_discount_cap_pct", 5}, {"cashier_can_receive", true}, {"expiry_alert_days", 30}};
  Answer a = ok("update_settings", {{"settings", settings}});
  EXPECT_EQ(a.value["name"], "Kings Pharmacy");
  EXPECT_EQ(a.value["cashier_can_wholesale"], false);
  EXPECT_EQ(ok("get_settings").value, a.value);
}

TEST_F(DispatcherTest, RestartIsNeverAnswered) {
  manage();
  bool answered = false;
  ASSERT_TRUE(dispatcher_.dispatch_command(Call{"restart_app", json::object(), {}},
                                           [&](Answer) { answered = true; }));
  dispatcher_.drain();
  EXPECT_FALSE(answered);
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace vantolo

namespace vantolo {
namespace {

// The operations of the test rows. A task's body waits for the test to let it go.
std::shared_future<void> g_released;
std::string slow_task(std::string text) {
  g_released.wait();
  return text;
}
int64_t quick() { return 1; }
core::Status throws(app::App&, std::string) { throw std::runtime_error("the disk caught fire"); }
std::atomic<bool> g_in_task{false};
std::shared_future<void> g_finish;
int64_t long_task(app::App& a) {
  g_in_task = true;
  g_finish.wait();
  // Reads the App and the dispatcher's call after shutdown has begun: the sanitizer build
  // catches a use of freed memory here.
  return static_cast<int64_t>(a.shared().device_id().size());
}

// A task answers from a worker after dispatch has returned, refusals included, and does not
// hold up the immediate commands that follow it.
TEST(DispatcherTasks, TaskAnswersFromAWorkerAfterDispatchReturns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  g_released = released;
  std::vector<commands::CommandRow> rows = {
      commands::command<slow_task>("slow_task", commands::Kind::Task, commands::Reach::WindowOnly,
                                   commands::arg<std::string>("text")),
      commands::command<quick>("quick", commands::Kind::Immediate, commands::Reach::Phones),
  };
  commands::Dispatcher d(rows, 2);
  std::promise<Answer> task_answer, refused_answer;
  ASSERT_TRUE(d.dispatch_command(Call{"slow_task", json{{"text", "done"}}, {}},
                                 [&](Answer a) { task_answer.set_value(std::move(a)); }));
  ASSERT_TRUE(d.dispatch_command(Call{"slow_task", json::object(), {}},
                                 [&](Answer a) { refused_answer.set_value(std::move(a)); }));
  // The immediate command answers while the task still waits.
  bool quick = false;
  ASSERT_TRUE(
      d.dispatch_command(Call{"quick", json::object(), {}}, [&](Answer a) { quick = a.ok; }));
  EXPECT_TRUE(quick);
  Answer refused = refused_answer.get_future().get();
  EXPECT_EQ(refused.value, ojson("invalid args `text` for command `slow_task`: command slow_task "
                                 "missing required key text"));
  release.set_value();
  Answer done = task_answer.get_future().get();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.value, ojson("done"));
  d.drain();
}

// Captures what the command layer logs.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n %v");
    core::set_log_sinks({sink_});
  }
  ~LogCapture() { core::set_log_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An operation that throws is a fault of the program: the user sees "internal", the log names
// the command and what was thrown, and never the arguments (a PIN among them).
TEST(DispatcherFaults, ThrowingOperationAnswersInternalAndLogsTheNameOnly) {
  testing::TempDir tmp;
  auto shared =
      app::AppShared::open(testing::make_test_db(tmp.path()), std::make_shared<app::FixedClock>(0));
  ASSERT_TRUE(shared);
  std::vector<commands::CommandRow> rows = {
      commands::command<throws>("throws_now", commands::Kind::Immediate,
                                commands::Reach::WindowOnly, commands::arg<std::string>("pin")),
      commands::command<throws>("throws_later", commands::Kind::Task, commands::Reach::WindowOnly,
                                commands::arg<std::string>("pin")),
  };
  commands::Dispatcher d(rows, 1);
  d.state().manage(app::App::for_till(std::move(*shared)));
  LogCapture log;
  for (const char* name : {"throws_now", "throws_later"}) {
    std::promise<Answer> answered;
    ASSERT_TRUE(d.dispatch_command(Call{name, json{{"pin", "4321"}}, {}},
                                   [&](Answer a) { answered.set_value(std::move(a)); }));
    Answer a = answered.get_future().get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, ojson::parse(R"({"code":"internal","message":"something went wrong"})"))
        << name;
    EXPECT_NE(log.text().find(std::string("command ") + name + " failed: the disk caught fire"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(log.text().find("4321"), std::string::npos) << log.text();
}

// A till App on a fresh database and a dispatcher of the one long task on a one-worker
// runtime, the task's release not yet given.
struct DispatcherShutdown : ::testing::Test {
  void SetUp() override {
    auto shared = app::AppShared::open(testing::make_test_db(tmp.path()),
                                       std::make_shared<app::FixedClock>(0));
    ASSERT_TRUE(shared);
    g_finish = finish.get_future().share();
    g_in_task = false;
    d = std::make_unique<commands::Dispatcher>(rows, *runtime);
    d->state().manage(app::App::for_till(std::move(*shared)));
  }
  void start_task() {
    ASSERT_TRUE(d->dispatch_command(Call{"long_task", json::object(), {}}, [this](Answer a) {
      EXPECT_TRUE(a.ok);
      ++answers;
    }));
  }
  void wait_until_running() {
    while (!g_in_task) std::this_thread::yield();
  }

  testing::TempDir tmp;
  std::promise<void> finish;
  std::vector<commands::CommandRow> rows = {
      commands::command<long_task>("long_task", commands::Kind::Task, commands::Reach::WindowOnly)};
  std::atomic<int> answers{0};
  std::unique_ptr<commands::Runtime> runtime = std::make_unique<commands::Runtime>(1);
  std::unique_ptr<commands::Dispatcher> d;
};

// Shutdown in the program's order: the runtime stops (a running task finishes, a queued one is
// dropped unrun), then the dispatcher and the App go. Nothing touches freed memory.
TEST_F(DispatcherShutdown, TaskRunningAtShutdownFinishesAndQueuedOnesAreDropped) {
  for (int i = 0; i < 3; ++i) start_task();
  wait_until_running();
  // The first task is running; the other two wait in the queue of the one worker.
  runtime->stop();
  finish.set_value();
  runtime->join();
  d.reset();
  runtime.reset();
  EXPECT_EQ(answers, 1);
}

// The dispatcher going first, with the runtime still running: it waits for the task in its
// body before its members go.
TEST_F(DispatcherShutdown, DispatcherGoingFirstWaitsForTheRunningTask) {
  start_task();
  wait_until_running();
  std::thread stopper([&] { d.reset(); });
  finish.set_value();
  stopper.join();
  runtime->shutdown();
  EXPECT_EQ(answers, 1);
}

// A stop's drain waits for an immediate call begun on another thread (the shell's command
// thread) as for a task: the program never ends between a call's change and its answer. And
// once the stop has begun, no immediate call begins: it is answered that the till is closing.
TEST_F(DispatcherShutdown, DrainWaitsForAnImmediateCallOnTheCommandThread) {
  rows.push_back(commands::command<long_task>("long_immediate", commands::Kind::Immediate,
                                              commands::Reach::WindowOnly));
  auto till = d->state().get();
  d = std::make_unique<commands::Dispatcher>(rows, *runtime);
  d->state().manage(std::move(till));
  std::thread command_thread([&] {
    EXPECT_TRUE(d->dispatch_command(Call{"long_immediate", json::object(), {}}, [&](Answer a) {
      EXPECT_TRUE(a.ok);
      ++answers;
    }));
  });
  wait_until_running();
  d->stop();
  std::atomic<bool> let_go{false};
  std::atomic<bool> drained_after_answer{false};
  std::promise<void> drained;
  std::thread stopper([&] {
    d->drain();
    drained_after_answer = let_go.load() && answers == 1;
    drained.set_value();
  });
  bool refused = false;
  EXPECT_TRUE(d->dispatch_command(Call{"long_immediate", json::object(), {}},
                                  [&](Answer a) { refused = !a.ok; }));
  EXPECT_TRUE(refused) << "an immediate call began after the stop";
  // A drain that does not wait for the call ends meanwhile; one that waits is let go after this
  // (a slow machine only gives a faulty drain more time to show itself).
  (void)drained.get_future().wait_for(std::chrono::milliseconds(300));
  let_go = true;
  finish.set_value();
  stopper.join();
  command_thread.join();
  EXPECT_TRUE(drained_after_answer) << "the drain ended before the call on the command thread";
  runtime->shutdown();
}

// The listing holds every row with its kind, phone flag and typed keys in reading order.
TEST(CommandTable, ListsRowsWithTheirTypedKeysInReadingOrder) {
  ojson table = commands::command_table_json(commands::command_table());
  ASSERT_EQ(table.size(), commands::command_table().size());
  std::map<std::string, std::string> dumped;
  for (const auto& row : table) dumped[row["name"]] = row.dump();
  EXPECT_EQ(
      dumped["sign_in"],
      R"({"name":"sign_in","kind":"immediate","phones":true,"args":[{"key":"userId","type":"text"},)"
      R"({"key":"pin","type":"text"}]})");
  EXPECT_EQ(
      dumped["recent_activity"],
      R"({"name":"recent_activity","kind":"immediate","phones":true,"args":[{"key":"limit","type":"u32"}]})");
  EXPECT_EQ(
      dumped["setup_shop"],
      R"({"name":"setup_shop","kind":"immediate","phones":false,"args":[{"key":"input","type":"SetupInput"}]})");
  EXPECT_EQ(dumped["restart_app"],
            R"({"name":"restart_app","kind":"immediate","phones":false,"args":[]})");
  EXPECT_EQ(table.front()["name"], "app_status");
  EXPECT_EQ(
      dumped["print_test_serial"],
      R"({"name":"print_test_serial","kind":"task","phones":false,"args":[{"key":"port","type":"text"},)"
      R"({"key":"baud","type":"u32"},{"key":"paperMm","type":"u32"}]})");
  EXPECT_EQ(table.back()["name"], "orrinde_test");
}

}  // namespace
}  // namespace vantolo
