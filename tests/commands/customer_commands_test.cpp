// Customers through the dispatcher: the account statement with its running balance, the
// repayment rules, who may set what, the list's order and the total owed to the shop.
#include <gtest/gtest.h>

#include <string>

#include "selling_fixture.hpp"

namespace vantolo::selling_test {
namespace {

// Drives the customer commands against a till opened fresh for each test, through helpers
// inherited from SellingTill. Credit sales, repayments and reversals all end up as rows in the
// payments table, and the balances the tests expect are sums over those rows: credit adds to the
// debt, repayments and negative credit rows take from it. The helpers that record something move
// the shared clock first, so rows get increasing times and the statement's order is well defined.
// Rows that the tests need without going through a command are inserted by SQL.
class CustomerCommands : public ::testing::Test, protected SellingTill {
 protected:
  // Each test starts with 50 of both items in stock, far more than the few single-unit sales below
  // take. The prices, 500 and 300, are the amounts the balances are worked from.
  void SetUp() override {
    open(false);
    add_item({.id = "soap", .name = "Soap", .sell_price = 500});
    add_item({.id = "salt", .name = "Salt", .sell_price = 300});
    receive("soap", 50);
    receive("salt", 50);
  }
  void TearDown() override { close(); }

  // Answers the new customer's id, which the other helpers take. The defaults send a zero limit
  // and an empty phone, so a cashier may use them too.
  std::string add(const std::string& name, int64_t limit = 0, const std::string& phone = "") {
    return ok("add_customer",
              {{"customer", {{"name", name}, {"phone", phone}, {"credit_limit", limit}}}})
        .get<std::string>();
  }

  // A credit sale of one line, a minute after the last thing recorded.
  core::OrderedJson on_credit(const std::string& customer, const std::string& item, int64_t price) {
    // Without this step two rows could share a time, and the order of the statement would rest on
    // a tie.
    clock->advance(60);
    Json sale = cart(new_id(), {line(item, 1, price)}, "credit");
    sale["customer_id"] = customer;
    return sell(sale);
  }

  // Answers what the customer still owes after the repayment. Mobile money details default to
  // null, as cash needs none.
  core::OrderedJson repay(const std::string& customer, int64_t amount,
                          const std::string& method = "cash", Json mobile_money = nullptr) {
    clock->advance(60);
    return ok("record_repayment", {{"repayment",
                                    {{"customer_id", customer},
                                     {"amount", amount},
                                     {"method", method},
                                     {"mobile_money", mobile_money}}}});
  }

  // The same request for cases meant to fail. It answers the refusal message and leaves the clock
  // alone, since nothing should be recorded.
  std::string repay_refusal(const std::string& customer, int64_t amount,
                            const std::string& method = "cash", Json mobile_money = nullptr) {
    return refusal("record_repayment", {{"repayment",
                                         {{"customer_id", customer},
                                          {"amount", amount},
                                          {"method", method},
                                          {"mobile_money", mobile_money}}}});
  }

