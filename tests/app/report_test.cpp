// The date-range report over a week of real ledgers: every figure against one worked by hand,
// the range rules and their order, the grouping by day or month, and the two JSON forms.
#include "app/money/report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/stock/stock.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "report_ledger.hpp"

namespace vantolo::app::test {
namespace {

class ReportTest : public ReportLedgerTest {
 protected:
  void SetUp() override {
    ReportLedgerTest::SetUp();
    write_week();
    set_today("2026-03-10");
  }

  Report must(const std::string& from, const std::string& to) {
    auto r = report(*app, ReportRequest{from, to});
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? *r : Report{};
  }
};

// Worked by hand from write_week(); each figure names the rows it comes from.
Report golden_week(const LedgerIds& id) {
  Report r;
  r.shop_name = "Kings";
  r.from = "2026-03-01";
  r.to = "2026-03-07";
  r.group = "day";
  // Sales 2400 + 1600 + 3000 + 4000 + 60 + 150 less refunds 600 and 480. Profit: margins
  // 1600 - 100, 1170, 2000, 2000, 56 (two lines of 3 units at 50 cost 2 each), -50, less the
  // losses on returns 600 - 200 restocked and 480 with nothing restocked.
  r.totals = ReportTotals{
      .sales = 10130,
      .profit = 5796,
      .discounts = 150,
      .count = 6,
      .voids = 1,
      .cash = 7010,  // 2400 + 1000 + 4000 + 60 + 150 - 600; the void cancels its own 1250
      .mobile_money = 1120,
      .credit = 2000,
      .expenses = 10900,
      .net_profit = 5796 - 10900,
      .supplier_paid = 20000,  // the cancelled 5000 nets out
      .returns = 1080,
  };
  r.series = {{"2026-03-01", 2400, 1500, 1}, {"2026-03-02", 4600, 3170, 2},
              {"2026-03-04", -600, -400, 0}, {"2026-03-05", 4000, 2000, 1},
              {"2026-03-06", -420, -424, 1}, {"2026-03-07", 150, -50, 1}};
  r.best_sellers = {{id.amoxil, "Amoxil", 11, 4500, 2100},
                    {id.rice, "Rice", 26, 3900, 2600},
                    {id.soap, "Soap", 4, 1000, 600},
                    {id.tea, "Old tea", 3, 600, 570},
                    {id.formula, "=1+2", 6, 60, 56}};
  r.slow_movers = {{id.sugar, "Sugar", 20, 0, 600},
                   {id.soap, "Soap", 6, 4, 600},
                   {id.formula, "=1+2", 4, 6, 2},
                   {id.amoxil, "Amoxil", 38, 11, 7600},
                   {id.rice, "Rice", 43, 26, 2150}};
  r.stock_value = 2150 + 7600 + 600 + 0 + 600 + 2;  // the inactive tea is left out
  r.stock_by_category = {{"Medicine", 1, 7600}, {"Grocery", 3, 2752}, {"No category", 2, 600}};
  r.credit_outstanding = 1500 + 1500 - 300 + 1000;  // the removed customer still owes
  r.debtors = {{"bob", "076111111", 1500}, {"Fatu", "", 1500}};
  r.cashiers = {{"Owner", 4, 6610}, {"Ama", 2, 4600}};
  r.expenses_by_category = {{"rent", 10000}, {"transport", 800}, {"zz_misc", 100}};
  r.owed_to_suppliers = 50000 - 20000 + 7000;  // every bill and payment, whatever its date
  r.prescriptions = {
      {"2026-03-01", "A-000004", "Musa", "Dr Kamara", "RX-1", "Amoxil x 2", false},
      {"2026-03-03", "A-000007", "Awa", "Dr Bah", std::nullopt, "Amoxil x 1", true},
      {"2026-03-05", "A-000008", "Musa", "Dr Kamara", "RX-2", "Amoxil x 10", false},
      {"2026-03-06", "A-000009", "Sia", "Dr Cole", std::nullopt, "", false},
  };
  return r;
}

TEST_F(ReportTest, WeekOfLedgersGivesTheFiguresWorkedByHand) {
  Report got = must("2026-03-01", "2026-03-07");
  Report want = golden_week(ids());
  // Field by field first, so a failure names the figure that is wrong.
  EXPECT_EQ(got.totals, want.totals);
  EXPECT_EQ(got.series, want.series);
  EXPECT_EQ(got.best_sellers, want.best_sellers);
  EXPECT_EQ(got.slow_movers, want.slow_movers);
  EXPECT_EQ(got.stock_by_category, want.stock_by_category);
  EXPECT_EQ(got.debtors, want.debtors);
  EXPECT_EQ(got.cashiers, want.cashiers);
  EXPECT_EQ(got.expenses_by_category, want.expenses_by_category);
  EXPECT_EQ(got.prescriptions, want.prescriptions);
  EXPECT_EQ(core::dump(core::write_json(got)), core::dump(core::write_json(want)));
}

TEST_F(ReportTest, LongRangeIsCutByMonth) {
  Report got = must("2026-01-01", "2026-03-31");
  EXPECT_EQ(got.group, "month");
  std::vector<SeriesRow> want = {{"2026-02", 4500, 3000, 3}, {"2026-03", 10280, 5896, 7}};
  EXPECT_EQ(got.series, want);
  EXPECT_EQ(got.totals.count, 10);
  EXPECT_EQ(got.totals.credit, 2000 + 1500 + 1000);
}

TEST_F(ReportTest, ReturnOfAnEarlierSaleTakesItsItemBelowZeroAndFirstAmongSlowMovers) {
  Report r = must("2026-03-04", "2026-03-04");
  EXPECT_EQ(r.best_sellers, (std::vector<ItemSales>{{rice, "Rice", -4, -600, -400}}));
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : r.slow_movers) got.emplace_back(m.name, m.qty_sold);
  // Then what sold nothing by stock value, equal values in the item list's order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"Rice", -4}, {"Amoxil", 0}, {"Soap", 0}, {"Sugar", 0}, {"=1+2", 0}}));
  EXPECT_EQ(r.series, (std::vector<SeriesRow>{{"2026-03-04", -600, -400, 0}}));
  EXPECT_EQ(r.totals.cash, -600);  // the repayments of the day name no sale
}

TEST_F(ReportTest, RangeWithoutSalesStillDescribesTheShopNow) {
  Report voided = must("2026-03-03", "2026-03-03");
  Report empty = must("2025-01-01", "2025-01-01");
  // A day whose only sale was voided: counted in voids and the register, nowhere else.
  EXPECT_EQ(voided.totals.voids, 1);
  EXPECT_EQ(voided.totals.count, 0);
  EXPECT_EQ(voided.totals.sales, 0);
  EXPECT_EQ(voided.totals.cash, 0);
  EXPECT_TRUE(voided.series.empty());
  EXPECT_TRUE(voided.cashiers.empty());
  EXPECT_TRUE(voided.best_sellers.empty());
  ASSERT_EQ(voided.prescriptions.size(), 1u);
  EXPECT_TRUE(voided.prescriptions[0].voided);
  // The cancelling row alone is in this range: its category shows its negative sum.
  EXPECT_EQ(voided.expenses_by_category, (std::vector<ExpenseTotal>{{"phone_credit", -200}}));

  EXPECT_EQ(empty.totals, ReportTotals{});
  for (const Report* r : {&voided, &empty}) {
    EXPECT_EQ(r->stock_value, 10952);
    EXPECT_EQ(r->slow_movers.size(), 5u);
    EXPECT_EQ(r->stock_by_category.size(), 3u);
    EXPECT_EQ(r->debtors.size(), 2u);
    EXPECT_EQ(r->credit_outstanding, 3700);
    EXPECT_EQ(r->owed_to_suppliers, 37000);
  }
  EXPECT_TRUE(empty.prescriptions.empty());
  EXPECT_TRUE(empty.expenses_by_category.empty());
}

// The date `days` after `date`.
std::string after(const std::string& date, int64_t days) {
  return core::format_date_text(*core::day_number(date) + days);
}

TEST_F(ReportTest, DatesAreCheckedInOrderAfterThePermission) {
  struct Case {
    std::string from, to;
    std::string message;  // empty: accepted
    std::string group;
  };
  const Case cases[] = {
      {"2026-03-01", "2026-03-01", "", "day"},
      {"2026-01-01", after("2026-01-01", 62), "", "day"},
      {"2026-01-01", after("2026-01-01", 63), "", "month"},
      {"2016-03-01", after("2016-03-01", 3660), "", "month"},
      {"2016-03-01", after("2016-03-01", 3661), "choose ten years at most", ""},
      {"2026-03-02", "2026-03-01", "the report's end is before its start", ""},
      {"2025-02-29", "2025-03-01", "choose the dates for the report", ""},
      {"2026-13-01", "2026-13-02", "choose the dates for the report", ""},
      {"2026-03-1", "2026-03-02", "choose the dates for the report", ""},
      {"", "2026-03-02", "choose the dates for the report", ""},
      {"2026-03-01", "", "choose the dates for the report", ""},
      // A bad date wins over a reversed pair.
      {"2026-03-09", "2026-02-30", "choose the dates for the report", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " to " + c.to);
    auto r = report(*app, ReportRequest{c.from, c.to});
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->group, c.group);
      EXPECT_EQ(r->from, c.from);
      EXPECT_EQ(r->to, c.to);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), core::AppError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), c.message);
    }
    // A cashier is refused before any of the dates is looked at.
    auto cashier_report = report(*cashier, ReportRequest{c.from, c.to});
    ASSERT_FALSE(cashier_report);
    EXPECT_EQ(core::error_body(cashier_report.error())["code"], "forbidden");
  }
  auto nobody = App::create(shared, app->transport());
  auto signed_out = report(*nobody, ReportRequest{"2026-03-02", "2026-03-01"});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(core::error_body(signed_out.error())["code"], "signed_out");
}

