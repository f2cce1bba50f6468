// Sync rounds between two tills and the real sync service on loopback (SQLite store).
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

using testing::Hub;

// Two tills of one shop: A set it up, both linked, both have had a first round.
struct TwoTills {
  // Members are destroyed in reverse order, so declaring the hub first keeps the service running
  // until both tills are gone.
  Hub hub;
  Till a, b;
  // The order matters: linking A needs the shop id that set_up_shop fills in, and B can join only
  // after A's round has pushed the shop and its owner. The checks are EXPECT because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  TwoTills() {
    a.set_up_shop();
    a.link(hub, a.shop_id, "A");
    auto ra = a.round();
    EXPECT_TRUE(ra) << ra.error().debug();
    b.join(hub, a);
    auto rb = b.round();
    EXPECT_TRUE(rb) << rb.error().debug();
  }

  void expect_same_rows() {
    for (const auto& t : core::SYNC_TABLES) EXPECT_EQ(a.rows(t), b.rows(t)) << t.name;
  }
};

TEST(SyncRound, ADayOfSalesOnOneTillReachesTheOtherWithIdenticalRows) {
  TwoTills t;
  ASSERT_GT(t.b.count("SELECT count(*) FROM users"), 0);
  // The stock outlasts the loop: each item gets 65 of the 130 sales at no more than 3 pieces, so
  // at most 195 leave the shelf.
  std::string soap = t.a.item("Soap", 1000), rice = t.a.item("Rice", 500);
  for (int i = 0; i < 130; ++i) t.a.sell(i % 2 ? soap : rice, 1 + i % 3);
  int64_t queued = t.a.count("SELECT count(*) FROM sync_outbox");
  ASSERT_GT(queued, 500);  // more than one push batch

  auto pushed = t.a.round();
  ASSERT_TRUE(pushed) << pushed.error().debug();
  EXPECT_EQ(pushed->pushed, static_cast<uint64_t>(queued));
  EXPECT_EQ(pushed->rejected, 0u);
  EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_outbox"), 0);

  // Moves B's clock past its first round, so the last_sync_at check below cannot be met by the
  // stamp that round left.
  t.b.clock->advance(60);
  auto pulled = t.b.round();
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(pulled->pulled, static_cast<uint64_t>(queued));
  EXPECT_EQ(t.b.count("SELECT count(*) FROM sales"), 130);
  t.expect_same_rows();
  EXPECT_EQ(t.b.state("last_sync_at"), std::to_string(t.b.clock->now_unix()));
  EXPECT_EQ(t.b.state("last_error"), std::nullopt);
  EXPECT_EQ(t.b.state("applying"), "0");
  // Nothing bounces back: what B applied is not queued, and a further round pulls nothing.
  EXPECT_EQ(t.b.count("SELECT count(*) FROM sync_outbox"), 0);
  auto again = t.b.round();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pulled, 0u);
  EXPECT_EQ(again->pushed, 0u);
}

TEST(SyncRound, APageRefusedHalfWayLeavesNothingBehindAndALaterRoundAppliesIt) {
  TwoTills t;
  std::string soap = t.a.item("Soap", 100);
  for (int i = 0; i < 10; ++i) t.a.sell(soap, 1);
  ASSERT_TRUE(t.a.round());
  // A cursor other than "0" shows that B has already pulled. The later equality then proves that
  // the failed round kept B's place, not merely that B had none.
  auto cursor = t.b.state("cursor");
  ASSERT_TRUE(cursor);
  ASSERT_NE(*cursor, "0");
  int64_t sales_before = t.b.count("SELECT count(*) FROM sales");
  // The string is copied out before the lambda's lock on A is released. OFFSET 5 skips five sale
  // lines, so the sixth of the ten is the one B will refuse.
  std::string line = [&] {
    auto g = t.a.shared->lock();
    return **g.conn().query_text("SELECT id FROM sale_items ORDER BY created_at LIMIT 1 OFFSET 5");
  }();
  // A TEMP trigger belongs to the connection and is not stored in the database file. RAISE(ABORT)
  // makes the insert of that one line fail; the round is expected to report the text without its
  // "vantolo: " prefix.
  t.b.exec("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON sale_items WHEN NEW.id = '" + line +
           "' BEGIN SELECT RAISE(ABORT, 'vantolo: refused for the test'); END");

  auto failed = t.b.round();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused for the test");
  // SQLite keeps foreign key enforcement per connection, so a failed round has to leave it on for
  // the writes that follow. The unchanged cursor below is what makes the next round ask for the
  // same rows again.
  EXPECT_EQ(t.b.count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(t.b.state("applying"), "0");
  EXPECT_EQ(t.b.state("cursor"), cursor);
  EXPECT_EQ(t.b.state("last_error"), "refused for the test");
  EXPECT_EQ(t.b.count("SELECT count(*) FROM sales"), sales_before);
  EXPECT_EQ(t.b.count("SELECT count(*) FROM sync_outbox"), 0);

  t.b.exec("DROP TRIGGER refuse_one");
  auto later = t.b.round();
  ASSERT_TRUE(later) << later.error().debug();
  EXPECT_EQ(t.b.state("last_error"), std::nullopt);
  EXPECT_NE(t.b.state("cursor"), cursor);
  t.expect_same_rows();
}

TEST(SyncRound, ANameMadeOnTwoTillsWhileApartFailsWithASentenceNamingTableAndValue) {
  TwoTills t;
  // The two names differ only in case, "Drinks" on A and "drinks" on B, and still collide. The
  // expected sentence quotes A's spelling, the one that arrives with the pull.
  ASSERT_TRUE(app::save_category(*t.a.app, std::nullopt, "Drinks"));
  t.b.exec("INSERT INTO categories (id, shop_id, name, created_at, updated_at, updated_by) VALUES "
           "('b-drinks', '" +
           t.a.shop_id +
           "', 'drinks', '2027-01-01T00:00:00.000Z', "
           "'2027-01-01T00:00:00.000Z', '" +
           t.b.device() + "')");
  ASSERT_TRUE(t.a.round());
  auto r = t.b.round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::AppError::Kind::Invalid);
  EXPECT_EQ(t.b.state("last_error"),
            "two tills each made a row of categories with the name \"Drinks\" while they were "
            "apart: rename it on one of them, then sync again");
  EXPECT_EQ(t.b.count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(t.b.state("applying"), "0");
}

TEST(SyncRound, ASecondCallerIsAnsweredBusyAndTouchesNothing) {
  TwoTills t;
  auto before = t.a.state("last_sync_at");
  t.a.clock->advance(100);
  // Holding sync_lock plays the part of a round already under way. Being busy is a successful
  // result with zero counts and the last field true, not an error. The clock moved first, so a
  // rewritten last_sync_at would show.
  std::lock_guard held(t.a.shared->services().sync_lock);
  auto r = t.a.round();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncSummary{0, 0, 0, 0, true}));
  EXPECT_EQ(t.a.state("last_sync_at"), before);
}