  // Takes a sale's credit off the account as a void does: a negative credit row reversing it.
  void reverse_credit(const core::OrderedJson& sale) {
    clock->advance(60);
    // The sale was made wholly on credit, so its first payment is the credit row to reverse.
    const auto& credit = sale["payments"][0];
    // Copies the original row with the amount negated and reverses_id pointing back at it. The
    // business date stays that of the sale while both timestamps are the present, so the reversal
    // sorts after the sale.
    exec(fmt::format("INSERT INTO payments (id, shop_id, sale_id, customer_id, method, amount, "
                     "reverses_id, user_id, device_id, business_date, created_at, updated_at) "
                     "SELECT 'rev-{0}', shop_id, sale_id, customer_id, 'credit', -amount, id, "
                     "user_id, device_id, business_date, '{1}', '{1}' FROM payments WHERE id = "
                     "'{0}'",
                     credit["id"].get<std::string>(), clock->now_iso()));
  }
};

TEST_F(CustomerCommands, TheStatementRunsOldestFirstAndIsAnsweredNewestFirst) {
  const std::string musa = add("Musa", 0, "076111111");
  auto fresh = ok("get_customer", {{"id", musa}});
  EXPECT_EQ(plain(fresh), Json::parse(fmt::format(
                              R"({{"customer":{{"id":"{}","name":"Musa","phone":"076111111",
                                   "credit_limit":0}},"balance":0,"history":[]}})",
                              musa)));

  on_credit(musa, "soap", 500);
  auto second = on_credit(musa, "salt", 300);
  reverse_credit(second);
  // 500 + 300 sold, 300 reversed and 200 repaid leaves 300.
  EXPECT_EQ(repay(musa, 200), 300);

  auto account = ok("get_customer", {{"id", musa}});
  EXPECT_EQ(account["balance"], 300);
  // Each balance is the one just after its row, so the table reads from the bottom up: 500, 800,
  // 500, 300. A null receipt number marks the repayment, the one row that belongs to no sale.
  struct Entry {
    const char* kind;
    int64_t amount;
    int64_t balance;
    const char* receipt_no;
  } expected[] = {
      {"repayment", -200, 300, nullptr},
      {"void", -300, 500, "A-000002"},
      {"credit_sale", 300, 800, "A-000002"},
      {"credit_sale", 500, 500, "A-000001"},
  };
  const auto& history = account["history"];
  ASSERT_EQ(history.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = history[i];
    EXPECT_EQ(e["kind"], expected[i].kind) << i;
    EXPECT_EQ(e["amount"], expected[i].amount) << i;
    EXPECT_EQ(e["balance"], expected[i].balance) << i;
    EXPECT_EQ(e["who"], "Ama") << i;
    // Rows from a sale carry its receipt number and no method; a repayment carries a method and no
    // sale.
    if (expected[i].receipt_no) {
      EXPECT_EQ(e["receipt_no"], expected[i].receipt_no) << i;
      EXPECT_TRUE(e["method"].is_null()) << i;
    } else {
      EXPECT_TRUE(e["sale_id"].is_null());
      EXPECT_TRUE(e["receipt_no"].is_null());
      EXPECT_EQ(e["method"], "cash");
    }
  }
  // The answer is ordered JSON, so walking its members gives the order in which they are sent.
  std::vector<std::string> keys;
  for (const auto& [k, v] : history[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "kind", "sale_id", "receipt_no", "amount",
                                            "method", "who", "balance"}));
  // The first sale's view keeps what was owed right after it; later rows do not change it.
  auto first = ok("get_sale", {{"id", history[3]["sale_id"]}});
  EXPECT_EQ(first["customer"]["balance_after"], 500);
  EXPECT_EQ(Json::parse(last_audit("customer.repayment")),
            Json({{"amount", 200}, {"customer", "Musa"}, {"method", "cash"}, {"owed_after", 300}}));
}

