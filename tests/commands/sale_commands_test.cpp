// Selling through the dispatcher, in shop and pharmacy mode: cash, mobile-money and credit
// sales with their receipt numbers, the repeated id, the owner's approval of a cashier's credit,
// batches first expiry first in whole packs, selling below zero and the reference rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selling_fixture.hpp"

namespace vantolo::selling_test {
namespace {

// Rings up sales on a till opened afresh for each test and checks three things side by side: the
// answer, the rows left in the database and the next receipt number. A test seeds items, builds a
// cart from line() and cart(), overwrites single keys and hands it to sell() when it must succeed
// or refusal() when it must fail. Items must exist before stock is received for them. Receipt
// numbers and stock run on from sale to sale inside a test, so moving a sale changes the numbers
// expected after it.
class SaleCommands : public ::testing::TestWithParam<bool>, protected SellingTill {
 protected:
  // open() has to come first: it sets the shop_id that add_item writes into its rows. The 100 cups
  // are more than any test of this suite sells, so no sale here runs short.
  void SetUp() override {
    open(GetParam());
    add_item({.id = "rice", .name = "Rice", .sell_price = 1250, .base_unit = "cup"});
    receive("rice", 100);
  }
  void TearDown() override { close(); }
};

// Runs each TEST_P of the suite twice, once per mode; the suffix Shop or Pharmacy in the test name
// tells which mode failed.
INSTANTIATE_TEST_SUITE_P(Modes, SaleCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pharmacy" : "Shop"; });

// Keeps the keys in the order the reply holds them, so comparing the result with a list fails on a
// moved key as well as on a missing or an added one.
std::vector<std::string> keys_of(const core::OrderedJson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Three sales on one till, one per way of paying, so that the numbers can be seen to run on across
// methods and to skip nothing when a sale between them is refused.
TEST_P(SaleCommands, CashMobileMoneyAndCreditSalesNumberedFromA000001) {
  Json cash = cart(new_id(), {line("rice", 2, 1250)});
  // The cart comes to 2 × 1250 = 2500, so 5000 handed over gives 2500 change; total and change are
  // equal here by the choice of numbers.
  cash["tendered"] = 5000;
  auto first = sell(cash);
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"id",      "receipt_no", "created_at", "business_date",
                                      "cashier", "status",     "subtotal",   "discount",
                                      "total",   "lines",      "payments",   "customer",
                                      "change",  "voided_at",  "voided_by",  "void_reason",
                                      "profit",  "can_void",   "warnings",   "prescription",
                                      "returns", "can_return", "wholesale",  "receipt"}));
  EXPECT_EQ(
      keys_of(first["receipt"]),
      (std::vector<std::string>{"shop_name", "address", "phone", "footer", "receipt_no", "when",
                                "cashier", "lines", "subtotal", "discount", "total", "payments",
                                "tendered", "change", "voided", "customer", "balance_owed"}));
  EXPECT_EQ(first["receipt_no"], "A-000001");
  EXPECT_EQ(first["business_date"], kToday);
  EXPECT_EQ(first["total"], 2500);
  EXPECT_EQ(first["change"], 2500);
  // Costs are kept finer than prices: the 100 per cup that receive() passes is 1 in price units,
  // so the profit is 2500 - 2 × 1.
  EXPECT_EQ(first["profit"], 2498);  // two cups at a cost of Le 0.01 each
  EXPECT_EQ(first["can_void"], true);
  EXPECT_EQ(first["can_return"], true);
  EXPECT_EQ(first["receipt"]["when"], "15 Jan 2027 08:00");
  EXPECT_EQ(first["receipt"]["tendered"], 5000);
  EXPECT_EQ(first["receipt"]["change"], 2500);
  EXPECT_EQ(plain(first["receipt"]["payments"]),
            Json::parse(R"([{"method":"Cash","amount":2500}])"));
  EXPECT_EQ(first["payments"][0]["tendered"], 5000);
  EXPECT_EQ(first["lines"][0]["qty"], 2);
  EXPECT_EQ(first["lines"][0]["per"], 1);
  // The cost stays out of the sale's lines even in the answer to the owner, who does get the
  // profit of the whole sale.
  EXPECT_FALSE(first["lines"][0].contains("unit_cost"));

  Json momo = cart(new_id(), {line("rice", 1, 1250)}, "mobile_money");
  momo["mobile_money"] = {{"provider", "orange"}, {"reference", "ab 12 34"}};
  auto second = sell(momo);
  EXPECT_EQ(second["receipt_no"], "A-000002");
  EXPECT_EQ(second["payments"][0]["method"], "mobile_money");
  EXPECT_EQ(second["payments"][0]["provider"], "orange");
  // Spaces are dropped and letters raised before the reference is stored, so "ab 12 34" becomes
  // AB1234. The check for a used reference further down relies on this one form.
  EXPECT_EQ(second["payments"][0]["reference"], "AB1234");
  EXPECT_EQ(second["receipt"]["payments"][0]["method"], "Orange Money AB1234");
  EXPECT_TRUE(second["change"].is_null());
  EXPECT_TRUE(second["receipt"]["tendered"].is_null());

