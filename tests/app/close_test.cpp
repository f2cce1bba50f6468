// The business date, the day's figures and the close of day: the date walk, who may see and do
// what, the opening float, the verdict and its note, late sales from another till, the one
// explanation, and the refusals of the close's write.
#include "app/money/close.hpp"

#include "app/business_date.hpp"
#include "app/money/money_out.hpp"
#include "app/money/report.hpp"
#include "app/sales/sales_list.hpp"
#include "back_office_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

// Checks how a shop's day is dated, added up and closed, with an owner's app and a cashier's app
// working on the same database. Tests write sales, payments and earlier closes as rows, or go
// through the app's own calls for expenses and suppliers, then compare the status, preview and
// close results with sums worked by hand. State builds up inside a test: a stored close moves the
// business date on and its cash left becomes the next opening float, so the order of the calls
// matters. Refused calls are followed by checks that nothing was stored.
class CloseTest : public BackOfficeTest {
 protected:
  // Leaving out the note or the float passes them as absent, which is different from a blank note
  // or a float of 0.
  Result<CloseResult> close(App& who, int64_t counted, int64_t cash_left,
                            std::optional<std::string> note = std::nullopt,
                            std::optional<int64_t> opening_float = std::nullopt) {
    return close_day(who, CloseInput{counted, cash_left, std::move(note), opening_float});
  }
  std::string business_date() { return *current_business_date(*app, shop); }
  // For results of an owner's close. A failed close is reported and gives an empty view, so the
  // caller's checks fail without a crash; a cashier's result would make std::get throw, as it
  // holds the other type.
  CloseView owner_view(const Result<CloseResult>& r) {
    EXPECT_TRUE(r) << r.error().debug();
    return r ? std::get<CloseView>(*r) : CloseView{};
  }
};

// 2100 is not a leap year and 2000 is, since a century year must divide by 400. A text that is no
// real date, such as month 13 or 30 February, comes back unchanged.
TEST(NextDay, StepsOverMonthYearAndLeapDays) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"2027-01-15", "2027-01-16"}, {"2027-01-31", "2027-02-01"}, {"2027-02-28", "2027-03-01"},
      {"2028-02-28", "2028-02-29"}, {"2028-02-29", "2028-03-01"}, {"2100-02-28", "2100-03-01"},
      {"2000-02-28", "2000-02-29"}, {"2027-12-31", "2028-01-01"}, {"2027-04-30", "2027-05-01"},
      {"2027-13-01", "2027-13-01"}, {"2027-02-30", "2027-02-30"}, {"nonsense", "nonsense"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_day(c.from), c.to) << c.from;
}