TEST(SyncRound, EveryEntryOfABatchLeavesTheOutboxSkippedOnesToo) {
  TwoTills t;
  // Neither entry leads to a row: one names an unknown table, the other a category that does not
  // exist. They count as zero pushed but must still leave the outbox, or they would stay queued
  // for good.
  t.a.exec("INSERT INTO sync_outbox (tbl, id) VALUES ('no_such_table', 'x'), ('categories', "
           "'gone')");
  auto r = t.a.round();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->pushed, 0u);
  EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_outbox"), 0);
}

TEST(SyncRound, ARemovedDeviceLosesItsTokenAndKeepsTheSentence) {
  TwoTills t;
  t.hub.sql_exec("UPDATE hub_devices SET revoked = 1 WHERE id = '" + t.b.device() + "'");
  auto r = t.b.round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::AppError::Kind::Disconnected);
  EXPECT_EQ(t.b.state("token"), std::nullopt);
  EXPECT_EQ(t.b.state("last_error"), r.error().message());
  EXPECT_FALSE(sync_configured(*t.b.shared));
}

TEST(SyncRound, AnUnlinkedTillIsToldItIsNotConnected) {
  Till till;
  auto r = till.round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not connected to the cloud");
  EXPECT_EQ(till.state("last_error"), "not connected to the cloud");
}

}  // namespace
}  // namespace vantolo::sync::test

namespace vantolo::sync::test {
namespace {

TEST(SyncRound, AnItemSoldBelowZeroOnTwoTillsIsFlaggedOnceForCounting) {
  TwoTills t;
  // Neither till oversells by what it knows: A sells 2 of 2 and B sells 1 of 2. Only when B pulls
  // A's sale does the stock come to 2 - 2 - 1 = -1, and B raises the flag.
  std::string soap = t.a.item("Soap", 2);
  ASSERT_TRUE(t.a.round());
  ASSERT_TRUE(t.b.round());
  ASSERT_TRUE(app::sign_in(*t.b.app, t.a.owner_id, "1234"));
  t.a.sell(soap, 2);
  t.b.sell(soap, 1);
  ASSERT_TRUE(t.a.round());
  auto r = t.b.round();
  ASSERT_TRUE(r) << r.error().debug();
  const std::string flags =
      "SELECT count(*) FROM count_flags WHERE reason = 'sold_on_two_tills' AND item_id = '" + soap +
      "'";
  EXPECT_EQ(t.b.count(flags), 1);
  // The flag is this till's own write: it leaves with the next round.
  EXPECT_EQ(t.b.count("SELECT count(*) FROM sync_outbox WHERE tbl = 'count_flags'"), 1);
  // One more sale takes the item to -2 on B, which must not add a second flag.
  t.a.sell(soap, 1);
  ASSERT_TRUE(t.a.round());
  ASSERT_TRUE(t.b.round());
  EXPECT_EQ(t.b.count(flags), 1);
}

}  // namespace
}  // namespace vantolo::sync::test
