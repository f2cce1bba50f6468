// The outbox as the triggers fill it, and the statements the round runs on it.
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

// Each case starts a fresh till and runs an insert, then an update, on the same row. The expected
// count is the same after both: a queued row has 1 entry after the insert and still 1 after the
// update, because a second change does not add a second entry.
TEST(Outbox, QueuesOnlyThisDevicesWritesWhileLinkedAndNotApplying) {
  struct Case {
    const char* name;
    std::optional<std::string> token;  // none: not linked
    bool own = true;                   // updated_by is this device
    bool applying = false;
    int64_t entries;
  };
  const Case cases[] = {
      {"own write, linked", "t0k3n", true, false, 1},
      {"own write, linked with an empty token", "", true, false, 1},
      {"own write, not linked", std::nullopt, true, false, 0},
      {"another device's write, linked", "t0k3n", false, false, 0},
      {"another device's write, not linked", std::nullopt, false, false, 0},
      {"own write while applying", "t0k3n", true, true, 0},
  };
  for (const auto& c : cases) {
    Till till;
    till.set_up_shop();
    // Empties the queue so that the counts below cover the category row alone.
    till.exec("DELETE FROM sync_outbox");
    if (c.token) till.set_state("token", *c.token);
    std::string by = c.own ? till.device() : "other-device";
    for (const char* verb : {"insert", "update"}) {
      auto r = till.shared->write([&](app::WriteCtx& ctx) -> core::Status {
        // The flag is set on the same connection and in the same write as the row change, so the
        // triggers see it when the statement runs.
        if (c.applying) VANTOLO_TRY(app::set_sync_state(ctx.conn, "applying", "1"));
        // Compared as std::string because == on two const char* would compare addresses, not text.
        if (std::string(verb) == "insert")
          VANTOLO_TRY(
              db::execute(ctx.conn,
                          "INSERT INTO categories (id, shop_id, name, created_at, "
                          "updated_at, updated_by) VALUES ('cat', ?1, 'Drinks', 't', 't', ?2)",
                          till.shop_id, by));
        else
          VANTOLO_TRY(db::execute(ctx.conn,
                                  "UPDATE categories SET name = 'Soft drinks', updated_by = ?1 "
                                  "WHERE id = 'cat'",
                                  by));
        if (c.applying) VANTOLO_TRY(app::set_sync_state(ctx.conn, "applying", "0"));
        return core::Status{};
      });
      ASSERT_TRUE(r) << c.name;
      // The total and the count for this one row must agree, so an extra entry for some other row
      // fails the case too.
      EXPECT_EQ(till.count("SELECT count(*) FROM sync_outbox"), c.entries) << c.name << " " << verb;
      EXPECT_EQ(
          till.count("SELECT count(*) FROM sync_outbox WHERE tbl = 'categories' AND id = 'cat'"),
          c.entries)
          << c.name << " " << verb;
    }
  }
}

TEST(Outbox, AChangedRowMovesToTheBackAndSeqIsNeverUsedTwice) {
  Till till;
  till.set_up_shop();
  till.set_state("token", "t");
  till.exec("DELETE FROM sync_outbox");
  auto insert = [&](const std::string& id) {
    till.exec("INSERT INTO categories (id, shop_id, name, created_at, updated_at, updated_by) "
              "VALUES ('" +
              id + "', '" + till.shop_id + "', '" + id + "', 't', 't', '" + till.device() + "')");
  };
  insert("a");
  insert("b");
  // These updates leave updated_by as this device, so both reach the outbox. The entry for a must
  // end up behind b, still as a single entry.
  for (int i = 0; i < 2; ++i)
    till.exec("UPDATE categories SET updated_at = 'u" + std::to_string(i) + "' WHERE id = 'a'");
  EXPECT_EQ(till.count("SELECT count(*) FROM sync_outbox WHERE id = 'a'"), 1);
  EXPECT_EQ(till.count("SELECT max(seq) FROM sync_outbox"),
            till.count("SELECT seq FROM sync_outbox WHERE id = 'a'"));

  auto g = till.shared->lock();
  auto entries = oldest_outbox_entries(g.conn(), 500);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, "b");
  // The entry for a holds the highest seq given so far. Once it is deleted, numbering by the
  // highest remaining seq plus one could go backwards: with b at 2 and a at 4, the next would be
  // 3. The last check requires more than 4.
  int64_t top = entries->back().seq;
  ASSERT_TRUE(execute_int_param(g.conn(), DELETE_OUTBOX_ENTRY, top));
  // The SQL has two parameters and one value is passed, so the helper must report failure. The
  // entry for b is then the one left.
  EXPECT_FALSE(
      execute_int_param(g.conn(), "DELETE FROM sync_outbox WHERE seq = ?1 OR seq = ?2", 1));
  EXPECT_EQ(*sync_outbox_count(g.conn()), 1);
  g.conn().exec("UPDATE categories SET updated_at = 'v' WHERE id = 'a'").value();
  auto after = oldest_outbox_entries(g.conn(), 500);
  EXPECT_GT(after->back().seq, top);
}

TEST(Outbox, ALinkNeedsBothTheAddressAndTheToken) {
  Till till;
  EXPECT_FALSE(sync_configured(*till.shared));
  till.set_state("server_url", "http://10.0.0.5:8787");
  EXPECT_FALSE(sync_configured(*till.shared));
  // Two layers are checked: the load itself succeeds, and the optional inside it is empty. An
  // address without a token is no link, not an error.
  auto none = load_sync_link(*till.shared);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  till.set_state("token", "t");
  EXPECT_TRUE(sync_configured(*till.shared));
  {
    // The block releases the lock before sync_configured is called on the same shared object.
    auto g = till.shared->lock();
    ASSERT_TRUE(delete_sync_state(g.conn(), "token"));
    // The second delete finds no row and must still succeed.
    ASSERT_TRUE(delete_sync_state(g.conn(), "token"));
  }
  EXPECT_FALSE(sync_configured(*till.shared));
}

TEST(Outbox, TheCursorReadsOnlyAsASignedDecimal) {
  struct Case {
    std::optional<std::string> stored;
    int64_t cursor;
  };
  // The whole text has to be one number with at most one sign, so a space on either side gives 0.
  // The largest int64 reads as itself, while one more gives 0 rather than being clamped. A bad
  // value therefore reads the same as no stored cursor.
  const Case cases[] = {{std::nullopt, 0},
                        {"42", 42},
                        {"+42", 42},
                        {"-3", -3},
                        {" 42", 0},
                        {"42 ", 0},
                        {"+", 0},
                        {"-", 0},
                        {"abc", 0},
                        {"", 0},
                        {"9223372036854775808", 0},
                        {"9223372036854775807", 9223372036854775807},
                        {"+-1", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(read_cursor(c.stored), c.cursor) << c.stored.value_or("none");
}

}  // namespace
}  // namespace vantolo::sync::test