  // The reference again, however it is typed: refused, and no number is used up.
  momo["id"] = new_id();
  // "AB12 34" comes to the same AB1234. The cart has a new id by now, so it is the reference that
  // gets it refused and not a repeated sale.
  momo["mobile_money"]["reference"] = "AB12 34";
  EXPECT_EQ(refusal("complete_sale", {{"sale", momo}}),
            "the mobile money reference AB1234 was already used on receipt A-000002");
  EXPECT_EQ(next_receipt_no(), 3);

  // The limit of 0 does not hold back the credit sale below, because the owner is the one selling.
  auto customer =
      ok("add_customer", {{"customer", {{"name", "Musa"}, {"phone", ""}, {"credit_limit", 0}}}});
  Json credit = cart(new_id(), {line("rice", 4, 1250)}, "credit");
  credit["customer_id"] = customer.get<std::string>();
  // Of 4 × 1250 = 5000, 2000 is paid in cash now and the other 3000 goes on the account. The sale
  // therefore has two payments, and the cash one shows 2000 as tendered whatever the cart's own
  // "tendered" says.
  credit["paid_now"] = 2000;
  credit["tendered"] = 99999;  // not read on a credit sale
  auto third = sell(credit);
  EXPECT_EQ(third["receipt_no"], "A-000003");
  ASSERT_EQ(third["payments"].size(), 2u);
  EXPECT_EQ(third["payments"][0]["method"], "cash");
  EXPECT_EQ(third["payments"][0]["amount"], 2000);
  EXPECT_EQ(third["payments"][0]["tendered"], 2000);
  EXPECT_EQ(third["payments"][1]["method"], "credit");
  EXPECT_EQ(third["payments"][1]["amount"], 3000);
  EXPECT_EQ(plain(third["customer"]),
            Json({{"id", customer.get<std::string>()}, {"name", "Musa"}, {"balance_after", 3000}}));
  EXPECT_EQ(third["receipt"]["customer"], "Musa");
  EXPECT_EQ(third["receipt"]["balance_owed"], 3000);
  EXPECT_EQ(third["receipt"]["tendered"], 2000);
  EXPECT_TRUE(third["change"].is_null());
  EXPECT_EQ(plain(third["receipt"]["payments"]),
            Json::parse(R"([{"method":"Cash","amount":2000},{"method":"Credit","amount":3000}])"));
  // An owner's credit needs nobody's approval.
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'sale.%'"), 0);
  EXPECT_EQ(next_receipt_no(), 4);
  // Reading the sale back gives the whole answer again, payments and balance included. Its change
  // is null, so there is no figure that only the first answer could know.
  EXPECT_EQ(ok("get_sale", {{"id", third["id"]}}), third);
}

// A till that gets no answer can send the cart again: the id decides whether it is a new sale, and
// the contents decide whether the repeat is answered or refused.
TEST_P(SaleCommands, TheSameIdTwiceAnswersTheSameSaleAndUsesOneNumber) {
  Json sale = cart(new_id(), {line("rice", 1, 1250), line("rice", 2, 1250)});
  auto once = sell(sale);
  auto twice = sell(sale);
  // Comparing the dumped text also holds the order of the keys and lines to be the same, not just
  // their values.
  EXPECT_EQ(once.dump(), twice.dump());
  EXPECT_EQ(once["receipt_no"], "A-000001");
  EXPECT_EQ(next_receipt_no(), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 1);
  // One movement for each of the two cart lines. Had the second call taken stock again there would
  // be four.
  EXPECT_EQ(number("SELECT COUNT(*) FROM stock_movements WHERE type = 'sale'"), 2);

  // The same cart with its lines put together is the same sale; any other cart under the id is
  // refused, so a changed cart is never shown as done.
  Json merged = sale;
  // 1 + 2 cups at one price equal 3 cups at that price. The answer is still the first one, not one
  // rebuilt from the merged cart.
  merged["lines"] = {line("rice", 3, 1250)};
  EXPECT_EQ(sell(merged).dump(), once.dump());
  struct Case {
    const char* what;
    std::string key;
    Json value;
  } changes[] = {
      {"another quantity", "lines", {line("rice", 4, 1250)}},
      {"another method", "method", "mobile_money"},
      {"a discount", "discount", 100},
      {"wholesale prices", "wholesale", true},
  };
  // Each case changes one key of the saved cart. Rice has no wholesale price, so the wholesale
  // flag alters no amount and still makes another cart. The mobile-money case names no network,
  // yet it is told about the saved receipt: the id is checked before the payment details.
  for (const auto& c : changes) {
    Json changed = sale;
    changed[c.key] = c.value;
    EXPECT_EQ(refusal("complete_sale", {{"sale", changed}}),
              "this sale is already saved as receipt A-000001: start a new sale")
        << c.what;
  }
  EXPECT_EQ(next_receipt_no(), 2);

  // Every standard form of a UUID is taken and stored as sent; anything else is refused.
  for (std::string id :
       {"{0B6E2F4C-1D2A-4C3B-9E8F-AAAAAAAAAAAA}", "URN:uuid:0b6e2f4c-1d2a-4c3b-9e8f-bbbbbbbbbbbb",
        "0b6e2f4c1d2a4c3b9e8fcccccccccccc"}) {
    // The three ids end differently on purpose; were they forms of one UUID, the later ones could
    // count as repeats of the first.
    EXPECT_EQ(sell(cart(id, {line("rice", 1, 1250)}))["id"], id);
  }
  // The first is too short and the second ends in g, which is no hexadecimal digit though the
  // length and hyphens are right.
  for (std::string id : {"1234", "0b6e2f4c-1d2a-4c3b-9e8f-dddddddddddg", ""}) {
    EXPECT_EQ(refusal("complete_sale", {{"sale", cart(id, {line("rice", 1, 1250)})}}),
              "the sale id is not valid")
        << id;
  }
}

// The two refusals the selling screen acts on carry their reason beside the sentence, so the
// screen never reads the sentence; other refusals carry none.
TEST_P(SaleCommands, TheRefusalsASellerActsOnCarryTheirReason) {
  Json sale = cart(new_id(), {line("rice", 1, 1250)});
  // Saved first, so that the changed cart below meets an id already in use.
  sell(sale);
  Json changed = sale;
  changed["lines"] = {line("rice", 2, 1250)};
  struct Case {
    const char* what;
    Json sale;
    const char* reason;  // none: the body has no "reason"
  } cases[] = {
      {"the id saved with another cart", changed, "sale_id_taken"},
      {"a stale price", cart(new_id(), {line("rice", 1, 1000)}), "price_changed"},
      {"an empty cart", cart(new_id(), Json::array()), nullptr},
  };
  // All three refusals share the code "invalid", so "reason" is what tells them apart without the
  // message. A new refusal that the screen must act on needs its own reason and a row here.
  for (const auto& c : cases) {
    auto a = call("complete_sale", {{"sale", c.sale}});
    ASSERT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.value["code"], "invalid") << c.what;
    if (c.reason) {
      // value() falls back to an empty text when the key is missing, so a lost reason shows up as
      // a failed comparison and not as an exception.
      EXPECT_EQ(a.value.value("reason", ""), c.reason) << c.what;
    } else {
      EXPECT_FALSE(a.value.contains("reason")) << c.what;
    }
  }
}

