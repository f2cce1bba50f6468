// Wrong PINs typed on phones for a person, by where they come from: an address where the person
// signed in within the week keeps a tally of its own, every other address shares the person's
// one phone tally. On the till's clock the test moves, and with the phone server started anew.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backup/backup.hpp"
#include "db/restore_swap.hpp"
#include "phone_fixture.hpp"
#include "support/test_db.hpp"

namespace vantolo::selling_test::pin_places {
namespace {

using namespace std::chrono_literals;

class PhonePinPlaces : public PhoneSessionTable {
 protected:
  void SetUp() override {
    PhoneSessionTable::SetUp();
    cashier = add_cashier("Kofi", "5678");
  }

  // A new session of `on` from `from` and a sign-in on it: "ok", or the refusal's code.
  std::string sign_in_from(hub::PhoneState& on, const std::string& from, const std::string& pin) {
    auto token = on.start_phone_session(from);
    if (!token || token->empty()) return "no session";
    last_token = *token;
    auto r = commands::dispatch_phone_command(on.use_session(*token), "sign_in",
                                              {{"userId", cashier}, {"pin", pin}});
    if (r) return "ok";
    return core::error_body(r.error())["code"].get<std::string>();
  }
  std::string sign_in_from(const std::string& from, const std::string& pin) {
    return sign_in_from(*table, from, pin);
  }
  // Five wrong PINs from `from`: what each was answered.
  std::vector<std::string> five_wrong(hub::PhoneState& on, const std::string& from) {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) out.push_back(sign_in_from(on, from, "0000"));
    return out;
  }

  const std::vector<std::string> locking = {"wrong_pin", "wrong_pin", "wrong_pin", "wrong_pin",
                                            "pin_locked"};
  std::string cashier;
  std::string last_token;
};

// Someone on another address guesses the cashier's PIN: that address and every other new one are
// locked, while the cashier's own phone, signed out or not, goes on signing in; her own wrong
// PINs there lock it for her after five, as anywhere.
TEST_F(PhonePinPlaces, AStrangersGuessesLockTheStrangerButNotThePersonsOwnAddress) {
  const std::string home = "10.0.0.2", stranger = "10.0.0.9", fresh = "10.0.0.10";
  ASSERT_EQ(sign_in_from(home, "5678"), "ok");
  EXPECT_EQ(five_wrong(*table, stranger), locking);
  EXPECT_EQ(sign_in_from(stranger, "5678"), "pin_locked");
  EXPECT_EQ(sign_in_from(fresh, "5678"), "pin_locked");
  EXPECT_EQ(sign_in_from(home, "5678"), "ok");
  auto out = commands::dispatch_phone_command(table->use_session(last_token), "sign_out", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(sign_in_from(home, "5678"), "ok") << "after a sign-out";
  // Her own address's tally: five of her own wrong PINs lock it, and only it.
  EXPECT_EQ(five_wrong(*table, home), locking);
  EXPECT_EQ(sign_in_from(home, "5678"), "pin_locked");
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action IN ('pin.wrong', "
                   "'pin.locked_out') AND entity_id = '" +
                   cashier + "'"),
            10);
  // The till's own sign-in never locked.
  sign_in(cashier, "5678");
  // Both locks end together; the stranger's address, once the right PIN is typed there, is hers.
  clock->set_unix(kNow + app::kPinLockSeconds);
  EXPECT_EQ(sign_in_from(stranger, "5678"), "ok");
  EXPECT_EQ(sign_in_from(home, "5678"), "ok");
}

// What an address counts as the person's: a right PIN there within the week, kept in the records,
// so a phone server started anew knows it as the one before did, and forgets it at the same edge.
TEST_F(PhonePinPlaces, AnAddressIsThePersonsForAWeekAlsoAfterThePhoneServerStartsAnew) {
  const std::string home = "10.0.0.2", stranger = "10.0.0.9";
  const auto anew = [this] {
    return std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets(),
                                             [this] { return mono; });
  };
  ASSERT_EQ(sign_in_from(home, "5678"), "ok");
  EXPECT_EQ(five_wrong(*table, stranger), locking);
  EXPECT_EQ(sign_in_from(home, "5678"), "ok");

