// The stock rows' argument records as the dispatcher reads them: the tagged Adjust with its tag
// anywhere, its refusals before any operation runs, and the integer and text keys of the rest.
#include <gtest/gtest.h>

#include <string>

#include "app/stock.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"

namespace vantolo {
namespace {

using core::Json;

core::JsonRead<app::Adjust> adjust_from(const std::string& text) {
  Json body = Json::parse(text);
  return core::read_argument<app::Adjust>("adjust_stock", "input", &body);
}

TEST(StockCommands, AdjustReadsEitherKindWithTheTagAnywhere) {
  auto first = adjust_from(R"({"input": {"kind": "count", "item_id": "i", "counted": 12}})");
  auto last = adjust_from(
      R"({"input": {"item_id": "i", "counted": 12, "note": null, "batch_id": null, "kind": "count"}})");
  ASSERT_TRUE(first && last);
  ASSERT_TRUE(std::holds_alternative<app::AdjustCount>(*last));
  EXPECT_EQ(std::get<app::AdjustCount>(*first).counted, 12);
  EXPECT_EQ(std::get<app::AdjustCount>(*last).counted, 12);
  // count_correction is readable in a take-out: the operation refuses it, not the reader.
  auto remove = adjust_from(
      R"({"input": {"kind": "remove", "item_id": "i", "qty": 1, "reason": "count_correction"}})");
  ASSERT_TRUE(remove);
  EXPECT_EQ(std::get<app::AdjustRemove>(*remove).reason, app::AdjustReason::CountCorrection);
}

TEST(StockCommands, AdjustRefusalsNameTheInputKey) {
  struct Case {
    const char* body;
    const char* cause;
  } cases[] = {
      {R"({"input": {"item_id": "i", "counted": 1}})", "missing field `kind`"},
      {R"({"input": {"kind": "Count", "item_id": "i", "counted": 1}})",
       "unknown variant `Count`, expected `remove` or `count`"},
      {R"({"input": {"kind": "remove", "item_id": "i", "qty": 1, "reason": "lost"}})",
       "unknown variant `lost`, expected one of `damaged`, `expired`, `count_correction`, "
       "`theft`"},
      {R"({"input": {"kind": "count", "item_id": "i", "counted": 1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"input": {"kind": "count", "item_id": "i"}})", "missing field `counted`"},
  };
  for (const auto& c : cases) {
    auto r = adjust_from(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), std::string("invalid args `input` for command `adjust_stock`: ") + c.cause)
        << c.body;
  }
}

TEST(StockCommands, RowsFollowTheInterfacesOrder) {
  std::vector<std::string> names;
  for (const auto& row : commands::command_table()) names.emplace_back(row.name);
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  const char* order[] = {"restart_app",    "list_items",       "receive_stock", "adjust_stock",
                         "review_receipt", "stock_overview",   "expiry_report", "write_off_batch",
                         "reorder_list",   "list_serial_ports"};
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_EQ(at(order[i]), at(order[i - 1]) + 1) << order[i];
}

}  // namespace
}  // namespace vantolo
