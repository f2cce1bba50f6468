// The rows of the sales screen through the dispatcher over the real App: the keys and member
// order of the list and the summary, the receipt search's string answer and its refusals, and
// voids and returns of sales made through complete_sale, answered as the sale view.
#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "selling_fixture.hpp"
#include "till_fixture.hpp"

namespace vantolo {
namespace {

using core::Json;

// Runs the sales list, summary, receipt search, voids and returns through the dispatcher and
// checks their answers as JSON. UndoRowsTest writes its sales straight into the tables, which lets
// a test choose the receipt number. UndoSaleRows sells through a cart, so the stock movements that
// a void or return must reverse are there. Within a test the calls build on each other: once a
// sale is voided or partly returned, later calls on it are refused or answer differently. keys_of
// lists members in written order so that order can be compared too.
std::vector<std::string> keys_of(const commands::ojson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class UndoRowsTest : public ::testing::Test, protected testing::DispatchTill {
 protected:
  // The shop comes first because the item and its batch are selected from the shops row. No stock
  // movement is written.
  void SetUp() override {
    open_till();
    ASSERT_FALSE(set_up_shop().empty());
    exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) SELECT "
         "'soap', id, 'Soap', 500, created_at, updated_at FROM shops;"
         "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) SELECT "
         "'soap-stock', id, 'soap', created_at, created_at, updated_at FROM shops");
  }

  void TearDown() override { close_till(); }