// The date starts at today and moves on one day for as long as the date it stands on is closed.
// With 10 and 11 March closed it stops at 12 March; with only 11 March closed it stays on the
// 10th, because today itself is open. A close of yesterday has no effect.
TEST_F(CloseTest, BusinessDateWalksOnlyAnUnbrokenRunOfClosesFromToday) {
  // Each case has dates of its own: closes are never removed.
  struct Case {
    const char* today;
    std::vector<std::string> closed;
    const char* expected;
  } cases[] = {
      {"2030-03-10", {}, "2030-03-10"},
      {"2031-03-10", {"2031-03-10"}, "2031-03-11"},
      {"2032-03-10", {"2032-03-10", "2032-03-11"}, "2032-03-12"},
      {"2033-03-10", {"2033-03-11"}, "2033-03-10"},
      {"2034-03-10", {"2034-03-09"}, "2034-03-10"},
      {"2100-02-28", {"2100-02-28"}, "2100-03-01"},
      {"2096-02-28", {"2096-02-28"}, "2096-02-29"},
      {"2035-12-31", {"2035-12-31", "2036-01-01"}, "2036-01-02"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the closes of earlier cases are still there; a different
    // year for each keeps them out of each other's run.
    set_today(c.today);
    for (const auto& d : c.closed) close_row(d);
    EXPECT_EQ(business_date(), c.expected) << c.today;
  }
  // A close that lost to another till's no longer counts.
  set_today("2040-05-05");
  close_row("2040-05-05");
  // The soft delete is written while the applying row is present, and the row is taken away before
  // the date is asked for, so the date is worked out in the ordinary state.
  exec("INSERT INTO sync_state (key, value) VALUES ('applying', '1')");
  exec("UPDATE day_closes SET deleted_at = 't' WHERE business_date = '2040-05-05'");
  exec("DELETE FROM sync_state WHERE key = 'applying'");
  // Had the deleted close still counted, the answer would be 2040-05-06.
  EXPECT_EQ(business_date(), "2040-05-05");
}

// Amounts are in hundredths, so 100.00 is written 10000. The rows cover each way money can enter
// or leave the day, beside rows that look alike but must stay out, and the expected figures are
// written as sums so that each part can be traced to its row.
TEST_F(CloseTest, ExpectedCashOfASeededDayCountsOnlyThatDaysLiveCashRows) {
  const std::string today = business_date();
  // Cash sale 100.00 with 5.00 discount; a sale paid 60.00 cash and 40.00 mobile money.
  payment(today, "cash", 10000, sale(today, 10000, "completed", 500));
  std::string split = sale(today, 10000);
  payment(today, "cash", 6000, split);
  payment(today, "mobile_money", 4000, split);
  // A cash sale of 30.00 voided the same day: in and back out again.
  std::string voided = sale(today, 3000, "voided");
  payment(today, "cash", 3000, voided);
  payment(today, "cash", -3000, voided);
  // A cash refund of 12.00 on an earlier sale; a credit sale of 25.00.
  payment(today, "cash", -1200, sale("2027-01-14", 2000));
  payment(today, "credit", 2500, sale(today, 2500));
  // Repayments: 15.00 in cash, 7.00 by mobile money.
  payment(today, "cash", 1500);
  payment(today, "mobile_money", 700);
  // Paid out: cash expense 20.00 (and one of 9.00 cancelled), mobile-money expense 50.00; a cash
  // supplier payment of 30.00, a bank one of 40.00 and a bill.
  ASSERT_TRUE(add_expense(*app, {"fuel", std::nullopt, "cash", 2000}));
  auto wrong = add_expense(*app, {"food", std::nullopt, "cash", 900});
  ASSERT_TRUE(cancel_expense(*app, wrong->id));
  ASSERT_TRUE(add_expense(*app, {"rent", std::nullopt, "mobile_money", 5000}));
  auto supplier = save_supplier(*app, std::nullopt, {"Kissy", "", std::nullopt}, true);
  // A bill raises what is owed to the supplier but moves no cash, so it must not reach
  // cash_paid_out.
  ASSERT_TRUE(add_supplier_entry(*app, {*supplier, "bill", 100000, std::nullopt, std::nullopt}));
  ASSERT_TRUE(add_supplier_entry(*app, {*supplier, "payment", 3000, "cash", std::nullopt}));
  ASSERT_TRUE(add_supplier_entry(*app, {*supplier, "payment", 4000, "bank", std::nullopt}));
  // None of these count: another date, a removed row, another shop's row.
  payment("2027-01-14", "cash", 99900, sale("2027-01-14", 99900));
  // The removed sale and its payment use 777, an amount that would stand out in a wrong total.
  exec("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
       "total, created_at, updated_at, deleted_at) VALUES ('gone', '" +
       shop + "', 'G1', '" + owner_id + "', 'd', '" + today + "', 777, 777, 't', 't', 't')");
  exec("INSERT INTO payments (id, shop_id, sale_id, method, amount, user_id, device_id, "
       "business_date, created_at, updated_at, deleted_at) VALUES ('gone-pay', '" +
       shop + "', 'gone', 'cash', 777, '" + owner_id + "', 'd', '" + today + "', 't', 't', 't')");
  exec("INSERT INTO shops (id, name, created_at, updated_at) VALUES ('shop-2', 'Other', 't', 't')");
  exec("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
       "total, created_at, updated_at) VALUES ('s2', 'shop-2', 'X1', '" +
       owner_id + "', 'd', '" + today + "', 500, 500, 't', 't')");

  auto f = day_figures(*shared, shop, today, 50000);
  ASSERT_TRUE(f) << f.error().debug();
  // The whole record is compared at once. The voided sale adds 3000 to cash_sales and 3000 to
  // cash_refunds, so it cancels out in the drawer, while sales_count and sales_total leave it out:
  // the three sales are 10000, 10000 and 2500. The cancelled expense of 900 is in no figure.
  EXPECT_EQ(*f, (DayFigures{.opening_float = 50000,
                            .cash_sales = 10000 + 6000 + 3000,
                            .cash_repayments = 1500,
                            .cash_refunds = 3000 + 1200,
                            .cash_paid_out = 2000 + 3000,
                            .mobile_money = 4000,
                            .credit = 2500,
                            .mobile_money_repayments = 700,
                            .sales_count = 3,
                            .voids_count = 1,
                            .sales_total = 10000 + 10000 + 2500,
                            .discounts = 500}));
  // float + cash sales + cash repayments - cash refunds - cash paid out
  EXPECT_EQ(*cash_expected(*f), 50000 + 19000 + 1500 - 4200 - 5000);

  auto preview = close_preview(*app, 61300, 50000);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->cash_expected, 61300);
  EXPECT_EQ(preview->verdict, CloseVerdict(Balanced{}));
  // No note is needed because the count matches. The close must also store the same figures that
  // day_figures gave before it.
  auto closed = close(*app, 61300, 20000, std::nullopt, 50000);
  CloseView v = owner_view(closed);
  EXPECT_EQ(v.figures, *f);
  EXPECT_EQ(v.cash_expected, 61300);
  EXPECT_EQ(v.difference, 0);
}

