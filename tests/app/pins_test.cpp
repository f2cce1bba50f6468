// PIN hashes, the lock-out, owner approval, and wrong tries that arrive at the same moment.
#include "app/people/pins.hpp"

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "app/people/staff.hpp"
#include "app_fixture.hpp"
#include "db/query.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

TEST(PinHash, AcceptsOnlyFourAsciiDigits) {
  struct Case {
    const char* pin;
    bool ok;
  } cases[] = {
      {"0000", true},  {"9817", true},
      {"123", false},  {"12345", false},
      {"12a4", false}, {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", false} /* Arabic-Indic digits */};
  for (const auto& c : cases) {
    auto h = hash_pin(c.pin);
    EXPECT_EQ(h.has_value(), c.ok) << c.pin;
    if (!c.ok) {
      EXPECT_EQ(h.error().message(), "a PIN is exactly 4 digits");
    }
  }
}

TEST(PinHash, FreshSaltEachTimeAndBothVerify) {
  auto a = hash_pin("0000");
  auto b = hash_pin("0000");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << *a;
  EXPECT_TRUE(verify_pin_hash("0000", *a));
  EXPECT_TRUE(verify_pin_hash("0000", *b));
  EXPECT_FALSE(verify_pin_hash("0001", *a));
  EXPECT_FALSE(verify_pin_hash("0000", "not a hash"));
}

// The real argon2 cost: these tests are about PINs.
class PinTest : public AppTest {
 protected:
  PinTest() : AppTest(PinCost{}) {}

  void SetUp() override {
    AppTest::SetUp();
    set_up_shop();
    cashier = add("Ama", Role::Cashier, "5678");
    auto u = load_user(*shared, cashier);
    ASSERT_TRUE(u);
    user = *u;
  }
  core::Status check(const std::string& pin) {
    return check_pin(*shared, user, pin, clock->now_unix());
  }

  std::string cashier;
  User user;
};

TEST_F(PinTest, ASyncedRowWhoseHashNamesAHugeCostIsAWrongPinAtOnce) {
  const std::string real = user.pin_hash;
  // A people row as another device's push would leave it: the right PIN's hash with its cost
  // raised. Hashed as named, the first would run for hours and the second ask for 4 GiB.
  const std::pair<std::string, std::string> raised[] = {
      {"t=2", "t=4000000000"}, {"m=19456", "m=4194304"}, {"p=1", "p=255"}};
  uint32_t tries_left = kPinTries;
  for (const auto& [from, to] : raised) {
    std::string hash = real;
    hash.replace(hash.find(from), from.size(), to);
    {
      auto g = shared->lock();
      ASSERT_TRUE(
          db::execute(g.conn(), "UPDATE users SET pin_hash = ?1 WHERE id = ?2", hash, cashier));
    }
    auto synced = load_user(*shared, cashier);
    ASSERT_TRUE(synced);
    auto r = check_pin(*shared, *synced, "5678", clock->now_unix());
    ASSERT_FALSE(r) << hash;
    EXPECT_EQ(r.error().kind(), Kind::WrongPin) << hash;
    EXPECT_EQ(r.error().tries_left(), --tries_left) << hash;
  }
}

TEST_F(PinTest, RightPinClearsTheCount) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(check("0000"));
  ASSERT_TRUE(check("5678"));
  auto r = check("0000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tries_left(), 4u);
}

TEST_F(PinTest, LockEndsExactlyAtLockedUntil) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(check("0000"));
  clock->advance(299);
  auto still = check("5678");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().kind(), Kind::PinLocked);
  EXPECT_EQ(still.error().seconds_left(), 1);
  clock->advance(1);
  auto wrong = check("0000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::WrongPin);
  EXPECT_EQ(wrong.error().tries_left(), 4u);
  EXPECT_TRUE(check("5678"));
}

TEST_F(PinTest, OwnerApprovalUsesTheShopTallyNotThePeoples) {
  std::string second = add("Zed", Role::Owner, "9999");
  auto by_second = check_owner_approval(*shared, user.shop_id, "9999", cashier, clock->now_unix());
  ASSERT_TRUE(by_second);
  EXPECT_EQ(by_second->id, second);
  auto by_first = check_owner_approval(*shared, user.shop_id, "1234", cashier, clock->now_unix());
  ASSERT_TRUE(by_first);
  EXPECT_EQ(by_first->id, owner_id);

  for (uint32_t left : {4u, 3u, 2u, 1u}) {
    // A cashier's own PIN is not an owner's.
    auto r = check_owner_approval(*shared, user.shop_id, "5678", cashier, clock->now_unix());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tries_left(), left);
  }
  auto locked = check_owner_approval(*shared, user.shop_id, "0000", cashier, clock->now_unix());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), Kind::PinLocked);
  EXPECT_EQ(locked.error().seconds_left(), 300);
  auto refused = check_owner_approval(*shared, user.shop_id, "1234", cashier, clock->now_unix());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::PinLocked);

  EXPECT_EQ(audit_count("approval.wrong_pin"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'approval.wrong_pin' AND "
                  "entity_id IS NULL "
                  "AND user_id = '" +
                  cashier + "'"),
            5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pin_attempts WHERE user_id = '" + owner_id + "'"), 0);
  sign_out(*app);
  EXPECT_TRUE(sign_in(*app, owner_id, "1234"));
}

// Wrong tries that are checked at the same moment (till and phones) each count.
TEST_F(PinTest, ParallelWrongPinsAreEachCounted) {
  constexpr int kThreads = 4;
  std::latch go(kThreads);
  std::vector<core::Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto p = phone();
      go.arrive_and_wait();
      auto r = sign_in(*p, cashier, "0000");
      results[i] = r ? core::Status() : core::fail(r.error());
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<uint32_t> left;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), Kind::WrongPin);
    left.insert(r.error().tries_left());
  }
  EXPECT_EQ(left, (std::multiset<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(audit_count("pin.wrong"), 4);
  auto fifth = sign_in(*app, cashier, "0000");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind(), Kind::PinLocked);
}