TEST_P(SaleCommands, AFailedSaleLeavesTheNextNumberAsItWas) {
  struct Case {
    const char* what;
    Json sale;
    std::string message;
  } cases[] = {
      {"a stale price", cart(new_id(), {line("rice", 1, 1000)}),
       "the price of Rice is now Le 12.50: check the cart"},
      {"too little cash",
       [this] {
         // 1000 handed over against a total of 1250; the message prints both as Le 10.00 and Le
         // 12.50. The lambda is there because the table needs a finished cart as one expression.
         Json s = cart(new_id(), {line("rice", 1, 1250)});
         s["tendered"] = 1000;
         return s;
       }(),
       "Le 10.00 is not enough for Le 12.50"},
      {"an empty cart", cart(new_id(), Json::array()), "the cart is empty"},
      {"a credit sale for nobody", cart(new_id(), {line("rice", 1, 1250)}, "credit"),
       "choose whose account this goes on"},
      {"an unknown network",
       [this] {
         // The network is matched letter for letter: "orange" is taken in the first test, "Orange"
         // is not.
         Json s = cart(new_id(), {line("rice", 1, 1250)}, "mobile_money");
         s["mobile_money"] = {{"provider", "Orange"}, {"reference", nullptr}};
         return s;
       }(),
       "choose the mobile money network"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("complete_sale", {{"sale", c.sale}}), c.message) << c.what;
    // Checked after each case, so a refusal that uses up a number is named by its own case.
    EXPECT_EQ(next_receipt_no(), 1) << c.what;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 0);
  // The first good sale after all the refusals still gets number 1, so the receipts show no gap.
  EXPECT_EQ(sell(cart(new_id(), {line("rice", 1, 1250)}))["receipt_no"], "A-000001");

  // The reader refuses what is not a NewSale before the operation runs.
  Json no_price = cart(new_id(), Json::array({Json{{"item_id", "rice"}, {"qty", 1}}}));
  // The answer here is a plain text, not an object with a code and a message, so call() is used
  // and the value compared directly.
  EXPECT_EQ(call("complete_sale", {{"sale", no_price}}).value,
            "invalid args `sale` for command `complete_sale`: missing field `unit_price`");
  Json null_discount = cart(new_id(), {line("rice", 1, 1250)});
  // Null stands for "does not apply" in several other keys of the cart, but not in the discount: a
  // cart without one must send 0.
  null_discount["discount"] = nullptr;
  EXPECT_FALSE(call("complete_sale", {{"sale", null_discount}}).ok);
  EXPECT_EQ(next_receipt_no(), 2);
}