  auto again = anew();
  EXPECT_EQ(sign_in_from(*again, home, "5678"), "ok") << "her address, known anew";
  EXPECT_EQ(sign_in_from(*again, stranger, "5678"), "pin_locked");

  // A week less a second later it is still hers, to a server started then too (and her sign-in
  // there renews it)...
  int64_t now = kNow + app::kPhonePlaceSeconds - 1;
  clock->set_unix(now);
  auto later = anew();
  EXPECT_EQ(five_wrong(*later, stranger), locking);
  EXPECT_EQ(sign_in_from(*later, home, "5678"), "ok");
  // ...and a whole week after that sign-in it is an address like any other, to the server that
  // saw it and to one started anew.
  now += app::kPhonePlaceSeconds;
  clock->set_unix(now);
  EXPECT_EQ(five_wrong(*later, stranger), locking);
  EXPECT_EQ(sign_in_from(*anew(), home, "5678"), "pin_locked");
  EXPECT_EQ(sign_in_from(*later, home, "5678"), "pin_locked");
}

// The owner's reset of a PIN clears every tally of the person, each address's included.
TEST_F(PhonePinPlaces, APinResetClearsTheTallyOfEveryAddress) {
  const std::string home = "10.0.0.2";
  ASSERT_EQ(sign_in_from(home, "5678"), "ok");
  EXPECT_EQ(five_wrong(*table, home), locking);
  ok("reset_pin", {{"userId", cashier}, {"pin", "4321"}});
  EXPECT_EQ(sign_in_from(home, "4321"), "ok");
}

// A restore puts back the records of its backup, the places among them, and takes effect at the
// next start: there an address where she signed in before the backup is hers again, while one
// she first signed in on after it shares the phone tally like any other until her next right PIN
// there.
TEST_F(PhonePinPlaces, ARestoreBringsBackThePlacesOfItsBackup) {
  const std::string home = "10.0.0.2", since = "10.0.0.3", stranger = "10.0.0.9";
  ASSERT_EQ(sign_in_from(home, "5678"), "ok");
  testing::TempDir drive;
  till_->with_data_dir(tmp_.path());
  auto made = app::make_backup(*till_, drive.path().string(), "a long backup password");
  ASSERT_TRUE(made) << made.error().debug();
  clock->advance(60);
  ASSERT_EQ(sign_in_from(since, "5678"), "ok");
  auto restored = app::restore_backup(*till_, *made, "a long backup password");
  ASSERT_TRUE(restored) << restored.error().debug();

  // The next start: the backup's records swapped in, the phone server started on them.
  auto swapped = db::swap_in_restore(tmp_.path(), clock->now_unix());
  ASSERT_TRUE(swapped) << swapped.error().debug();
  auto reopened = app::AppShared::open(testing::make_test_db(tmp_.path()), clock);
  ASSERT_TRUE(reopened) << reopened.error().debug();
  auto started = std::make_shared<hub::PhoneState>(*reopened, till()->transport(), fake_assets(),
                                                   [this] { return mono; });
  EXPECT_EQ(five_wrong(*started, stranger), locking);
  EXPECT_EQ(sign_in_from(*started, home, "5678"), "ok") << "her address from before the backup";
  EXPECT_EQ(sign_in_from(*started, since, "5678"), "pin_locked")
      << "an address first hers after the backup";
  // Her right PIN there once the lock has ended makes it hers again.
  clock->advance(app::kPinLockSeconds);
  EXPECT_EQ(sign_in_from(*started, since, "5678"), "ok");
  EXPECT_EQ(five_wrong(*started, stranger), locking);
  EXPECT_EQ(sign_in_from(*started, since, "5678"), "ok");
}

}  // namespace
}  // namespace vantolo::selling_test::pin_places
