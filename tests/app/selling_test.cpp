// The sale write and the sale view below the commands: an id stored twice, a closed day that
// rolls everything back, pharmacy takes checked again inside the write, two calls at once with
// one id, a cashier's credit checked again inside the write and two credit sales racing past
// the limit, a voided and partly returned sale as the view shows it, and the view's pure rules.
#include "app/sales/selling.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/money/close.hpp"
#include "app/people/session.hpp"
#include "app/sales/customers.hpp"
#include "app/sales/printing.hpp"
#include "app/sales/sale_view.hpp"
#include "app/setup.hpp"
#include "app/stock/stock.hpp"
#include "core/json.hpp"
#include "core/receipt.hpp"

namespace vantolo::app::test {
namespace {

// A shop with one item, para, sold from one batch, lot, with 12 tablets received. Tests hand a
// plan straight to write_sale when they need it to be out of date, or go through complete_sale
// when the pricing should run too. set_up has to come first, because plan reads the session that
// shop setup leaves on app.
class SaleWrite : public AppTest {
 protected:
  // Called by each test rather than by the fixture, since the pharmacy setting differs between
  // tests. A failed ASSERT in here leaves only this helper, so the test body would still carry on.
  void set_up(bool pharmacy) {
    SetupInput in{"Kings", "", "", "Owner", "1234", pharmacy};
    auto s = setup_shop(*app, in);
    ASSERT_TRUE(s) << s.error().debug();
    owner_id = s->user_id;
    auto g = shared->lock();
    auto shop = g.conn().query_text("SELECT id FROM shops");
    ASSERT_TRUE(shop && *shop);
    shop_id = **shop;
    // The guard taken above is still held, so the rows go in through the overload that accepts it.
    // Unit cost is kept a hundred times finer than the price: cost 100 against price 50 means one
    // unit of money per tablet, which is where the profit of 150 - 3 on three tablets comes from.
    // A pharmacy batch gets a number and an expiry date far ahead; a shop batch has neither.
    exec("INSERT INTO items (id, shop_id, name, base_unit, sell_price, created_at, updated_at) "
         "VALUES ('para', '" +
             shop_id +
             "', 'Para', 'tablet', 50, 'x', 'x');"
             "INSERT INTO batches (id, shop_id, item_id, batch_no, expiry_date, received_at, "
             "created_at, updated_at) VALUES ('lot', '" +
             shop_id + "', 'para', " + (pharmacy ? "'L1', '2099-01-01'" : "NULL, NULL") +
             ", 'x', 'x', 'x');"
             "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
             "user_id, device_id, created_at, updated_at) VALUES ('in', '" +
             shop_id + "', 'para', 'lot', 'receive', 12, 100, '" + owner_id + "', 'd', 'x', 'x')",
         g);
  }

