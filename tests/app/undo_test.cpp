// Voids and returns over a real database: what each writes (stock back, reversing and refund
// payments, audit), the refund's share of the discount over several returns, the refusals in
// their order, the owner's PIN for a cashier, and the state re-checked inside each write.
#include "app/sales/undo.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "app/people/session.hpp"
#include "core/dates.hpp"
#include "db/query.hpp"
#include "sales_fixture.hpp"

namespace vantolo::app::test {
namespace {

using core::PaymentMethod;
using core::Result;

// Runs voids and returns against sales seeded by the fixture, then reads the tables back with SQL
// to see what each left behind. Most tests go through void_it and give_back, which call the full
// commands, while one calls write_void and write_return directly to reach a write without the
// command's earlier checks. Refusal tables run their rows in order on one database, so an accepted
// row changes what the later ones meet. Stock expectations start from 100 on hand for an item and
// count single units, even when the sale line was in packs.
class UndoTest : public SalesTest {
 protected:
  Result<SaleView> void_it(const std::string& id, const std::string& reason = "rang up twice",
                           std::optional<std::string> pin = std::nullopt, App* by = nullptr) {
    // A null `by` means the fixture's own app, where the owner is signed in; the PIN tests pass
    // the cashier's app instead.
    return void_sale(by ? *by : *app, id, reason, pin);
  }

  Result<SaleView> give_back(const std::string& sale_id, std::vector<ReturnLineInput> lines,
                             PaymentMethod method = PaymentMethod::Cash,
                             std::optional<std::string> pin = std::nullopt, App* by = nullptr,
                             const std::string& reason = "customer changed her mind") {
    return return_items(by ? *by : *app,
                        ReturnInput{sale_id, std::move(lines), method, reason, pin});
  }

