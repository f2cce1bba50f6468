// The report rows through the dispatcher: the report as its JSON record, the workbook as raw
// bytes with the workbook's content type from a task, and both refusing before reading.
#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "core/json.hpp"
#include "till_fixture.hpp"

namespace vantolo {
namespace {

using core::Json;

class ReportRowsTest : public ::testing::Test, protected testing::DispatchTill {
 protected:
  void SetUp() override { open_till(); }
  void TearDown() override { close_till(); }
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
  // Answered beside the command thread, yet listed to the interface as an immediate command.
  EXPECT_EQ(report->kind, commands::Kind::LongRead);
  EXPECT_EQ(commands::command_table_json(std::span(report, 1))[0]["kind"], "immediate");
  EXPECT_FALSE(xlsx->phones);
  EXPECT_EQ(xlsx->kind, commands::Kind::Task);
  EXPECT_EQ(report->args[0].type, "ReportRequest");
  EXPECT_EQ(xlsx->args[0].key, "request");
}

}  // namespace
}  // namespace vantolo
