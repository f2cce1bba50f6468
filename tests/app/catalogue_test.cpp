// One item's page in pharmacy mode over the real App: batches first expiry first with their days,
// states and values, the ledger's review marks and missing people, what a cashier is not shown,
// another shop's item looking like no item, and the array forms of the item records.
#include "app/stock/catalogue.hpp"

#include <gtest/gtest.h>

#include "app/people/session.hpp"
#include "app_fixture.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"

namespace vantolo::app::test {
namespace {

// Checks what an item's detail page shows, using rows written straight into the app's database,
// and how the item records are read from JSON arrays. The fixture sets up a shop with its owner
// and one item, then works out today, yesterday and a date 365 days ahead from the fixture's start
// time. Tests add batches, movements, flags and reviews by SQL and read them back through
// item_detail, first as the owner and then as a cashier. Another test covers items that must read
// as absent, and the array test needs no shop at all.
class ItemPage : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto s = setup_shop(*app, SetupInput{"Kings", "", "", "Owner", "1234", true});
    ASSERT_TRUE(s) << s.error().debug();
    owner_id = s->user_id;
    ItemInput in;
    in.name = "Amoxil";
    in.base_unit = "capsule";
    in.cost_price = 40'000;
    in.sell_price = 500;
    in.reorder_level = 15;
    // The closing 0 is the opening stock, so the quantities a test finds later come from the
    // movements it wrote itself.
    auto id = save_item(*app, SaveItem{std::nullopt, in, 0});
    ASSERT_TRUE(id) << id.error().debug();
    item_id = *id;
    today = core::date_text_of(kStart * 1000);
    // Going through a day number lets day - 1 and day + 365 cross month and year ends without any
    // calendar work here.
    int64_t day = *core::day_number(today);
    yesterday = core::format_date_text(day - 1);
    next_year = core::format_date_text(day + 365);
  }

  // The guard lasts just for this call, so the connection is not held while the app's own
  // functions run. A failed ASSERT here marks the test as failed but returns from this helper
  // alone; the test body carries on.
  void exec(const std::string& sql) {
    auto g = shared->lock();
    ASSERT_TRUE(g.conn().exec(sql)) << sql;
  }

  // A numbered batch of the item with its one receipt.
  void batch(const std::string& id, const std::string& expiry, const std::string& cost, int64_t qty,
             const std::string& received, const std::string& movement_cost,
             const std::string& source, const std::string& user) {
    // expiry, cost and movement_cost go into the SQL as they stand, so a caller passes NULL, a
    // bare number or a text already in quotes. The id, times, source and user get their quotes
    // here. Selecting from items supplies the right shop_id.
    exec("INSERT INTO batches (id, shop_id, item_id, batch_no, expiry_date, cost_price, "
         "received_at, created_at, updated_at) SELECT '" +
         id + "', shop_id, id, 'L-" + id + "', " + expiry + ", " + cost + ", '" + received +
         "', '" + received + "', '" + received + "' FROM items WHERE id = '" + item_id + "'");
    // With no receipt the batch exists but holds nothing, which is how b-late gets its quantity of
    // 0.
    if (qty == 0) return;
    // A person whose row is gone can only be written with the foreign keys off.
    exec("PRAGMA foreign_keys = OFF; INSERT INTO stock_movements (id, shop_id, item_id, batch_id, "
         "type, qty, unit_cost, cost_source, user_id, device_id, created_at, updated_at) SELECT "
         "'m-" +
         id + "', shop_id, id, '" + id + "', 'receive', " + std::to_string(qty) + ", " +
         movement_cost + ", '" + source + "', '" + user + "', 'dev', '" + received + "', '" +
         received + "' FROM items WHERE id = '" + item_id + "'; PRAGMA foreign_keys = ON;");
  }

  std::string item_id, today, yesterday, next_year;
};

