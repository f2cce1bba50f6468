// The sales an unclean stop cut off: which the till keeps for their people, that each person is
// told of their own until a page says it has shown them, that a clean stop keeps nothing new,
// and how long they wait.
#include "app/sales/last_stop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/people/session.hpp"
#include "app/setup.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "sales_fixture.hpp"
#include "support/log_capture.hpp"

namespace vantolo::app::test {
namespace {

class LastStop : public SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    data = dir.path() / "data";
    std::filesystem::create_directories(data);
  }

  // A sale of `user` saved `seconds` after the start, on this till or another.
  std::string sale_at(int64_t seconds, const std::string& user, const std::string& dev = {}) {
    return seed_sale({.date = today(),
                      .device = dev,
                      .at = core::format_time_text((kStart + seconds) * 1000),
                      .user = user});
  }

  // Each person signs in again at the clock's time, as the page would after a restart.
  void sign_in_both() {
    ASSERT_TRUE(sign_in(*app, owner_id, "1234"));
    ASSERT_TRUE(sign_in(*cashier, cashier_id, "5678"));
  }

  // What `who` is told, the page naming `shown` as the sales it has shown.
  std::vector<std::string> told(App& who, std::vector<std::string> shown = {}) {
    auto cut = sales_cut_off(who, std::move(shown), std::nullopt);
    EXPECT_TRUE(cut) << (cut ? "" : cut.error().debug());
    std::vector<std::string> ids;
    if (cut)
      for (const auto& s : cut->sales) ids.push_back(s.id);
    return ids;
  }

  std::filesystem::path data;
};

TEST_F(LastStop, AfterAnUncleanStopEachPersonIsToldOfTheSalesSavedJustBeforeIt) {
  const std::string before_run = sale_at(-10, cashier_id);
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(data / RUNNING_MARK_FILE));
  const std::string early = sale_at(10, cashier_id);
  const std::string owners = sale_at(200, owner_id);
  // Seen alive after the owner's sale; the cashier's last sale comes later still.
  clock->set_unix(kStart + 280);
  note_alive(*app);
  const std::string last = sale_at(290, cashier_id);
  const std::string other_till = sale_at(295, cashier_id, "another-till");

  // Killed: no clean stop. The next start keeps the two sales of the last two minutes.
  clock->set_unix(kStart + 400);
  ASSERT_EQ(note_start(*app, data).value(), 2u);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{last});
  EXPECT_EQ(told(*cashier, {last}), std::vector<std::string>{}) << "forgotten once shown";
  EXPECT_EQ(told(*cashier), std::vector<std::string>{});
  auto mine = sales_cut_off(*app, std::nullopt, std::nullopt);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->sales.size(), 1u);
  EXPECT_EQ(mine->sales[0].id, owners);
  EXPECT_EQ(mine->sales[0].receipt_no,
            text("SELECT receipt_no FROM sales WHERE id = '" + owners + "'"));
  EXPECT_FALSE(mine->port);
  EXPECT_EQ(told(*app, {owners}), std::vector<std::string>{});
  (void)before_run;
  (void)early;
  (void)other_till;
}

TEST_F(LastStop, AReadForgetsNothingAndOnlyTheCallersOwnSalesShownAreForgotten) {
  ASSERT_TRUE(note_start(*app, data));
  const std::string first = sale_at(30, cashier_id);
  const std::string owners = sale_at(40, owner_id);
  const std::string second = sale_at(50, cashier_id);
  clock->set_unix(kStart + 60);
  ASSERT_EQ(note_start(*app, data).value(), 3u);
  sign_in_both();
  // Newest first.
  const std::vector<std::string> both{second, first};

  // Answers lost on their way: each read answers the same sales again.
  EXPECT_EQ(told(*cashier), both);
  EXPECT_EQ(told(*cashier), both) << "a read without `shown` forgets nothing";
  EXPECT_EQ(told(*cashier, {"no-such-sale"}), both);

  // The page showed the first, and names the owner's sale too: only the cashier's own goes.
  EXPECT_EQ(told(*cashier, {first, owners}), std::vector<std::string>{second});
  EXPECT_EQ(told(*cashier), std::vector<std::string>{second});
  EXPECT_EQ(told(*app), std::vector<std::string>{owners}) << "another person's sale stays";
  // What waits outlives a clean restart; what was shown does not come back.
  note_clean_stop(data);
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{second});
  EXPECT_EQ(told(*app), std::vector<std::string>{owners});

  EXPECT_EQ(told(*cashier, {second}), std::vector<std::string>{});
  EXPECT_EQ(told(*cashier), std::vector<std::string>{});
  EXPECT_EQ(told(*app, {owners}), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(data / CUT_OFF_FILE)) << "nothing waits";
}