  // Success gives an empty string, so a case table can mark an accepted row with an empty refusal
  // and compare every row the same way.
  template <typename R> static std::string message(const R& r) {
    return r ? "" : r.error().message();
  }
};

// `before` is the value of goods already returned and `value` that of this return, both before
// discount. The discount share is rounded on the running total, not on each return: for 3000 less
// 1000 it stands at 333, 667 and 1000 after each 1000 of goods, so the three returns bear 333, 334
// and 333 and refund 667, 666 and 667. Those add up to the 2000 paid; rounding each alone would
// give 667 three times, or 2001.
TEST_F(UndoTest, ReturnRefundSharesTheDiscountOnTheRunningTotal) {
  struct Case {
    int64_t subtotal, discount, before, value, refund;
  } cases[] = {
      {3000, 1000, 0, 1000, 667},
      {3000, 1000, 1000, 1000, 666},
      {3000, 1000, 2000, 1000, 667},
      {1000, 100, 0, 333, 300},
      {1000, 100, 333, 667, 600},
      {0, 0, 0, 0, 0},
      {3000, 0, 0, 1000, 1000},
      {3000, 3000, 0, 3000, 0},
      // Products beyond 64 bits are worked in 128.
      {INT64_MAX, INT64_MAX / 2, 0, INT64_MAX, INT64_MAX - INT64_MAX / 2},
  };
  for (const auto& c : cases) {
    // The row of zeros holds that a sale worth nothing still gets an answer, a refund of 0,
    // although a share of its subtotal would divide by zero.
    auto r = return_refund(c.subtotal, c.discount, c.before, c.value);
    ASSERT_TRUE(r) << c.subtotal;
    EXPECT_EQ(*r, c.refund) << c.subtotal << " " << c.discount << " " << c.before << " " << c.value;
  }
}

TEST_F(UndoTest, ThreeReturnsOfADiscountedSaleRefundWhatWasPaid) {
  std::string a = item("Soap"), b = item("Rice"), c = item("Milk");
  std::string sale = seed_sale(
      {.date = today(), .lines = {{a, 1, 1000}, {b, 1, 1000}, {c, 1, 1000}}, .discount = 1000});
  // Each pass is a return of its own, so the value already returned is 0, then 1000, then 2000.
  // Giving all three lines back in one call would never reach the rounding between returns.
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(give_back(sale, {{line_of(sale, n), 1, true}})) << n;

  auto g = shared->lock();
  // rowid settles the order of returns that carry the same created_at, so the list follows the
  // order in which they were written.
  auto refunds = db::query_all<int64_t>(
      g.conn(), "SELECT amount FROM sale_returns WHERE sale_id = ?1 ORDER BY created_at, rowid",
      sale);
  ASSERT_TRUE(refunds);
  EXPECT_EQ(*refunds, (std::vector<int64_t>{667, 666, 667}));
  auto paid_back = db::query_all<int64_t>(
      g.conn(),
      "SELECT amount FROM payments WHERE sale_id = ?1 AND amount < 0 ORDER BY created_at, rowid",
      sale);
  ASSERT_TRUE(paid_back);
  // Each refund is also a payment row with its sign turned, so the sale's payments net to 0 once
  // everything is back.
  EXPECT_EQ(*paid_back, (std::vector<int64_t>{-667, -666, -667}));
  auto so_far = refunded_so_far(g.conn(), sale);
  ASSERT_TRUE(so_far);
  // The first number is the money given back, the second the value of the goods before discount.
  // The next refund needs the second one to place itself on the running total.
  EXPECT_EQ(*so_far, (RefundedSoFar{2000, 3000}));
}

TEST_F(UndoTest, AReturnRecordsRestocksAndRefundsAsAsked) {
  std::string soap = item("Soap"), rice = item("Rice");
  std::string cust = customer("Fatu");
  // The lines come to 3 x 1000 + 2 x 1200 = 5400, all on credit. Rice is sold as 2 packs of 12, so
  // 24 units leave the shelf.
  std::string sale = seed_sale({.date = today(),
                                .lines = {{soap, 3, 1000, 1, 50}, {rice, 2, 1200, 12, 70}},
                                .payments = {{"credit", 5400}},
                                .customer_id = cust});
  ASSERT_EQ(on_hand(rice), 100 - 24);
  // A line of quantity 0 naming nothing is skipped unread; a pack line comes back in packs.
  ASSERT_TRUE(give_back(
      sale, {{"no-such-line", 0, true}, {line_of(sale, 2), 1, true}, {line_of(sale, 1), 2, false}},
      PaymentMethod::Credit, std::nullopt, nullptr, "  torn bag  "));
  EXPECT_EQ(on_hand(rice), 100 - 24 + 12);
  EXPECT_EQ(on_hand(soap), 100 - 3);  // not fit to sell: stays off the shelf
  // The movement counts units, 12 for the one pack, and points at the return, not the sale. A
  // return shares the type 'void' with a voided sale, so the reason 'return' is what tells the two
  // apart. The spaces around the given reason are trimmed before it is kept as the note.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE type = 'void' AND reason = 'return' "
                  "AND note = 'torn bag' AND qty = 12 AND unit_cost = 70 AND item_id = '" +
                  rice + "' AND ref_id = (SELECT id FROM sale_returns)"),
            1);
  // The returned line stays in the unit it was sold in: 1 pack at 1200, where the stock movement
  // above has 12.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_return_items WHERE qty = 1 AND unit_price = 1200 AND "
                  "line_total = 1200 AND restocked = 1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_return_items WHERE qty = 2 AND line_total = 2000 AND "
                  "restocked = 0"),
            1);
  // A credit refund goes back on the customer's account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE amount = -3200 AND method = 'credit' AND "
                  "customer_id = '" +
                  cust + "' AND reverses_id IS NULL"),
            1);
  // The items stand in the order they were asked for, not the sale's order, and the line of
  // quantity 0 leaves no trace. The refund is 1200 + 2000 = 3200.
  EXPECT_EQ(last_detail("sale.return"),
            R"({"by":"Owner","items":[{"name":"Rice","qty":1,"restocked":true},)"
            R"({"name":"Soap","qty":2,"restocked":false}],"method":"credit",)"
            R"("reason":"torn bag","receipt_no":"A-000001","refund":3200})");
}