TEST_F(ItemPage, PharmacyBatchesComeFirstExpiryFirstWithDaysStatesAndValues) {
  // The batches are written out of expiry order, so the order checked below cannot come from the
  // order of insertion.
  batch("b-late", "'" + next_year + "'", "NULL", 0, "2027-01-01T00:00:00.000Z", "0", "entered",
        owner_id);
  batch("b-undated", "NULL", "NULL", 2, "2027-01-03T00:00:00.000Z", "40000", "entered", "gone");
  // A cost_source of last_cost is what later marks this receipt as awaiting review; the other
  // receipts say entered.
  batch("b-today", "'" + today + "'", "NULL", 10, "2027-01-02T00:00:00.000Z", "50000", "last_cost",
        owner_id);
  batch("b-old", "'" + yesterday + "'", "30000", 5, "2027-01-01T00:00:00.000Z", "30000", "entered",
        owner_id);
  // Sold at zero from the unnumbered stock batch.
  exec("INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
       "user_id, device_id, created_at, updated_at) SELECT 'm-sale', b.shop_id, b.item_id, b.id, "
       "'sale', -3, 0, '" +
       owner_id +
       "', 'dev', '2027-01-04T00:00:00.000Z', "
       "'2027-01-04T00:00:00.000Z' FROM batches b WHERE b.item_id = '" +
       item_id + "' AND b.batch_no IS NULL");

  // The SELECT has no WHERE because the item from SetUp is the one row in items; a second item
  // would give two flags with the id f1.
  exec("INSERT INTO count_flags (id, shop_id, item_id, reason, created_at, updated_at) SELECT "
       "'f1', shop_id, id, 'sold_at_zero', '2027-01-04T00:00:00.000Z', 'x' FROM items");

  auto d = item_detail(*app, item_id);
  ASSERT_TRUE(d) << d.error().debug();
  // The page and the list work the item out the same way.
  auto listed = list_items(*app);
  ASSERT_TRUE(listed) << listed.error().debug();
  // Comparing the written JSON covers every field the record writes, so a figure worked out
  // differently in the list shows up here.
  EXPECT_EQ(core::write_json(listed->at(0)).dump(), core::write_json(d->item).dump());
  EXPECT_TRUE(d->item.needs_count);
  // 5 expired + 10 for today + 2 undated - 3 oversold = 14.
  EXPECT_EQ(d->item.on_hand, 14);
  // 10 + 2 = 12: the expired 5 are left out, and the -3 of the stock batch is not taken off the
  // other batches.
  EXPECT_EQ(d->item.sellable, 12) << "today's batch still sells";
  EXPECT_EQ(d->item.expired_qty, 5);
  // The earliest date among batches with stock counts even when it has passed.
  EXPECT_EQ(d->item.next_expiry, yesterday);
  EXPECT_EQ(d->item.expiry_state, ExpiryState::Expired);
  // Both 14 on hand and 12 sellable are under the reorder level of 15.
  EXPECT_TRUE(d->item.low);

  // The expected lines in page order. The id "stock" stands for the unnumbered batch, whose real
  // id the test does not know, so the loop checks its missing batch_no instead of its id. A batch
  // expiring today has 0 days left and is Expiring, not yet Expired.
  struct Want {
    std::string id;
    std::optional<int64_t> days_left;
    ExpiryState state;
    int64_t on_hand;
  } want[] = {{"b-old", -1, ExpiryState::Expired, 5},
              {"b-today", 0, ExpiryState::Expiring, 10},
              {"b-undated", std::nullopt, ExpiryState::Ok, 2},
              {"stock", std::nullopt, ExpiryState::Ok, -3}};
  // This must stop the test on a mismatch, since the loop below indexes batches by the length of
  // want.
  ASSERT_EQ(d->batches.size(), std::size(want)) << "a batch of 0 is left out";
  for (size_t i = 0; i < std::size(want); ++i) {
    const BatchLine& b = d->batches[i];
    if (want[i].id != "stock") {
      EXPECT_EQ(b.id, want[i].id) << i;
    }
    EXPECT_EQ(b.batch_no.has_value(), want[i].id != "stock") << i;
    EXPECT_EQ(b.days_left, want[i].days_left) << i;
    EXPECT_EQ(b.state, want[i].state) << i;
    EXPECT_EQ(b.on_hand, want[i].on_hand) << i;
  }
  // The batch's own cost, else the ledger's moving average; nothing for stock below one.
  EXPECT_EQ(d->batches[0].unit_cost, 30'000);
  // Costs are held in hundredths of the unit that values use: 30000 * 5 / 100 = 1500.
  EXPECT_EQ(d->batches[0].value, 1'500);
  // Neither batch has a cost of its own, so both must fall back to the same average.
  EXPECT_EQ(d->batches[1].unit_cost, d->batches[3].unit_cost);
  EXPECT_EQ(d->batches[1].value, *d->batches[1].unit_cost * 10 / 100);
  EXPECT_EQ(d->batches[3].value, 0);

  // Three receipts and one sale; b-late wrote no movement. The lines run newest first, so index 0
  // is the sale of 4 January and index 2 is m-b-today of 2 January.
  ASSERT_EQ(d->ledger.size(), 4u);
  EXPECT_EQ(d->ledger[0].kind, MovementType::Sale);
  // The newest line carries the balance after every movement: 5 + 10 + 2 - 3 = 14.
  EXPECT_EQ(d->ledger[0].balance, 14);
  EXPECT_EQ(d->ledger[1].who, std::nullopt) << "a person whose row is gone";
  for (const LedgerLine& l : d->ledger) EXPECT_EQ(l.awaiting_review, l.id == "m-b-today") << l.id;

  // A review clears the mark and its cost stands in the line.
  exec("INSERT INTO cost_reviews (id, shop_id, movement_id, unit_cost, user_id, created_at, "
       "updated_at) SELECT 'r1', id, 'm-b-today', 45000, '" +
       owner_id + "', created_at, created_at FROM shops");
  d = item_detail(*app, item_id);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->ledger[2].awaiting_review);
  // The movement row still says 50000; the line shows the reviewed 45000 in its place.
  EXPECT_EQ(d->ledger[2].unit_cost, 45'000);

  std::string cashier = add("Musa", Role::Cashier, "1357");
  // Signing in replaces the owner on the same app, so the reads from here on are a cashier's.
  ASSERT_TRUE(sign_in(*app, cashier, "1357"));
  d = item_detail(*app, item_id);
  ASSERT_TRUE(d);
  for (const BatchLine& b : d->batches) {
    EXPECT_EQ(b.unit_cost, std::nullopt);
    EXPECT_EQ(b.value, std::nullopt);
  }
  EXPECT_EQ(d->ledger[2].unit_cost, std::nullopt);
  EXPECT_EQ(d->item.avg_cost, std::nullopt);
  // Costs and values are withheld, yet the batches themselves stay listed.
  EXPECT_EQ(d->batches.size(), 4u);
}

TEST_F(ItemPage, AnotherShopsItemOrARemovedOneIsNoItem) {
  exec("INSERT INTO shops (id, name, created_at, updated_at) VALUES ('other shop', 'Other', "
       "'x', 'x')");
  exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES "
       "('theirs', 'other shop', 'Theirs', 100, 'x', 'x')");
  // Picking the shop that is not 'other shop' files the removed item under the signed-in shop, so
  // its deleted_at is what hides it.
  exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at, deleted_at) "
       "SELECT 'removed', id, 'Removed', 100, 'x', 'x', 'x' FROM shops "
       "WHERE id <> 'other shop'");
  // Reading, saving and setting a photo give the same answer for a foreign, a removed and an
  // unknown id, so the message does not tell whether the id exists elsewhere.
  for (const char* id : {"theirs", "removed", "nothing"}) {
    auto d = item_detail(*app, id);
    ASSERT_FALSE(d) << id;
    EXPECT_EQ(d.error().message(), "item not found") << id;
    ItemInput in;
    in.name = "Renamed";
    in.base_unit = "piece";
    auto saved = save_item(*app, SaveItem{std::string(id), in, 0});
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().message(), "item not found") << id;
    EXPECT_EQ(set_item_photo(*app, id, std::nullopt).error().message(), "item not found");
  }
  // A removed item's name is free again; its barcode still counts as a code in use.
  exec("UPDATE items SET barcode = '2000000000015' WHERE id = 'removed'");
  ItemInput in;
  in.name = "removed";
  in.base_unit = "piece";
  EXPECT_TRUE(save_item(*app, SaveItem{std::nullopt, in, 0}));
  // The code held by the removed row is passed over and the following one is given.
  EXPECT_EQ(*new_item_code(*app), "2000000000022");
}