TEST_F(ReportTest, ReplyKeepsItsMemberOrderOnTheWindowAndSortsItForPhones) {
  auto r = report(*app, ReportRequest{"2026-03-01", "2026-03-07"});
  ASSERT_TRUE(r);
  auto window = core::write_json(*r);
  std::vector<std::string> keys;
  for (auto it = window.begin(); it != window.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"shop_name", "from", "to", "group", "totals", "series",
                                            "best_sellers", "slow_movers", "stock_value",
                                            "stock_by_category", "credit_outstanding", "debtors",
                                            "cashiers", "expenses_by_category", "owed_to_suppliers",
                                            "prescriptions"}));
  EXPECT_EQ(window["totals"].size(), 12u);
  EXPECT_TRUE(window["prescriptions"][1]["reference"].is_null());
  EXPECT_EQ(window["prescriptions"][3]["items"], "");

  auto phone = report_to_json(r);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->begin().key(), "best_sellers");
  EXPECT_EQ(*phone, nlohmann::json(window));
  auto err = report_to_json(report(*cashier, ReportRequest{"2026-03-01", "2026-03-07"}));
  ASSERT_FALSE(err);
  EXPECT_EQ(core::error_body(err.error())["code"], "forbidden");
}

TEST(ReportArgs, PhoneReaderTakesTheRequestAndExplainsWhatItCannotRead) {
  struct Case {
    const char* args;
    const char* from;  // null: refused with `why`
    const char* why;
  };
  const Case cases[] = {
      {R"({"request": {"from": "2026-03-01", "to": "2026-03-07"}, "x": 1})", "2026-03-01", ""},
      {R"({"request": ["2026-03-01", "2026-03-07"]})", "2026-03-01", ""},
      {R"([{"from": "2026-03-01", "to": "2026-03-07"}])", "2026-03-01", ""},
      {R"({"request": {"from": "2026-01-01", "from": "2026-03-01", "to": "x"}})", "2026-03-01", ""},
      {R"({})", nullptr, "missing field `request`"},
      {R"({"request": {"from": "2026-03-01"}})", nullptr, "missing field `to`"},
      {R"({"request": {"from": 20260301, "to": "2026-03-07"}})", nullptr,
       "invalid type: integer `20260301`"},
      {R"({"request": ["2026-03-01"]})", nullptr, "invalid length 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto json = core::parse_json(c.args, core::RepeatedKeys::KeepLast);
    ASSERT_TRUE(json);
    auto r = parse_report_args(*json);
    if (c.from) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->from, c.from);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), core::AppError::Kind::Invalid);
      EXPECT_TRUE(r.error().message().starts_with("the request wasn't understood: "))
          << r.error().message();
      EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message();
    }
  }
}

