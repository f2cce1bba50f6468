// Wrong PINs typed on phones for a person, by the place the phone holds: a phone where she typed
// the right PIN within the week holds a pass to a place of hers with a tally of its own, and every
// other phone, on whatever address, shares her one phone tally. Each phone here keeps the passes
// it is given as a browser keeps its cookies and brings them with each call, as the phone routes
// hand them to its session; on the till's clock the test moves, and with the phone server
// started anew.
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

// A phone's browser: where it is on the Wi-Fi and the place cookies it keeps.
struct Phone {
  std::string from;
  std::vector<app::PhonePasses::Pass> jar;
};

class PhonePinPlaces : public PhoneSessionTable {
 protected:
  void SetUp() override {
    PhoneSessionTable::SetUp();
    cashier = add_cashier("Kofi", "5678");
  }

  // A new session of `on` for `phone`, and a sign-in of `who` on it with its passes: "ok", or
  // the refusal's code. A pass given back replaces the phone's cookie of that name.
  std::string sign_in_on(hub::PhoneState& on, Phone& phone, const std::string& pin,
                         std::string who = {}) {
    auto token = on.start_phone_session(phone.from);
    if (!token || token->empty()) return "no session";
    last_token = *token;
    auto app = on.use_session(*token);
    app->phone_passes().present(phone.jar);
    auto r = commands::dispatch_phone_command(
        app, "sign_in", {{"userId", who.empty() ? cashier : who}, {"pin", pin}});
    if (auto given = app->phone_passes().take_given()) {
      std::erase_if(phone.jar, [&](const auto& p) { return p.first == given->first; });
      phone.jar.push_back(*given);
    }
    if (r) return "ok";
    return core::error_body(r.error())["code"].get<std::string>();
  }
  std::string sign_in_on(Phone& phone, const std::string& pin) {
    return sign_in_on(*table, phone, pin);
  }
  // Five wrong PINs for the cashier from `phone`: what each was answered.
  std::vector<std::string> five_wrong(hub::PhoneState& on, Phone& phone) {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) out.push_back(sign_in_on(on, phone, "0000"));
    return out;
  }

  const std::vector<std::string> locking = {"wrong_pin", "wrong_pin", "wrong_pin", "wrong_pin",
                                            "pin_locked"};
  std::string cashier;
  std::string last_token;
};

// A stranger on the very address of the cashier's phone guesses her PIN: every phone without her
// pass, on her address or any other, is locked for her, while her phone, signed out or not, goes
// on signing in, and so does her second phone. Neither a pass of another person's, nor one made
// up, nor a pass of hers two right PINs old counts as her place. Her own wrong PINs at one phone
// lock it for her after five, and it alone.
TEST_F(PhonePinPlaces, AStrangerOnHerOwnAddressLocksEveryPhoneButThoseHoldingHerPlaces) {
  const std::string home = "10.0.0.2";
  Phone hers{home}, second{"10.0.0.3"}, stranger{home}, elsewhere{"10.0.0.9"};
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  ASSERT_EQ(hers.jar.size(), 1u);
  const auto first_pass = hers.jar;
  ASSERT_EQ(sign_in_on(second, "5678"), "ok");
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  EXPECT_NE(hers.jar, first_pass) << "a right PIN renews the pass";
  EXPECT_EQ(hers.jar.size(), 1u);
  // The pass she brought to that right PIN holds until her next one there.
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");

  EXPECT_EQ(five_wrong(*table, stranger), locking);
  EXPECT_EQ(sign_in_on(stranger, "5678"), "pin_locked");
  EXPECT_EQ(sign_in_on(elsewhere, "5678"), "pin_locked");
  Phone owners{home};
  ASSERT_EQ(sign_in_on(*table, owners, "1234", owner_id), "ok");
  Phone forged{home, {{app::phone_place_cookie(cashier), std::string(64, '7')}}};
  Phone others_pass{home, {{app::phone_place_cookie(cashier), owners.jar.at(0).second}}};
  Phone old_pass{home, first_pass};
  for (Phone* p : {&owners, &forged, &others_pass, &old_pass})
    EXPECT_EQ(sign_in_on(*p, "5678"), "pin_locked") << p->jar.at(0).second;

  EXPECT_EQ(sign_in_on(hers, "5678"), "ok");
  auto out = commands::dispatch_phone_command(table->use_session(last_token), "sign_out", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(sign_in_on(hers, "5678"), "ok") << "after a sign-out";
  EXPECT_EQ(sign_in_on(second, "5678"), "ok");
  // Her own place's tally: five of her own wrong PINs lock it, and only it.
  EXPECT_EQ(five_wrong(*table, hers), locking);
  EXPECT_EQ(sign_in_on(hers, "5678"), "pin_locked");
  EXPECT_EQ(sign_in_on(second, "5678"), "ok");
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action IN ('pin.wrong', "
                   "'pin.locked_out') AND entity_id = '" +
                   cashier + "'"),
            10);
  // The till's own sign-in never locked.
  sign_in(cashier, "5678");
  // Both locks end together.
  clock->set_unix(kNow + app::kPinLockSeconds);
  EXPECT_EQ(sign_in_on(stranger, "5678"), "ok");
  EXPECT_EQ(sign_in_on(hers, "5678"), "ok");
}