// The debt is 300, so 301 is the smallest repayment that is too large. The accepted ones then
// bring it down 300, 200, 0.
TEST_F(CustomerCommands, ARepaymentIsCheckedAgainstWhatIsOwed) {
  const std::string musa = add("Musa");
  on_credit(musa, "salt", 300);
  struct Case {
    int64_t amount;
    const char* method;
    std::string message;
  } cases[] = {
      {100, "credit", "a repayment is cash or mobile money"},
      {0, "cash", "enter the amount repaid"},
      {-5, "cash", "enter the amount repaid"},
      {301, "cash", "they only owe Le 3.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(repay_refusal(musa, c.amount, c.method), c.message);
  EXPECT_EQ(repay_refusal("nobody", 100), "customer not found");

  const Json momo = {{"provider", "africell"}, {"reference", "xy 99 88"}};
  EXPECT_EQ(repay(musa, 100, "mobile_money", momo), 200);
  // The reference is stored without spaces and in capitals, so the same one typed differently
  // still matches. Only one repayment exists here, which lets the query go without a customer.
  EXPECT_EQ(text("SELECT reference FROM payments WHERE sale_id IS NULL"), "XY9988");
  // The reference again, on a repayment or on a sale: refused as used on a repayment.
  EXPECT_EQ(repay_refusal(musa, 100, "mobile_money", momo),
            "the mobile money reference XY9988 was already used on a repayment");
  Json sale = cart(new_id(), {line("soap", 1, 500)}, "mobile_money");
  sale["mobile_money"] = momo;
  EXPECT_EQ(refusal("complete_sale", {{"sale", sale}}),
            "the mobile money reference XY9988 was already used on a repayment");
  // Cash ignores any details sent along.
  EXPECT_EQ(repay(musa, 200, "cash", momo), 0);
  // With nothing owed, even 1 gets its own message instead of the one naming the debt.
  EXPECT_EQ(repay_refusal(musa, 1), "this customer owes nothing");
  // Only the two accepted repayments left a row.
  EXPECT_EQ(number("SELECT COUNT(*) FROM payments WHERE sale_id IS NULL"), 2);
}

TEST_F(CustomerCommands, OwnersSetLimitsAndAnEditRecordsOnlyWhatChanged) {
  // Sixty characters is the longest name allowed. The padded name sent below has 64, so it passes
  // only because trimming comes before the length check.
  const std::string sixty(60, 'n');
  const std::string musa = add("  " + sixty + "  ", 5000, " 076 ");
  auto stored = ok("get_customer", {{"id", musa}})["customer"];
  EXPECT_EQ(stored["name"], sixty);
  EXPECT_EQ(stored["phone"], "076");
  struct Case {
    std::string name;
    std::string phone;
    int64_t limit;
    std::string message;
  } refused[] = {
      {"   ", "", 0, "enter the customer's name"},
      {sixty + "n", "", 0, "the name is too long (60 characters at most)"},
      {"Musa", std::string(31, '1'), 0, "the phone number is too long"},
      {"Musa", "", -1, "the credit limit cannot be negative"},
  };
  // Adding and editing must apply the same checks with the same messages.
  for (const auto& c : refused) {
    Json input = {{"name", c.name}, {"phone", c.phone}, {"credit_limit", c.limit}};
    EXPECT_EQ(refusal("add_customer", {{"customer", input}}), c.message) << c.name;
    EXPECT_EQ(refusal("update_customer", {{"id", musa}, {"customer", input}}), c.message);
  }
  // The phone key is left out altogether, which is refused, unlike an empty phone.
  EXPECT_FALSE(call("add_customer", {{"customer", {{"name", "Musa"}, {"credit_limit", 0}}}}).ok);

  // Saving the same details (after trimming) changes nothing and records nothing.
  const std::string updated_at = text("SELECT updated_at FROM customers");
  // Moves time on so that a needless write would show as a changed updated_at.
  clock->advance(60);
  ok("update_customer",
     {{"id", musa},
      {"customer", {{"name", sixty + " "}, {"phone", "076"}, {"credit_limit", 5000}}}});
  EXPECT_EQ(text("SELECT updated_at FROM customers"), updated_at);
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action = 'customer.update'"), 0);
  EXPECT_TRUE(
      ok("update_customer",
         {{"id", musa}, {"customer", {{"name", sixty}, {"phone", "077"}, {"credit_limit", 5000}}}})
          .is_null());
  // A changed field is recorded as a pair, old value then new. The unchanged limit is absent.
  EXPECT_EQ(Json::parse(last_audit("customer.update")),
            Json({{"customer", sixty}, {"phone", {"076", "077"}}}));

  const std::string cashier = add_cashier();
  ok("sign_out", Json(nullptr));
  sign_in(cashier, "5678");
  // A cashier may add a customer, but even a limit of 1 is refused; Sia goes in with 0.
  EXPECT_EQ(refusal("add_customer",
                    {{"customer", {{"name", "Sia"}, {"phone", ""}, {"credit_limit", 1}}}}),
            "only the owner sets credit limits");
  const std::string sia = add("Sia");
  EXPECT_EQ(Json::parse(last_audit("customer.add")),
            Json({{"credit_limit", 0}, {"name", "Sia"}, {"phone", ""}}));
  // A cashier may not edit at all, even with the limit left at 0. The whole answer is kept here
  // because the error's code is what is checked.
  auto forbidden =
      call("update_customer",
           {{"id", sia}, {"customer", {{"name", "S"}, {"phone", ""}, {"credit_limit", 0}}}});
  EXPECT_EQ(forbidden.value["code"], "forbidden");
}

// Alice and bob owe 500 each and come out by name, although bob was added first. Dan owes 0 and
// Eve ends below zero, so she comes last.
TEST_F(CustomerCommands, TheListPutsTheBiggestDebtFirstAndTheTotalNetsCredit) {
  const std::string bob = add("bob");
  const std::string alice = add("Alice");
  const std::string dan = add("Dan");
  const std::string eve = add("Eve");
  on_credit(bob, "soap", 500);
  on_credit(alice, "soap", 500);
  // Eve's credit refund was bigger than her debt: the shop holds 200 for her.
  auto hers = on_credit(eve, "salt", 300);
  // A credit row of -500 against her 300 gives -200. It sets no reverses_id, and its fixed time is
  // the one expected in last_at.
  exec(fmt::format("INSERT INTO payments (id, shop_id, sale_id, customer_id, method, amount, "
                   "user_id, device_id, business_date, created_at, updated_at) SELECT 'refund', "
                   "shop_id, sale_id, customer_id, 'credit', -500, user_id, device_id, "
                   "business_date, '{0}', '{0}' FROM payments WHERE id = '{1}'",
                   "2027-01-15T09:00:00.000Z", hers["payments"][0]["id"].get<std::string>()));

  auto list = ok("list_customers");
  std::vector<std::string> order;
  for (const auto& row : list) order.push_back(row["name"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"Alice", "bob", "Dan", "Eve"}));
  EXPECT_EQ(list[0]["balance"], 500);
  EXPECT_EQ(list[3]["balance"], -200);
  EXPECT_EQ(list[3]["last_at"], "2027-01-15T09:00:00.000Z");
  // Dan has no payments, so there is no last time to give.
  EXPECT_TRUE(list[2]["last_at"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "phone", "credit_limit", "balance",
                                            "last_at"}));
  // 500 + 500 + 0 - 200 = 800: what the shop holds for Eve lowers the total instead of being
  // counted as zero.
  EXPECT_EQ(ok("credit_outstanding"), 800);
}

}  // namespace
}  // namespace vantolo::selling_test
