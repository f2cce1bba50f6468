// The day's sales list, the day's summary and the receipt search over a real database: what
// each counts by its date and status, the methods in the order money was taken, the profit for
// an owner only, and the typed receipt numbers as people write them.
#include "app/sales/sales_list.hpp"

#include <gtest/gtest.h>

#include "app/sales/undo.hpp"
#include "core/dates.hpp"
#include "sales_fixture.hpp"

namespace vantolo::app::test {
namespace {

using core::PaymentMethod;

class SalesListTest : public SalesTest {
 protected:
  std::string yesterday() { return core::format_date_text(*core::day_number(today()) - 1); }
};

TEST_F(SalesListTest, TheReceiptSearchPatternReadsWhatPeopleType) {
  struct Case {
    std::string typed, pattern;
  } cases[] = {
      {"a-123", "A-000123"},
      {"a000123", "A-000123"},
      {"  A 000 123\t", "A-000123"},
      {"123", "%-000123"},
      {"A1234567", "A-1234567"},
      {"ab-7", "AB-000007"},
      {"a\u00a0-\u2003123", "A-000123"},  // Unicode blanks are dropped too
  };
  for (const auto& c : cases) {
    auto p = receipt_search_pattern(c.typed);
    ASSERT_TRUE(p) << c.typed;
    EXPECT_EQ(*p, c.pattern) << c.typed;
  }
  for (std::string bad : {"A-12B", "abc", "   ", "", "A-99999999999999999999999"}) {
    auto p = receipt_search_pattern(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), "type the receipt number, e.g. A-000123") << bad;
  }
}

TEST_F(SalesListTest, FindSaleAnswersOneSaleOrSaysWhy) {
  std::string soap = item("Soap");
  std::string a123 =
      seed_sale({.date = yesterday(), .lines = {{soap, 1, 1000}}, .receipt_no = "A-000123"});
  std::string a7 = seed_sale(
      {.date = today(), .lines = {{soap, 1, 1000}}, .receipt_no = "A-000007", .status = "voided"});
  struct Case {
    std::string typed, id, refusal;
  } cases[] = {
      {"a-123", a123, ""},
      {" a000123 ", a123, ""},
      {"123", a123, ""},
      {"7", a7, ""},  // voided sales are found like any other
      {"  A-999 ", "", "no sale has the receipt number A-999"},
      {"B-123", "", "no sale has the receipt number B-123"},
      {"A-12B", "", "type the receipt number, e.g. A-000123"},
  };
  for (const auto& c : cases) {
    auto id = find_sale(*cashier, c.typed);
    EXPECT_EQ(id ? *id : id.error().message(), c.refusal.empty() ? c.id : c.refusal) << c.typed;
  }
  // Another till of the shop gave the same number: the letter tells them apart.
  std::string b123 = seed_sale(
      {.date = today(), .lines = {{soap, 1, 1000}}, .receipt_no = "B-000123", .device = "till-b"});
  auto both = find_sale(*app, "123");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "more than one till has that number: type the letter too, e.g. A-000123");
  EXPECT_EQ(find_sale(*app, "b123").value_or(""), b123);
}