// The answers to her right PINs lost on the way (the Wi-Fi drops as they come): her phone still
// holds the pass it brought, which finds her place until her next right PIN there whose answer
// comes, so a stranger's five wrong PINs on her address lock every phone but hers. Once her phone
// has brought the new pass to a right PIN, the one it held before is no place of hers.
TEST_F(PhonePinPlaces, HerRightPinsAnswersLostLeaveHerPhoneItsPlace) {
  Phone hers{"10.0.0.2"}, stranger{"10.0.0.2"};
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  const auto held = hers.jar;
  for (int i = 0; i < 2; ++i) {
    Phone answer_lost = hers;  // what the phone is given never reaches its jar
    ASSERT_EQ(sign_in_on(answer_lost, "5678"), "ok");
    ASSERT_NE(answer_lost.jar, held);
  }
  EXPECT_EQ(five_wrong(*table, stranger), locking);
  EXPECT_EQ(sign_in_on(stranger, "5678"), "pin_locked");
  ASSERT_EQ(hers.jar, held);
  EXPECT_EQ(sign_in_on(hers, "5678"), "ok") << "the pass her phone still holds";
  EXPECT_NE(hers.jar, held);
  EXPECT_EQ(sign_in_on(hers, "5678"), "ok") << "the pass whose answer came";
  Phone copied{"10.0.0.9", held};
  EXPECT_EQ(sign_in_on(copied, "5678"), "pin_locked") << "two right PINs old";
  EXPECT_EQ(sign_in_on(hers, "5678"), "ok");
}

// A right PIN at her place clears that place's tally alone: the one tally the phones without her
// pass share keeps counting, so her signing in again and again never lets a stranger guess more
// than five in a row.
TEST_F(PhonePinPlaces, ARightPinAtHerPlaceNeverClearsTheSharedTally) {
  Phone hers{"10.0.0.2"}, stranger{"10.0.0.2"};
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  std::vector<std::string> codes;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) codes.push_back(sign_in_on(stranger, "0000"));
    EXPECT_EQ(sign_in_on(hers, "5678"), "ok");
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"wrong_pin", "wrong_pin", "wrong_pin", "wrong_pin",
                                             "pin_locked", "pin_locked"}));
}

// What a phone's pass is worth: its place is the person's for a week after her last right PIN
// there, kept in the records, so a phone server started anew knows it as the one before did, and
// forgets it at the same edge.
TEST_F(PhonePinPlaces, APlaceIsThePersonsForAWeekAlsoAfterThePhoneServerStartsAnew) {
  Phone hers{"10.0.0.2"}, stranger{"10.0.0.9"};
  const auto anew = [this] {
    return std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets(),
                                             [this] { return mono; });
  };
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  EXPECT_EQ(five_wrong(*table, stranger), locking);

  auto again = anew();
  EXPECT_EQ(sign_in_on(*again, hers, "5678"), "ok") << "her place, known anew";
  EXPECT_EQ(sign_in_on(*again, stranger, "5678"), "pin_locked");

  // A week less a second later it is still hers, to a server started then too (and her sign-in
  // there renews it)...
  int64_t now = kNow + app::kPhonePlaceSeconds - 1;
  clock->set_unix(now);
  auto later = anew();
  EXPECT_EQ(five_wrong(*later, stranger), locking);
  EXPECT_EQ(sign_in_on(*later, hers, "5678"), "ok");
  // ...and a whole week after that sign-in it is no place of hers, to the server that saw it and
  // to one started anew.
  now += app::kPhonePlaceSeconds;
  clock->set_unix(now);
  EXPECT_EQ(five_wrong(*later, stranger), locking);
  Phone kept = hers;
  EXPECT_EQ(sign_in_on(*anew(), kept, "5678"), "pin_locked");
  EXPECT_EQ(sign_in_on(*later, hers, "5678"), "pin_locked");
}

