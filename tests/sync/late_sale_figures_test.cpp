// A sale another till made on a day this till has already closed, pulled by a real sync round
// through the sync service: the day's stored report figures are dropped as its rows are
// applied, the report still equals a scan of every row, and the next close stores them again.
#include <gtest/gtest.h>

#include "app/money/close.hpp"
#include "app/money/report.hpp"
#include "app/people/session.hpp"
#include "app/stock/stock.hpp"
#include "core/json.hpp"
#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

using testing::Hub;

// The report of one day on `t` from its stored figures, and by one scan of every row, as the
// window's JSON text each.
std::pair<std::string, std::string> both(Till& t, const std::string& date) {
  auto stored = app::report(*t.app, app::ReportRequest{date, date});
  EXPECT_TRUE(stored) << stored.error().debug();
  auto items = app::list_items(*t.app);
  EXPECT_TRUE(items) << items.error().debug();
  app::ReportInputs in{t.shop_id, date, date, 10u, &*items, "day", false};
  auto g = t.shared->lock();
  auto scanned = app::build_report(g.conn(), in);
  EXPECT_TRUE(scanned) << scanned.error().debug();
  if (!stored || !scanned) return {"", "x"};
  return {core::dump(core::write_json(*stored)), core::dump(core::write_json(*scanned))};
}

TEST(LateSaleFigures, APulledSaleOfAClosedDayDropsItsFiguresUntilTheNextClose) {
  Hub hub;
  Till a, b;
  a.set_up_shop();
  const std::string soap = a.item("Soap", 100);
  a.link(hub, a.shop_id, "A");
  ASSERT_TRUE(a.round());
  b.join(hub, a);
  ASSERT_TRUE(b.round());
  ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));
  const std::string day = b.clock->today_iso();
  const std::string stored_day = "SELECT count(*) FROM period_figures WHERE span = 'day' AND "
                                 "period = '" +
                                 day + "'";

  a.sell(soap, 2);
  ASSERT_TRUE(a.round());
  ASSERT_TRUE(b.round());
  auto closed = app::close_day(*b.app, app::CloseInput{0, 0, std::string("night"), 0});
  ASSERT_TRUE(closed) << closed.error().debug();
  ASSERT_EQ(b.count(stored_day), 1);

  // Till A has not heard of the close and sells on the same day.
  a.sell(soap, 3);
  ASSERT_TRUE(a.round());
  auto pulled = b.round();
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(b.count("SELECT count(*) FROM sales"), 2);
  EXPECT_EQ(b.count(stored_day), 0);
  auto [late, late_scanned] = both(b, day);
  EXPECT_EQ(late, late_scanned);
  EXPECT_NE(late.find("\"count\":2,"), std::string::npos) << late;

  // The next night's close stores the late day again, with the late sale in it.
  b.clock->advance(86'400);
  ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));
  auto next = app::close_day(*b.app, app::CloseInput{0, 0, std::string("night"), 0});
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(b.count(stored_day), 1);
  auto [again, again_scanned] = both(b, day);
  EXPECT_EQ(again, again_scanned);
  EXPECT_EQ(again, late);
}

}  // namespace
}  // namespace vantolo::sync::test
