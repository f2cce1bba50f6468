// How the last run ended, for the people who sold in it: an unclean stop and a port change are
// told to each person until a page says it told them; a clean stop brings no news; and the list of
// cut-off sales an earlier version kept in the data folder is folded, once, into the unseen record.
#include "app/sales/last_stop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/people/session.hpp"
#include "app/sales/unseen.hpp"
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

  CutOff news(App& who, std::optional<bool> noted = std::nullopt) {
    auto cut = sales_cut_off(who, noted);
    EXPECT_TRUE(cut) << (cut ? "" : cut.error().debug());
    return cut.value_or(CutOff{});
  }

  std::vector<std::string> unseen_ids(App& who) {
    auto u = unseen_sales(who);
    EXPECT_TRUE(u) << (u ? "" : u.error().debug());
    std::vector<std::string> ids;
    if (u)
      for (const auto& s : u->sales) ids.push_back(s.id);
    return ids;
  }

  std::filesystem::path data;
};

TEST_F(LastStop, AnUncleanStopAndAPortChangeAreToldToEachPersonUntilTheirPageNotesIt) {
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(data / RUNNING_MARK_FILE));
  sign_in_both();
  EXPECT_FALSE(news(*cashier).stopped) << "a first start cut nothing off";

  // Killed: no clean stop.
  clock->set_unix(kStart + 60);
  ASSERT_TRUE(note_start(*app, data));
  note_port_moved(*app, 8123, 8124);
  sign_in_both();
  const auto first = news(*cashier);
  EXPECT_EQ(first.stopped, core::format_time_text((kStart + 60) * 1000));
  ASSERT_TRUE(first.port);
  EXPECT_EQ(first.port->taken, 8123);
  EXPECT_EQ(first.port->served, 8124);
  EXPECT_TRUE(news(*cashier).stopped) << "a read forgets nothing";

  // Signed out, nothing is answered or noted.
  sign_out(*cashier);
  EXPECT_EQ(sales_cut_off(*cashier, true).error().code(), "signed_out");
  sign_in_both();
  EXPECT_TRUE(news(*cashier).stopped);

  // The page told the cashier: the news is not the cashier's any more, and still the owner's.
  const auto told = news(*cashier, true);
  EXPECT_FALSE(told.stopped);
  EXPECT_FALSE(told.port);
  EXPECT_FALSE(news(*cashier).stopped);
  EXPECT_TRUE(news(*app).stopped);
  EXPECT_TRUE(news(*app).port);

  // A clean restart brings no news.
  note_clean_stop(data);
  EXPECT_FALSE(std::filesystem::exists(data / RUNNING_MARK_FILE));
  ASSERT_TRUE(note_start(*app, data));
  sign_in_both();
  EXPECT_FALSE(news(*app).stopped);
  EXPECT_FALSE(news(*cashier).stopped);
}

// A mark that does not read, found after the run stopped cleanly (left empty by a hand, say),
// tells of no unclean stop; the same mark after an unclean stop does, as does a folder put in
// its place (logged, and replaced by the mark).
TEST_F(LastStop, AMarkThatDoesNotReadTellsOfAnUncleanStopOnlyWhenTheRunDidNotStopCleanly) {
  struct Case {
    const char* name;
    bool clean;
    bool folder;
  };
  const Case cases[] = {
      {"an empty mark after a clean stop", true, false},
      {"an empty mark after an unclean stop", false, false},
      {"a folder for the mark after an unclean stop", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    ASSERT_TRUE(note_start(*app, data));
    if (c.clean) note_clean_stop(data);
    std::filesystem::remove(data / RUNNING_MARK_FILE);
    if (c.folder)
      std::filesystem::create_directories(data / RUNNING_MARK_FILE / "inside");
    else
      ASSERT_TRUE(platform::write_file(data / RUNNING_MARK_FILE, ""));
    clock->set_unix(kStart + 60);
    ASSERT_TRUE(note_start(*app, data));
    sign_in_both();
    EXPECT_EQ(news(*cashier).stopped.has_value(), !c.clean);
    EXPECT_TRUE(std::filesystem::is_regular_file(data / RUNNING_MARK_FILE));
    clock->set_unix(kStart);
  }
}

// An earlier version kept the sales an unclean stop cut off in a list in the data folder. The
// first start that finds it writes each sale of this till it names unseen, to the person who made
// it, and removes it: nothing it named is lost by the update, nothing is named twice, and a line
// that does not read is logged.
TEST_F(LastStop, AListLeftByAnEarlierVersionIsFoldedIntoTheUnseenRecordOnce) {
  const std::string cashiers = sale_at(30, cashier_id);
  const std::string owners = sale_at(40, owner_id);
  const std::string other_till = sale_at(50, cashier_id, "another-till");
  const std::string already = sale_at(60, cashier_id);
  exec("INSERT INTO unseen_sales (sale_id, user_id, business_date) VALUES ('" + already + "', '" +
       cashier_id + "', '" + today() + "')");
  const std::string old = sale_at(-13 * 3600, cashier_id);
  const auto line = [](const std::string& sale, const std::string& user, int64_t at) {
    return sale + " " + user + " " + core::format_time_text((kStart + at) * 1000) + "\n";
  };
  const std::string list = line(cashiers, cashier_id, 30) + line(owners, owner_id, 40) +
                           line(other_till, cashier_id, 50) + line(already, cashier_id, 60) +
                           line(old, cashier_id, -13 * 3600) +
                           line(owners, cashier_id, 40) +  // not the cashier's sale
                           line("no-such-sale", cashier_id, 45) + "garbage\n";
  ASSERT_TRUE(platform::write_file(data / CUT_OFF_FILE, list));
  clock->set_unix(kStart + 120);

  auto log = std::make_shared<vantolo::testing::CaptureSink>();
  core::set_log_sinks({log});
  ASSERT_EQ(note_start(*app, data).value(), 2u);
  core::set_log_sinks({});
  EXPECT_FALSE(std::filesystem::exists(data / CUT_OFF_FILE));
  sign_in_both();
  EXPECT_EQ(unseen_ids(*cashier), (std::vector<std::string>{cashiers, already}));
  EXPECT_EQ(unseen_ids(*app), std::vector<std::string>{owners});
  size_t warned = 0;
  for (const auto& l : log->lines())
    if (l.level == spdlog::level::warn &&
        l.text == "cut-off-sales in the data folder, the list of sales cut off by an unclean "
                  "stop, is damaged (1 of its lines do not read); the sales it named may not be "
                  "named to their people (7 still read)")
      ++warned;
  EXPECT_EQ(warned, 1u);

  // Found again (a start cut short before it went): nothing is named twice.
  ASSERT_TRUE(platform::write_file(data / CUT_OFF_FILE, list));
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM unseen_sales"), 3);

  // Records restored at this start hold none of its sales: the list goes, nothing is folded.
  ASSERT_TRUE(sale_seen(*cashier, cashiers));
  ASSERT_TRUE(platform::write_file(data / CUT_OFF_FILE, list));
  ASSERT_EQ(note_start(*app, data, true).value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data / CUT_OFF_FILE));
  EXPECT_EQ(unseen_ids(*cashier), std::vector<std::string>{already});

  // A folder in its place is logged and taken away; the start goes on.
  std::filesystem::create_directories(data / CUT_OFF_FILE / "inside");
  ASSERT_EQ(note_start(*app, data).value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data / CUT_OFF_FILE));
}

}  // namespace
}  // namespace vantolo::app::test