TEST_P(SaleCommands, ACashiersCreditOverTheLimitWaitsForTheOwnersPin) {
  auto musa =
      ok("add_customer",
         {{"customer", {{"name", "Musa"}, {"phone", "076111111"}, {"credit_limit", 2000}}}});
  const std::string cashier = add_cashier();
  ok("sign_out", Json(nullptr));
  sign_in(cashier, "5678");

  // Within the limit a cashier needs nobody.
  Json small = cart(new_id(), {line("rice", 1, 1250)}, "credit");
  small["customer_id"] = musa.get<std::string>();
  auto within = sell(small);
  // The same field holds a figure when the owner sells; a cashier's answer keeps the key and
  // leaves it null.
  EXPECT_TRUE(within["profit"].is_null());

  // 1,250 more on top of 1,250 owed is over the 2,000 limit.
  Json over = cart(new_id(), {line("rice", 1, 1250)}, "credit");
  over["customer_id"] = musa.get<std::string>();
  auto asked = call("complete_sale", {{"sale", over}});
  // ASSERT stops the test here, since the steps that follow need a refusal to read and an unsaved
  // cart to send again.
  ASSERT_FALSE(asked.ok);
  EXPECT_EQ(asked.value["code"], "needs_owner_pin");
  over["owner_pin"] = "9999";
  auto wrong = call("complete_sale", {{"sale", over}});
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value["code"], "wrong_pin");
  EXPECT_EQ(wrong.value["tries_left"], 4);
  // Neither the request for a PIN nor the wrong PIN used a number; the next is still 2, after the
  // one small sale.
  EXPECT_EQ(next_receipt_no(), 2);

  // The id is the one refused twice above. A refused sale saves nothing under its id, so the same
  // cart can go through once the right PIN is added.
  over["owner_pin"] = "1234";
  auto approved = sell(over);
  EXPECT_EQ(approved["receipt_no"], "A-000002");
  EXPECT_EQ(approved["customer"]["balance_after"], 2500);
  // The entry stands under the owner, whose PIN approved it, though the cashier is the one signed
  // in; the cashier is named in the detail.
  EXPECT_EQ(text("SELECT user_id FROM audit_log WHERE action = 'sale.credit_approved'"), owner_id);
  // "owed_before" leaves out the sale being approved: 1250 owed plus 1250 on credit is the balance
  // of 2500, against the limit of 2000.
  EXPECT_EQ(Json::parse(text("SELECT detail FROM audit_log WHERE action = "
                             "'sale.credit_approved'")),
            Json({{"cashier", "Kofi"},
                  {"customer", "Musa"},
                  {"limit", 2000},
                  {"on_credit", 1250},
                  {"owed_before", 1250},
                  {"receipt_no", "A-000002"}}));
  // The one entry is the approval: the sale within the limit left none.
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'sale.%'"), 1);
}