// A cashier counts without being told what the drawer should hold: the preview is refused, and the
// status leaves out the figures so far and the float.
TEST_F(CloseTest, CashiersCountBlindAndOnlyOwnersPreviewOrExplain) {
  auto preview = close_preview(*cashier, 100, std::nullopt);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind(), Kind::Forbidden);
  auto status = close_status(*cashier);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->so_far);
  EXPECT_FALSE(status->opening_float);
  // False for a cashier even though no day has been closed yet, a state in which an owner is told
  // true.
  EXPECT_FALSE(status->needs_opening_float);
  EXPECT_EQ(status->today, "2027-01-15");

  // Over by 10.00 with no note: stored. A cashier's float is ignored on the first close.
  payment("2027-01-15", "cash", 5000, sale("2027-01-15", 5000));
  // The expected cash is 5000, so counting 6000 is 1000 over. Had the given float of 50000 been
  // used, the drawer would have been 49000 short.
  auto r = close(*cashier, 6000, 1000, "  ", 50000);
  ASSERT_TRUE(r) << r.error().debug();
  auto json = core::write_json(*r);
  // The exact text is checked, so a field added to the cashier's view, such as the expected cash
  // or the difference, would fail here.
  EXPECT_EQ(json.dump(), R"({"view":"cashier","business_date":"2027-01-15","counted":6000,)"
                         R"("cash_left":1000,"closed_by":"Ama","closed_at":")" +
                             clock->now_iso() + R"("})");
  // The difference a cashier is not shown is still stored in the row and in the audit log, so it
  // is read straight from the database. The blank note is stored as NULL.
  auto g = shared->lock();
  EXPECT_EQ(**g.conn().query_int("SELECT opening_float FROM day_closes"), 0);
  EXPECT_EQ(**g.conn().query_int("SELECT difference FROM day_closes"), 1000);
  EXPECT_EQ(**g.conn().query_int("SELECT note IS NULL FROM day_closes"), 1);
  EXPECT_EQ(g.conn().query_text("SELECT detail FROM audit_log WHERE action = 'day.close'")->value(),
            R"({"counted":6000,"date":"2027-01-15","difference":1000,"expected":5000})");
}

