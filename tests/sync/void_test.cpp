// One sale voided on two tills that have not heard of each other: once they sync, its money and
// its stock are put back once, on both tills and at the sync service (both stores), and the
// earlier void (the device id breaking a tie) is the one every till and the service hold.
#include <gtest/gtest.h>

#include "app/sales/customers.hpp"
#include "app/sales/undo.hpp"
#include "core/dates.hpp"
#include "sync_dump.hpp"
#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

using testing::Hub;

class VoidOnTwoTills : public testing::BothKinds {};

// Every row of `table` the service holds, as it travels.
std::vector<core::DataObject> service_rows(Hub& hub, const std::string& table) {
  std::vector<std::optional<std::string>> texts;
  // The two stores name the table differently: hub_rows in SQLite, sync_rows in Postgres. The
  // Postgres query casts data to text so that both go through the same parser below.
  const std::string sql = "SELECT data FROM hub_rows WHERE tbl = '" + table + "'";
  if (hub.kind == testing::StoreKind::Postgres) {
    texts = hub.pg->look.column("SELECT data::text FROM sync_rows WHERE tbl = '" + table + "'");
  } else {
    auto db = hub.look();
    auto all = db::query_all<std::string>(db, sql);
    EXPECT_TRUE(all);
    for (auto& t : *all) texts.emplace_back(std::move(t));
  }
  std::vector<core::DataObject> out;
  for (const auto& t : texts) {
    // A null or unreadable row fails the test but is skipped, so the remaining rows are still
    // returned.
    EXPECT_TRUE(t) << table;
    if (!t) continue;
    auto data = core::read_data_object(*t);
    EXPECT_TRUE(data) << *t;
    if (data) out.push_back(std::move(*data));
  }
  return out;
}

