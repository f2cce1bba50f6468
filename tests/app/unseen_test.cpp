// The sales a person has not yet seen: written with the sale and only with it, answered to that
// person alone (newest first, bounded), marked shown or seen by that person alone, and given up
// when their day is closed once a page has shown them.
#include "app/sales/unseen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/money/close.hpp"
#include "app/people/session.hpp"
#include "app/sales/selling.hpp"
#include "sales_fixture.hpp"

namespace vantolo::app::test {
namespace {

class Unseen : public SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    rice = item("Rice");
  }

  std::string new_id() { return fmt::format("00000000-0000-4000-8000-{:012}", ++ids); }

  NewSale cart(const std::string& id, int64_t qty = 1, int64_t price = 1000) {
    NewSale s;
    s.id = id;
    s.lines = {CartLine{rice, qty, price, false}};
    return s;
  }

  // A sale sent by `who`; its id.
  std::string sell(App& who, int64_t qty = 1) {
    const std::string id = new_id();
    auto v = complete_sale(who, cart(id, qty));
    EXPECT_TRUE(v) << v.error().debug();
    return id;
  }

  std::vector<std::string> unseen_ids(App& who) {
    auto u = unseen_sales(who);
    EXPECT_TRUE(u) << u.error().debug();
    std::vector<std::string> out;
    if (u)
      for (const auto& s : u->sales) out.push_back(s.id);
    return out;
  }

  int64_t rows(const std::string& table) { return count("SELECT count(*) FROM " + table); }

  std::string rice;
  int ids = 0;
};

// A failure anywhere in the sale's write takes the unseen row with it, and a failure of the
// unseen row takes the sale: no kill or refusal leaves one without the other.
TEST_F(Unseen, TheSaleAndItsUnseenRowAreWrittenTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    const char* trigger;  // a fault put in the write; empty: none
    int64_t price;
    bool saved;
  };
  const Case cases[] = {
      {"a plain sale", "", 1000, true},
      {"a refused sale (the price changed)", "", 900, false},
      {"the unseen row fails", "BEFORE INSERT ON main.unseen_sales", 1000, false},
      {"a payment after both fails", "BEFORE INSERT ON main.payments", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.trigger)
      exec(fmt::format("CREATE TEMP TRIGGER fault {} BEGIN SELECT RAISE(ABORT, 'fault'); END",
                       c.trigger));
    const int64_t sales_before = rows("sales");
    const int64_t unseen_before = rows("unseen_sales");
    const std::string id = new_id();
    auto v = complete_sale(*cashier, cart(id, 1, c.price));
    EXPECT_EQ(v.has_value(), c.saved);
    EXPECT_EQ(rows("sales"), sales_before + (c.saved ? 1 : 0));
    EXPECT_EQ(rows("unseen_sales"), unseen_before + (c.saved ? 1 : 0));
    EXPECT_EQ(count("SELECT count(*) FROM unseen_sales WHERE sale_id = '" + id + "'"),
              c.saved ? 1 : 0);
    if (*c.trigger) exec("DROP TRIGGER temp.fault");
  }
}

TEST_F(Unseen, EachPersonIsAnsweredTheirOwnNewestFirstWithLinesAtMostTwentyAndACountOfTheRest) {
  std::vector<std::string> mine;
  for (int i = 0; i < 22; ++i) mine.push_back(sell(*app, 1 + i % 3));
  const std::string theirs = sell(*cashier, 2);
  // A sale of another till with a row of its own (a restored backup of it, say) is never named.
  const std::string other =
      seed_sale({.date = today(), .receipt_no = "B-000001", .device = "other-till"});
  exec("INSERT INTO unseen_sales (sale_id, user_id, business_date) VALUES ('" + other + "', '" +
       owner_id + "', '" + today() + "')");

  auto owner = unseen_sales(*app);
  ASSERT_TRUE(owner) << owner.error().debug();
  ASSERT_EQ(owner->sales.size(), 20u);
  EXPECT_EQ(owner->more, 2);
  for (size_t i = 0; i < 20; ++i) {
    const auto& s = owner->sales[i];
    EXPECT_EQ(s.id, mine[21 - i]) << "newest first";
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].qty, 1 + static_cast<int64_t>(21 - i) % 3);
    EXPECT_EQ(s.total, s.lines[0].qty * 1000);
    EXPECT_FALSE(s.receipt_no.empty());
    EXPECT_FALSE(s.created_at.empty());
    EXPECT_EQ(s.receipt.receipt_no, s.receipt_no);
  }

  auto cash = unseen_sales(*cashier);
  ASSERT_TRUE(cash);
  ASSERT_EQ(cash->sales.size(), 1u);
  EXPECT_EQ(cash->sales[0].id, theirs);
  EXPECT_EQ(cash->more, 0);

  // Seen ones leave the answer; the older ones come into it.
  for (size_t i = 21; i > 17; --i) ASSERT_TRUE(sale_seen(*app, mine[i]));
  auto after = unseen_sales(*app);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->sales.size(), 18u);
  EXPECT_EQ(after->more, 0);
  EXPECT_EQ(after->sales.front().id, mine[17]);
  EXPECT_EQ(after->sales.back().id, mine[0]);

  sign_out(*cashier);
  EXPECT_EQ(unseen_sales(*cashier).error().code(), "signed_out");
}