// The array forms hold the fields in order; the prices added to items later (pack and wholesale)
// and a new item's opening stock may be left off the end, nothing before them may.
TEST(ItemRecords, ArraysMayLeaveOffOnlyTheTrailingOptionalFields) {
  // The thirteen fields every array must hold, up to rx_only.
  const std::string first13 =
      R"("Soap", null, null, null, "bar", "600123", "piece", "box", 12, 40000, 500, 5, true)";
  // The two prices are compared only when refusal is empty.
  struct Case {
    std::string array;
    std::optional<int64_t> pack_price;
    std::optional<int64_t> wholesale_price;
    std::string refusal;  // empty: read
  };
  // The refusals name the full 15 fields even though 13 are enough. Types are strict: the integer
  // 1 is not taken as true, and 5.5 is not cut down to 5.
  const Case items[] = {
      {"[" + first13 + ", 5500, 450]", 5500, 450, ""},
      {"[" + first13 + ", 5500]", 5500, std::nullopt, ""},
      {"[" + first13 + ", null, null]", std::nullopt, std::nullopt, ""},
      {"[" + first13 + "]", std::nullopt, std::nullopt, ""},
      {R"(["Soap", null, null, null, "bar", "600123", "piece", "box", 12, 40000, 500, 5])",
       {},
       {},
       "invalid length 12, expected struct ItemInput with 15 elements"},
      {R"(["Soap"])", {}, {}, "invalid length 1, expected struct ItemInput with 15 elements"},
      {"[" + first13 + ", 5500, 450, 1]",
       {},
       {},
       "invalid length 16, expected fewer elements in array"},
      {R"(["Soap", null, null, null, "bar", "600123", "piece", "box", 12, 40000, 500, 5, 1])",
       {},
       {},
       "invalid type: integer `1`, expected a boolean"},
      {"[" + first13 + ", 5.5]", {}, {}, "invalid type: floating point `5.5`, expected i64"},
  };
  for (const Case& c : items) {
    auto r = core::read_json<ItemInput>(nlohmann::json::parse(c.array));
    if (!c.refusal.empty()) {
      // A read that wrongly succeeds gives an empty text here, which cannot equal the expected
      // refusal, so the case fails.
      EXPECT_EQ(r ? "" : r.error(), c.refusal) << c.array;
      continue;
    }
    ASSERT_TRUE(r) << c.array << ": " << r.error();
    EXPECT_EQ(r->name, "Soap");
    EXPECT_EQ(r->form, "bar");
    EXPECT_EQ(r->barcode, "600123");
    EXPECT_EQ(r->pack_size, 12);
    EXPECT_EQ(r->reorder_level, 5);
    EXPECT_TRUE(r->rx_only);
    EXPECT_EQ(r->pack_price, c.pack_price) << c.array;
    EXPECT_EQ(r->wholesale_price, c.wholesale_price) << c.array;
  }

  struct SaveCase {
    std::string array;
    int64_t opening_stock;
    std::string refusal;
  };
  const std::string item = "[" + first13 + "]";
  // Leaving opening_stock off gives 0, but an explicit null is refused, because the field is a
  // plain integer and not an optional one like pack_price. The item itself may not be left off.
  const SaveCase saves[] = {
      {"[null, " + item + ", 7]", 7, ""},
      {"[null, " + item + "]", 0, ""},
      {"[null, " + item + ", null]", 0, "invalid type: null, expected i64"},
      {"[null]", 0, "invalid length 1, expected struct SaveItem with 3 elements"},
      {"[null, " + item + ", 7, 8]", 0, "invalid length 4, expected fewer elements in array"},
  };
  for (const SaveCase& c : saves) {
    auto r = core::read_json<SaveItem>(nlohmann::json::parse(c.array));
    if (!c.refusal.empty()) {
      EXPECT_EQ(r ? "" : r.error(), c.refusal) << c.array;
      continue;
    }
    ASSERT_TRUE(r) << c.array << ": " << r.error();
    // A null id reads as no id, the form the tests above use to save a new item.
    EXPECT_EQ(r->id, std::nullopt);
    EXPECT_EQ(r->item.name, "Soap");
    EXPECT_EQ(r->opening_stock, c.opening_stock) << c.array;
  }
}

}  // namespace
}  // namespace vantolo::app::test