TEST_F(UndoTest, AReturnCannotTakeMoreThanIsLeft) {
  std::string soap = item("Soap");
  std::string sale = seed_sale({.date = today(), .lines = {{soap, 3, 1000}}});
  std::string line = line_of(sale, 1);
  // The rows share one sale of 3, so their order matters. The first is refused whole: its first 2
  // fit, its second 2 meet the 1 remaining, and nothing is taken. The second row then takes 2 and
  // leaves 1, the fifth takes that last one, and only after it does the message change to "all of
  // Soap". The negative quantity is refused too, so it can't be used to make room for another
  // line.
  struct Case {
    std::vector<ReturnLineInput> lines;
    std::string refusal;  // empty: accepted
  } cases[] = {
      // The same line named twice counts together against what is left.
      {{{line, 2, true}, {line, 2, true}}, "only 1 of Soap can still come back"},
      {{{line, 2, true}}, ""},
      {{{line, 2, true}}, "only 1 of Soap can still come back"},
      {{{line, -1, true}, {line, 1, true}}, "only 1 of Soap can still come back"},
      {{{line, 1, true}}, ""},
      {{{line, 1, true}}, "all of Soap has already come back"},
      {{{"another-sale-line", 1, true}}, "sale line not found"},
  };
  for (const auto& c : cases) {
    auto r = give_back(sale, c.lines);
    EXPECT_EQ(message(r), c.refusal);
  }
  // Only the two accepted rows wrote anything: 2 + 1 = 3 units back, which brings the stock from
  // 97 to 100 again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns"), 2);
  EXPECT_EQ(count("SELECT COALESCE(SUM(qty), 0) FROM sale_return_items"), 3);
  EXPECT_EQ(on_hand(soap), 100);
}