// The float is asked for once, at the shop's first close. After that each day opens with the cash
// the last close left in the drawer, and a float sent with the close is ignored.
TEST_F(CloseTest, FirstOwnerCloseStoresTheFloatAndTheNextStartsFromCashLeft) {
  auto first = close_status(*app);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->needs_opening_float);
  EXPECT_FALSE(first->opening_float);
  EXPECT_EQ(first->so_far->opening_float, 0);

  // The refusal stores nothing, so the close after it is still the first one and may set the
  // float.
  auto negative = close(*app, 0, 0, std::nullopt, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "the opening float cannot be negative");

  // There were no sales, so the expected cash is the float alone and a count of 50000 balances.
  CloseView v = owner_view(close(*app, 50000, 30000, std::nullopt, 50000));
  EXPECT_EQ(v.figures.opening_float, 50000);
  EXPECT_EQ(v.verdict, CloseVerdict(Balanced{}));
  EXPECT_FALSE(v.late);
  EXPECT_EQ(core::write_json(v.verdict).dump(), R"({"kind":"balanced"})");

  // Closing again on the same calendar day closes the next business date.
  auto next = close_status(*app);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->business_date, "2027-01-16");
  EXPECT_EQ(next->today, "2027-01-15");
  EXPECT_FALSE(next->needs_opening_float);
  // The 30000 left in the drawer carries over, not the 50000 that was counted.
  EXPECT_EQ(next->opening_float, 30000);
  EXPECT_EQ(next->so_far->opening_float, 30000);
  ASSERT_EQ(next->recent.size(), 1u);
  EXPECT_EQ(next->unexplained, 0);

  // The float now comes from the last close, whatever is given.
  CloseView second = owner_view(close(*app, 30000, 30000, std::nullopt, 99999));
  EXPECT_EQ(second.business_date, "2027-01-16");
  EXPECT_EQ(second.figures.opening_float, 30000);
  EXPECT_EQ(second.verdict, CloseVerdict(Balanced{}));
}

TEST_F(CloseTest, OwnerMustSayWhyTheDrawerIsShortOrOver) {
  // The fields of in are the count, the cash left, the note and the opening float. The
  // 301-character case is also over by 100 and is refused for its length. A note of spaces counts
  // as none.
  struct Case {
    CloseInput in;
    const char* refusal;
  } cases[] = {
      {{-1, 0, {}, {}}, "the count cannot be negative"},
      {{100, -1, {}, {}}, "the cash left in the drawer cannot be negative"},
      {{100, 101, {}, {}}, "you can't leave more in the drawer than you counted"},
      {{100, 0, std::string(301, 'x'), {}}, "the note is too long (300 characters at most)"},
      {{0, 0, {}, 1000}, "the drawer is short: say why before closing"},
      {{0, 0, "   ", 1000}, "the drawer is short: say why before closing"},
      {{1500, 0, {}, 1000}, "the drawer is over: say why before closing"},
  };
  // No case may store a close: the float of 1000 in the last three is taken only while the shop
  // has none.
  for (const auto& c : cases) {
    auto r = close_day(*app, c.in);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM day_closes"), 0);
  EXPECT_EQ(audit_count("day.close"), 0);

  // A note of exactly 300 characters is accepted. The difference is the count less the expected
  // cash, 0 - 1000 = -1000, while the verdict holds the size of the gap as a positive 1000.
  CloseView v = owner_view(close(*app, 0, 0, std::string(300, 'y'), 1000));
  EXPECT_EQ(v.difference, -1000);
  EXPECT_EQ(v.verdict, CloseVerdict(Short{1000}));
  EXPECT_EQ(core::write_json(v.verdict).dump(), R"({"kind":"short","amount":1000})");
  // Wrapping the view as a CloseResult adds the view key that tells an owner's result from a
  // cashier's. The list of keys fixes their order as well as their names.
  auto json = core::write_json(CloseResult(v));
  std::vector<std::string> keys;
  for (auto& [k, _] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "view", "id", "business_date", "figures", "cash_expected", "cash_counted",
                      "difference", "cash_left", "note", "closed_by", "closed_at", "explanation",
                      "explained_by", "explained_at", "verdict", "late"}));
  EXPECT_EQ(json["view"], "owner");
  // With no late sales the key is still written, as null, and not left out.
  EXPECT_TRUE(json["late"].is_null());
}