TEST_F(SalesListTest, TheDaysSalesAreListedNewestFirstWithHowTheyWerePaid) {
  std::string soap = item("Soap"), rice = item("Rice");
  EXPECT_EQ(sales_today(*app).value_or(std::vector<SaleListRow>{{}}), std::vector<SaleListRow>{});
  seed_sale({.date = yesterday(), .lines = {{soap, 1, 1000}}});
  std::string split =
      seed_sale({.date = today(),
                 .lines = {{soap, 2, 1000}, {rice, 3, 500, 10}},
                 .payments = {{"mobile_money", 1000}, {"cash", 2000}, {"mobile_money", 500}}});
  std::string cust = customer("Fatu");
  std::string credit = seed_sale({.date = today(),
                                  .lines = {{soap, 1, 1000}},
                                  .payments = {{"credit", 1000}},
                                  .customer_id = cust});
  std::string later = seed_sale({.date = today(), .lines = {{rice, 1, 800}}});
  // A void and a return add negative rows, which never add a method.
  ASSERT_TRUE(void_sale(*app, later, "wrong item", std::nullopt));
  ASSERT_TRUE(return_items(
      *app,
      ReturnInput{split, {{line_of(split, 1), 1, true}}, PaymentMethod::Cash, "x", std::nullopt}));

  auto rows = sales_today(*cashier);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(
      (*rows)[0],
      (SaleListRow{
          later, "A-000004", (*rows)[0].at, "Owner", 800, "voided", 1, {PaymentMethod::Cash}}));
  EXPECT_EQ((*rows)[1].id, credit);
  EXPECT_EQ((*rows)[1].methods, std::vector<PaymentMethod>{PaymentMethod::Credit});
  EXPECT_EQ((*rows)[2], (SaleListRow{split,
                                     "A-000002",
                                     (*rows)[2].at,
                                     "Owner",
                                     3500,
                                     "completed",
                                     5,
                                     {PaymentMethod::MobileMoney, PaymentMethod::Cash}}));
  EXPECT_EQ(core::write_json((*rows)[2]).dump(),
            R"({"id":")" + split + R"(","receipt_no":"A-000002","at":")" + (*rows)[2].at +
                R"(","cashier":"Owner","total":3500,"status":"completed","items":5,)"
                R"("methods":["mobile_money","cash"]})");
}

TEST_F(SalesListTest, TheSummaryCountsTheDaysMoneyByItsOwnDate) {
  std::string soap = item("Soap");
  auto empty = today_summary(*app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->totals, TodayTotals{});
  EXPECT_EQ(empty->profit, 0);

  // Yesterday's cash sale, refunded in part today: today's cash drops, yesterday's sale stays.
  std::string old_sale = seed_sale({.date = yesterday(), .lines = {{soap, 2, 1000, 1, 40000}}});
  ASSERT_TRUE(return_items(
      *app,
      ReturnInput{
          old_sale, {{line_of(old_sale, 1), 1, true}}, PaymentMethod::Cash, "x", std::nullopt}));
  // Today: a cash sale with a discount, refunded in part; a split sale; a voided sale; a
  // repayment, which is no sale's money.
  std::string sale = seed_sale({.date = today(),
                                .lines = {{soap, 3, 1000, 1, 40000}},
                                .payments = {{"cash", 2700}},
                                .discount = 300});
  ASSERT_TRUE(return_items(
      *app,
      ReturnInput{sale, {{line_of(sale, 1), 1, false}}, PaymentMethod::Cash, "x", std::nullopt}));
  seed_sale({.date = today(),
             .lines = {{soap, 1, 5000, 1, 40000}},
             .payments = {{"cash", 1000}, {"mobile_money", 4000}}});
  std::string voided = seed_sale({.date = today(), .lines = {{soap, 1, 9000}}});
  ASSERT_TRUE(void_sale(*app, voided, "wrong item", std::nullopt));
  payment(today(), "cash", 777);

  auto owner = today_summary(*app);
  ASSERT_TRUE(owner) << owner.error().debug();
  EXPECT_EQ(owner->date, today());
  EXPECT_EQ(owner->totals, (TodayTotals{.sales = 2,
                                        .voided = 1,
                                        .total = 2700 + 5000,
                                        .cash = -1000 + 2700 - 900 + 1000 + 9000 - 9000,
                                        .mobile_money = 4000,
                                        .credit = 0,
                                        .discounts = 300}));
  // Lines less cost (Le 4.00 a unit) less the discount; returns leave the profit as sold.
  EXPECT_EQ(owner->profit, (3000 - 1200) + (5000 - 400) - 300);

  auto cashier_view = today_summary(*cashier);
  ASSERT_TRUE(cashier_view);
  EXPECT_EQ(cashier_view->totals, owner->totals);
  EXPECT_EQ(cashier_view->profit, std::nullopt);
  EXPECT_EQ(core::write_json(*cashier_view).dump(),
            R"({"date":")" + today() +
                R"(","totals":{"sales":2,"voided":1,"total":7700,"cash":1800,"mobile_money":4000,)"
                R"("credit":0,"discounts":300},"profit":null})");
}

}  // namespace
}  // namespace vantolo::app::test