TEST_P(SaleCommands, ACashiersDiscountAndWholesaleNeedTheOwnerBeyondTheShopsRules) {
  add_item({.id = "oil", .name = "Oil", .sell_price = 100000, .wholesale_price = 90000});
  receive("oil", 10);
  // Two of these decide the test: the 10 % cap on a cashier's discount and no wholesale for
  // cashiers. They are saved before the cashier signs in.
  Json settings = {{"name", "Kings"},
                   {"address", "1 Main St"},
                   {"phone", "076000000"},
                   {"receipt_footer", ""},
                   {"pharmacy_mode", GetParam()},
                   {"idle_lock_minutes", 5},
                   {"cashier_discount_cap_pct", 10},
                   {"cashier_can_receive", false},
                   {"expiry_alert_days", 90},
                   {"cashier_can_wholesale", false}};
  ok("update_settings", {{"settings", settings}});
  const std::string cashier = add_cashier();
  ok("sign_out", Json(nullptr));
  sign_in(cashier, "5678");

  // Exactly at the cap still passes, so the limit itself belongs to the cashier: 100000 - 10000 =
  // 90000.
  Json at_cap = cart(new_id(), {line("oil", 1, 100000)});
  at_cap["discount"] = 10000;  // 10 % of the subtotal: the cashier's own to give
  EXPECT_EQ(sell(at_cap)["total"], 90000);

  // The cap is taken on the wholesale subtotal: 10 % of 90000 is 9000, and 9001 is one over. The
  // cart thus breaks both rules, and one PIN answers for both.
  Json both = cart(new_id(), {line("oil", 1, 90000)});
  both["wholesale"] = true;
  both["discount"] = 9001;
  EXPECT_EQ(call("complete_sale", {{"sale", both}}).value["code"], "needs_owner_pin");
  both["owner_pin"] = "1234";
  auto sold = sell(both);
  EXPECT_EQ(sold["wholesale"], true);
  EXPECT_EQ(sold["total"], 80999);
  // In SQL, joining with a null gives null, so text() fails if either of the two approvals was not
  // stored.
  EXPECT_EQ(text("SELECT wholesale_approved_by || ',' || discount_approved_by FROM sales WHERE "
                 "receipt_no = 'A-000002'"),
            owner_id + "," + owner_id);
  // One PIN leaves two audit entries, one per rule it lifted. The total in the wholesale entry is
  // after the discount: 90000 - 9001 = 80999.
  EXPECT_EQ(
      Json::parse(text("SELECT detail FROM audit_log WHERE action = 'sale.discount_approved'")),
      Json({{"cashier", "Kofi"}, {"discount", 9001}, {"receipt_no", "A-000002"}}));
  EXPECT_EQ(
      Json::parse(text("SELECT detail FROM audit_log WHERE action = 'sale.wholesale_approved'")),
      Json({{"cashier", "Kofi"}, {"receipt_no", "A-000002"}, {"total", 80999}}));
}

TEST_P(SaleCommands, AnotherShopsSaleAndCustomerAreNotFound) {
  // Written straight into the tables, because the till's commands work for its own shop. The sale
  // id is a well-formed UUID, so it gets past the check on the form of the id and reaches the
  // lookup.
  exec("INSERT INTO shops (id, name, created_at, updated_at) VALUES ('north', 'North', 'x', 'x');"
       "INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, updated_at) VALUES "
       "('north-owner', 'north', 'Bo', 'owner', 'x', 'x', 'x');"
       "INSERT INTO customers (id, shop_id, name, credit_limit, created_at, updated_at) VALUES "
       "('north-customer', 'north', 'Sia', 100000, 'x', 'x');"
       "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
       "total, created_at, updated_at) VALUES ('0b6e2f4c-1d2a-4c3b-9e8f-ffffffffffff', 'north', "
       "'Z-000001', 'north-owner', 'elsewhere', '2027-01-15', 0, 0, 'x', 'x')");
  const std::string theirs = "0b6e2f4c-1d2a-4c3b-9e8f-ffffffffffff";
  EXPECT_EQ(refusal("get_sale", {{"id", theirs}}), "sale not found");
  // The id is taken, but the answer must not be "already saved as receipt Z-000001", which would
  // give away another shop's receipt.
  EXPECT_EQ(refusal("complete_sale", {{"sale", cart(theirs, {line("rice", 1, 1250)})}}),
            "sale not found");
  // North's customer has a limit of 100000, far above the 1250 asked, so the refusal can come from
  // the shop alone.
  Json on_their_customer = cart(new_id(), {line("rice", 1, 1250)}, "credit");
  on_their_customer["customer_id"] = "north-customer";
  EXPECT_EQ(refusal("complete_sale", {{"sale", on_their_customer}}), "customer not found");
  EXPECT_EQ(refusal("get_customer", {{"id", "north-customer"}}), "customer not found");
  EXPECT_EQ(refusal("update_customer",
                    {{"id", "north-customer"},
                     {"customer", {{"name", "Sia"}, {"phone", ""}, {"credit_limit", 0}}}}),
            "customer not found");
  EXPECT_EQ(refusal("record_repayment",
                    {{"repayment",
                      {{"customer_id", "north-customer"}, {"amount", 100}, {"method", "cash"}}}}),
            "customer not found");
  EXPECT_EQ(next_receipt_no(), 1);
}

// ---- One mode only ----

class ShopSale : public ::testing::Test, protected SellingTill {
 protected:
  // Starts with an empty catalogue and no sales. Tests that count a whole table, such as
  // count_flags, depend on that.
  void SetUp() override { open(false); }
  void TearDown() override { close(); }
};

