// Recent activity: newest first, the cap, current names, unreadable details.
#include "app/activity.hpp"

#include "app/audit.hpp"
#include "app_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

// Each step moves the clock by one second, so set-up, add, update and the last write get distinct
// times and the expected order is fixed.
TEST_F(AppTest, RecentActivityListsNewestFirstWithCurrentNames) {
  set_up_shop();
  clock->advance(1);
  std::string c = add("Ama", Role::Cashier, "5678");
  clock->advance(1);
  ASSERT_TRUE(update_person(*app, PersonUpdate{c, "Ama K", Role::Cashier, true}));
  clock->advance(1);
  {
    // The guard from lock() is a temporary that ends with this statement, so the lock is free
    // again before write() starts.
    auto shop = read_device_shop_id(shared->lock().conn()).value().value();
    auto wrote = shared->write([&](WriteCtx& ctx) -> core::Status {
      EXPECT_TRUE(
          write_audit(ctx, shop, std::nullopt, "backup.made", "shop", shop, {{"file", "x"}}));
      // Plain SQL is used because the detail must be text that does not parse as JSON. It takes
      // ctx.at, so the tie with the entry above is settled by id.
      return ctx.conn.exec(
          "INSERT INTO audit_log (id, shop_id, device_id, action, entity, detail, created_at, "
          "updated_at) VALUES ('zzzz', '" +
          shop + "', 'd', 'odd', 'shop', 'not json', '" + ctx.at + "', '" + ctx.at + "')");
    });
    ASSERT_TRUE(wrote) << wrote.error().debug();
  }
  auto all = recent_activity(*app, 100);
  ASSERT_TRUE(all) << all.error().debug();
  ASSERT_EQ(all->size(), 5u);
  // Same time: the greater id first.
  EXPECT_EQ((*all)[0].action, "odd");
  // An unreadable detail comes back as null and does not fail the whole list.
  EXPECT_TRUE((*all)[0].detail.is_null());
  EXPECT_EQ((*all)[1].action, "backup.made");
  // Written with no user, so there is no name to show.
  EXPECT_FALSE((*all)[1].who);
  EXPECT_EQ(to_json((*all)[1]).dump().substr(0, 6), R"({"at":)");
  EXPECT_EQ((*all)[2].action, "user.update");
  EXPECT_EQ((*all)[2].who, "Owner");
  EXPECT_EQ((*all)[3].action, "user.add");
  // The detail keeps the name as it was when written, though the person is now "Ama K".
  EXPECT_EQ((*all)[3].detail, (nlohmann::json{{"name", "Ama"}, {"role", "cashier"}}));
  EXPECT_EQ((*all)[4].action, "shop.setup");
  EXPECT_EQ((*all)[4].who, "Owner");

  // A limit of zero succeeds with an empty list.
  auto none = recent_activity(*app, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = recent_activity(*app, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(AppTest, RecentActivityIsCappedAtFiveHundred) {
  set_up_shop();
  {
    auto shop = read_device_shop_id(shared->lock().conn()).value().value();
    ASSERT_TRUE(shared->write([&](WriteCtx& ctx) -> core::Status {
      // With the set-up entry this makes at least 511 rows, so the cap must cut some off.
      for (int i = 0; i < 510; ++i)
        if (auto s = write_audit(ctx, shop, owner_id, "sign_in", "user", owner_id,
                                 nlohmann::json::object());
            !s)
          return s;
      return {};
    }));
  }
  // A limit above the cap is lowered to 500, not refused.
  auto r = recent_activity(*app, 100000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 500u);
}

TEST_F(AppTest, RecentActivityIsOwnerOnly) {
  // Nobody has signed in yet, which is a different error from a signed-in cashier's Forbidden
  // below.
  auto none = recent_activity(*app, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::SignedOut);
  set_up_shop();
  std::string c = add("Ama", Role::Cashier, "5678");
  sign_out(*app);
  ASSERT_TRUE(sign_in(*app, c, "5678"));
  auto r = recent_activity(*app, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Forbidden);
}

}  // namespace
}  // namespace vantolo::app::test
