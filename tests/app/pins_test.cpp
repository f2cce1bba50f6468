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

// The stored phone places stay bounded however many right PINs make them, and no one's push out
// another's: a person's own oldest goes past kPhonePlacesPerPerson, a week's edge ends any, and
// past kPhonePlaces the one who holds the most gives up their oldest. A pass finds its own
// person's place alone, only its hash is stored, and each renewal gives a new pass that ends
// every pass before the one the phone brought to it.
TEST(PhonePlaces, PlacesAreBoundedPerPersonAndInAllAndOnlyTheirPassesFindThem) {
  vantolo::testing::TempDir dir;
  auto opened = vantolo::testing::make_test_db(dir.path());
  db::LockedDb locked(std::move(opened));
  auto guard = locked.lock();
  db::Conn& db = guard.conn();
  const int64_t t0 = 1'800'000'000;
  const auto count = [&](const std::string& where) {
    auto n = db::query_one<int64_t>(db, "SELECT count(*) FROM phone_places WHERE " + where);
    return n && *n ? **n : -1;
  };
  const auto find = [&](const std::string& user, const std::string& pass, int64_t now) {
    auto place = find_phone_place(db, user, pass, now);
    EXPECT_TRUE(place) << place.error().debug();
    return place ? *place : std::string("?");
  };

  auto owners = keep_phone_place(db, "owner", "", "", t0);
  ASSERT_TRUE(owners) << owners.error().debug();
  const std::string owners_place = find("owner", *owners, t0);
  ASSERT_FALSE(owners_place.empty());
  EXPECT_EQ(count("pass_hash = '" + *owners + "'"), 0) << "the pass itself is never stored";
  EXPECT_EQ(find("cashier", *owners, t0), "") << "another person's pass";
  EXPECT_EQ(find("owner", std::string(kPhonePassChars, 'a'), t0), "") << "a forged pass";
  EXPECT_EQ(find("owner", "", t0), "");

  // One person signing in on twenty new phones keeps her newest kPhonePlacesPerPerson places and
  // takes none of the owner's.
  std::vector<std::string> hers;
  for (int i = 1; i <= 20; ++i) {
    auto pass = keep_phone_place(db, "cashier", "", "", t0 + i);
    ASSERT_TRUE(pass) << pass.error().debug();
    hers.push_back(*pass);
  }
  EXPECT_EQ(count("user_id = 'cashier'"), static_cast<int64_t>(kPhonePlacesPerPerson));
  EXPECT_EQ(find("cashier", hers[20 - kPhonePlacesPerPerson - 1], t0 + 20), "") << "pushed out";
  EXPECT_NE(find("cashier", hers[20 - kPhonePlacesPerPerson], t0 + 20), "");
  EXPECT_EQ(find("owner", *owners, t0 + 20), owners_place);

  // A right PIN at a place renews it under a new pass; the pass the phone brought to it finds it
  // too (the answer with the new one may be lost on the way), until the next right PIN there,
  // after which it finds nothing. The newest is the one a phone that lost two answers still holds.
  auto lost = keep_phone_place(db, "owner", owners_place, *owners, t0 + 29);
  ASSERT_TRUE(lost);
  EXPECT_NE(*lost, *owners);
  EXPECT_EQ(find("owner", *lost, t0 + 29), owners_place);
  EXPECT_EQ(find("owner", *owners, t0 + 29), owners_place) << "the pass the phone brought";
  auto renewed = keep_phone_place(db, "owner", owners_place, *owners, t0 + 30);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(find("owner", *lost, t0 + 30), "") << "a pass the phone never brought";
  EXPECT_EQ(find("owner", *owners, t0 + 30), owners_place) << "brought again";
  auto next = keep_phone_place(db, "owner", owners_place, *renewed, t0 + 30);
  ASSERT_TRUE(next);
  EXPECT_EQ(find("owner", *owners, t0 + 30), "") << "two right PINs old";
  EXPECT_EQ(find("owner", *renewed, t0 + 30), owners_place);
  EXPECT_EQ(find("owner", *next, t0 + 30), owners_place);
  EXPECT_EQ(find("cashier", *renewed, t0 + 30), "") << "another person's";
  EXPECT_EQ(count("user_id = 'owner'"), 1);

  // Its wrong tries' tally goes with a place given up.
  const std::string first_of_hers = find("cashier", hers[20 - kPhonePlacesPerPerson], t0 + 20);
  ASSERT_TRUE(save_pin_attempts(db, phone_place_key("cashier", first_of_hers), 3, std::nullopt));
  ASSERT_TRUE(keep_phone_place(db, "cashier", "", "", t0 + 31));
  auto tally = load_pin_attempts(db, phone_place_key("cashier", first_of_hers));
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->failures, 0u);

  // A week after its last right PIN a place is no longer found, and the next sign-in anywhere
  // gives it up.
  const int64_t week_on = t0 + 30 + kPhonePlaceSeconds;
  EXPECT_EQ(find("owner", *renewed, week_on - 1), owners_place);
  EXPECT_EQ(find("owner", *renewed, week_on), "");
  ASSERT_TRUE(keep_phone_place(db, "someone", "", "", week_on));
  EXPECT_EQ(count("user_id = 'owner'"), 0);

  // Full in all: places of many people, each within their own bound, up to kPhonePlaces. The
  // next place of someone holding fewer than the most takes the oldest of one who holds the most;
  // of someone holding as many as the most, their own oldest.
  ASSERT_TRUE(db::execute(db, "DELETE FROM phone_places"));
  ASSERT_TRUE(db::execute(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
      "INSERT INTO phone_places (id, user_id, pass_hash, signed_in_at) "
      "SELECT 'p' || i, 'person' || (i / 4), 'h' || i, ?2 + i FROM n",
      static_cast<int64_t>(kPhonePlaces), week_on - 2 * static_cast<int64_t>(kPhonePlaces)));
  // person0 now holds one more than anyone: their oldest, p0, goes for a newcomer.
  ASSERT_TRUE(db::execute(db,
                          "INSERT INTO phone_places (id, user_id, pass_hash, signed_in_at) "
                          "VALUES ('extra', 'person0', 'hx', ?1)",
                          week_on - 1));
  ASSERT_TRUE(db::execute(db, "DELETE FROM phone_places WHERE id = 'p4095'"));
  ASSERT_EQ(count("1"), static_cast<int64_t>(kPhonePlaces));
  ASSERT_TRUE(keep_phone_place(db, "newcomer", "", "", week_on + 2));
  EXPECT_EQ(count("1"), static_cast<int64_t>(kPhonePlaces));
  EXPECT_EQ(count("id = 'p0'"), 0);
  EXPECT_EQ(count("user_id = 'newcomer'"), 1);
  // person1023 held 3; with their new place 4, as many as the most: their own oldest goes.
  ASSERT_TRUE(keep_phone_place(db, "person1023", "", "", week_on + 3));
  EXPECT_EQ(count("1"), static_cast<int64_t>(kPhonePlaces));
  EXPECT_EQ(count("user_id = 'person1023'"), 3);
  EXPECT_EQ(count("id = 'p4092'"), 0);
  EXPECT_EQ(count("user_id = 'person1'"), 4);
  EXPECT_EQ(count("user_id = 'person0'"), 4);
}

}  // namespace
}  // namespace vantolo::app::test
