// The dispatcher over the real App on a real database: exact names, argument refusals that
// reach no operation, answers as values, error objects or refusal strings.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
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
    if (!dispatcher_.dispatch_command(std::move(c), [&](Answer a) { answered.set_value(std::move(a)); })) {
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
                  {"owner_name", "Ama"}, {"owner_pin", "1234"}, {"pharmacy_mode", false}};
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
  EXPECT_EQ(a->value, ojson("state not managed for field `app` on command `app_status`. You must call "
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
  json settings = {{"name", "Kings"}, {"phone", ""}, {"receipt_footer", ""}, {"pharmacy_mode", false},
                   {"idle_lock_minutes", 5}, {"cashier_discount_cap_pct", 10}, {"cashier_can_receive", false},
                   {"expiry_alert_days", 60}, {"cashier_can_wholesale", false}};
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
       "invalid args `userId` for command `sign_in`: command sign_in expected a value for key userId but "
       "the IPC call used a bytes payload"},
      {"recent_activity", json{{"limit", -1}},
       "invalid args `limit` for command `recent_activity`: invalid value: integer `-1`, expected u32"},
      {"recent_activity", json{{"limit", 20.5}},
       "invalid args `limit` for command `recent_activity`: invalid type: floating point `20.5`, expected u32"},
      {"recent_activity", json::parse(R"({"limit": 20.0})"),
       "invalid args `limit` for command `recent_activity`: invalid type: floating point `20.0`, expected u32"},
      {"recent_activity", json::object(),
       "invalid args `limit` for command `recent_activity`: command recent_activity missing required key limit"},
      {"update_settings", json{{"settings", settings}},
       "invalid args `settings` for command `update_settings`: missing field `address`"},
      {"add_person", json{{"person", {{"name", "Bo"}, {"role", "manager"}, {"pin", "5678"}}}},
       "invalid args `person` for command `add_person`: unknown variant `manager`, expected `owner` or `cashier`"},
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
  EXPECT_EQ(touch->value, ojson::parse(R"({"code":"signed_out","message":"signed out: enter your PIN"})"));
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
  json settings = {{"name", "  Kings Pharmacy "}, {"address", "1 Main St"}, {"phone", ""},
                   {"receipt_footer", "Thanks"}, {"pharmacy_mode", true}, {"idle_lock_minutes", 10},
                   {"cashier_discount_cap_pct", 5}, {"cashier_can_receive", true}, {"expiry_alert_days", 30}};
  Answer a = ok("update_settings", {{"settings", settings}});
  EXPECT_EQ(a.value["name"], "Kings Pharmacy");
  EXPECT_EQ(a.value["cashier_can_wholesale"], false);
  EXPECT_EQ(ok("get_settings").value, a.value);
}

TEST_F(DispatcherTest, RestartIsNeverAnswered) {
  manage();
  bool answered = false;
  ASSERT_TRUE(dispatcher_.dispatch_command(Call{"restart_app", json::object(), {}}, [&](Answer) { answered = true; }));
  dispatcher_.drain();
  EXPECT_FALSE(answered);
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace vantolo

namespace vantolo {
namespace {

// A task answers from a worker after dispatch has returned, refusals included, and does not
// hold up the immediate commands that follow it.
TEST(DispatcherTasks, TaskAnswersFromAWorkerAfterDispatchReturns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<commands::CommandRow> rows = {
      {"slow_task", commands::Kind::Task, false,
       [released](const commands::Context& ctx) -> std::optional<commands::Outcome> {
         VANTOLO_ARG(text, ctx.args().get<std::string>("text"));
         released.wait();
         return commands::Outcome(ojson(text));
       }},
      {"quick", commands::Kind::Immediate, true,
       [](const commands::Context&) -> std::optional<commands::Outcome> { return commands::Outcome(ojson(1)); }},
  };
  commands::Dispatcher d(rows, 2);
  std::promise<Answer> task_answer, refused_answer;
  ASSERT_TRUE(d.dispatch_command(Call{"slow_task", json{{"text", "done"}}, {}},
                                 [&](Answer a) { task_answer.set_value(std::move(a)); }));
  ASSERT_TRUE(d.dispatch_command(Call{"slow_task", json::object(), {}},
                                 [&](Answer a) { refused_answer.set_value(std::move(a)); }));
  // The immediate command answers while the task still waits.
  bool quick = false;
  ASSERT_TRUE(d.dispatch_command(Call{"quick", json::object(), {}}, [&](Answer a) { quick = a.ok; }));
  EXPECT_TRUE(quick);
  Answer refused = refused_answer.get_future().get();
  EXPECT_EQ(refused.value, ojson("invalid args `text` for command `slow_task`: command slow_task missing required key text"));
  release.set_value();
  Answer done = task_answer.get_future().get();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.value, ojson("done"));
  d.drain();
}

}  // namespace
}  // namespace vantolo
