// Sessions: the idle lock to the second, the person re-checked at each call, the permission table.
#include "app/people/session.hpp"

#include "app/people/staff.hpp"
#include "app/settings.hpp"
#include "app_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

// Each case replays one sign-in at kStart and then a single call after the given idle time, so the
// cases don't affect each other. The limit belongs to the refused side: with the default of 5
// minutes, 299 s still passes and 300 s does not.
TEST_F(AppTest, SessionEndsAtExactlyTheIdleLimit) {
  struct Case {
    int64_t idle;
    bool passes;
  } cases[] = {{0, true}, {299, true}, {300, false}, {-50, true} /* clock went back */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    clock->set_unix(kStart);
    sign_out(*app);
    // The shop is set up only in the first round, which also leaves the owner signed in. Later
    // rounds find owner_id filled and just sign in again.
    if (owner_id.empty())
      set_up_shop();
    else
      ASSERT_TRUE(sign_in(*app, owner_id, "1234"));
    clock->set_unix(kStart + c.idle);
    auto s = current_session(*app, clock->now_unix());
    EXPECT_EQ(s.has_value(), c.passes);
    if (c.passes) {
      // A passing call carries the present time in last_seen, even when the clock went back: for
      // -50 it is kStart - 50, not the later sign-in time.
      EXPECT_EQ(s->last_seen, kStart + c.idle);
    } else {
      EXPECT_EQ(s.error().kind(), Kind::SignedOut);
      // Expiry must also empty the slot, not just return an error, so no old session is left
      // behind. The slot's value is read under its mutex.
      std::lock_guard<std::mutex> lk(app->session_slot().mu);
      EXPECT_FALSE(app->session_slot().value);
    }
  }
}

TEST_F(AppTest, ActivityMovesTheIdleWindow) {
  set_up_shop();
  clock->set_unix(kStart + 299);
  ASSERT_TRUE(touch(*app));
  // This is 598 s after sign-in but only 299 s after the last touch, so it passes. The final step
  // leaves a gap of exactly 300 s and is refused.
  clock->set_unix(kStart + 299 + 299);
  EXPECT_TRUE(touch(*app));
  clock->set_unix(kStart + 299 + 299 + 300);
  EXPECT_FALSE(touch(*app));
}

TEST_F(AppTest, IdleLimitFollowsTheShopSetting) {
  set_up_shop();
  auto s = get_settings(*app);
  ASSERT_TRUE(s);
  s->idle_lock_minutes = 10;
  ASSERT_TRUE(update_settings(*app, *s));
  clock->set_unix(kStart + 599);
  EXPECT_TRUE(touch(*app));
  // The touch at 599 s, already past the old limit of 300 s, started a new window. The second call
  // comes exactly 600 s after it, which is 10 minutes, and is refused.
  clock->set_unix(kStart + 599 + 600);
  EXPECT_FALSE(touch(*app));
}

TEST_F(AppTest, CashierIsRefusedOwnerActionsButKeepsSession) {
  set_up_shop();
  std::string c = add("Ama", Role::Cashier, "5678");
  sign_out(*app);
  ASSERT_TRUE(sign_in(*app, c, "5678"));
  // Two steps of 200 s put the last touch 400 s after sign-in, beyond the 300 s limit. It passes
  // only because calls made at 200 s moved the window.
  clock->advance(200);
  for (Action a : {Action::ManageStaff, Action::ManageSettings, Action::ViewReports,
                   Action::ViewActivity, Action::ReceiveStock}) {
    auto r = authorize(*app, a, clock->now_unix());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Forbidden);
    EXPECT_EQ(r.error().message(), "you don't have access to that");
  }
  auto staff = list_staff(*app);
  ASSERT_FALSE(staff);
  EXPECT_EQ(staff.error().message(), "you don't have access to that");
  EXPECT_TRUE(authorize(*app, Action::Sell, clock->now_unix()));
  // The refusals counted as activity: 200 s later the session is still alive.
  clock->advance(200);
  EXPECT_TRUE(touch(*app));
}

