// The synced writers on a linked till's real database: the row carries this device's stamp, the
// outbox trigger queues it, a later change moves updated_at but never created_at, and an upsert
// that meets its row keeps the row's birth while taking the new values.
#include "app/synced_write.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_fixture.hpp"

namespace vantolo::app {
namespace {

// What a reader of a call site sees run.
static_assert(synced_insert_sql<"categories", "id, shop_id, name"> ==
              "INSERT INTO categories (id, shop_id, name, created_at, updated_at, updated_by) "
              "VALUES (?1, ?2, ?3, ?4, ?4, ?5)");

// Both tests work on one shop and one device, whose ids are read once here, and compare whole
// stamps rather than single columns. Each helper takes the database itself through `shared`, so
// the test bodies hold no lock when they call one.
class SyncedWriteTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    set_up_shop();
    auto g = shared->lock();
    auto d = g.conn().query_text("SELECT device_id FROM device_local WHERE id = 1");
    auto s = g.conn().query_text("SELECT shop_id FROM device_local WHERE id = 1");
    // Two checks per value: the query has to succeed, and the column has to hold something before
    // it is dereferenced below.
    ASSERT_TRUE(d && *d && s && *s);
    device_id = **d;
    shop_id = **s;
    // Linked: the triggers queue this device's writes from now on.
    ASSERT_TRUE(g.conn().exec("INSERT INTO sync_state (key, value) VALUES ('token', 't')"));
  }

  struct Stamp {
    std::string created_at, updated_at, updated_by;
    bool operator==(const Stamp&) const = default;
  };
  // The table and id are spliced straight into the SQL, so pass plain literals only. A failed
  // query, missing row or NULL column records a test failure and reads as "", so the caller's
  // comparison still runs.
  Stamp stamp(const std::string& table, const std::string& id) {
    auto g = shared->lock();
    auto text = [&](const std::string& col) {
      auto v = g.conn().query_text("SELECT " + col + " FROM " + table + " WHERE id = '" + id + "'");
      EXPECT_TRUE(v && *v) << table << "." << col;
      return v && *v ? **v : "";
    };
    return Stamp{text("created_at"), text("updated_at"), text("updated_by")};
  }
  // Runs a write that touches no row, just to read the time a write gets from its context. It
  // matches the stamps of later writes as long as the clock is not advanced in between.
  std::string at_now() {
    auto at = shared->write([](WriteCtx& ctx) -> core::Result<std::string> { return ctx.at; });
    EXPECT_TRUE(at);
    return at.value_or("");
  }

  std::string shop_id, device_id;
};

TEST_F(SyncedWriteTest, EachWriteStampsTheRowWithThisDeviceAndQueuesIt) {
  const std::string born = at_now();
  ASSERT_TRUE(shared->write([&](WriteCtx& ctx) {
    return insert_synced<"categories", "id, shop_id, name">(ctx, "cat-1", shop_id, "Syrups");
  }));
  EXPECT_EQ(stamp("categories", "cat-1"), (Stamp{born, born, device_id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'categories' AND id = 'cat-1'"), 1);

  clock->advance(60);
  const std::string later = at_now();
  // If both times were equal, the next stamp check could not tell a moved updated_at from an
  // untouched one.
  ASSERT_NE(later, born);
  ASSERT_TRUE(shared->write([&](WriteCtx& ctx) {
    // Arguments bind by number, not by their place in the text: ?1 is cat-1, ?2 is Tablets, ?3 is
    // the shop.
    return update_synced<"categories", "name = ?2", "id = ?1 AND shop_id = ?3">(ctx, "cat-1",
                                                                                "Tablets", shop_id);
  }));
  EXPECT_EQ(stamp("categories", "cat-1"), (Stamp{born, later, device_id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE id = 'cat-1' AND name = 'Tablets'"), 1);
  // Still one entry after an insert and an update of the same row, with nothing cleared in
  // between.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'categories'"), 1);
}

TEST_F(SyncedWriteTest, AnUpsertThatMeetsItsRowKeepsItsBirthAndTakesTheNewValues) {
  const std::string born = at_now();
  const std::string photo = "data:image/jpeg;base64,AAAA";
  auto write_photo = [&](std::optional<std::string> p) {
    return shared->write([&](WriteCtx& ctx) {
      // The id decides whether the row is met. Clearing deleted_at in the update part brings a
      // removed row back.
      return upsert_synced<"item_photos", "id, shop_id, photo", "id",
                           "photo = excluded.photo, deleted_at = NULL">(ctx, "item-1", shop_id, p);
    });
  };
  ASSERT_TRUE(shared->write([&](WriteCtx& ctx) {
    return insert_synced<"items", "id, shop_id, name, sell_price">(ctx, "item-1", shop_id, "Cough",
                                                                   int64_t{500});
  }));
  ASSERT_TRUE(write_photo(photo));
  EXPECT_EQ(stamp("item_photos", "item-1"), (Stamp{born, born, device_id}));

  // Taken away on another till: the row arrives marked removed, written by that till.
  {
    auto g = shared->lock();
    // Plain SQL goes round the synced writers, so updated_at stays at born and updated_by really
    // differs from this device before the upsert.
    ASSERT_TRUE(g.conn().exec("UPDATE item_photos SET deleted_at = updated_at, updated_by = "
                              "'other-till' WHERE id = 'item-1'"));
    // Emptied so that the single entry counted at the end can only come from the upsert.
    ASSERT_TRUE(g.conn().exec("DELETE FROM sync_outbox"));
  }
  clock->advance(60);
  const std::string later = at_now();
  ASSERT_TRUE(write_photo(std::nullopt));
  // created_at stays at born, while later and this device replace born and other-till.
  EXPECT_EQ(stamp("item_photos", "item-1"), (Stamp{born, later, device_id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_photos WHERE id = 'item-1' AND photo IS NULL AND "
                  "deleted_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'item_photos'"), 1);
}

}  // namespace
}  // namespace vantolo::app
