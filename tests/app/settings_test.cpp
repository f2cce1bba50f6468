// Shop settings: the audit entry only on change, the rules' refusals, owner only.
#include "app/settings.hpp"

#include "app_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

class SettingsTest : public AppTest {
 protected:
  // The base fixture and the shop must come first, because the settings are read as the signed-in
  // owner. If the read fails, the ASSERT stops the set-up and GoogleTest skips the test body.
  void SetUp() override {
    AppTest::SetUp();
    set_up_shop();
    auto s = get_settings(*app);
    ASSERT_TRUE(s);
    base = *s;
  }
  ShopSettings base;
};

TEST_F(SettingsTest, ChangeWritesOnlyTheChangedFieldAndUnchangedSaveWritesNothing) {
  ShopSettings same = base;
  // Spaces around the name are trimmed before the comparison, so this save equals the stored
  // settings and leaves no audit entry.
  same.name = "  " + base.name + " ";
  auto r = update_settings(*app, same);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, base);
  EXPECT_EQ(audit_count("settings.update"), 0);
  std::string before = *shared->lock().conn().query_text("SELECT updated_at FROM shops").value();

  // Moves the clock so that a rewritten updated_at can be told apart from the earlier one.
  clock->advance(5);
  ShopSettings next = base;
  next.idle_lock_minutes = 10;
  ASSERT_TRUE(update_settings(*app, next));
  EXPECT_EQ(audit_count("settings.update"), 1);
  // The detail names only the field that changed, with its old and new value: 5 became 10.
  EXPECT_EQ(last_detail("settings.update"), R"({"idle_lock_minutes":[5,10]})");
  auto g = shared->lock();
  EXPECT_NE(*g.conn().query_text("SELECT updated_at FROM shops").value(), before);
}

TEST_F(SettingsTest, RulesRefuseOutOfRangeValues) {
  struct Case {
    void (*change)(ShopSettings&);
    const char* text;
  } cases[] = {
      {[](ShopSettings& s) { s.idle_lock_minutes = 0; },
       "auto-lock must be between 1 and 60 minutes"},
      {[](ShopSettings& s) { s.idle_lock_minutes = 61; },
       "auto-lock must be between 1 and 60 minutes"},
      {[](ShopSettings& s) { s.expiry_alert_days = 6; },
       "expiry warning must be between 7 and 365 days"},
      {[](ShopSettings& s) { s.expiry_alert_days = 366; },
       "expiry warning must be between 7 and 365 days"},
      {[](ShopSettings& s) { s.cashier_discount_cap_pct = 101; },
       "the discount limit is a percentage from 0 to 100"},
      {[](ShopSettings& s) { s.name = std::string(61, 'k'); },
       "the shop name is too long (60 characters at most)"},
      {[](ShopSettings& s) {
         // Two values are changed at once, and the expected text is the one about the name, so
         // that refusal wins. A name of spaces only counts as empty.
         s.name = "   ";
         s.receipt_footer = std::string(121, 'x');
       },
       "enter the shop name"},
  };
  for (const auto& c : cases) {
    ShopSettings s = base;
    c.change(s);
    auto r = update_settings(*app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Values right on the limits are accepted together in one save. The count of 1 also shows that
  // the refused saves above left no audit entry and that several changed fields share one.
  ShopSettings edges = base;
  edges.idle_lock_minutes = 60;
  edges.expiry_alert_days = 7;
  edges.cashier_discount_cap_pct = 100;
  EXPECT_TRUE(update_settings(*app, edges));
  EXPECT_EQ(audit_count("settings.update"), 1);
}

TEST_F(SettingsTest, CashierIsForbidden) {
  std::string c = add("Ama", Role::Cashier, "5678");
  sign_out(*app);
  ASSERT_TRUE(sign_in(*app, c, "5678"));
  auto g = get_settings(*app);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), Kind::Forbidden);
  // base was read by the owner during set-up and is passed back unchanged, so the role is refused
  // even when there is nothing to save.
  auto u = update_settings(*app, base);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), Kind::Forbidden);
}

}  // namespace
}  // namespace vantolo::app::test