TEST_F(LastStop, ACleanStopKeepsNothingNewAndWhatWaitsOutlivesItForTwelveHours) {
  ASSERT_TRUE(note_start(*app, data));
  const std::string sale = sale_at(30, cashier_id);
  note_clean_stop(data);
  EXPECT_FALSE(std::filesystem::exists(data / RUNNING_MARK_FILE));
  clock->set_unix(kStart + 60);
  ASSERT_EQ(note_start(*app, data).value(), 0u) << "a clean stop cut nothing off";
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{});

  // Cut off now; a clean restart before the cashier signs in keeps it waiting.
  const std::string cut = sale_at(90, cashier_id);
  clock->set_unix(kStart + 120);
  ASSERT_EQ(note_start(*app, data).value(), 1u);
  note_clean_stop(data);
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  EXPECT_NE(platform::read_whole_file(data / CUT_OFF_FILE).value_or("").find(cut),
            std::string::npos);
  sign_in_both();
  EXPECT_EQ(told(*app), std::vector<std::string>{}) << "the cashier's, not the owner's";
  // Twelve hours on, its customer has long gone: it is named to no one.
  clock->set_unix(kStart + 90 + 12 * 3600 + 1);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{});
  (void)sale;
  (void)cut;
}

TEST_F(LastStop, AMarkThatDoesNotReadStillMeansAnUncleanStopAndThePortChangeIsAnswered) {
  const std::string sale = sale_at(-30, cashier_id);
  // A mark cut short by a power cut.
  ASSERT_TRUE(platform::write_file(data / RUNNING_MARK_FILE, ""));
  ASSERT_EQ(note_start(*app, data).value(), 1u);
  note_port_moved(*app, 8123, 8124);
  sign_in_both();
  auto cut = sales_cut_off(*cashier, std::nullopt, std::nullopt);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->sales.size(), 1u);
  EXPECT_EQ(cut->sales[0].id, sale);
  ASSERT_TRUE(cut->port);
  EXPECT_EQ(cut->port->taken, 8123);
  EXPECT_EQ(cut->port->served, 8124);
  // Signed out, nothing is answered.
  sign_out(*cashier);
  EXPECT_FALSE(sales_cut_off(*cashier, std::vector<std::string>{sale}, std::nullopt));
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{sale}) << "a refused call forgets nothing";
}

