// The rows of the sales screen through the dispatcher over the real App: the keys and member
// order of the list and the summary, the receipt search's string answer and its refusals.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using core::Json;

std::vector<std::string> keys_of(const commands::ojson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class UndoRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = app::AppShared::open(testing::make_test_db(tmp_.path()), clock_);
    ASSERT_TRUE(shared) << shared.error().message();
    shared_ = *shared;
    till_ = app::App::for_till(shared_);
    dispatcher_.state().manage(till_);
    Json input = {{"shop_name", "Kings"}, {"address", ""},       {"phone", ""},
                  {"owner_name", "Ama"},  {"owner_pin", "1234"}, {"pharmacy_mode", false}};
    ASSERT_TRUE(call("setup_shop", {{"input", input}}).ok);
    exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) SELECT "
         "'soap', id, 'Soap', 500, created_at, updated_at FROM shops;"
         "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) SELECT "
         "'soap-stock', id, 'soap', created_at, created_at, updated_at FROM shops");
  }

  void exec(const std::string& sql) {
    auto g = shared_->lock();
    auto r = g.conn().exec(sql);
    ASSERT_TRUE(r) << r.error().debug();
  }

  // A cash sale of today written as the sale transaction writes it.
  void seed_sale(const std::string& id, const std::string& receipt_no, int64_t qty) {
    exec("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, "
         "subtotal, total, created_at, updated_at) SELECT '" +
         id + "', shop_id, '" + receipt_no + "', (SELECT id FROM users), device_id, '" +
         clock_->today_iso() + "', " + std::to_string(qty * 500) + ", " +
         std::to_string(qty * 500) +
         ", 't', 't' FROM device_local;"
         "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
         "unit_cost, line_total, created_at, updated_at) SELECT '" +
         id + "-1', shop_id, '" + id + "', 'soap', 'soap-stock', 'Soap', " + std::to_string(qty) +
         ", 500, 0, " + std::to_string(qty * 500) + ", 't', 't' FROM sales WHERE id = '" + id +
         "';"
         "INSERT INTO payments (id, shop_id, sale_id, method, amount, user_id, device_id, "
         "business_date, created_at, updated_at) SELECT '" +
         id +
         "-pay', shop_id, id, 'cash', "
         "total, user_id, device_id, business_date, 't', 't' FROM sales WHERE id = '" +
         id + "'");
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
  std::shared_ptr<app::AppShared> shared_;
  std::shared_ptr<app::App> till_;
  commands::Dispatcher dispatcher_{commands::command_table()};
};

TEST_F(UndoRowsTest, TheListAndTheSummaryWriteTheirMembersInOrder) {
  seed_sale("s1", "A-000001", 3);
  auto list = call("sales_today", Json::object());
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(keys_of(list.value[0]),
            (std::vector<std::string>{"id", "receipt_no", "at", "cashier", "total", "status",
                                      "items", "methods"}));
  EXPECT_EQ(list.value[0]["items"], 3);
  EXPECT_EQ(list.value[0]["methods"], Json::array({"cash"}));

  auto summary = call("today_summary", Json::object());
  ASSERT_TRUE(summary.ok) << summary.value.dump();
  EXPECT_EQ(keys_of(summary.value), (std::vector<std::string>{"date", "totals", "profit"}));
  EXPECT_EQ(keys_of(summary.value["totals"]),
            (std::vector<std::string>{"sales", "voided", "total", "cash", "mobile_money", "credit",
                                      "discounts"}));
  EXPECT_EQ(summary.value["totals"]["cash"], 1500);
  EXPECT_EQ(summary.value["profit"], 1500);
}

TEST_F(UndoRowsTest, FindSaleAnswersTheIdAsAStringOrTheError) {
  seed_sale("s1", "A-000123", 1);
  auto found = call("find_sale", {{"receiptNo", "a-123"}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value, "s1");

  auto missing = call("find_sale", {{"receiptNo", " A-9 "}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "invalid");
  EXPECT_EQ(missing.value["message"], "no sale has the receipt number A-9");

  auto unread = call("find_sale", {{"receiptNo", 123}});
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.value.is_string()) << unread.value.dump();
}

}  // namespace
}  // namespace vantolo