TEST_F(ShopSale, SellingBelowZeroWarnsAndPutsTheItemOnTheCountList) {
  add_item({.id = "soap", .name = "Soap", .sell_price = 500});
  receive("soap", 1);
  const std::string id = new_id();
  // Three are sold with one in stock. In shop mode the sale goes through in full and the shortfall
  // is reported in the warnings, not refused.
  auto sold = sell(cart(id, {line("soap", 3, 500)}));
  EXPECT_EQ(plain(sold["warnings"]),
            Json::array({"Soap: the records showed none left. It's on the owner's count list."}));
  // ref_id ties the flag to the sale that caused it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM count_flags WHERE item_id = 'soap' AND reason = "
                   "'sold_at_zero' AND ref_id = '" +
                   id + "'"),
            1);
  // Stock is the sum of its movements and may go negative: 1 received - 3 sold = -2.
  EXPECT_EQ(number("SELECT SUM(qty) FROM stock_movements WHERE item_id = 'soap'"), -2);
  // Asked again, the stored sale carries no warnings.
  EXPECT_EQ(plain(sell(cart(id, {line("soap", 3, 500)}))["warnings"]), Json::array());
  // Exactly zero left raises nothing.
  add_item({.id = "salt", .name = "Salt", .sell_price = 200});
  receive("salt", 2);
  EXPECT_EQ(plain(sell(cart(new_id(), {line("salt", 2, 200)}))["warnings"]), Json::array());
  // Still the one flag from the soap sale: neither the repeated sale nor the salt that ended at 0
  // added another.
  EXPECT_EQ(number("SELECT COUNT(*) FROM count_flags"), 1);
}

TEST_F(ShopSale, PacksAndWholesalePricesFollowTheItemAndPrintAsTheirOwnLines) {
  add_item({.id = "milk",
            .name = "Milk",
            .sell_price = 500,
            .pack_unit = "carton",
            .pack_size = 12,
            .pack_price = 5400,
            .wholesale_price = 400});
  add_item({.id = "tea", .name = "Tea", .sell_price = 300});
  // Two pack lines of milk stand apart on purpose, with a single milk and a tea between them:
  // 10800 + 500 + 300 + 5400 = 17000. No stock was received, which shop mode allows.
  auto sold = sell(cart(new_id(), {line("milk", 2, 5400, true), line("milk", 1, 500),
                                   line("tea", 1, 300), line("milk", 1, 5400, true)}));
  EXPECT_EQ(sold["subtotal"], 17000);
  EXPECT_EQ(sold["lines"][0]["per"], 12);
  // Packs leave stock in base units: 3 cartons × 12 + 1 single = 37.
  EXPECT_EQ(number("SELECT SUM(qty) FROM stock_movements WHERE item_id = 'milk'"), -37);
  // The receipt adds up lines of the same item sold the same way, 2 + 1 cartons at 5400 = 16200,
  // and keeps them where the first one stood. Singles of that item stay on a line of their own.
  EXPECT_EQ(plain(sold["receipt"]["lines"]),
            Json::parse(R"j([{"name":"Milk (pack of 12)","qty":3,"unit_price":5400,"total":16200},
                            {"name":"Milk","qty":1,"unit_price":500,"total":500},
                            {"name":"Tea","qty":1,"unit_price":300,"total":300}])j"));

  // On a wholesale sale a pack is priced from the wholesale price; an item without one keeps
  // its price.
  Json wholesale = cart(new_id(), {line("milk", 1, 5400, true), line("tea", 1, 300)});
  wholesale["wholesale"] = true;
  // The pack price of 5400 does not count here: 12 × 400 = 4800, shown as Le 48.00. The cart's
  // price must match, so the screen has to work it out the same way.
  EXPECT_EQ(refusal("complete_sale", {{"sale", wholesale}}),
            "the price of Milk is now Le 48.00: check the cart");
  wholesale["lines"][0]["unit_price"] = 12 * 400;
  EXPECT_EQ(sell(wholesale)["total"], 12 * 400 + 300);
  EXPECT_EQ(refusal("complete_sale", {{"sale", cart(new_id(), {line("tea", 1, 300, true)})}}),
            "Tea no longer sells by the whole pack: check the cart");
  // Tea sold a moment ago under this same item id. The active flag is read at each sale, so a cart
  // filled before the change is refused.
  exec("UPDATE items SET active = 0 WHERE id = 'tea'");
  EXPECT_EQ(refusal("complete_sale", {{"sale", cart(new_id(), {line("tea", 1, 300)})}}),
            "Tea is no longer for sale");
}