// The owner's reset of a PIN keeps every place of the person (a place is a tally, not a way in)
// and starts every tally of hers again: her own phone, locked at its place before, then signs in
// with the new PIN whatever a stranger's five wrong PINs did to the tally every other phone
// shares, and the old PIN is wrong there.
TEST_F(PhonePinPlaces, APinResetKeepsThePersonsPlacesAndClearsHerTallies) {
  Phone hers{"10.0.0.2"}, stranger{"10.0.0.9"};
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  EXPECT_EQ(five_wrong(*table, hers), locking);
  EXPECT_EQ(five_wrong(*table, stranger), locking);
  ok("reset_pin", {{"userId", cashier}, {"pin", "4321"}});
  EXPECT_EQ(number("SELECT COUNT(*) FROM phone_places WHERE user_id = '" + cashier + "'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pin_attempts WHERE user_id LIKE 'phone:" + cashier + "%'"),
            0);
  EXPECT_EQ(five_wrong(*table, stranger), locking);
  EXPECT_EQ(sign_in_on(hers, "4321"), "ok");
  EXPECT_EQ(sign_in_on(hers, "5678"), "wrong_pin") << "the new PIN is asked at her place";
  EXPECT_EQ(sign_in_on(hers, "4321"), "ok");
}

// A person removed takes her phone places with her, at once: the pass her phone holds is no place
// of hers to the phone server that runs (not only to one started anew), the records hold none of
// them, and made active again she starts with none.
TEST_F(PhonePinPlaces, ARemovedPersonsPlacesEndWithHer) {
  {
    std::lock_guard lock(till()->phones().mu);
    till()->phones().server = hub::phone_server_handle(table);
  }
  Phone hers{"10.0.0.2"};
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  ASSERT_EQ(hers.jar.size(), 1u);
  // As the phone route does once a right PIN gave a pass.
  table->know_places_of(cashier);
  const auto known = [&] { return !table->known_phone({hers.jar[0].second}, true).empty(); };
  ASSERT_TRUE(known());

  ok("update_person",
     {{"person", {{"id", cashier}, {"name", "Kofi"}, {"role", "cashier"}, {"active", false}}}});
  EXPECT_FALSE(known()) << "her place outlived her";
  EXPECT_EQ(number("SELECT COUNT(*) FROM phone_places WHERE user_id = '" + cashier + "'"), 0);

  ok("update_person",
     {{"person", {{"id", cashier}, {"name", "Kofi"}, {"role", "cashier"}, {"active", true}}}});
  EXPECT_FALSE(known()) << "a place came back with her";
  {
    std::lock_guard lock(till()->phones().mu);
    till()->phones().server.reset();
  }
}

// A restore puts back the records of its backup, the places among them, and takes effect at the
// next start: there a phone that was her place before the backup is hers again, while one that
// first became hers after it shares the phone tally like any other until its next right PIN.
TEST_F(PhonePinPlaces, ARestoreBringsBackThePlacesOfItsBackup) {
  Phone hers{"10.0.0.2"}, since{"10.0.0.3"}, stranger{"10.0.0.9"};
  ASSERT_EQ(sign_in_on(hers, "5678"), "ok");
  testing::TempDir drive;
  till_->with_data_dir(tmp_.path());
  auto made = app::make_backup(*till_, drive.path().string(), "a long backup password");
  ASSERT_TRUE(made) << made.error().debug();
  clock->advance(60);
  ASSERT_EQ(sign_in_on(since, "5678"), "ok");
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
  EXPECT_EQ(sign_in_on(*started, hers, "5678"), "ok") << "her place from before the backup";
  EXPECT_EQ(sign_in_on(*started, since, "5678"), "pin_locked")
      << "a place first hers after the backup";
  // Her right PIN there once the lock has ended makes it hers again.
  clock->advance(app::kPinLockSeconds);
  EXPECT_EQ(sign_in_on(*started, since, "5678"), "ok");
  EXPECT_EQ(five_wrong(*started, stranger), locking);
  EXPECT_EQ(sign_in_on(*started, since, "5678"), "ok");
}

}  // namespace
}  // namespace vantolo::selling_test::pin_places