  // A cash sale of today written as the sale transaction writes it.
  void seed_sale(const std::string& id, const std::string& receipt_no, int64_t qty) {
    // The three inserts must run in this order, since the line and the payment are selected from
    // the sale just written. With qty 3 the total is 3 x 500 = 1500, paid in one cash payment. The
    // date comes from the fixture's clock, so the sale counts as today's.
    exec("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, "
         "subtotal, total, created_at, updated_at) SELECT '" +
         id + "', shop_id, '" + receipt_no + "', (SELECT id FROM users), device_id, '" +
         clock->today_iso() + "', " + std::to_string(qty * 500) + ", " + std::to_string(qty * 500) +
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
};

TEST_F(UndoRowsTest, TheListAndTheSummaryWriteTheirMembersInOrder) {
  seed_sale("s1", "A-000001", 3);
  auto list = call("sales_today", Json::object());
  ASSERT_TRUE(list.ok) << list.value.dump();
  // Stops the test here if the list is empty, before its first element is read.
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(keys_of(list.value[0]),
            (std::vector<std::string>{"id", "receipt_no", "at", "cashier", "total", "status",
                                      "items", "methods"}));
  // Counts pieces, not lines: the sale has one line with a quantity of 3.
  EXPECT_EQ(list.value[0]["items"], 3);
  EXPECT_EQ(list.value[0]["methods"], Json::array({"cash"}));

  auto summary = call("today_summary", Json::object());
  ASSERT_TRUE(summary.ok) << summary.value.dump();
  EXPECT_EQ(keys_of(summary.value), (std::vector<std::string>{"date", "totals", "profit"}));
  EXPECT_EQ(keys_of(summary.value["totals"]),
            (std::vector<std::string>{"sales", "voided", "total", "cash", "mobile_money", "credit",
                                      "discounts"}));
  EXPECT_EQ(summary.value["totals"]["cash"], 1500);
  // The seeded line has a unit cost of 0, so the profit equals the full 1500.
  EXPECT_EQ(summary.value["profit"], 1500);
}

TEST_F(UndoRowsTest, FindSaleAnswersTheIdAsAStringOrTheError) {
  seed_sale("s1", "A-000123", 1);
  // The stored number is A-000123: the search must ignore case and do without the padding zeros.
  auto found = call("find_sale", {{"receiptNo", "a-123"}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value, "s1");

  // The spaces around the number are dropped, and the message repeats it as typed, without padding
  // it to six digits.
  auto missing = call("find_sale", {{"receiptNo", " A-9 "}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "invalid");
  EXPECT_EQ(missing.value["message"], "no sale has the receipt number A-9");

  // A number where text is expected is refused by the argument reader, so the answer is a plain
  // string and not an object with a code.
  auto unread = call("find_sale", {{"receiptNo", 123}});
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.value.is_string()) << unread.value.dump();
}

// Sales made the way the sell screen makes them, then voided or returned through the rows.
class UndoSaleRows : public ::testing::Test, protected selling_test::SellingTill {
 protected:
  void SetUp() override {
    open(false);
    // Three items at the same price let a discount fall evenly on them. Biscuits also sell by the
    // carton: 1100 for twelve, against 1200 for twelve single ones.
    add_item({.id = "soap", .name = "Soap", .sell_price = 1000});
    add_item({.id = "rice", .name = "Rice", .sell_price = 1000});
    add_item({.id = "milk", .name = "Milk", .sell_price = 1000});
    add_item({.id = "biscuits",
              .name = "Biscuits",
              .sell_price = 100,
              .pack_unit = "carton",
              .pack_size = 12,
              .pack_price = 1100});
  }
  void TearDown() override { close(); }

  // Stock is the sum of the item's movements, and 0 when it has none. Nothing is received in this
  // fixture, so a sale takes the sum below zero.
  int64_t on_hand(const std::string& item) {
    return number("SELECT COALESCE(SUM(qty), 0) FROM stock_movements WHERE item_id = '" + item +
                  "'");
  }

  // Builds the arguments of return_items. Without a pin, owner_pin is still sent, as null.
  static Json give_back(const std::string& sale_id, Json lines, const std::string& method = "cash",
                        Json pin = nullptr) {
    return {{"input",
             {{"sale_id", sale_id},
              {"lines", std::move(lines)},
              {"method", method},
              {"reason", "customer changed her mind"},
              {"owner_pin", std::move(pin)}}}};
  }
};

TEST_F(UndoSaleRows, AVoidOfTwoPacksOfTwelvePutsBackTwentyFourAndAnswersTheView) {
  // Two packs are sold, but stock is kept in pieces: 2 x 12 takes 24 off.
  auto sale = sell(cart(new_id(), {line("biscuits", 2, 1100, true)}));
  ASSERT_EQ(on_hand("biscuits"), -24);

  // The reason is stored without its outer spaces. A null ownerPin is enough here and the void is
  // recorded under Ama; for a cashier the same null is refused, as a later test shows.
  auto voided =
      ok("void_sale", {{"id", sale["id"]}, {"reason", " dropped "}, {"ownerPin", nullptr}});
  EXPECT_EQ(voided["status"], "voided");
  EXPECT_EQ(voided["void_reason"], "dropped");
  EXPECT_EQ(voided["voided_by"], "Ama");
  EXPECT_EQ(voided["can_void"], false);
  EXPECT_EQ(voided["can_return"], false);
  EXPECT_EQ(on_hand("biscuits"), 0);
  // The whole line comes back as one movement of 24, not as one for each pack.
  EXPECT_EQ(number("SELECT COUNT(*) FROM stock_movements WHERE type = 'void' AND qty = 24"), 1);
  // A second void would put the 24 pieces back twice.
  EXPECT_EQ(refusal("void_sale", {{"id", sale["id"]}, {"reason", "again"}}),
            "this sale has already been voided");
  // The void has already brought everything back, so even a single piece is refused.
  EXPECT_EQ(
      refusal("return_items", give_back(sale["id"], {{{"sale_item_id", voided["lines"][0]["id"]},
                                                      {"qty", 1},
                                                      {"restock", true}}})),
      "this sale was voided: nothing can come back from it");

  // The receipt search finds it by the number as typed.
  EXPECT_EQ(ok("find_sale", {{"receiptNo", "a-1"}}), sale["id"]);
}

TEST_F(UndoSaleRows, ReturnsOfADiscountedSaleRefund667Then666Then667) {
  // The discount leaves 2000 to pay for three equal lines, 666.67 each. The refunds fit rounding
  // the running total: 667 after one line, 1333 after two, 2000 after three, so the steps are 667,
  // 666 and 667. Rounding each line alone would give back 2001.
  Json c = cart(new_id(), {line("soap", 1, 1000), line("rice", 1, 1000), line("milk", 1, 1000)});
  c["discount"] = 1000;
  auto sale = sell(c);
  ASSERT_EQ(sale["total"], 2000);
  std::vector<int64_t> refunds;
  core::OrderedJson after;
  for (int n = 0; n < 3; ++n) {
    after =
        ok("return_items",
           give_back(sale["id"],
                     {{{"sale_item_id", sale["lines"][n]["id"]}, {"qty", 1}, {"restock", true}}}));
    // The answer is the whole sale view, with the newest return last in its list.
    refunds.push_back(after["returns"].back()["amount"].get<int64_t>());
  }
  EXPECT_EQ(refunds, (std::vector<int64_t>{667, 666, 667}));
  EXPECT_EQ(after["can_return"], false);
  EXPECT_EQ(after["lines"][2]["returned"], 1);
  // A void puts the whole sale back, which would count the returned items twice.
  EXPECT_EQ(refusal("void_sale", {{"id", sale["id"]}, {"reason", "x"}}),
            "items have come back from this sale, so it can't be voided: return the rest instead");
  // Today's cash: what was paid less what went back.
  auto summary = ok("today_summary");
  EXPECT_EQ(summary["totals"]["cash"], 0);
  // Returns lower the cash but not the sales total, which stays at what was sold.
  EXPECT_EQ(summary["totals"]["total"], 2000);
}

TEST_F(UndoSaleRows, ACashierIsAskedForTheOwnersPinAndAnUnreadableReturnCountsNoTry) {
  // Two pieces are sold so that one can come back later. The sale is made before the cashier signs
  // in.
  auto sale = sell(cart(new_id(), {line("soap", 2, 1000)}));
  std::string line_id = sale["lines"][0]["id"];
  std::string cashier = add_cashier();
  sign_in(cashier, "5678");

  // An absent ownerPin and a null one must both be answered as a PIN not given, which is a
  // different code from a wrong PIN.
  for (Json body : {Json{{"id", sale["id"]}, {"reason", "x"}},
                    Json{{"id", sale["id"]}, {"reason", "x"}, {"ownerPin", nullptr}}}) {
    auto a = call("void_sale", body);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], "needs_owner_pin");
  }
  // A line without "restock" is refused by the reader: no try of the PIN is counted.
  Json unread = give_back(sale["id"], {{{"sale_item_id", line_id}, {"qty", 1}}}, "cash", "0000");
  // The PIN sent here is wrong as well, so the tries left after the next call show whether this
  // one was counted.
  auto refused = call("return_items", unread);
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_string()) << refused.value.dump();
  auto wrong =
      call("return_items",
           give_back(sale["id"], {{{"sale_item_id", line_id}, {"qty", 1}, {"restock", true}}},
                     "cash", "0000"));
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value["code"], "wrong_pin");
  // Only this call has used a try. Had the unreadable one counted, 3 would be left.
  EXPECT_EQ(wrong.value["tries_left"], 4);

  // The same return goes through for the cashier once the owner's PIN is right.
  auto back = ok("return_items",
                 give_back(sale["id"], {{{"sale_item_id", line_id}, {"qty", 1}, {"restock", true}}},
                           "cash", "1234"));
  EXPECT_EQ(back["returns"].size(), 1u);
  EXPECT_EQ(back["profit"], nullptr);  // the cashier's view
}

}  // namespace
}  // namespace vantolo
