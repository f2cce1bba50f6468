// A fresh till over a real encrypted database with a clock the test moves, and shortcuts to
// set up the shop, add people and count audit entries. PINs are hashed at the lowest argon2
// cost unless a fixture asks for the real one (the PIN and sign-in tests).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/clock.hpp"
#include "app/people/pins.hpp"
#include "app/people/staff.hpp"
#include "app/setup.hpp"
#include "support/test_db.hpp"

namespace vantolo::app::test {

inline constexpr int64_t kStart = 1'800'000'000;

// The lowest cost argon2 takes: hashes verify the same way, in microseconds.
inline constexpr PinCost kCheapPinCost{8, 1, 1};

class AppTest : public ::testing::Test {
 protected:
  explicit AppTest(PinCost cost = kCheapPinCost) : pin_cost_(cost) {}

  void SetUp() override {
    set_pin_cost(pin_cost_);
    clock = std::make_shared<FixedClock>(kStart);
    auto s = AppShared::open(vantolo::testing::make_test_db(dir.path()), clock);
    ASSERT_TRUE(s) << s.error().debug();
    shared = *s;
    app = App::for_till(shared);
  }

  void TearDown() override { set_pin_cost(PinCost{}); }

  // A second client over the same database, as a phone session has.
  std::unique_ptr<App> phone() { return App::create(shared, app->transport()); }

  // Sets up "Kings" with owner "Owner" (PIN 1234), signed in through `app`.
  SessionInfo set_up_shop() {
    SetupInput in{"Kings", "1 Main St", "076000000", "Owner", "1234", false};
    auto s = setup_shop(*app, in);
    EXPECT_TRUE(s) << (s ? "" : s.error().debug());
    owner_id = s ? s->user_id : "";
    return s ? *s : SessionInfo{};
  }

  std::string add(const std::string& name, Role role, const std::string& pin) {
    auto id = add_person(*app, NewPerson{name, role, pin});
    EXPECT_TRUE(id) << (id ? "" : id.error().debug());
    return id ? *id : "";
  }

  int64_t count(const std::string& sql) {
    auto g = shared->lock();
    auto v = g.conn().query_int(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error().debug());
    return v && *v ? **v : -1;
  }

  int64_t audit_count(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
  }

  std::string last_detail(const std::string& action) {
    auto g = shared->lock();
    auto v = g.conn().query_text("SELECT detail FROM audit_log WHERE action = '" + action +
                                 "' ORDER BY rowid DESC LIMIT 1");
    return v && *v ? **v : "";
  }

  vantolo::testing::TempDir dir;
  std::shared_ptr<FixedClock> clock;
  std::shared_ptr<AppShared> shared;
  std::unique_ptr<App> app;
  std::string owner_id;

 private:
  PinCost pin_cost_;
};

}  // namespace vantolo::app::test