class PharmacySale : public ::testing::Test, protected SellingTill {
 protected:
  // The quantities leave loose tablets in both batches: 25 is two strips and 5 over, 12 is one
  // strip and 2 over. The two costs differ so that the profit shows which batch was used.
  void SetUp() override {
    open(true);
    add_item({.id = "para",
              .name = "Paracetamol",
              .sell_price = 35,
              .base_unit = "tablet",
              .pack_unit = "strip",
              .pack_size = 10,
              .pack_price = 300});
    receive("para", 25, "2027-03-31", 20);
    receive("para", 12, "2027-06-30", 30);
  }
  void TearDown() override { close(); }
};

// A strip is never made up from two batches, so the whole strips are counted batch by batch and
// then added. The later steps live off what the first sale leaves, 5 tablets in the March batch
// and 2 in the June one.
TEST_F(PharmacySale, StripsComeWholeFromTheEarliestExpiryFirst) {
  // 37 tablets in date, but only three whole strips: 2 of the 25 and 1 of the 12.
  EXPECT_EQ(refusal("complete_sale", {{"sale", cart(new_id(), {line("para", 4, 300, true)})}}),
            "Paracetamol: only 3 strips whole and in date (open one and sell by the tablet "
            "instead)");
  EXPECT_EQ(next_receipt_no(), 1);

  auto sold = sell(cart(new_id(), {line("para", 3, 300, true)}));
  // One cart line becomes two sale lines, one per batch, with "qty" counted in strips. The receipt
  // puts them back together as one line of 3.
  ASSERT_EQ(sold["lines"].size(), 2u);
  const std::string march = text("SELECT id FROM batches WHERE expiry_date = '2027-03-31'");
  const std::string june = text("SELECT id FROM batches WHERE expiry_date = '2027-06-30'");
  EXPECT_EQ(sold["lines"][0]["batch_id"], march);
  EXPECT_EQ(sold["lines"][0]["qty"], 2);
  EXPECT_EQ(sold["lines"][1]["batch_id"], june);
  EXPECT_EQ(sold["lines"][1]["qty"], 1);
  EXPECT_EQ(plain(sold["receipt"]["lines"]),
            Json::parse(R"j([{"name":"Paracetamol (pack of 10)","qty":3,"unit_price":300,
                             "total":900}])j"));
  // Each batch's own cost: 20 tablets at 20 and 10 at 30 cost units.
  EXPECT_EQ(sold["profit"], 900 - 4 - 3);
  // 25 - 2 × 10 = 5 and 12 - 1 × 10 = 2: movements count tablets even when strips are sold.
  EXPECT_EQ(number("SELECT SUM(qty) FROM stock_movements WHERE batch_id = '" + march + "'"), 5);
  EXPECT_EQ(number("SELECT SUM(qty) FROM stock_movements WHERE batch_id = '" + june + "'"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM count_flags"), 0);

  // Two lines of one item share its batches; expired tablets never sell.
  clock->set_unix(kNow + 80 * 86400);  // 2027-04-05: the March batch has expired
  sign_in(owner_id, "1234");
  struct Case {
    Json lines;
    std::string message;
  } cases[] = {
      {{line("para", 2, 35), line("para", 1, 35)},
       "Paracetamol: all 5 tablets in stock have expired and can't be sold"},
      {{line("para", 3, 35)},
       "Paracetamol: only 2 tablets in date (5 tablets expired, which can't be sold)"},
  };
  // In the first case the line of 2 takes all that is in date, so the line of 1 finds just the
  // expired 5 and gets the message for that. In the second a single line asks for 3 and is told
  // that 2 are left.
  for (const auto& c : cases)
    EXPECT_EQ(refusal("complete_sale", {{"sale", cart(new_id(), c.lines)}}), c.message);
  // The 2 tablets are still there to sell, so the refused carts took nothing, not even for their
  // first line.
  auto last = sell(cart(new_id(), {line("para", 2, 35)}));
  EXPECT_EQ(last["lines"][0]["batch_id"], june);
  EXPECT_EQ(refusal("complete_sale", {{"sale", cart(new_id(), {line("para", 1, 35)})}}),
            "Paracetamol: all 5 tablets in stock have expired and can't be sold");
}

TEST_F(PharmacySale, PrescriptionOnlyItemsNeedThePrescription) {
  add_item({.id = "amox", .name = "Amoxicillin", .sell_price = 100, .rx_only = true});
  receive("amox", 10);
  // The item that needs a prescription is on two lines with another between them; one prescription
  // covers the whole sale.
  Json sale = cart(new_id(), {line("amox", 1, 100), line("para", 1, 35), line("amox", 1, 100)});
  EXPECT_EQ(refusal("complete_sale", {{"sale", sale}}),
            "Amoxicillin needs a prescription: enter the patient and the prescriber");
  // Names are trimmed before they are stored, and a reference of nothing but spaces is kept as
  // null.
  sale["prescription"] = {{"patient", "  Fatu  "}, {"prescriber", "Dr Kamara"}, {"reference", " "}};
  auto sold = sell(sale);
  EXPECT_EQ(plain(sold["prescription"]),
            Json({{"patient", "Fatu"}, {"prescriber", "Dr Kamara"}, {"reference", nullptr}}));
  // Without prescription items a prescription sent along is not kept.
  Json plain = cart(new_id(), {line("para", 1, 35)});
  plain["prescription"] = {{"patient", "Fatu"}, {"prescriber", "Dr Kamara"}};
  EXPECT_TRUE(sell(plain)["prescription"].is_null());
  // The one row is from the first sale: two prescription lines share it, and the sale of
  // paracetamol alone added none.
  EXPECT_EQ(number("SELECT COUNT(*) FROM prescriptions"), 1);
}

}  // namespace
}  // namespace vantolo::selling_test