  void exec(const std::string& sql, DbGuard& g) {
    auto r = g.conn().exec(sql);
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Takes the database for this one call and lets it go on return. Code that already holds a guard
  // uses the overload above.
  void exec(const std::string& sql) {
    auto g = shared->lock();
    exec(sql, g);
  }

  // Builds by hand what pricing would pass on, from the seeded figures and not from the database.
  // A plan therefore keeps saying 12 were in stock whatever has been written since, which is how
  // the tests below get a plan that has gone stale. Three tablets give a total of 150.
  SalePlan plan(const std::string& id, int64_t qty, bool pharmacy = false) {
    auto session = current_session(*app, clock->now_unix());
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(session);
    SalePlan p;
    p.session = *session;
    p.sale_id = id;
    p.business_date = clock->today_iso();
    p.subtotal = p.total = qty * 50;
    // Paid exactly, so the change shown later for such a sale is 0. Credit plans clear this field.
    p.tendered = p.total;
    // One line at price 50 and cost 100. The 12 - qty is worked out from the seeded receipt, so it
    // does not follow later movements.
    p.lines.push_back(
        SalePlanLine{"para", "lot", "Para", qty, 1, 50, 100, 12 - qty, 0, "tablet", std::nullopt});
    p.pharmacy = pharmacy;
    p.today = clock->today_iso();
    return p;
  }

  // Defined near the end of the file; the shop test and the pharmacy test both run it.
  void sells_at_the_ledgers_cost(bool pharmacy);

  std::string shop_id;
};

TEST_F(SaleWrite, AnIdAlreadyStoredIsAnsweredAsStoredAndNothingIsWritten) {
  set_up(false);
  auto first = write_sale(*shared, plan("sale-1", 2));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_FALSE(first->already_stored);
  EXPECT_EQ(first->receipt_no, "A-000001");
  // The same id with a different quantity: 5 instead of 2. The id alone decides, so the second
  // plan's contents are not compared or merged.
  auto again = write_sale(*shared, plan("sale-1", 5));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(again->already_stored);
  // The counter holds the next number to give. It went from 1 to 2 for the first sale and the
  // repeat took none.
  EXPECT_EQ(count("SELECT next_receipt_no FROM device_local"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
}

// A restored till's counter after it took its sales back: above the highest number stored under
// its own letters, whatever other letters or malformed numbers hold. The cases build on each
// other's stored sales.
TEST_F(SaleWrite, TheCounterRisesAboveTheHighestNumberUnderThisTillsLettersOnly) {
  set_up(false);
  struct Case {
    const char* what;
    std::vector<std::string> stored;
    int64_t counter;
    int64_t raised;
  };
  // Rows stored by one case stay for the next, so the order matters. In the second case a reader
  // that ignored the letters would reach 100 from B-000099, and one that accepted a sign would
  // reach 8 from A-+7; the counter has to stay at 1. In the fourth the highest is 12, not the last
  // one stored, so the counter becomes 13.
  const Case cases[] = {
      {"nothing stored", {}, 1, 1},
      {"other letters and malformed numbers",
       {"AB-000050", "B-000099", "A-00x12", "A-", "A--5", "A-+7"},
       1,
       1},
      {"a counter already above", {"A-000003"}, 9, 9},
      {"above the counter", {"A-000012", "A-000007"}, 1, 13},
      {"past six digits", {"A-1234567"}, 13, 1234568},
  };
  // Runs on across the cases so that the ids stored-1, stored-2 and so on do not collide.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& no : c.stored)
      exec(fmt::format("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, "
                       "business_date, subtotal, total, created_at, updated_at) VALUES "
                       "('stored-{}', '{}', '{}', '{}', 'd', '2026-01-01', 0, 0, 'x', 'x')",
                       ++n, shop_id, no, owner_id));
    // Sets the counter by hand to the case's starting value, which may be lower than numbers
    // already stored.
    exec(fmt::format("UPDATE device_local SET next_receipt_no = {}", c.counter));
    ASSERT_TRUE(shared->write([](WriteCtx& ctx) { return raise_receipt_counter(ctx.conn); }));
    EXPECT_EQ(count("SELECT next_receipt_no FROM device_local"), c.raised);
  }
  // The raised counter is what the next sale really uses: 1234568 is printed in full, as six
  // digits is a minimum width and not a limit.
  auto sale = write_sale(*shared, plan("after", 1));
  ASSERT_TRUE(sale) << sale.error().debug();
  EXPECT_EQ(sale->receipt_no, "A-1234568");
}

TEST_F(SaleWrite, AClosedDayRollsTheWholeSaleBackAndKeepsItsNumber) {
  set_up(false);
  // Closes the same business date that plan puts on its sale. The plan itself is still built
  // without trouble, so the refusal comes from the write.
  auto closed = close_day(*app, CloseInput{0, 0, std::nullopt, 0});
  ASSERT_TRUE(closed) << closed.error().debug();
  auto refused = write_sale(*shared, plan("sale-1", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "that day is closed");
  // Still 1: had the number been taken outside the rolled-back transaction, the next sale would
  // leave a gap in the receipts.
  EXPECT_EQ(count("SELECT next_receipt_no FROM device_local"), 1);
  for (const char* table : {"sales", "sale_items", "payments", "count_flags"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  // Only sale movements are counted, since the receipt of 12 from set_up is in the same table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE type = 'sale'"), 0);
}

TEST_F(SaleWrite, PharmacyTakesAreCheckedAgainstTheBatchAsItStandsInsideTheWrite) {
  set_up(true);
  // Made before the phone's sale below, and that order is the point: the plan asks for 10 of 12,
  // but the batch holds 7 by the time it is written.
  SalePlan p = plan("sale-1", 10, true);
  // Between the pricing and the write, a phone sells 5 of the 12 from the same batch.
  exec("INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
       "user_id, device_id, created_at, updated_at) VALUES ('phone', '" +
       shop_id + "', 'para', 'lot', 'sale', -5, 100, '" + owner_id + "', 'd', 'x', 'x')");
  auto refused = write_sale(*shared, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Para: only 7 tablets in stock");
  EXPECT_EQ(count("SELECT next_receipt_no FROM device_local"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
  // What is there still sells.
  auto sold = write_sale(*shared, plan("sale-2", 7, true));
  ASSERT_TRUE(sold) << sold.error().debug();
  // 12 received, 5 sold by the phone and 7 here leave 0, so the refused sale for 10 took nothing
  // from the batch.
  EXPECT_EQ(count("SELECT SUM(qty) FROM stock_movements WHERE batch_id = 'lot'"), 0);
}

TEST_F(SaleWrite, TwoCallsAtOnceWithOneNewIdStoreOneSaleAndAnswerItTwice) {
  set_up(false);
  // A second signed-in device on the same database, so the two calls do not share one App.
  auto other = phone();
  ASSERT_TRUE(sign_in(*other, owner_id, "1234"));
  NewSale sale{.id = "0b6e2f4c-1d2a-4c3b-9e8f-000000000001",
               .lines = {CartLine{"para", 2, 50, false}},
               .method = core::PaymentMethod::Cash};
  auto a = std::async(std::launch::async, [&] { return complete_sale(*app, sale); });
  auto b = std::async(std::launch::async, [&] { return complete_sale(*other, sale); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().debug();
  ASSERT_TRUE(rb) << rb.error().debug();
  // Either call may be the one that stores the sale. Comparing the JSON text requires the other to
  // answer with the same fields, receipt number included.
  EXPECT_EQ(core::dump(core::to_json(*ra)), core::dump(core::to_json(*rb)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
  // One step up from 1: the call that found the id already stored used up no number.
  EXPECT_EQ(count("SELECT next_receipt_no FROM device_local"), 2);
}

// Each case writes one credit sale of 600 on an account with a limit of 1000 that another till
// has already put 600 on since the plan read it as owing nothing.
TEST_F(SaleWrite, CreditIsCheckedAgainstTheBalanceAsItStandsInsideTheWrite) {
  set_up(false);
  const std::string cashier_id = add("Ama", Role::Cashier, "5678");
  auto till2 = phone();
  ASSERT_TRUE(sign_in(*till2, cashier_id, "5678"));
  struct Case {
    const char* name;
    bool cashier;
    bool approved;
    bool passes;
  };
  // Only the first case is refused. The owner's approval or an owner's own session lets the
  // account pass its limit, to 1200 of 1000.
  const Case cases[] = {
      {"a cashier's sale the plan found under the limit", true, false, false},
      {"a cashier's sale the owner approved", true, true, true},
      {"an owner's sale", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new customer for each case, so the balance starts at nothing.
    const std::string customer = "cust-" + std::to_string(++n);
    exec("INSERT INTO customers (id, shop_id, name, credit_limit, created_at, updated_at) VALUES "
         "('" +
         customer + "', '" + shop_id + "', 'Kofi', 1000, 'x', 'x')");
    // The balance in the plan is written as 0 whatever the account really owes, which is the stale
    // reading that the write has to correct. The session decides whose sale it is: till2's for the
    // cashier, otherwise the owner's from plan.
    auto credit_plan = [&](const std::string& id, bool cashier, bool approved) {
      // 12 tablets at 50 make the 600. Each sale takes all 12 again although the stock is long
      // gone; outside pharmacy mode that does not refuse a sale.
      SalePlan p = plan(id, 12);
      if (cashier) {
        auto session = current_session(*till2, clock->now_unix());
        EXPECT_TRUE(session);
        p.session = *session;
      }
      p.method = core::PaymentMethod::Credit;
      p.tendered = std::nullopt;
      p.credit = CreditPlan{Customer{customer, shop_id, "Kofi", "", 1000}, 0, p.total, 0, approved};
      if (approved) p.approved_by = owner_id;
      return p;
    };
    SalePlan late = credit_plan(customer + "-late", c.cashier, c.approved);
    // 0 + 600 is within 1000, so this one passes with no approval. It puts the account at 600
    // before the late plan is written.
    auto first = write_sale(*shared, credit_plan(customer + "-first", true, false));
    ASSERT_TRUE(first) << first.error().debug();
    // Read between the two writes, so that a refused second sale can be shown to leave the counter
    // where the first one put it.
    const int64_t receipts = count("SELECT next_receipt_no FROM device_local");
    auto second = write_sale(*shared, late);
    EXPECT_EQ(second.has_value(), c.passes) << c.name;
    if (!c.passes) {
      ASSERT_FALSE(second) << c.name;
      // The kind matters as well as the failure: it is the answer that asks for the owner's PIN,
      // not a plain refusal.
      EXPECT_EQ(second.error().kind(), core::AppError::Kind::NeedsOwnerPin) << c.name;
      EXPECT_EQ(count("SELECT next_receipt_no FROM device_local"), receipts) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE customer_id = '" + customer + "'"),
              c.passes ? 2 : 1)
        << c.name;
  }
}

TEST_F(SaleWrite, TwoCreditSalesRacingPastTheLimitFromTwoTillsPassAtMostOnce) {
  set_up(false);
  const std::string cashier_id = add("Ama", Role::Cashier, "5678");
  auto till1 = phone();
  auto till2 = phone();
  ASSERT_TRUE(sign_in(*till1, cashier_id, "5678"));
  ASSERT_TRUE(sign_in(*till2, cashier_id, "5678"));
  // How the two threads interleave is up to the scheduler, so the race is run 20 times, each with
  // a new customer who owes nothing.
  for (int round = 0; round < 20; ++round) {
    const std::string customer = "cust-" + std::to_string(round);
    exec("INSERT INTO customers (id, shop_id, name, credit_limit, created_at, updated_at) VALUES "
         "('" +
         customer + "', '" + shop_id + "', 'Kofi', 1000, 'x', 'x')");
    // 600 each: either sale alone fits under the limit, both together do not.
    auto sale = [&](int k) {
      // The round fills eight digits and the till four, which together make the twelve of an id's
      // last group: round 3, till 2 gives 000000030002. The ids differ, so neither call can be
      // answered as a repeat of the other.
      return NewSale{.id = fmt::format("0b6e2f4c-1d2a-4c3b-9e8f-{:08}{:04}", round, k),
                     .lines = {CartLine{"para", 12, 50, false}},
                     .method = core::PaymentMethod::Credit,
                     .customer_id = customer};
    };
    // Holds both threads until each has arrived, so that neither sale is finished before the other
    // thread has started. A latch cannot be reset, hence one per round.
    std::latch start(2);
    auto run = [&](App& till, int k) {
      start.arrive_and_wait();
      return complete_sale(till, sale(k));
    };
    // std::async copies its arguments, so the tills are passed by std::ref. The lambda and the
    // latch outlive both threads because get is called on both before the round ends.
    auto a = std::async(std::launch::async, run, std::ref(*till1), 1);
    auto b = std::async(std::launch::async, run, std::ref(*till2), 2);
    auto ra = a.get();
    auto rb = b.get();
    // Exactly one passes. Two would mean both read the balance before either wrote; none would
    // mean the sales had blocked each other.
    EXPECT_EQ(ra.has_value() + rb.has_value(), 1) << round;
    // The loser has to be turned away by the credit rule, not by a busy database or some other
    // error of the race.
    for (const auto* r : {&ra, &rb}) {
      if (!*r) {
        EXPECT_EQ(r->error().kind(), core::AppError::Kind::NeedsOwnerPin) << round;
      }
    }
    EXPECT_LE(count("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE customer_id = '" +
                    customer + "'"),
              1000)
        << round;
  }
}

TEST_F(SaleWrite, AVoidedAndPartlyReturnedSaleShowsSoInItsView) {
  set_up(false);
  ASSERT_TRUE(write_sale(*shared, plan("sale-1", 3)));
  ASSERT_TRUE(write_sale(*shared, plan("sale-2", 2)));
  auto session = current_session(*app, clock->now_unix());
  ASSERT_TRUE(session);

  auto fresh = load_sale_view(*app, *session, "sale-1", {});
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_TRUE(fresh->can_void);
  EXPECT_TRUE(fresh->can_return);
  EXPECT_EQ(fresh->change, 0);
  // Three at 50 bring 150; their cost is 3 times 100, in hundredths, which is 3.
  EXPECT_EQ(fresh->profit, 150 - 3);

  // One of sale-1's three comes back.
  exec("INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, method, reason, "
       "user_id, device_id, created_at, updated_at) SELECT 'ret', shop_id, 'sale-1', "
       "business_date, 50, 'cash', 'torn', user_id, device_id, 'y', 'y' FROM sales WHERE id = "
       "'sale-1';"
       "INSERT INTO sale_return_items (id, shop_id, return_id, sale_item_id, item_id, qty, "
       "unit_price, unit_cost, line_total, restocked, created_at, updated_at) SELECT 'ri', "
       "shop_id, 'ret', id, item_id, 1, 50, 100, 50, 1, 'y', 'y' FROM sale_items WHERE sale_id = "
       "'sale-1'");
  auto returned = load_sale_view(*app, *session, "sale-1", {});
  ASSERT_TRUE(returned);
  // A return rules out a void, while two of the three tablets can still be brought back.
  EXPECT_FALSE(returned->can_void);
  EXPECT_TRUE(returned->can_return);
  EXPECT_EQ(returned->lines[0].returned, 1);
  ASSERT_EQ(returned->returns.size(), 1u);
  EXPECT_EQ(returned->returns[0].who, "Owner");
  EXPECT_EQ(returned->returns[0].lines[0].name, "Para");
  EXPECT_TRUE(returned->returns[0].lines[0].restocked);

  // sale-2 voided: its reversal shows among the payments, not on the receipt.
  exec("UPDATE sales SET status = 'voided', voided_at = 'z', voided_by = '" + owner_id +
       "', void_reason = 'wrong item' WHERE id = 'sale-2';"
       "INSERT INTO payments (id, shop_id, sale_id, method, amount, reverses_id, user_id, "
       "device_id, business_date, created_at, updated_at) SELECT 'rev', shop_id, sale_id, method, "
       "-amount, id, user_id, device_id, business_date, 'z', 'z' FROM payments WHERE sale_id = "
       "'sale-2'");
  auto voided = load_sale_view(*app, *session, "sale-2", {});
  ASSERT_TRUE(voided);
  EXPECT_EQ(voided->status, "voided");
  EXPECT_EQ(voided->voided_by, "Owner");
  EXPECT_EQ(voided->void_reason, "wrong item");
  EXPECT_FALSE(voided->can_void);
  EXPECT_FALSE(voided->can_return);
  EXPECT_TRUE(voided->receipt.voided);
  ASSERT_EQ(voided->payments.size(), 2u);
  // Two at 50 were paid, and the reversal is the same 100 with its sign turned, listed after the
  // payment it reverses.
  EXPECT_EQ(voided->payments[1].amount, -100);
  ASSERT_EQ(voided->receipt.payments.size(), 1u);
  // The view still works out the profit of a voided sale from its lines: 100 less a cost of 2.
  EXPECT_EQ(voided->profit, 100 - 2);

  // A cashier sees no profit; a new business date ends the void.
  add("Kofi", Role::Cashier, "5678");
  auto cashier = phone();
  auto kofi = count("SELECT COUNT(*) FROM users WHERE name = 'Kofi'");
  ASSERT_EQ(kofi, 1);
  // The lambda ends the guard's life before sign_in needs the database.
  auto kofi_id = [&] {
    auto g = shared->lock();
    return **g.conn().query_text("SELECT id FROM users WHERE name = 'Kofi'");
  }();
  ASSERT_TRUE(sign_in(*cashier, kofi_id, "5678"));
  auto seen = get_sale(*cashier, "sale-1");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->profit.has_value());
  clock->advance(86400);
  ASSERT_TRUE(sign_in(*app, owner_id, "1234"));
  auto next_day = get_sale(*app, "sale-1");
  ASSERT_TRUE(next_day);
  EXPECT_FALSE(next_day->can_void);
  EXPECT_EQ(get_sale(*app, "nope").error().message(), "sale not found");
}

TEST_F(SaleWrite, AStoredSalesReceiptIsPrintedAsItsViewHasIt) {
  set_up(false);
  ASSERT_TRUE(write_sale(*shared, plan("sale-1", 3)));
  // The far end of a pseudo-terminal stands in for the printer.
  int printer = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  ASSERT_EQ(::grantpt(printer), 0);
  ASSERT_EQ(::unlockpt(printer), 0);
  const std::string port = ::ptsname(printer);
  // Keeps the terminal end open for the whole test. On Linux, once its last descriptor is closed,
  // reads on the other end fail.
  int held = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

  // Both the sale and the width are wrong here, and the missing sale is what gets reported. The
  // next call has a real sale and so reaches the width check.
  EXPECT_EQ(print_sale_receipt_to(*app, "nope", port, 9600, 57).error().message(),
            "sale not found");
  EXPECT_EQ(print_sale_receipt_to(*app, "sale-1", port, 9600, 57).error().message(),
            "paper is 58 or 80 mm");
  ASSERT_TRUE(print_sale_receipt_to(*app, "sale-1", port, 9600, 58));
  auto view = get_sale(*app, "sale-1");
  ASSERT_TRUE(view);
  const std::string expected = core::receipt_bytes(view->receipt, false);
  std::string got;
  char buf[4096];
  // The bytes may arrive in several pieces. Reading stops at the expected length, or after 50
  // waits of 100 ms with nothing to read, so a short print fails the comparison instead of
  // hanging.
  for (int idle = 0; got.size() < expected.size() && idle < 50;) {
    pollfd p{printer, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++idle;
      continue;
    }
    const ssize_t k = ::read(printer, buf, sizeof buf);
    if (k > 0) got.append(buf, static_cast<size_t>(k));
  }
  EXPECT_EQ(got, expected);
  ::close(held);
  ::close(printer);
}

// ---- Pure rules ----

TEST(SaleRules, QuantitiesTakeTheirUnitsEnding) {
  // Only a count of exactly 1 keeps the singular, so 0 and -1 take the plural. Box, pouch and dish
  // take "es", and a unit already ending in s is left alone. The last two cases pin the edges: an
  // empty unit still gets its "s", and a lone "h" does not count as a "ch" or "sh" ending.
  struct Case {
    int64_t count;
    const char* unit;
    const char* text;
  } cases[] = {
      {1, "tablet", "1 tablet"},  {3, "tablet", "3 tablets"}, {2, "box", "2 boxes"},
      {2, "pouch", "2 pouches"},  {2, "dish", "2 dishes"},    {2, "pieces", "2 pieces"},
      {-1, "strip", "-1 strips"}, {0, "bag", "0 bags"},       {2, "", "2 s"},
      {2, "h", "2 hs"},
  };
  for (const auto& c : cases) EXPECT_EQ(quantity_with_unit(c.count, c.unit), c.text) << c.unit;
}

TEST(SaleRules, ReceiptTimesReadRfc3339AtTheirOwnOffset) {
  // The clock time is shown as written, not converted: 14:07 at +01:00 stays 14:07. A space or a
  // small t may stand between date and time. Text that does not parse comes back unchanged,
  // including 29 February in a year without one and a time with no offset.
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"2026-12-13T09:05:07.120Z", "13 Dec 2026 09:05"},
      {"2025-03-05 14:07:00+01:00", "05 Mar 2025 14:07"},
      {"2024-02-29t23:59:59z", "29 Feb 2024 23:59"},
      {"2023-02-29T10:00:00Z", "2023-02-29T10:00:00Z"},
      {"2026-12-13T09:05:07", "2026-12-13T09:05:07"},
      {"yesterday", "yesterday"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_time_text(c.stored), c.shown) << c.stored;
}

TEST(SaleRules, ReceiptPaymentsAreLabelledByNetworkThenMethod) {
  using core::PaymentMethod;
  // Network names match in exact lower case, so "Orange" falls back to the general label but keeps
  // its reference.
  struct Case {
    PaymentMethod method;
    std::optional<std::string> provider;
    std::optional<std::string> reference;
    const char* label;
  } cases[] = {
      {PaymentMethod::MobileMoney, "orange", "AB1234", "Orange Money AB1234"},
      {PaymentMethod::MobileMoney, "africell", std::nullopt, "Afrimoney"},
      {PaymentMethod::MobileMoney, "qcell", std::nullopt, "Qmoney"},
      {PaymentMethod::MobileMoney, "other", std::nullopt, "Mobile money"},
      {PaymentMethod::MobileMoney, "Orange", "X1", "Mobile money X1"},
      {PaymentMethod::Cash, std::nullopt, std::nullopt, "Cash"},
      {PaymentMethod::Credit, std::nullopt, std::nullopt, "Credit"},
  };
  for (const auto& c : cases) {
    SaleViewPayment p;
    p.method = c.method;
    p.provider = c.provider;
    p.reference = c.reference;
    EXPECT_EQ(receipt_payment_label(p), c.label);
  }
}

TEST(SaleRules, SaleIdsInEveryStandardFormAndNothingElse) {
  for (const char* id :
       {"0b6e2f4c-1d2a-4c3b-9e8f-000000000001", "0B6E2F4C1D2A4C3B9E8F000000000001",
        "{0b6e2f4c-1d2a-4c3b-9e8f-000000000001}", "uRn:UuId:0b6e2f4c-1d2a-4c3b-9e8f-000000000001"})
    EXPECT_TRUE(is_sale_id(id)) << id;
  // In order: empty, too short, one digit missing, a hyphen out of place though the length is
  // still 36, a brace left open, the urn prefix before an id without hyphens, and a letter that is
  // not hexadecimal.
  for (const char* id :
       {"", "1234", "0b6e2f4c-1d2a-4c3b-9e8f-00000000000", "0b6e2f4c1d2a-4c3b-9e8f-0000000000001",
        "{0b6e2f4c-1d2a-4c3b-9e8f-000000000001", "urn:uuid:0b6e2f4c1d2a4c3b9e8f000000000001",
        "0b6e2f4c-1d2a-4c3b-9e8f-00000000000z"})
    EXPECT_FALSE(is_sale_id(id)) << id;
}

TEST(SaleRules, TheStatementRunsTheBalanceFromZero) {
  // The second row belongs to no sale, so it is a repayment and its 200 is taken off. The third
  // and fourth are both negative credit on a sale; only the fourth names a payment it reverses,
  // and that makes it a void.
  std::vector<StatementRow> rows = {
      {"t1", "credit", 500, "s1", "A-000001", std::nullopt, "Ama"},
      {"t2", "cash", 200, std::nullopt, std::nullopt, std::nullopt, "Ama"},
      {"t3", "credit", -100, "s1", "A-000001", std::nullopt, std::nullopt},
      {"t4", "credit", -500, "s1", "A-000001", "p1", "Ama"},
  };
  auto entries = customer_statement(rows);
  ASSERT_TRUE(entries);
  std::vector<std::string> kinds;
  std::vector<int64_t> amounts, balances;
  for (const auto& e : *entries) {
    kinds.push_back(e.kind);
    amounts.push_back(e.amount);
    balances.push_back(e.balance);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"credit_sale", "repayment", "credit_sale", "void"}));
  EXPECT_EQ(amounts, (std::vector<int64_t>{500, -200, -100, -500}));
  // 0 + 500, then - 200, - 100 and - 500. The balance may go below zero and is not held there.
  EXPECT_EQ(balances, (std::vector<int64_t>{500, 300, 200, -300}));
  EXPECT_EQ((*entries)[1].method, "cash");
  EXPECT_FALSE((*entries)[0].method.has_value());
}

// Each case makes an item with 12 received at 100, adds movements to its ledger and sells one:
// the cost the sale writes, or its refusal, is what a pass over the item's whole ledger gives,
// rows dated before others and reviewed costs included.
void SaleWrite::sells_at_the_ledgers_cost(bool pharmacy) {
  set_up(pharmacy);
  struct Case {
    const char* what;
    std::vector<std::string> movements;  // type, qty, unit cost, date
    bool reviewed = false;               // the last movement's cost reviewed to 500
    bool shop_only = false;              // in pharmacy mode the batch's own balance refuses first
  };
  // The dates become the rows' creation times, so the second case stores its rows in a different
  // order from their dates. In the last case each quantity fits in 64 bits but their sum, about
  // 1.8e19, does not, so the ledger pass and the sale must fail alike.
  const Case cases[] = {
      {"receipts in order", {"receive,10,300,2026-01-02", "sale,-3,0,2026-01-03"}},
      {"a receipt dated before the others",
       {"receive,10,300,2026-01-05", "receive,20,40,2026-01-01", "void,2,900,2026-01-03"}},
      {"a reviewed receipt", {"sale,-2,0,2026-01-02", "receive,8,250,2026-01-03"}, true},
      {"stock run to zero, then received afresh",
       {"sale,-12,0,2026-01-02", "receive,5,700,2026-01-03"}},
      {"quantities past 64 bits",
       {"receive,9000000000000000000,1,2026-01-02", "receive,9000000000000000000,1,2026-01-03"},
       false,
       true},
  };
  int n = 0, k = 0;
  for (const Case& c : cases) {
    if (pharmacy && c.shop_only) continue;
    SCOPED_TRACE(c.what);
    const std::string item = fmt::format("it-{}", ++k);
    exec(fmt::format("INSERT INTO items (id, shop_id, name, base_unit, sell_price, created_at, "
                     "updated_at) VALUES ('{0}', '{1}', 'Item {0}', 'tablet', 50, 'x', 'x');"
                     "INSERT INTO batches (id, shop_id, item_id, batch_no, expiry_date, "
                     "received_at, created_at, updated_at) VALUES ('lot-{0}', '{1}', '{0}', {2}, "
                     "'x', 'x', 'x')",
                     item, shop_id, pharmacy ? "'L1', '2099-01-01'" : "NULL, NULL"));
    std::vector<std::string> movements = {"receive,12,100,2026-01-01"};
    movements.insert(movements.end(), c.movements.begin(), c.movements.end());
    for (const auto& m : movements) {
      std::vector<std::string> f;
      // Splits at the commas. When no comma is left, min turns npos into the text's length, so the
      // date is still pushed; the next start is then one past the end and the loop stops.
      for (size_t at = 0, comma = 0; at <= m.size(); at = comma + 1) {
        comma = std::min(m.find(',', at), m.size());
        f.push_back(m.substr(at, comma - at));
      }
      exec(fmt::format("INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, "
                       "unit_cost, user_id, device_id, created_at, updated_at) VALUES ('mv-{}', "
                       "'{}', '{}', 'lot-{}', '{}', {}, {}, '{}', 'd', '{}T00:00:00.000Z', 'x')",
                       ++n, shop_id, item, item, f[0], f[1], f[2], owner_id, f[3]));
    }
    // n is still the number of the last movement stored, so the review lands on that row.
    if (c.reviewed)
      exec(fmt::format("INSERT INTO cost_reviews (id, shop_id, movement_id, unit_cost, user_id, "
                       "created_at, updated_at) VALUES ('rv-{0}', '{1}', 'mv-{0}', 500, '{2}', "
                       "'x', 'x')",
                       n, shop_id, owner_id));
    // Worked out before the sale, which adds a movement of its own to this ledger. The lambda also
    // gives the database back before complete_sale runs.
    Result<int64_t> want = [&]() -> Result<int64_t> {
      auto g = shared->lock();
      auto lots = item_cost_lots(g.conn(), item);
      if (!lots) return core::fail(lots.error());
      return ledger_average_cost(*lots);
    }();
    NewSale sale{.id = fmt::format("0b6e2f4c-1d2a-4c3b-9e8f-{:012}", k),
                 .lines = {CartLine{item, 1, 50, false}},
                 .method = core::PaymentMethod::Cash};
    auto sold = complete_sale(*app, sale);
    // Success and refusal both have to agree with the ledger pass; a refusal must carry the same
    // message too.
    ASSERT_EQ(sold.has_value(), want.has_value())
        << (sold ? std::string("sold") : sold.error().debug());
    if (!want) {
      EXPECT_EQ(sold.error().message(), want.error().message());
      continue;
    }
    // Each case has its own item and sells it once, so the query finds a single row.
    EXPECT_EQ(count("SELECT unit_cost FROM sale_items WHERE item_id = '" + item + "'"), *want);
  }
}

TEST_F(SaleWrite, AShopSaleWritesTheCostAPassOverTheItemsWholeLedgerGives) {
  sells_at_the_ledgers_cost(false);
}

TEST_F(SaleWrite, APharmacySaleWritesTheCostAPassOverTheItemsWholeLedgerGives) {
  // Runs the same cases except the one past 64 bits, with batches that carry a number and an
  // expiry date.
  sells_at_the_ledgers_cost(true);
}

}  // namespace
}  // namespace vantolo::app::test