// A burst larger than the budget: no two answers report the same tries left, the lock-out
// comes, and the right PIN is refused afterwards.
TEST_F(PinTest, BurstOfWrongPinsCannotOutrunTheLockOut) {
  constexpr int kThreads = 12;
  std::latch go(kThreads);
  std::vector<core::Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[i] = check_pin(*shared, user, fmt::format("{:04}", 1000 + i), clock->now_unix());
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<uint32_t> left;
  int locked = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    if (r.error().kind() == Kind::WrongPin)
      left.insert(r.error().tries_left());
    else if (r.error().kind() == Kind::PinLocked)
      ++locked;
  }
  EXPECT_EQ(left, (std::multiset<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(locked, kThreads - 4);
  // The tries that found the tally already locked were refused without being recorded.
  int64_t counted = audit_count("pin.wrong") + audit_count("pin.locked_out");
  EXPECT_GE(counted, 5);
  EXPECT_LE(counted, kThreads);
  EXPECT_EQ(audit_count("pin.locked_out"), counted / 5);
  auto right = check("5678");
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().kind(), Kind::PinLocked);
}

// Tries refused because the lock-out had begun while they were being checked are not wrong
// PINs: once it ends the person has all five tries again, on their own tally and the shop's.
TEST_F(PinTest, TriesRefusedByALockOutDoNotCountTowardsTheNext) {
  constexpr int kThreads = 12;
  std::latch go(kThreads);
  std::vector<core::Status> mine(kThreads), approvals(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      const std::string pin = fmt::format("{:04}", 1000 + i);
      mine[i] = check_pin(*shared, user, pin, clock->now_unix());
      auto a = check_owner_approval(*shared, user.shop_id, pin, cashier, clock->now_unix());
      approvals[i] = a ? core::Status() : core::fail(a.error());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* results : {&mine, &approvals}) {
    int locked = 0;
    for (const auto& r : *results) locked += !r && r.error().kind() == Kind::PinLocked;
    EXPECT_EQ(locked, kThreads - 4);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pin_attempts WHERE failures <> 0"), 0);

  clock->advance(kPinLockSeconds);
  for (uint32_t left : {4u, 3u, 2u, 1u}) {
    auto r = check("0000");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), Kind::WrongPin);
    EXPECT_EQ(r.error().tries_left(), left);
    auto a = check_owner_approval(*shared, user.shop_id, "0000", cashier, clock->now_unix());
    ASSERT_FALSE(a);
    ASSERT_EQ(a.error().kind(), Kind::WrongPin);
    EXPECT_EQ(a.error().tries_left(), left);
  }
  auto fifth = check("0000");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind(), Kind::PinLocked);
  EXPECT_EQ(fifth.error().seconds_left(), kPinLockSeconds);
}

// The stored places of phone sign-ins stay bounded however many are made: a week's worth, at
// most kPhonePlaces, the ones signed in longest ago going first; what is read back at a start is
// what was kept, the week's edge included.
TEST(PhonePlaces, StoredPlacesKeepTheWeekAndTheNewestUpToTheBound) {
  vantolo::testing::TempDir dir;
  auto opened = vantolo::testing::make_test_db(dir.path());
  db::LockedDb locked(std::move(opened));
  auto guard = locked.lock();
  db::Conn& db = guard.conn();
  const int64_t t0 = 1'800'000'000;
  const auto place = [](std::size_t i) {
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  // One old place, a week before the rest begin; then kPhonePlaces + 10 more, a second apart.
  ASSERT_TRUE(save_phone_place(db, "old", "10.9.9.9", t0 - kPhonePlaceSeconds));
  const std::size_t made = kPhonePlaces + 10;
  for (std::size_t i = 0; i < made; ++i) {
    ASSERT_TRUE(save_phone_place(db, "u", place(i), t0 + static_cast<int64_t>(i)));
  }
  const int64_t last = t0 + static_cast<int64_t>(made) - 1;
  auto rows = db::query_one<int64_t>(db, "SELECT count(*) FROM phone_pin_places");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, static_cast<int64_t>(kPhonePlaces));
  PhonePlaces read;
  ASSERT_TRUE(read.load(db, last));
  EXPECT_FALSE(read.known("old", "10.9.9.9", last));
  EXPECT_FALSE(read.known("u", place(9), last)) << "among the oldest, gone past the bound";
  EXPECT_TRUE(read.known("u", place(10), last));
  EXPECT_TRUE(read.known("u", place(made - 1), last));
  // Signing in again at a kept place renews it rather than adding a row.
  ASSERT_TRUE(save_phone_place(db, "u", place(10), last + 1));
  rows = db::query_one<int64_t>(db, "SELECT count(*) FROM phone_pin_places");
  EXPECT_EQ(**rows, static_cast<int64_t>(kPhonePlaces));
  // A week after the first kept sign-in it is no longer read, the renewed one still is.
  PhonePlaces week_on;
  ASSERT_TRUE(week_on.load(db, t0 + 11 + kPhonePlaceSeconds));
  EXPECT_FALSE(week_on.known("u", place(11), t0 + 11 + kPhonePlaceSeconds));
  EXPECT_TRUE(week_on.known("u", place(12), t0 + 11 + kPhonePlaceSeconds));
  EXPECT_TRUE(week_on.known("u", place(10), t0 + 11 + kPhonePlaceSeconds));
}

}  // namespace
}  // namespace vantolo::app::test