namespace vantolo::selling_test {
namespace {

// Through the dispatcher: a sale is named to the person who made it, the same sale as complete_sale
// answered it, until that person says it was seen (told as shown once a page says it showed it);
// another person's say is refused, and a repeated id or a bad argument changes nothing.
TEST_F(ShopSale, UnseenSalesAreNamedToTheirPersonUntilTheySayTheySawThem) {
  add_item({.id = "rice", .name = "Rice", .sell_price = 1250, .base_unit = "cup"});
  receive("rice", 100);
  const std::string cashier = add_cashier();
  const std::string first = new_id();
  const std::string second = new_id();
  // The answer is kept to be compared with what unseen_sales later says of the same sale.
  auto sold = sell(cart(first, {line("rice", 2, 1250)}));
  sell(cart(second, {line("rice", 1, 1250)}));

  auto unseen = ok("unseen_sales");
  EXPECT_EQ(keys_of(unseen), (std::vector<std::string>{"sales", "more", "shown"}));
  EXPECT_EQ(unseen["shown"], nlohmann::json::array());
  ASSERT_EQ(unseen["sales"].size(), 2u);
  // Newest first: the sale made last is at 0, the one whose answer was kept is at 1.
  EXPECT_EQ(unseen["sales"][0]["id"], second);
  EXPECT_EQ(unseen["more"], 0);
  auto named = plain(unseen["sales"][1]);
  auto answered = plain(sold);
  // The sale as its own answer held it, but for the change, which only the answer to the cash
  // handed over knows.
  named.erase("change");
  // The change stands in two places, in the sale and in its receipt, so it is taken out of both on
  // either side before they are compared.
  answered.erase("change");
  named["receipt"].erase("change");
  answered["receipt"].erase("change");
  EXPECT_EQ(named, answered);

  sign_in(cashier, "5678");
  // The list follows the person signed in: the owner's two sales do not appear for the cashier.
  EXPECT_EQ(ok("unseen_sales")["sales"].size(), 0u);
  EXPECT_EQ(refusal("sale_seen", {{"id", first}}),
            "that sale was made by another person: its receipt is shown to them");
  EXPECT_FALSE(call("sale_seen", {{"id", 12}}).ok) << "an id that is not text";
  sign_in(owner_id, "1234");
  EXPECT_EQ(ok("unseen_sales")["sales"].size(), 2u) << "refusals changed nothing";

  // Without "shown" the call means seen, and the sale leaves the list. Saying it again succeeds
  // too, so a repeated call does no harm.
  EXPECT_TRUE(ok("sale_seen", {{"id", first}}).is_null());
  EXPECT_TRUE(ok("sale_seen", {{"id", first}}).is_null()) << "said twice";
  // The id is already saved, so this answers the stored sale without selling again, and it must
  // not put the sale back on the list.
  sell(cart(first, {line("rice", 2, 1250)}));
  unseen = ok("unseen_sales");
  ASSERT_EQ(unseen["sales"].size(), 1u) << "a repeated id does not make it unseen again";
  EXPECT_EQ(unseen["sales"][0]["id"], second);

  // A page shows its receipt: still named, as shown, until it is seen.
  EXPECT_FALSE(call("sale_seen", {{"id", second}, {"shown", "yes"}}).ok);
  // "shown" true marks the sale but leaves it on the list, with its id under "shown" as well. It
  // takes a later call with false, or without the key, to remove it.
  EXPECT_TRUE(ok("sale_seen", {{"id", second}, {"shown", true}}).is_null());
  unseen = ok("unseen_sales");
  ASSERT_EQ(unseen["sales"].size(), 1u);
  EXPECT_EQ(unseen["shown"], nlohmann::json::array({second}));
  EXPECT_TRUE(ok("sale_seen", {{"id", second}, {"shown", false}}).is_null());
  EXPECT_EQ(ok("unseen_sales")["sales"].size(), 0u);
}

}  // namespace
}  // namespace vantolo::selling_test