TEST_F(UndoTest, ReturnRefusalsComeInTheirOrderAndWriteNothing) {
  std::string soap = item("Soap");
  std::string sale = seed_sale({.date = today(), .lines = {{soap, 3, 1000}}});
  // Seeded as voided straight away, so the row for a voided sale doesn't depend on void_sale
  // working.
  std::string voided = seed_sale({.date = today(), .lines = {{soap, 1, 1000}}, .status = "voided"});
  std::string line = line_of(sale, 1);
  std::string long_reason(201, 'x');
  // Each row spoils one thing and keeps the rest good, so the message can only come from that
  // check. The unknown sale is the exception: its line belongs to another sale, and the missing
  // sale must be named first. Cash is the method wherever credit is not the point, since this sale
  // has no customer to credit.
  struct Case {
    std::string sale;
    std::vector<ReturnLineInput> lines;
    PaymentMethod method;
    std::string reason;
    std::string refusal;
  } cases[] = {
      {sale, {{line, 1, true}}, PaymentMethod::Cash, " \t ", "say why the items came back"},
      {sale,
       {{line, 1, true}},
       PaymentMethod::Cash,
       long_reason,
       "the reason is too long (200 characters at most)"},
      {sale, {}, PaymentMethod::Cash, "x", "choose what came back"},
      {sale, {{line, 0, true}}, PaymentMethod::Cash, "x", "choose what came back"},
      {"no-such-sale", {{line, 1, true}}, PaymentMethod::Cash, "x", "sale not found"},
      {voided,
       {{line_of(voided, 1), 1, true}},
       PaymentMethod::Cash,
       "x",
       "this sale was voided: nothing can come back from it"},
      {sale,
       {{line, 1, true}},
       PaymentMethod::Credit,
       "x",
       "this sale wasn't on a customer's account: give the money back in cash or mobile money"},
  };
  for (const auto& c : cases) {
    auto r = give_back(c.sale, c.lines, c.method, std::nullopt, nullptr, c.reason);
    EXPECT_EQ(message(r), c.refusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns"), 0);
  EXPECT_EQ(audit_count("sale.return"), 0);
}

TEST_F(UndoTest, AVoidPutsBackWhatIsOutAndReversesEveryPayment) {
  std::string pack = item("Biscuits"), soap = item("Soap"), gift = item("Pen");
  std::string sale = seed_sale({.date = today(),
                                .lines = {{pack, 2, 1500, 12, 40}, {soap, 2, 500}, {gift, 2, 0}},
                                .payments = {{"cash", 2000}, {"mobile_money", 2000}}});
  // Two packs of 12 are out, so the void must bring back 24 units and not 2.
  ASSERT_EQ(on_hand(pack), 100 - 24);
  // Free goods that came back leave the sale voidable; only what is still out comes back.
  ASSERT_TRUE(give_back(sale, {{line_of(sale, 3), 2, true}}));
  ASSERT_EQ(on_hand(gift), 100);
  ASSERT_TRUE(void_it(sale, "  rang up twice "));

  EXPECT_EQ(on_hand(pack), 100);
  EXPECT_EQ(on_hand(soap), 100);
  EXPECT_EQ(on_hand(gift), 100);
  // One movement brings back both packs at the cost kept on the sale line. It points at the sale
  // and has no reason, unlike a return's movement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE type = 'void' AND qty = 24 AND "
                  "unit_cost = 40 AND ref_id = '" +
                  sale + "' AND reason IS NULL"),
            1);
  // The return's movement points at the return, so it isn't counted here; a second row would mean
  // the void had restocked the pens again and left 102 on hand.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE ref_id = '" + sale +
                  "' AND item_id = '" + gift + "'"),
            1);  // the sale's own movement; nothing was still out
  // The owner voided this without anyone's approval, so void_approved_by is null. COALESCE turns
  // it into '-', because joining a null with || would make the whole text null.
  EXPECT_EQ(text("SELECT status || '|' || void_reason || '|' || voided_by || '|' || "
                 "COALESCE(void_approved_by, '-') FROM sales WHERE id = '" +
                 sale + "'"),
            "voided|rang up twice|" + owner_id + "|-");
  {
    // The block lets the lock go before void_it is called again below, since the command takes
    // that lock itself.
    auto g = shared->lock();
    // The join drops any reversal that doesn't point at a real payment, so the list also proves
    // the links. The closing 1 means provider and tendered were both left null rather than copied.
    auto reversals = db::query_all<std::string>(
        g.conn(),
        "SELECT r.method || ' ' || r.amount || ' ' || r.business_date || ' ' || "
        "(r.provider IS NULL AND r.tendered IS NULL) FROM payments r JOIN payments p ON p.id = "
        "r.reverses_id WHERE r.sale_id = ?1 ORDER BY r.rowid",
        sale);
    ASSERT_TRUE(reversals);
    EXPECT_EQ(*reversals, (std::vector<std::string>{"cash -2000 " + today() + " 1",
                                                    "mobile_money -2000 " + today() + " 1"}));
  }
  EXPECT_EQ(last_detail("sale.void"),
            R"({"approved_by_owner":false,"reason":"rang up twice","receipt_no":"A-000001",)"
            R"("total":4000})");
  EXPECT_EQ(message(void_it(sale)), "this sale has already been voided");
  // The refused second void added no reversals: still one for each of the two payments.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE reverses_id IS NOT NULL"), 2);
}

TEST_F(UndoTest, ACreditVoidKeepsTheCustomerOnTheReversal) {
  std::string soap = item("Soap");
  std::string cust = customer("Fatu");
  std::string sale = seed_sale({.date = today(),
                                .lines = {{soap, 1, 3000}},
                                .payments = {{"cash", 1000}, {"credit", 2000}},
                                .customer_id = cust});
  ASSERT_TRUE(void_it(sale));
  // The 2000 owed and the -2000 reversal cancel only if both name the customer. Without the
  // customer on the reversal this sum would stay at 2000, a debt for goods that came back.
  EXPECT_EQ(count("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE method = 'credit' AND "
                  "customer_id = '" +
                  cust + "'"),
            0);
}