TEST_F(LastStop, EachSaleComesWithItsTotalAndTheRunsNewsIsSaidToEachPersonUntilTheyAreTold) {
  ASSERT_TRUE(note_start(*app, data));
  const std::string sale =
      seed_sale({.date = today(),
                 .lines = {{.item_id = item("Rice"), .qty = 3, .unit_price = 1250}},
                 .at = core::format_time_text((kStart + 30) * 1000),
                 .user = cashier_id});
  clock->set_unix(kStart + 60);
  ASSERT_EQ(note_start(*app, data).value(), 1u);
  note_port_moved(*app, 8123, 8124);
  sign_in_both();
  auto read = [&](App& who, std::optional<bool> noted = std::nullopt) {
    auto cut = sales_cut_off(who, std::nullopt, noted);
    EXPECT_TRUE(cut);
    return cut.value_or(CutOff{});
  };
  auto first = read(*cashier);
  ASSERT_EQ(first.sales.size(), 1u);
  EXPECT_EQ(first.sales[0].id, sale);
  EXPECT_EQ(first.sales[0].total, 3 * 1250);
  EXPECT_EQ(first.stopped, core::format_time_text((kStart + 60) * 1000));
  ASSERT_TRUE(first.port);

  // A read says it again; the page says it told the cashier: the news is not the cashier's any
  // more, and still the owner's. The sale waits until it is shown.
  EXPECT_TRUE(read(*cashier).stopped);
  auto told_now = read(*cashier, true);
  EXPECT_FALSE(told_now.stopped);
  EXPECT_FALSE(told_now.port);
  EXPECT_EQ(told_now.sales.size(), 1u);
  EXPECT_FALSE(read(*cashier).stopped);
  EXPECT_FALSE(read(*cashier).port);
  EXPECT_TRUE(read(*app).stopped);
  EXPECT_TRUE(read(*app).port);

  // A clean restart brings no news.
  note_clean_stop(data);
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  sign_in_both();
  EXPECT_FALSE(read(*app).stopped);
  EXPECT_FALSE(read(*cashier).stopped);
}

// Records swapped for a backup's at the start hold none of the last run's sales: none is named,
// even after an unclean stop; the run on the restored records names its own at the next start.
TEST_F(LastStop, RecordsRestoredAtTheStartNameNoneOfTheLastRunsSales) {
  ASSERT_TRUE(note_start(*app, data));
  const std::string before_restore = sale_at(30, cashier_id);
  clock->set_unix(kStart + 60);
  ASSERT_EQ(note_start(*app, data, true).value(), 0u);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{});
  const std::string after_restore = sale_at(90, cashier_id);
  clock->set_unix(kStart + 120);
  ASSERT_EQ(note_start(*app, data).value(), 1u);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{after_restore});
  (void)before_restore;
}

// A mark that does not read, found after the run stopped cleanly (left empty by a hand, say),
// names none of that run's sales: they were saved and answered. Nor does the start report an
// unclean stop. A mark found after an unclean stop still names its run's last sale.
TEST_F(LastStop, AMarkLeftAfterACleanStopNamesNothing) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the run's own mark, whole" : "an empty mark");
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    clock->set_unix(kStart);
    ASSERT_TRUE(note_start(*app, data));
    const std::string its_mark = platform::read_whole_file(data / RUNNING_MARK_FILE).value_or("");
    (void)sale_at(30, cashier_id);
    note_clean_stop(data);
    ASSERT_TRUE(platform::write_file(data / RUNNING_MARK_FILE, whole ? its_mark : ""));
    clock->set_unix(kStart + 60);
    ASSERT_EQ(note_start(*app, data).value(), 0u) << "the clean run's sale is named as cut off";
    sign_in_both();
    EXPECT_EQ(told(*cashier), std::vector<std::string>{});
    auto cut = sales_cut_off(*cashier, std::nullopt, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->stopped) << "no unclean stop to tell of";
  }

  // A later start's mark whose start file was never written is that run's own.
  note_clean_stop(data);
  const std::string later = sale_at(70, cashier_id);
  ASSERT_TRUE(platform::write_file(
      data / RUNNING_MARK_FILE, core::format_time_text((kStart + 65) * 1000) + " " +
                                    core::format_time_text((kStart + 75) * 1000) + " " +
                                    text("SELECT CAST(max(rowid) - 1 AS TEXT) FROM sales") + "\n"));
  clock->set_unix(kStart + 90);
  ASSERT_EQ(note_start(*app, data).value(), 1u);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{later});
  EXPECT_EQ(told(*cashier, {later}), std::vector<std::string>{});

  // This run is cut off and its mark left empty: its sale is named.
  const std::string cut_sale = sale_at(90, cashier_id);
  ASSERT_TRUE(platform::write_file(data / RUNNING_MARK_FILE, ""));
  clock->set_unix(kStart + 120);
  ASSERT_EQ(note_start(*app, data).value(), 1u);
  sign_in_both();
  EXPECT_EQ(told(*cashier), std::vector<std::string>{cut_sale});
}