TEST_P(VoidOnTwoTills, TheSalesMoneyAndStockComeBackOnceEverywhere) {
  Hub hub(GetParam());
  Till a, b;
  a.set_up_shop();
  const std::string soap = a.item("Soap", 10);
  auto customer = app::add_customer(*a.app, app::CustomerInput{"Amina", "0712345678", 100'000});
  ASSERT_TRUE(customer) << customer.error().debug();
  // The item and the customer exist before the link, which queues the rows this device has already
  // written; the sales below come after it.
  a.link(hub, a.shop_id, "A");

  // A cash sale, and a sale partly paid with the rest on the customer's account.
  std::vector<std::string> sales;
  // The first sale is 3 pieces for cash. The second is 2 pieces at 1000 with 500 paid now, which
  // leaves 1500 on the account. Together they take the stock from 10 to 5.
  for (bool on_account : {false, true}) {
    app::NewSale s;
    s.id = platform::new_uuid_v7(a.clock->now_ms());
    s.lines.push_back(app::CartLine{soap, on_account ? 2 : 3, 1000, false});
    if (on_account) {
      s.method = core::PaymentMethod::Credit;
      s.customer_id = *customer;
      s.paid_now = 500;
    }
    auto r = app::complete_sale(*a.app, s);
    ASSERT_TRUE(r) << r.error().debug();
    sales.push_back(s.id);
    a.clock->advance(30);
  }
  // A pushes both sales before B joins, so B holds them and can void them by itself later.
  ASSERT_TRUE(a.round());
  b.join(hub, a);
  ASSERT_TRUE(b.round());
  ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));
  const int64_t paid = a.count("SELECT count(*) FROM payments");
  ASSERT_EQ(b.count("SELECT count(*) FROM payments"), paid);
  ASSERT_GE(paid, 3);
  ASSERT_EQ(b.count("SELECT on_hand FROM item_stock WHERE item_id = '" + soap + "'"), 5);

  // Both tills void both sales while neither hears of the other.
  b.clock->advance(90);
  // A's clock has moved by 60 during the sales and B's by 90 just now, so B's voids are stamped 30
  // after A's.
  for (Till* t : {&a, &b})
    for (const auto& id : sales) {
      auto r = app::void_sale(*t->app, id, "rang up twice", std::nullopt);
      ASSERT_TRUE(r) << r.error().debug();
    }
  // In the first pass A takes its turn before B has pushed anything. The second pass brings B's
  // voids to A.
  for (int pass = 0; pass < 2; ++pass)
    for (Till* t : {&a, &b}) {
      t->clock->advance(10);
      auto r = t->round();
      ASSERT_TRUE(r) << r.error().debug();
    }

  const std::string sale_list = "('" + sales[0] + "', '" + sales[1] + "')";
  for (Till* t : {&a, &b}) {
    SCOPED_TRACE(t == &a ? "till A" : "till B");
    EXPECT_EQ(t->count("SELECT count(*) FROM sales WHERE status = 'voided'"), 2);
    // Each payment has one reversal, hence twice the number. Keeping the reversals of both tills
    // would give three times as many.
    EXPECT_EQ(t->count("SELECT count(*) FROM payments"), 2 * paid);
    EXPECT_EQ(t->count("SELECT SUM(amount) FROM payments WHERE sale_id IN " + sale_list), 0);
    // Every payment answered by exactly one reversal.
    EXPECT_EQ(t->count("SELECT count(*) FROM payments p WHERE reverses_id IS NULL AND (SELECT "
                       "count(*) FROM payments r WHERE r.reverses_id = p.id) <> 1"),
              0);
    {
      auto g = t->shared->lock();
      auto owes = app::customer_owes(g.conn(), *customer);
      ASSERT_TRUE(owes) << owes.error().debug();
      EXPECT_EQ(*owes, 0);
    }
    // The sales left 5 and one void of each puts back 3 + 2, which makes 10. Undoing them on
    // behalf of both tills would give 15.
    EXPECT_EQ(t->count("SELECT on_hand FROM item_stock WHERE item_id = '" + soap + "'"), 10);
    // The movements are added up separately from on_hand, so the stored stock and its history have
    // to agree.
    EXPECT_EQ(t->count("SELECT SUM(qty) FROM stock_movements WHERE item_id = '" + soap + "'"), 10);
    EXPECT_EQ(t->count("SELECT count(*) FROM stock_movements WHERE type = 'void'"), 2);
    // Both voids are on the record, wherever they were made.
    EXPECT_EQ(t->count("SELECT count(*) FROM audit_log WHERE action = 'sale.void'"), 4);
    EXPECT_EQ(t->count("SELECT count(*) FROM sync_outbox"), 0);
  }

  // The two voids wrote the same reversing rows: both tills hold one set of ids.
  auto ids = [](Till& t, const std::string& table) {
    auto g = t.shared->lock();
    auto all = db::query_all<std::string>(g.conn(), "SELECT id FROM " + table + " ORDER BY id");
    EXPECT_TRUE(all);
    return all ? *all : std::vector<std::string>{};
  };
  for (const std::string table : {"payments", "stock_movements"})
    EXPECT_EQ(ids(a, table), ids(b, table)) << table;

  int64_t money = 0, reversals = 0, stock = 0;
  // The service is read directly, because two tills that agree with each other do not prove what
  // the store holds.
  for (const auto& p : service_rows(hub, "payments")) {
    money += p.at("amount").get<int64_t>();
    if (!p.at("reverses_id").is_null()) ++reversals;
  }
  for (const auto& m : service_rows(hub, "stock_movements"))
    if (m.at("item_id") == soap) stock += m.at("qty").get<int64_t>();
  EXPECT_EQ(money, 0);
  EXPECT_EQ(reversals, paid);
  EXPECT_EQ(stock, 10);
}