TEST_F(UndoTest, VoidRefusalsComeInTheirOrderAndWriteNothing) {
  std::string soap = item("Soap");
  // Stepping back through the day number keeps this right on the first of a month or year.
  std::string yesterday = core::format_date_text(*core::day_number(today()) - 1);
  std::string old_sale = seed_sale({.date = yesterday, .lines = {{soap, 1, 1000}}});
  std::string returned = seed_sale({.date = today(), .lines = {{soap, 2, 1000}}});
  // One of two paid units comes back, and that is enough to refuse the void, though the other is
  // still out. Free goods that came back don't block it, as the pens show in the test of a
  // successful void.
  ASSERT_TRUE(give_back(returned, {{line_of(returned, 1), 1, true}}));
  std::string fine = seed_sale({.date = today(), .lines = {{soap, 1, 1000}}});
  exec("INSERT INTO shops (id, name, created_at, updated_at) VALUES ('elsewhere', 'E', 't', 't')");
  SeedSale elsewhere{.date = today(), .lines = {{soap, 1, 1000}}};
  elsewhere.shop_id = "elsewhere";
  // A sale of another shop gets the same answer as one that doesn't exist, so the message doesn't
  // give away that it is there.
  std::string other_shop = seed_sale(elsewhere);
  struct Case {
    std::string sale, reason, refusal;
  } cases[] = {
      {fine, "   ", "say why the sale is being voided"},
      {fine, std::string(201, 'x'), "the reason is too long (200 characters at most)"},
      {"no-such-sale", "x", "sale not found"},
      {other_shop, "x", "sale not found"},
      {old_sale, "x", "only today's sales can be voided, before the day is closed"},
      {returned, "x",
       "items have come back from this sale, so it can't be voided: return the rest instead"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(void_it(c.sale, c.reason)), c.refusal);
  EXPECT_EQ(audit_count("sale.void"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE status = 'voided'"), 0);
  // Yesterday's sale still takes returns.
  EXPECT_TRUE(give_back(old_sale, {{line_of(old_sale, 1), 1, true}}));
}

TEST_F(UndoTest, AReasonOfTwoHundredLettersIsAcceptedCountingCharacters) {
  std::string soap = item("Soap");
  std::string reason;
  // This letter takes two bytes in UTF-8, so the reason is 400 bytes long; a limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 200; ++i) reason += "é";
  std::string sale = seed_sale({.date = today(), .lines = {{soap, 1, 1000}}});
  EXPECT_TRUE(void_it(sale, reason));
  std::string other = seed_sale({.date = today(), .lines = {{soap, 1, 1000}}});
  EXPECT_EQ(message(void_it(other, reason + "é")),
            "the reason is too long (200 characters at most)");
}

TEST_F(UndoTest, ACashierNeedsTheOwnersPin) {
  std::string soap = item("Soap");
  std::string sale = seed_sale({.date = today(), .lines = {{soap, 2, 1000}}});
  std::string line = line_of(sale, 1);

  // No PIN and a wrong PIN give different kinds of error, so a caller can tell when to ask for one
  // and when to say it was wrong.
  auto no_pin = void_it(sale, "x", std::nullopt, cashier.get());
  ASSERT_FALSE(no_pin);
  EXPECT_EQ(no_pin.error().kind(), core::AppError::Kind::NeedsOwnerPin);
  auto wrong = give_back(sale, {{line, 1, true}}, PaymentMethod::Cash, "0000", cashier.get());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), core::AppError::Kind::WrongPin);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns"), 0);

  ASSERT_TRUE(give_back(sale, {{line, 1, true}}, PaymentMethod::Cash, "1234", cashier.get()));
  EXPECT_EQ(text("SELECT approved_by || ' ' || user_id FROM sale_returns"),
            owner_id + " " + cashier_id);
  // A return's audit row is filed under the owner who approved it, with the cashier named only in
  // the detail. A void's row, checked below, is the other way round: filed under the cashier, with
  // a flag for the owner's approval.
  EXPECT_EQ(text("SELECT user_id FROM audit_log WHERE action = 'sale.return'"), owner_id);
  EXPECT_NE(last_detail("sale.return").find(R"("by":"Ama")"), std::string::npos);

  std::string other = seed_sale({.date = today(), .lines = {{soap, 1, 1000}}});
  ASSERT_TRUE(void_it(other, "x", "1234", cashier.get()));
  EXPECT_EQ(
      text("SELECT voided_by || ' ' || void_approved_by FROM sales WHERE id = '" + other + "'"),
      cashier_id + " " + owner_id);
  EXPECT_EQ(text("SELECT user_id FROM audit_log WHERE action = 'sale.void'"), cashier_id);
  EXPECT_NE(last_detail("sale.void").find(R"("approved_by_owner":true)"), std::string::npos);
}

// The commands' checks run under earlier holds of the lock; these writes stand for a void or a
// return whose checks passed just before the other committed.
TEST_F(UndoTest, EachWriteTestsTheSaleAgainInsideItsTransaction) {
  std::string soap = item("Soap");
  auto session = current_session(*app, clock->now_unix());
  ASSERT_TRUE(session);
  std::vector<ReturnLineInput> one{{"", 1, true}};

  std::string voided = seed_sale({.date = today(), .lines = {{soap, 2, 1000}}});
  ASSERT_TRUE(void_it(voided));
  one[0].sale_item_id = line_of(voided, 1);
  // The request carries what the checks would have read earlier: a subtotal of 2000, no discount,
  // and a line that was free to come back. Only the test inside the write can notice that the sale
  // has been voided since.
  auto late_return = write_return(*shared, ReturnRequest{voided, "A-000001", std::nullopt, 2000, 0,
                                                         one, PaymentMethod::Cash, *session,
                                                         today(), "x", std::nullopt});
  EXPECT_EQ(message(late_return), "this sale was voided: nothing can come back from it");

  std::string returned = seed_sale({.date = today(), .lines = {{soap, 2, 1000}}});
  ASSERT_TRUE(give_back(returned, {{line_of(returned, 1), 1, true}}));
  auto late_void = write_void(
      *shared, VoidRequest{returned, *session, std::nullopt, "x", today(), "A-000002", 2000});
  EXPECT_EQ(message(late_void),
            "items have come back from this sale, so it can't be voided: return the rest instead");

  // The day moved on (a close, or midnight) after the check.
  std::string stale = seed_sale({.date = today(), .lines = {{soap, 1, 1000}}});
  // Closing the day after the sale is seeded makes the date in the next request out of date,
  // though it still equals today().
  close_row(today());
  auto late_day = write_void(
      *shared, VoidRequest{stale, *session, std::nullopt, "x", today(), "A-000003", 1000});
  EXPECT_EQ(message(late_day), "only today's sales can be voided, before the day is closed");

  EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE status = 'voided'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns"), 1);
  // The voided sale put both its units back, the returned one is short by 1, and the stale one
  // keeps its 1 out: 98 remain. A late write that slipped through would shift this.
  EXPECT_EQ(on_hand(soap), 100 - 1 - 1);
}

TEST_F(UndoTest, AVoidAndAReturnRacedNeverBothSucceed) {
  std::string soap = item("Soap");
  // The second app is signed in as the owner too, so neither side can lose for want of a PIN.
  auto owner2 = phone();
  ASSERT_TRUE(sign_in(*owner2, owner_id, "1234"));
  for (int round = 0; round < 20; ++round) {
    std::string sale = seed_sale({.date = today(), .lines = {{soap, 2, 1000}}});
    // A latch opens once and can't be reset, so each round needs its own. It holds both threads
    // until they are ready, to bring the two commands as close together as possible.
    std::latch start(2);
    // Result needs a value to start from; an error makes a thread that never stored its answer
    // count as a failure. Each thread writes only its own result, and both are read after the
    // joins.
    Result<SaleView> voided = std::unexpected(core::AppError::internal());
    Result<SaleView> returned = voided;
    std::thread a([&] {
      start.arrive_and_wait();
      voided = void_it(sale);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      returned = give_back(sale, {{line_of(sale, 1), 1, true}}, PaymentMethod::Cash, std::nullopt,
                           owner2.get());
    });
    a.join();
    b.join();
    // Exactly one must win. Both succeeding would restock the same unit twice, and both failing
    // would mean one was refused for a change that never took place.
    EXPECT_NE(voided.has_value(), returned.has_value()) << round;
  }
  // Whatever won, every unit is accounted for once: sold, then back by the void or the return.
  EXPECT_EQ(on_hand(soap), 100 - 2 * 20 +
                               2 * count("SELECT COUNT(*) FROM sales WHERE status = 'voided'") +
                               count("SELECT COUNT(*) FROM sale_returns"));
}

}  // namespace
}  // namespace vantolo::app::test
