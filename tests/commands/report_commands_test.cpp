// The report rows through the dispatcher: the report as its JSON record, the workbook as raw
// bytes with the workbook's content type from a task, and both refusing before reading.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/app.hpp"
#include "app/pins.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using core::Json;

class ReportRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::set_pin_cost(app::PinCost{8, 1, 1});
    auto shared = app::AppShared::open(testing::make_test_db(tmp_.path()), clock_);
    ASSERT_TRUE(shared) << shared.error().message();
    till_ = app::App::for_till(*shared);
    dispatcher_.state().manage(till_);
  }
  void TearDown() override { app::set_pin_cost(app::PinCost{}); }

  void set_up_shop() {
    Json input = {{"shop_name", "Kings"}, {"address", ""},       {"phone", ""},
                  {"owner_name", "Ama"},  {"owner_pin", "1234"}, {"pharmacy_mode", false}};
    ASSERT_TRUE(call("setup_shop", {{"input", input}}).ok);
  }

  commands::Answer call(const std::string& name, Json body) {
    std::promise<commands::Answer> answered;
    EXPECT_TRUE(dispatcher_.dispatch_command(
        commands::Call{name, std::move(body), {}},
        [&](commands::Answer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
  }

  testing::TempDir tmp_;
  std::shared_ptr<app::FixedClock> clock_ = std::make_shared<app::FixedClock>(1'767'225'600);
  std::shared_ptr<app::App> till_;
  commands::Dispatcher dispatcher_{commands::command_table()};
};

TEST_F(ReportRowsTest, ReportIsJsonAndItsWorkbookRawBytesOfTheWorkbookType) {
  const Json request = {{"request", {{"from", "2026-01-01"}, {"to", "2026-01-31"}}}};
  // Before anyone signs in both answer the error object, never bytes.
  for (const char* name : {"report", "report_xlsx"}) {
    auto a = call(name, request);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_FALSE(a.raw) << name;
    EXPECT_EQ(a.value["code"], "signed_out") << name;
  }
  set_up_shop();
  auto r = call("report", request);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_FALSE(r.raw);
  EXPECT_EQ(r.value["shop_name"], "Kings");
  EXPECT_EQ(r.value.begin().key(), "shop_name");

  auto x = call("report_xlsx", request);
  ASSERT_TRUE(x.ok) << x.value.dump();
  ASSERT_TRUE(x.raw);
  EXPECT_EQ(x.raw->content_type,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_TRUE(x.raw->bytes.starts_with("PK"));

  auto bad = call("report_xlsx", {{"request", {{"from", "2026-02-01"}, {"to", "2026-01-01"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.raw);
  EXPECT_EQ(bad.value["message"], "the report's end is before its start");
  auto missing = call("report", {{"request", {{"from", "2026-01-01"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `request` for command `report`: missing field `to`");
}

TEST(ReportRows, ReportReachesPhonesAndTheWorkbookOnlyTheWindowAsATask) {
  const commands::CommandRow* report = nullptr;
  const commands::CommandRow* xlsx = nullptr;
  for (const auto& row : commands::command_table()) {
    if (row.name == "report") report = &row;
    if (row.name == "report_xlsx") xlsx = &row;
  }
  ASSERT_TRUE(report && xlsx);
  EXPECT_EQ(xlsx, report + 1);
  EXPECT_TRUE(report->phones);
  EXPECT_EQ(report->kind, commands::Kind::Immediate);
  EXPECT_FALSE(xlsx->phones);
  EXPECT_EQ(xlsx->kind, commands::Kind::Task);
  EXPECT_EQ(report->args[0].type, "ReportRequest");
  EXPECT_EQ(xlsx->args[0].key, "request");
}

}  // namespace
}  // namespace vantolo
