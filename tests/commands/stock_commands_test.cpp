// The stock rows' argument records as the dispatcher reads them: the tagged Adjust with its tag
// anywhere, its refusals before any operation runs, and the integer and text keys of the rest.
#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "app/stock/stock.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "till_fixture.hpp"

namespace vantolo {
namespace {

using core::Json;

// Checks the stock commands from both ends: how JSON becomes typed arguments, and how the answers
// look as JSON. The Adjust tests call core::read_argument directly through adjust_from, so no till
// or database is involved. The order test only walks the command table. The last test sends whole
// calls through the dispatcher to an App on a fresh database, where each call builds on the stock
// left by the one before.
core::JsonRead<app::Adjust> adjust_from(const std::string& text) {
  Json body = Json::parse(text);
  return core::read_argument<app::Adjust>("adjust_stock", "input", &body);
}

TEST(StockCommands, AdjustReadsEitherKindWithTheTagAnywhere) {
  auto first = adjust_from(R"({"input": {"kind": "count", "item_id": "i", "counted": 12}})");
  // The kind comes last here, after the fields whose meaning depends on it, and the optional
  // fields are written as null. The result must match the short form with the tag in front.
  auto last = adjust_from(
      R"({"input": {"item_id": "i", "counted": 12, "note": null, "batch_id": null, "kind": "count"}})");
  ASSERT_TRUE(first && last);
  // The variant holds the kind that was read; std::get throws if it holds the other one.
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
  // cause is only the tail of the message; the loop puts the fixed lead in front of it.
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
    // The whole text is compared, so the argument key, the command name and the order of the
    // expected variants are all fixed here.
    EXPECT_EQ(r.error(), std::string("invalid args `input` for command `adjust_stock`: ") + c.cause)
        << c.body;
  }
}

TEST(StockCommands, RowsFollowTheInterfacesOrder) {
  std::vector<std::string> names;
  for (const auto& row : commands::command_table()) names.emplace_back(row.name);
  // Gives a name's position in the table, or the table's size when no row has it.
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // item_list_changes, the pages' way to keep the list, stands beside list_items.
  const char* order[] = {
      "restart_app",     "list_items",      "item_list_changes", "item_detail",
      "save_item",       "set_item_active", "new_item_code",     "set_item_barcode",
      "item_photos",     "set_item_photo",  "change_prices",     "give_item_codes",
      "list_categories", "save_category",   "delete_category",   "receive_stock",
      "adjust_stock",    "review_receipt",  "stock_overview",    "expiry_report",
      "write_off_batch", "reorder_list",    "list_serial_ports"};
  // Each name must stand directly after the one before it, but the block may begin at any
  // position. A row added inside the block has to be added to order too.
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_EQ(at(order[i]), at(order[i - 1]) + 1) << order[i];
}

// The rows over the real App: integer answers, the overview's member order, the optional note.
class StockRowsTest : public ::testing::Test, protected testing::DispatchTill {
 protected:
  // The shop must exist before the inserts: they select from shops, and with no row there they
  // would add nothing and still succeed.
  void SetUp() override {
    open_till();
    ASSERT_FALSE(set_up_shop().empty());
    exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) SELECT 'soap', "
         "id, 'Soap', 500, created_at, updated_at FROM shops;"
         "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) SELECT "
         "'soap-stock', id, 'soap', created_at, created_at, updated_at FROM shops");
  }
  // Puts back the default PIN cost that open_till lowered.
  void TearDown() override { close_till(); }
};

TEST_F(StockRowsTest, AnswersAreNumbersRecordsInOrderAndErrorBodies) {
  auto received =
      call("receive_stock", {{"input", {{"item_id", "soap"}, {"qty", 24}, {"total_cost", 1200}}}});
  ASSERT_TRUE(received.ok) << received.value.dump();
  EXPECT_EQ(received.value, 24);
  // A count replaces the stock rather than adding to it: 24 on hand, counted as 20, answers 20.
  auto counted =
      call("adjust_stock", {{"input", {{"item_id", "soap"}, {"counted", 20}, {"kind", "count"}}}});
  ASSERT_TRUE(counted.ok) << counted.value.dump();
  EXPECT_EQ(counted.value, 20);

  auto overview = call("stock_overview", Json::object());
  ASSERT_TRUE(overview.ok);
  std::vector<std::string> keys;
  // The members are collected in the order they were written, so the comparison below also fixes
  // their order.
  for (const auto& [k, v] : overview.value.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"low", "to_count", "reviews", "total_value", "item_count"}));
  // Valued at cost, not at the selling price of 500: 1200 for 24 is 50 each, and 20 of them make
  // 1000.
  EXPECT_EQ(overview.value["total_value"], 1000);  // 20 at Le 0.50

  // Without "note" the write-off reaches the operation, which finds no such batch.
  auto written = call("write_off_batch", {{"batchId", "nope"}});
  EXPECT_FALSE(written.ok);
  // An error from the operation is an object with a message, unlike the reader's refusal below,
  // which is a plain string.
  EXPECT_EQ(written.value["message"], "batch not found");
  // The reader refuses the fraction before the operation runs, so it doesn't matter whether a
  // movement "m" exists.
  auto review = call("review_receipt", {{"movementId", "m"}, {"unitCost", 12.5}});
  EXPECT_FALSE(review.ok);
  EXPECT_EQ(review.value, "invalid args `unitCost` for command `review_receipt`: invalid type: "
                          "floating point `12.5`, expected i64");
}

}  // namespace
}  // namespace vantolo