TEST_P(VoidOnTwoTills, TheEarlierVoidIsTheOneEveryTillAndTheServiceKeep) {
  struct Case {
    const char* what;
    int64_t a_at_ms, b_at_ms;  // when each till voids, from the same start
    bool a_sends_first;
  };
  const Case cases[] = {
      {"A voids first, A sends first", 0, 40'000, true},
      {"A voids first, B sends first", 0, 40'000, false},
      {"B voids first, A sends first", 40'000, 0, true},
      {"B voids first, B sends first", 40'000, 0, false},
      {"same millisecond, A sends first", 0, 0, true},
      {"same millisecond, B sends first", 0, 0, false},
  };
  // Each case starts with a new service and new tills, so no void or device from an earlier case
  // can affect who wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hub hub(GetParam());
    Till a, b;
    a.set_up_shop();
    const std::string soap = a.item("Soap", 10);
    auto customer = app::add_customer(*a.app, app::CustomerInput{"Amina", "0712345678", 100'000});
    ASSERT_TRUE(customer) << customer.error().debug();
    a.link(hub, a.shop_id, "A");
    app::NewSale s;
    s.id = platform::new_uuid_v7(a.clock->now_ms());
    s.lines.push_back(app::CartLine{soap, 4, 1000, false});
    s.method = core::PaymentMethod::Credit;
    s.customer_id = *customer;
    s.paid_now = 1500;
    auto sold = app::complete_sale(*a.app, s);
    ASSERT_TRUE(sold) << sold.error().debug();
    ASSERT_TRUE(a.round());
    b.join(hub, a);
    ASSERT_TRUE(b.round());
    ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));

    // Both void the sale, each with its own reason, before either hears of the other.
    const int64_t start = a.clock->now_ms() + 60'000;
    a.clock->set_ms(start + c.a_at_ms);
    b.clock->set_ms(start + c.b_at_ms);
    ASSERT_TRUE(app::void_sale(*a.app, s.id, "rang up twice", std::nullopt));
    ASSERT_TRUE(app::void_sale(*b.app, s.id, "wrong customer", std::nullopt));
    // The earlier time wins, so 0 against 40'000 is A's. At equal times the smaller device id
    // wins, which can only be worked out here because the ids are not fixed by the test.
    const bool a_wins = c.a_at_ms != c.b_at_ms ? c.a_at_ms < c.b_at_ms : a.device() < b.device();
    Till& winner = a_wins ? a : b;
    const std::string reason = a_wins ? "rang up twice" : "wrong customer";
    const std::string voided_at = core::now_iso(start + (a_wins ? c.a_at_ms : c.b_at_ms));

    // Who sends first is chosen apart from who wins, so in some cases the later void reaches the
    // service first and must still give way.
    Till& first = c.a_sends_first ? a : b;
    Till& second = c.a_sends_first ? b : a;
    for (int pass = 0; pass < 2; ++pass)
      for (Till* t : {&first, &second}) {
        // The clocks move on between rounds, so a void that was stamped again while syncing would
        // no longer match voided_at.
        t->clock->advance(10);
        auto r = t->round();
        ASSERT_TRUE(r) << r.error().debug();
      }

    const Dump service = dump_service(hub);
    for (Till* t : {&a, &b}) {
      SCOPED_TRACE(t == &a ? "till A" : "till B");
      const Dump d = dump_till(*t);
      // Both tills are compared with the same dump of the service, which makes them equal to each
      // other as well.
      EXPECT_TRUE(d == service) << first_difference(d, service);
      {
        // The lock is held only inside this block, because count below takes it again.
        auto g = t->shared->lock();
        auto sale = db::query_one<std::string>(
            g.conn(),
            "SELECT void_reason || '|' || voided_at || '|' || updated_by FROM sales WHERE id = ?1",
            s.id);
        ASSERT_TRUE(sale && *sale);
        EXPECT_EQ(**sale, reason + "|" + voided_at + "|" + winner.device());
      }
      // The rows that undo the sale are the winner's, and put everything back once.
      EXPECT_EQ(t->count("SELECT count(*) FROM payments WHERE reverses_id IS NOT NULL AND "
                         "(device_id <> '" +
                         winner.device() + "' OR created_at <> '" + voided_at + "')"),
                0);
      EXPECT_EQ(t->count("SELECT count(*) FROM stock_movements WHERE type = 'void' AND "
                         "(device_id <> '" +
                         winner.device() + "' OR created_at <> '" + voided_at + "')"),
                0);
      EXPECT_EQ(t->count("SELECT SUM(amount) FROM payments WHERE sale_id = '" + s.id + "'"), 0);
      // One sale of 4 took the stock to 6, and a single void brings it back to 10.
      EXPECT_EQ(t->count("SELECT on_hand FROM item_stock WHERE item_id = '" + soap + "'"), 10);
      EXPECT_EQ(t->count("SELECT count(*) FROM sync_outbox"), 0);
      auto view = app::get_sale(*t->app, s.id);
      ASSERT_TRUE(view) << view.error().debug();
      EXPECT_EQ(view->void_reason, reason);
    }
  }
}

// TEST_P only defines the tests; this line supplies the store kinds they run with.
VANTOLO_ON_BOTH_KINDS(VoidOnTwoTills);

}  // namespace
}  // namespace vantolo::sync::test
