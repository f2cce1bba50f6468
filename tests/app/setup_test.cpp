// First-run set-up, the status, sign-in with its lock-out, and sign-out, end to end.
#include "app/setup.hpp"

#include "app/people/pins.hpp"
#include "app/people/staff.hpp"
#include "app_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

// Drives set-up, status, sign-in and sign-out through the app's own calls, and checks them by
// returned values, exact JSON text, audit counts and database rows. A session belongs to one App,
// while the shop and its people sit in the shared database, so signing out ends only that App's
// session. Set-up leaves the owner signed in, and the staff calls here are made under that
// session. Lock-out times are moved by the fixture's clock, not by waiting.
TEST_F(AppTest, FreshDeviceStatusIsNotSetUp) {
  auto st = app_status(*app);
  ASSERT_TRUE(st);
  EXPECT_EQ(to_json(*st).dump(),
            R"({"set_up":false,"shop_name":null,"pharmacy_mode":false,"cashier_can_receive":false,)"
            R"("cashier_can_wholesale":false,"device":null,"people":[],"session":null})");
  auto dev = this_device(*shared);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->has_value());
}

TEST_F(AppTest, ShopLifeFromSetUpThroughLockOutAndReset) {
  set_pin_cost(PinCost{});  // sign-in at the real cost
  // The padded names show trimming: "  Kings  " is kept as "Kings" and " Owner " as "Owner". No
  // sign_in follows, so the session seen in the status below was opened by set-up itself.
  auto owner = setup_shop(*app, SetupInput{"  Kings  ", "", "", " Owner ", "1234", false});
  ASSERT_TRUE(owner) << owner.error().debug();
  EXPECT_EQ(owner->role, Role::Owner);
  EXPECT_EQ(owner->idle_lock_minutes, 5u);

  auto st = app_status(*app);
  ASSERT_TRUE(st) << st.error().debug();
  EXPECT_TRUE(st->set_up);
  EXPECT_EQ(st->shop_name, "Kings");
  ASSERT_TRUE(st->device);
  EXPECT_EQ(st->device->id, shared->device_id());
  EXPECT_EQ(st->device->name, "Till A");
  EXPECT_EQ(st->device->receipt_prefix, "A");
  EXPECT_EQ(st->device->next_receipt_no, 1);
  ASSERT_EQ(st->people.size(), 1u);
  EXPECT_EQ(st->people[0].name, "Owner");
  ASSERT_TRUE(st->session);
  EXPECT_EQ(st->session->user_id, owner->user_id);
  auto j = to_json(*st);
  // The two ids are spliced in from returned values, so this pins the keys, their order and the
  // other fields without fixing the ids.
  EXPECT_EQ(j["session"].dump(),
            R"({"user_id":")" + owner->user_id +
                R"(","name":"Owner","role":"owner","idle_lock_minutes":5,"session_id":")" +
                st->session->session_id + R"("})");
  EXPECT_EQ(st->session->session_id.size(), 32u);

  std::string cashier = add("Ama", Role::Cashier, "5678");
  sign_out(*app);

  // Five wrong tries in a row lock the person out. The first four report 4, 3, 2 and 1 left; the
  // fifth answers PinLocked rather than WrongPin with 0 left.
  for (uint32_t left : {4u, 3u, 2u, 1u}) {
    auto r = sign_in(*app, cashier, "0000");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), Kind::WrongPin);
    EXPECT_EQ(r.error().tries_left(), left);
  }
  auto fifth = sign_in(*app, cashier, "0000");
  ASSERT_FALSE(fifth);
  ASSERT_EQ(fifth.error().kind(), Kind::PinLocked);
  EXPECT_EQ(fifth.error().seconds_left(), 300);

  // Twenty seconds into the lock even the right PIN is refused, and that try does not restart the
  // wait: 300 - 20 = 280.
  clock->advance(20);
  auto right = sign_in(*app, cashier, "5678");
  ASSERT_FALSE(right);
  ASSERT_EQ(right.error().kind(), Kind::PinLocked);
  EXPECT_EQ(right.error().seconds_left(), 280);

  // The lock is per person, so the owner can still sign in. The reset ends the cashier's lock at
  // once, as the clock is not moved again before the new PIN works.
  ASSERT_TRUE(sign_in(*app, owner->user_id, "1234"));
  ASSERT_TRUE(reset_pin(*app, cashier, "2468"));
  sign_out(*app);
  auto in = sign_in(*app, cashier, "2468");
  ASSERT_TRUE(in) << in.error().debug();
  EXPECT_EQ(in->role, Role::Cashier);
  EXPECT_EQ(in->name, "Ama");

  EXPECT_EQ(audit_count("shop.setup"), 1);
  EXPECT_EQ(audit_count("user.add"), 1);
  // The fifth wrong try is logged as pin.locked_out and not also as pin.wrong. The two sign_in
  // rows are the owner's and the cashier's.
  EXPECT_EQ(audit_count("pin.wrong"), 4);
  EXPECT_EQ(audit_count("pin.locked_out"), 1);
  EXPECT_EQ(audit_count("user.pin_reset"), 1);
  EXPECT_EQ(audit_count("sign_in"), 2);
  // The kinds above add up to 1 + 1 + 4 + 1 + 1 + 2 = 10, so sign-outs and the try refused during
  // the lock write no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 10);
  EXPECT_EQ(
      last_detail("shop.setup"),
      R"({"address":"","cashier_can_receive":false,"cashier_can_wholesale":false,)"
      R"("cashier_discount_cap_pct":0,"expiry_alert_days":90,"idle_lock_minutes":5,)"
      R"("name":"Kings","pharmacy_mode":false,"phone":"","receipt_footer":"Thank you for your custom"})");
  EXPECT_EQ(last_detail("user.pin_reset"), R"({"name":"Ama"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pin_attempts"), 0);
}