TEST(Permissions, TableForEveryAction) {
  // One letter for each action, in the order of the enum's values: A is allowed, P needs the
  // owner's PIN, and anything else is owner only. An action added or moved in the enum needs its
  // letter at the same index.
  const char* cashier = "AAAAPPAAAPOOOOOOOOOOOOOO";  // 23 depends on the shop's flag
  for (int i = 0; i < kActionCount; ++i) {
    auto a = static_cast<Action>(i);
    for (bool flag : {false, true}) {
      EXPECT_EQ(permission_for(Role::Owner, a, flag), Verdict::Allowed) << i;
      Verdict want = cashier[i] == 'A'   ? Verdict::Allowed
                     : cashier[i] == 'P' ? Verdict::NeedsOwnerPin
                                         : Verdict::OwnerOnly;
      // The flag may change only this verdict. Every other action is expected to give the same
      // answer for both flag values, and the owner is allowed either way.
      if (a == Action::ReceiveStock) want = flag ? Verdict::Allowed : Verdict::OwnerOnly;
      EXPECT_EQ(permission_for(Role::Cashier, a, flag), want) << i;
    }
  }
}

TEST_F(AppTest, ChangedRoleOrSwitchedOffPersonIsSignedOutOnNextCall) {
  set_up_shop();
  std::string a = add("Ama", Role::Cashier, "5678");
  std::string b = add("Bob", Role::Cashier, "4321");
  auto pa = phone();
  auto pb = phone();
  ASSERT_TRUE(sign_in(*pa, a, "5678"));
  ASSERT_TRUE(sign_in(*pb, b, "4321"));
  // Ama stays active but gets another role, while Bob keeps his role and is switched off. Either
  // change ends a session opened before it, even when the new role allows more.
  ASSERT_TRUE(update_person(*app, PersonUpdate{a, "Ama", Role::Owner, true}));
  ASSERT_TRUE(update_person(*app, PersonUpdate{b, "Bob", Role::Cashier, false}));
  for (App* p : {pa.get(), pb.get()}) {
    auto t = touch(*p);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Kind::SignedOut);
  }
}

// A new PIN ends every session of the person but the one that made the change, whoever makes
// it; sessions of other people go on.
TEST_F(AppTest, NewPinEndsThePersonsOtherSessionsButNotTheChangers) {
  set_up_shop();
  std::string ama = add("Ama", Role::Cashier, "5678");
  std::string bob = add("Bob", Role::Cashier, "4321");
  enum class Change { OwnerResetsAma, AmaChangesHers, OwnerResetsOwn };
  struct Case {
    Change change;
    bool ama_other_stays;    // Ama's second phone
    bool owner_other_stays;  // the owner's own phone
  } cases[] = {
      {Change::OwnerResetsAma, false, true},
      {Change::AmaChangesHers, false, true},
      {Change::OwnerResetsOwn, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    ASSERT_TRUE(sign_in(*app, owner_id, "1234"));
    // New phones in each round, so a session ended by one case can't be mistaken for one ended by
    // the next. Each change sets the same digits again, so these sign-ins work in every round.
    auto ama_phone = phone(), ama_other = phone(), owner_phone = phone(), bob_phone = phone();
    ASSERT_TRUE(sign_in(*ama_phone, ama, "5678"));
    ASSERT_TRUE(sign_in(*ama_other, ama, "5678"));
    ASSERT_TRUE(sign_in(*owner_phone, owner_id, "1234"));
    ASSERT_TRUE(sign_in(*bob_phone, bob, "4321"));

    App* changer = nullptr;
    switch (c.change) {
    case Change::OwnerResetsAma:
      ASSERT_TRUE(reset_pin(*app, ama, "5678"));  // the same digits are a new PIN all the same
      changer = app.get();
      break;
    case Change::AmaChangesHers:
      ASSERT_TRUE(change_my_pin(*ama_phone, "5678", "5678"));
      changer = ama_phone.get();
      break;
    case Change::OwnerResetsOwn:
      ASSERT_TRUE(reset_pin(*app, owner_id, "1234"));
      changer = app.get();
      break;
    }
    EXPECT_TRUE(touch(*changer));
    EXPECT_TRUE(touch(*bob_phone));
    EXPECT_EQ(bool(touch(*ama_other)), c.ama_other_stays);
    EXPECT_EQ(bool(touch(*owner_phone)), c.owner_other_stays);
    // When Ama made the change herself, this phone is the changer and was checked above. Otherwise
    // it must fare like her second phone: ended when the owner resets her PIN, alive when the
    // owner resets their own.
    if (changer != ama_phone.get()) {
      auto t = touch(*ama_phone);
      EXPECT_EQ(bool(t), c.ama_other_stays);
      if (!t) {
        EXPECT_EQ(t.error().kind(), Kind::SignedOut);
      }
    }
    // The ended sessions sign in again with the PIN as it now is.
    EXPECT_TRUE(sign_in(*ama_other, ama, "5678"));
    EXPECT_TRUE(touch(*ama_other));
  }
}

}  // namespace
}  // namespace vantolo::app::test