// The list of sales that wait for their person, damaged (emptied, or garbage in it) after a
// start kept two of the cashier's sales there: the log says so, once, at the start or at the
// read that finds it, and what still reads is named. A start has nothing else to go by, and what
// the list named may be lost; while the run that wrote it goes on, it names again what it kept.
TEST_F(LastStop, AListOfWaitingSalesThatDoesNotReadIsLogged) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& kept)> damage;  // the new text of the file
    bool at_start;      // found by the next start, else by a read while the till runs
    size_t still_read;  // how many of the two sales still read
    std::string says;
  };
  const auto first_line = [](const std::string& kept) {
    return kept.substr(0, kept.find('\n') + 1);
  };
  const Case cases[] = {
      {"emptied, found at the start", [](const std::string&) { return std::string(); }, true, 0,
       "it is empty"},
      {"garbage, found at the start",
       [](const std::string&) { return std::string("\x01\xfe 9z --\n\n"); }, true, 0,
       "1 of its lines do not read"},
      {"one line of garbage, found by a read",
       [&](const std::string& kept) { return first_line(kept) + "garbage\n"; }, false, 1,
       "1 of its lines do not read"},
      {"emptied, found by a read", [](const std::string&) { return std::string(); }, false, 0,
       "it is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    ASSERT_TRUE(note_start(*app, data));
    clock->set_unix(kStart + 10);
    const std::string one = sale_at(20, cashier_id);
    const std::string two = sale_at(30, cashier_id);
    clock->set_unix(kStart + 60);
    ASSERT_EQ(note_start(*app, data).value(), 2u);
    const std::string kept = platform::read_whole_file(data / CUT_OFF_FILE).value_or("");
    ASSERT_NE(kept.find(one), std::string::npos);
    ASSERT_NE(kept.find(two), std::string::npos);

    auto log = std::make_shared<vantolo::testing::CaptureSink>();
    core::set_log_sinks({log});
    if (c.at_start) {
      note_clean_stop(data);
      ASSERT_TRUE(platform::write_file(data / CUT_OFF_FILE, c.damage(kept)));
      ASSERT_EQ(note_start(*app, data).value(), 0u);
    } else {
      ASSERT_TRUE(platform::write_file(data / CUT_OFF_FILE, c.damage(kept)));
    }
    sign_in_both();
    const size_t named = told(*cashier).size();
    EXPECT_EQ(told(*cashier).size(), named);
    core::set_log_sinks({});
    EXPECT_EQ(named, c.at_start ? c.still_read : 2) << "named, of the two";
    std::vector<std::string> warned;
    for (const auto& line : log->lines())
      if (line.level == spdlog::level::warn && line.text.find(CUT_OFF_FILE) != std::string::npos)
        warned.push_back(line.text);
    ASSERT_EQ(warned.size(), 1u) << "logged once";
    EXPECT_EQ(warned[0],
              "cut-off-sales in the data folder, the list of sales cut off by an unclean stop, is "
              "damaged (" +
                  c.says + "); sales waiting for their person may not be named to them (" +
                  std::to_string(c.still_read) + " still read" +
                  (c.at_start ? std::string()
                              : ", " + std::to_string(2 - c.still_read) +
                                    " named again from what this run kept") +
                  ")");
    if (!c.at_start) {
      // Shown, they are forgotten: a later damage names none of them again.
      const auto both = told(*cashier);
      EXPECT_EQ(told(*cashier, both), std::vector<std::string>{});
      ASSERT_TRUE(platform::write_file(data / CUT_OFF_FILE, "garbage\n"));
      EXPECT_EQ(told(*cashier), std::vector<std::string>{}) << "a sale shown is named again";
    }
    clock->set_unix(kStart);
  }
}

}  // namespace
}  // namespace vantolo::app::test