TEST_F(AppTest, SecondSetUpIsRefusedBeforeItsInputIsRead) {
  set_up_shop();
  // Both names are blank and the PIN is short, so any input check running first would give a
  // different message.
  auto again = setup_shop(*app, SetupInput{"", "", "", "", "12", false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this device is already set up");
}

TEST_F(AppTest, SetUpRefusesBadInputAndLeavesDeviceUnset) {
  struct Case {
    SetupInput in;
    const char* text;
  } cases[] = {
      {{"   ", "", "", "Owner", "1234", false}, "enter the shop name"},
      {{"Kings", "", "", "  ", "1234", false}, "enter a name"},
      {{"Kings", "", "", "Owner", "12a4", false}, "a PIN is exactly 4 digits"},
  };
  // Each case has one bad field and the rest valid, so the message can come from that field's
  // check alone.
  for (const auto& c : cases) {
    auto r = setup_shop(*app, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // No shop id on the device after three refusals means a failed set-up left nothing that would
  // block a later one.
  auto shop = device_shop_id(*shared);
  ASSERT_TRUE(shop);
  EXPECT_FALSE(shop->has_value());
}

TEST_F(AppTest, SignInRefusesSwitchedOffPersonWithoutCountingTheTry) {
  set_up_shop();
  std::string c = add("Ama", Role::Cashier, "5678");
  ASSERT_TRUE(update_person(*app, PersonUpdate{c, "Ama", Role::Cashier, false}));
  // The PIN is wrong as well, yet the answer is NotFound, so the person's active state is checked
  // before the PIN and no try is recorded.
  auto r = sign_in(*app, c, "0000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotFound);
  EXPECT_EQ(r.error().message(), "person not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pin_attempts"), 0);
  EXPECT_EQ(audit_count("pin.wrong"), 0);
}

TEST_F(AppTest, SignOutClearsSessionButKeepsPeople) {
  set_up_shop();
  sign_out(*app);
  // Needs an open session, unlike app_status below, which still answers and lists the people.
  auto t = touch(*app);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), Kind::SignedOut);
  auto st = app_status(*app);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->session);
  EXPECT_EQ(st->people.size(), 1u);
}

TEST_F(AppTest, PhoneSessionIsSeparateFromTill) {
  set_up_shop();
  auto p = phone();
  // The till is signed in at this point, but the phone's App starts with no session of its own.
  auto t = touch(*p);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), Kind::SignedOut);
  ASSERT_TRUE(sign_in(*p, owner_id, "1234"));
  sign_out(*app);
  EXPECT_TRUE(touch(*p));
  EXPECT_FALSE(touch(*app));
}

TEST_F(AppTest, WithDataDirKeepsOnlyTheLastPath) {
  app->with_data_dir("/a").with_data_dir("/b");
  // Read from the original app, so the chained calls must change it in place rather than return
  // changed copies.
  EXPECT_EQ(app->data_dir(), std::filesystem::path("/b"));
}

}  // namespace
}  // namespace vantolo::app::test