TEST_F(CloseTest, OnlyTheSecondCloseOfADateReadsAsAlreadyClosed) {
  // Another till's close of the same date becomes live between the date and the write.
  exec("CREATE TEMP TRIGGER race BEFORE INSERT ON day_closes WHEN NEW.device_id <> 'other' BEGIN "
       "INSERT INTO day_closes (id, shop_id, business_date, opening_float, cash_sales, "
       "cash_repayments, cash_refunds, cash_expected, cash_counted, difference, cash_left, "
       "sales_count, voids_count, sales_total, mobile_money, credit, mobile_money_repayments, "
       "discounts, closed_by, closed_at, device_id, created_at, updated_at) VALUES ('raced', "
       "NEW.shop_id, NEW.business_date, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "NEW.closed_by, 't', 'other', 't', 't'); END");
  auto raced = close(*cashier, 0, 0);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().kind(), Kind::Invalid);
  EXPECT_EQ(raced.error().message(), "this day has already been closed");
  // The trigger has to go before the next close, or that one would lose the same race. The rival
  // row was undone together with the failed insert, so no close is left and the date is still
  // open.
  exec("DROP TRIGGER temp.race");
  EXPECT_EQ(count("SELECT COUNT(*) FROM day_closes"), 0);

  // Any other refusal of the insert is passed on as the engine gave it.
  exec("CREATE TEMP TRIGGER full BEFORE INSERT ON day_closes BEGIN "
       "SELECT RAISE(ABORT, 'the disk is full'); END");
  // The kind is now Db and not Invalid: just the clash of dates is turned into a message for the
  // user.
  auto failed = close(*cashier, 0, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Db);
  EXPECT_NE(failed.error().message().find("the disk is full"), std::string::npos);
  // Neither the close nor its audit entry may remain after a failed write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM day_closes"), 0);
  EXPECT_EQ(audit_count("day.close"), 0);
}