// A report reads on a connection of its own: a sale commits while a report that started
// before it is still reading, and the report goes on seeing the shop as it was when it began.
TEST_F(ReportTest, ASaleCommitsWhileAReportStartedBeforeItIsStillReading) {
  auto items = list_items(*app);
  ASSERT_TRUE(items) << items.error().debug();
  ReportInputs in{shop, "2026-03-01", "2026-03-10", 10u, &*items, "day"};
  std::promise<void> reading, committed;
  std::future<void> sale_done = committed.get_future();
  bool sale_landed_meanwhile = false;
  Result<Report> before, after;
  std::thread reader([&] {
    auto r = shared->read([&](db::Conn& conn) -> core::Status {
      before = build_report(conn, in);
      reading.set_value();
      // Were the report holding the write lock, the sale could not commit until it ends.
      sale_landed_meanwhile =
          sale_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      after = build_report(conn, in);
      return {};
    });
    EXPECT_TRUE(r) << r.error().debug();
  });
  reading.get_future().wait();
  sell("2026-03-05", owner_id, {{ids().rice, 2, 150}}, 0, {{"cash", 300}});
  committed.set_value();
  reader.join();

  EXPECT_TRUE(sale_landed_meanwhile);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->totals, before->totals);
  // The next report sees the sale.
  Report now = must("2026-03-01", "2026-03-10");
  EXPECT_EQ(now.totals.count, before->totals.count + 1);
  EXPECT_EQ(now.totals.sales, before->totals.sales + 300);
}

}  // namespace
}  // namespace vantolo::app::test