// Only the person whose sale it is can say they saw it, on the till that saved it; every refusal
// leaves the record as it was. Said twice, or after the same cart is sent again, it stays seen.
TEST_F(Unseen, ASaleIsSeenByItsOwnPersonOnlyAndStaysSeen) {
  const std::string cashiers = sell(*cashier);
  const std::string other_till =
      seed_sale({.date = today(), .receipt_no = "B-000001", .device = "other-till"});
  exec("INSERT INTO unseen_sales (sale_id, user_id, business_date) VALUES ('" + other_till +
       "', '" + owner_id + "', '" + today() + "')");
  struct Case {
    const char* name;
    std::string id;
    const char* code;
    const char* message;
  };
  const Case refused[] = {
      {"another person's sale", cashiers, "invalid",
       "that sale was made by another person: its receipt is shown to them"},
      {"another till's sale", other_till, "invalid",
       "that sale was saved on another till: its receipt is shown there"},
      {"no such sale", new_id(), "not_found", nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = sale_seen(*app, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(rows("unseen_sales"), 2) << "nothing changed";
  }
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{cashiers});

  ASSERT_TRUE(sale_seen(*cashier, cashiers));
  EXPECT_TRUE(sale_seen(*cashier, cashiers)) << "said again: nothing to do, no refusal";
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{});
  // The page sends the same cart again (its answer was lost): the stored sale is answered and
  // stays seen.
  auto again = complete_sale(*cashier, cart(cashiers));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->id, cashiers);
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{});
  EXPECT_EQ(rows("unseen_sales"), 1) << "the other till's row is untouched";
}

// A page that shows a receipt says so: the sale is still named until it is seen, after every sale
// never shown (however many shown ones stand before it) and told as shown; seen, it is never
// shown again. Only its own person on its own till may say either.
TEST_F(Unseen, AShownReceiptIsNamedAsShownAfterThoseNeverShownUntilItIsSeen) {
  const std::string lost = sell(*app);
  std::vector<std::string> shown;
  for (int i = 0; i < 25; ++i) {
    shown.push_back(sell(*app));
    ASSERT_TRUE(sale_seen(*app, shown.back(), true));
  }
  const std::string cashiers = sell(*cashier);
  EXPECT_FALSE(sale_seen(*app, cashiers, true)) << "another person's";
  auto u = unseen_sales(*app);
  ASSERT_TRUE(u) << u.error().debug();
  ASSERT_EQ(u->sales.size(), 20u);
  EXPECT_EQ(u->more, 6);
  EXPECT_EQ(u->sales[0].id, lost) << "never shown, so named first";
  for (size_t i = 1; i < 20; ++i) EXPECT_EQ(u->sales[i].id, shown[25 - i]) << "newest first";
  EXPECT_EQ(u->shown, std::vector<std::string>(shown.rbegin(), shown.rbegin() + 19));
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{cashiers}) << "still never shown";

  // Seen, then told as shown late (its call overtaken): it stays seen.
  ASSERT_TRUE(sale_seen(*app, lost));
  ASSERT_TRUE(sale_seen(*app, lost, true));
  ASSERT_TRUE(sale_seen(*app, shown[24], false));
  auto after = unseen_sales(*app);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sales.front().id, shown[23]);
  EXPECT_EQ(after->more, 4);
  EXPECT_EQ(count("SELECT count(*) FROM unseen_sales WHERE sale_id = '" + lost + "'"), 0);
}

// Closing the day gives up its shown receipts and any earlier ones, and a close that came from
// another till hides them too, until this till's own close removes them; a sale never shown,
// even one saved a moment before the close, stays named until it is seen.
TEST_F(Unseen, ClosingTheDayGivesUpItsShownReceiptsAndNamesTheRestStill) {
  set_today("2026-03-02");
  const std::string first = sell(*cashier);
  const std::string second = sell(*app);
  const std::string shown = sell(*cashier);
  ASSERT_TRUE(sale_seen(*cashier, shown, true));
  ASSERT_EQ(unseen_ids(*cashier), (std::vector<std::string>{first, shown}));

  close_row("2026-03-02");
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{first}) << "closed on another till";
  EXPECT_EQ(unseen_ids(*app), std::vector<std::string>{second});

  set_today("2026-03-03");
  const std::string next = sell(*cashier);
  const std::string next_shown = sell(*cashier);
  ASSERT_TRUE(sale_seen(*cashier, next_shown, true));
  auto closed = close_day(*app, CloseInput{1000, 0, "count", std::nullopt});
  ASSERT_TRUE(closed) << closed.error().debug();
  EXPECT_EQ(unseen_ids(*cashier), (std::vector<std::string>{next, first}));
  EXPECT_EQ(unseen_ids(*app), std::vector<std::string>{second});
  EXPECT_EQ(rows("unseen_sales"), 3) << "the shown rows are gone";
  ASSERT_TRUE(sale_seen(*cashier, first));
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{next});
}

}  // namespace
}  // namespace vantolo::app::test