TEST_F(CloseTest, LateSalesFromAnotherTillShowOnTheClosedDay) {
  ASSERT_TRUE(close(*cashier, 0, 0));
  // This till can no longer file money under the closed date; another till's rows still arrive.
  {
    // The inner block lets go of the guard before the helpers below write their rows.
    auto g = shared->lock();
    // The row carries this till's own device id, which is why it is refused; the same date is
    // accepted below under till-2.
    auto refused = g.conn().exec(
        "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
        "total, created_at, updated_at) VALUES ('mine', '" +
        shop + "', 'M1', '" + owner_id + "', '" + device + "', '2027-01-15', 1, 1, 't', 't')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "that day is closed");
  }
  std::string late = sale("2027-01-15", 4000, "completed", 0, "till-2");
  payment("2027-01-15", "cash", 2500, late, "till-2");
  payment("2027-01-15", "mobile_money", 1500, late, "till-2");

  auto status = close_status(*app);
  ASSERT_TRUE(status) << status.error().debug();
  ASSERT_EQ(status->recent.size(), 1u);
  // One late sale of 4000 in total, of which 2500 was cash; the 1500 of mobile money is in the
  // total but not in the cash.
  EXPECT_EQ(status->recent[0].late, (LateSales{1, 4000, 2500}));
  EXPECT_EQ(status->recent[0].figures.sales_count, 0);  // the stored close never changes
  // Late sales do not make a close unexplained: its stored difference is still 0.
  EXPECT_EQ(status->unexplained, 0);
}

TEST_F(CloseTest, AnExplanationIsAddedOnceByAnOwner) {
  // The note given at the close does not count as the explanation, so this short close is still
  // unexplained.
  CloseView shortv = owner_view(close(*app, 0, 0, "bread delivery", 2000));
  ASSERT_EQ(close_status(*app)->unexplained, 1);

  // An empty id stands for the real close, whose id is known only when the test runs.
  struct Case {
    const char* id;
    std::string text;
    const char* refusal;
  } cases[] = {
      {"", "   ", "write the explanation"},
      {"", std::string(301, 'z'), "the explanation is too long (300 characters at most)"},
      {"no-such-close", "paid the bread", "day close not found"},
  };
  for (const auto& c : cases) {
    auto r = explain_close(*app, *c.id ? c.id : shortv.id, c.text);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  auto forbidden = explain_close(*cashier, shortv.id, "mine");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind(), Kind::Forbidden);

  // The spaces at both ends are dropped before the text is stored, in the view as well as in the
  // audit log.
  auto v = explain_close(*app, shortv.id, "  paid the bread from the drawer ");
  ASSERT_TRUE(v) << v.error().debug();
  EXPECT_EQ(v->explanation, "paid the bread from the drawer");
  EXPECT_EQ(v->explained_by, "Owner");
  EXPECT_EQ(v->explained_at, clock->now_iso());
  EXPECT_EQ(close_status(*app)->unexplained, 0);
  EXPECT_EQ(last_detail("day.explain"),
            R"({"date":"2027-01-15","explanation":"paid the bread from the drawer"})");

  // A second explanation is refused, even from an owner.
  auto again = explain_close(*app, shortv.id, "twice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this close already has an explanation");
}

TEST_F(CloseTest, RecentHoldsTheFourteenNewestAndCountsUnexplainedAmongThem) {
  set_today("2027-03-01");
  // Fifteen closes of other tills, each 1.00 short and unexplained.
  for (int day = 1; day <= 15; ++day) close_row(fmt::format("2027-02-{:02}", day), "other", -100);
  auto status = close_status(*app);
  ASSERT_TRUE(status) << status.error().debug();
  ASSERT_EQ(status->recent.size(), 14u);
  EXPECT_EQ(status->recent.front().business_date, "2027-02-15");
  // The oldest close, 1 February, falls off the list, and the unexplained count is 14 and not 15
  // because it looks no further than the list.
  EXPECT_EQ(status->recent.back().business_date, "2027-02-02");
  EXPECT_EQ(status->unexplained, 14);
  // The float comes from the newest close even though 16 to 28 February were never closed.
  EXPECT_EQ(status->opening_float, 100000);
  EXPECT_EQ(status->recent.front().verdict, CloseVerdict(Short{100}));
}

// Sales near the 64-bit limit: while every total fits, the close, its status and preview, the
// day's summary and the report give the exact figures; one more sale past the limit makes each
// of them answer "that amount is too large", never a wrapped figure or an engine failure.
TEST_F(CloseTest, SumsNearTheLimitAreExactAndPastItAnswerTooLarge) {
  // 2^62 + (2^62 - 1) = 2^63 - 1, exactly INT64_MAX, so the two sales fill the range to its last
  // unit.
  constexpr int64_t kHalf = int64_t{1} << 62;
  const std::string today = business_date();
  for (int64_t total : {kHalf, kHalf - 1}) payment(today, "cash", total, sale(today, total));

  // Runs the same four reads both times; fits says whether each must succeed or be refused. The
  // trace names the round in a failure message.
  auto check_all = [&](bool fits) {
    SCOPED_TRACE(fits ? "within the limit" : "past the limit");
    auto expect_too_large = [&](const auto& r, const char* what) {
      if (fits) {
        EXPECT_TRUE(r) << what << ": " << r.error().debug();
      } else {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().kind(), Kind::Invalid) << what << ": " << r.error().debug();
        EXPECT_EQ(r.error().message(), "that amount is too large") << what;
      }
    };
    auto status = close_status(*app);
    expect_too_large(status, "close_status");
    // With a float of 0 the expected cash equals INT64_MAX, so this count gives a difference of 0
    // and the subtraction stays in range too.
    auto preview = close_preview(*app, INT64_MAX, 0);
    expect_too_large(preview, "close_preview");
    auto summary = today_summary(*app);
    expect_too_large(summary, "today_summary");
    auto rep = report(*app, ReportRequest{today, today});
    expect_too_large(rep, "report");
    // The exact figures can be read only in the first round, since a refused result has no value.
    if (fits) {
      EXPECT_EQ(status->so_far->cash_sales, INT64_MAX);
      EXPECT_EQ(preview->difference, 0);
      EXPECT_EQ(summary->totals.total, INT64_MAX);
      EXPECT_EQ(rep->totals.sales, INT64_MAX);
      EXPECT_EQ(rep->totals.cash, INT64_MAX);
      ASSERT_EQ(rep->series.size(), 1u);
      EXPECT_EQ(rep->series[0].sales, INT64_MAX);
    }
  };
  check_all(true);

  // One more unit brings the sum to 2^63, which no longer fits.
  payment(today, "cash", 1, sale(today, 1));
  check_all(false);
  // The note is given so that the close cannot be refused for lack of one; what remains is the
  // size of the sum.
  auto closed = close(*app, 0, 0, "count", 0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "that amount is too large");
}

}  // namespace
}  // namespace vantolo::app::test
