// Which session a full phone session table gives up, on a monotonic clock the test moves: for a
// newcomer, never one someone is signed in to or whose sign-in is being checked (past its
// allowance, with none of its own to give up, the newcomer is refused instead), one whose phone
// has passed the shop's idle lock, and first those of the address that has taken the most of
// late; for a right PIN past thirty signed in, the one signed in that idled the longest.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "phone_fixture.hpp"

namespace vantolo::selling_test::session_room {
namespace {

using namespace std::chrono_literals;

// The passes of a phone's cookies.
std::vector<std::string> values(const std::vector<app::PhonePasses::Pass>& jar) {
  std::vector<std::string> out;
  for (const auto& [name, pass] : jar) out.push_back(pass);
  return out;
}

class PhoneSessionRoom : public PhoneSessionTable {
 protected:
  // `n` sessions signed in, one a second, each from an address of its own in
  // 10.1.`block`.0/24: the first is the least recently used.
  std::vector<std::string> signed_in_phones(std::size_t n, int block) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      mono += 1s;
      auto token =
          table->start_phone_session("10.1." + std::to_string(block) + "." + std::to_string(i + 1));
      EXPECT_TRUE(token && !token->empty()) << i;
      if (!token) continue;
      sign_in_phone(*token);
      out.push_back(*token);
    }
    return out;
  }

  // A person's right PIN on a new session from `from`, bringing `jar` (the phone's cookies) and
  // keeping the pass it is given there, as the phone routes do: the session's token.
  std::string sign_in_keeping(std::vector<app::PhonePasses::Pass>& jar, const std::string& from,
                              const std::string& person, const std::string& pin) {
    auto token = table->start_phone_session(from, table->known_phone(values(jar), true));
    EXPECT_TRUE(token && !token->empty()) << from;
    if (!token) return {};
    auto app = table->use_session(*token);
    app->phone_passes().present(jar);
    auto r = commands::dispatch_phone_command(app, "sign_in", {{"userId", person}, {"pin", pin}});
    EXPECT_TRUE(r) << r.error().message();
    if (auto given = app->phone_passes().take_given()) {
      std::erase_if(jar, [&](const auto& p) { return p.first == given->first; });
      jar.push_back(*given);
      table->know_places_of(person);
    }
    table->signed_in(*token);
    return *token;
  }
};

// Thirty phones signed in: newcomers from many addresses still get sessions, and none of the
// thirty is given up for them; a right PIN on one of them makes the least recently used of the
// thirty give way, and only it, each time.
TEST_F(PhoneSessionRoom, ARightPinPastThirtySignedInMakesTheIdlestGiveWayAndOnlyIt) {
  auto phones = signed_in_phones(hub::MAX_PHONE_SESSIONS, 1);
  ASSERT_EQ(phones.size(), hub::MAX_PHONE_SESSIONS);
  mono += 1s;
  ASSERT_TRUE(alive(phones[0]));  // now the most recently used: phones[1] is the idlest
  std::vector<std::string> newcomers;
  for (int i = 0; i < 100; ++i) {
    mono += 10ms;
    auto t = table->start_phone_session("10.2." + std::to_string(i / 5) + "." +
                                        std::to_string(i % 5 + 1));
    ASSERT_TRUE(t && !t->empty()) << "newcomer " << i << " refused";
    newcomers.push_back(*t);
  }
  EXPECT_LE(table->session_count(), hub::PHONE_SESSIONS_HELD);
  for (const auto& p : phones) EXPECT_TRUE(table->has_session(p)) << "given up for a newcomer";
  const std::string& last = newcomers.back();
  ASSERT_TRUE(table->has_session(last));
  mono += 1s;
  sign_in_phone(last);
  EXPECT_FALSE(table->has_session(phones[1])) << "the idlest";
  for (std::size_t i = 0; i < phones.size(); ++i) {
    if (i != 1) EXPECT_TRUE(table->has_session(phones[i])) << i;
  }
  // A second newcomer's right PIN: the next idlest, phones[2].
  mono += 1s;
  auto second = table->start_phone_session("10.3.0.1");
  ASSERT_TRUE(second && !second->empty());
  sign_in_phone(*second);
  EXPECT_FALSE(table->has_session(phones[2]));
  for (std::size_t i = 3; i < phones.size(); ++i) EXPECT_TRUE(table->has_session(phones[i])) << i;
  EXPECT_TRUE(table->has_session(phones[0]));
  EXPECT_TRUE(table->has_session(last));
}

// Thirty phones signed in as the owner; a cashier's sign-in then ends the owner's idlest, and
// every sign-in of hers after it, on new sessions from one address or many, ends her own idlest
// session, however much idler the owner's phones are: the cashier's looping ends one phone of the
// owner's in all. The owner signing in on yet another phone ends her own idlest, not the
// cashier's.
TEST_F(PhoneSessionRoom, ASignInPastThirtyGivesUpTheSignersOwnIdlestSessionFirst) {
  const std::string cashier = add_cashier();
  auto owners = signed_in_phones(hub::MAX_PHONE_SESSIONS, 1);
  ASSERT_EQ(owners.size(), hub::MAX_PHONE_SESSIONS);
  auto sign_in_as = [&](const std::string& from, const std::string& person,
                        const std::string& pin) {
    mono += 1s;
    auto token = table->start_phone_session(from);
    EXPECT_TRUE(token && !token->empty()) << from;
    if (!token) return std::string();
    auto r = commands::dispatch_phone_command(table->use_session(*token), "sign_in",
                                              {{"userId", person}, {"pin", pin}});
    EXPECT_TRUE(r) << r.error().message();
    table->signed_in(*token);
    return *token;
  };
  std::vector<std::string> hers;
  for (int i = 0; i < 20; ++i) {
    hers.push_back(
        sign_in_as(i % 2 ? "10.7.0.1" : "10.7.1." + std::to_string(i + 1), cashier, "5678"));
    for (std::size_t j = 0; j + 1 < hers.size(); ++j)
      EXPECT_FALSE(table->has_session(hers[j])) << "her sign-in " << i << " kept her own " << j;
    EXPECT_TRUE(table->has_session(hers.back())) << i;
  }
  EXPECT_FALSE(table->has_session(owners[0])) << "the idlest when she held none";
  for (std::size_t i = 1; i < owners.size(); ++i)
    EXPECT_TRUE(table->has_session(owners[i])) << "the owner's phone " << i;
  // The owner's own idlest gives way to her next sign-in, not the cashier's one session.
  sign_in_as("10.7.2.1", owner_id, "1234");
  EXPECT_FALSE(table->has_session(owners[1]));
  EXPECT_TRUE(table->has_session(hers.back()));
  for (std::size_t i = 2; i < owners.size(); ++i) EXPECT_TRUE(table->has_session(owners[i])) << i;
}

// Thirty people signed in, one phone each. A 31st person's sign-in ends the idlest, whose phone
// is told once that another phone took its place; signed in again, that phone takes its place back
// from the one who took it, and the two then trade places with each other alone: no third phone
// is ever ended.
TEST_F(PhoneSessionRoom, APhonePushedOutTakesItsPlaceBackFromTheOneWhoTookIt) {
  auto sign_in_as = [&](const std::string& from, const std::string& person,
                        const std::string& pin) {
    mono += 1s;
    auto token = table->start_phone_session(from);
    EXPECT_TRUE(token && !token->empty()) << from;
    if (!token) return std::string();
    auto r = commands::dispatch_phone_command(table->use_session(*token), "sign_in",
                                              {{"userId", person}, {"pin", pin}});
    EXPECT_TRUE(r) << r.error().message();
    table->signed_in(*token);
    return *token;
  };
  std::vector<std::string> people, pins, phones;
  for (int i = 0; i < 29; ++i) {
    pins.push_back(std::to_string(2000 + i));
    people.push_back(add_cashier("Staff " + std::to_string(i), pins.back()));
    phones.push_back(sign_in_as("10.9.0." + std::to_string(i + 1), people.back(), pins.back()));
  }
  phones.push_back(sign_in_as("10.9.1.1", owner_id, "1234"));
  const std::string kofi = add_cashier("Kofi", "5678");
  std::string hers = sign_in_as("10.9.2.1", kofi, "5678");
  EXPECT_FALSE(table->has_session(phones[0])) << "the idlest";
  EXPECT_TRUE(table->taken_for_another(phones[0]));
  EXPECT_FALSE(table->taken_for_another(phones[0])) << "told once";
  for (int round = 0; round < 3; ++round) {
    phones[0] = sign_in_as("10.9.0.1", people[0], pins[0]);
    EXPECT_FALSE(table->has_session(hers)) << "round " << round << ": taken back from her";
    EXPECT_TRUE(table->taken_for_another(hers));
    hers = sign_in_as("10.9.2.1", kofi, "5678");
    EXPECT_FALSE(table->has_session(phones[0])) << "round " << round;
    for (std::size_t i = 1; i < phones.size(); ++i)
      ASSERT_TRUE(table->has_session(phones[i])) << "round " << round << ": phone " << i;
  }
}

// A known phone's session, asked for with the pass of its person's place, on the address someone
// else takes sessions from far past its rate: none of the newcomers takes its place. A copy of
// that pass taking sessions from another address as fast as it can takes only the sessions it
// took itself: her phone's session and the one whose sign-in she has sent stay, and her next
// session is still a known phone's.
TEST_F(PhoneSessionRoom, NoNewcomerNorACopyOfHerPassTakesAKnownPhonesPlace) {
  const std::string router = "10.0.11.1", copier = "10.0.12.1";
  std::vector<app::PhonePasses::Pass> jar;
  const std::string first = sign_in_keeping(jar, router, owner_id, "1234");
  ASSERT_EQ(jar.size(), 1u);
  commands::dispatch_phone_command(table->use_session(first), "sign_out", Json::object());
  const auto hers = table->known_phone(values(jar), true);
  ASSERT_FALSE(hers.empty());
  auto known = table->start_phone_session(router, hers);
  auto signing = table->start_phone_session(router, hers);
  ASSERT_TRUE(known && signing);
  ASSERT_TRUE(table->sign_in_sent(*signing));
  for (int i = 0; i < 200; ++i) {
    mono += 10ms;
    ASSERT_TRUE(table->start_phone_session(router)) << i;
    ASSERT_TRUE(table->has_session(*known)) << "newcomer " << i;
  }
  for (int i = 0; i < 4000; ++i) {
    mono += 250us;
    table->start_phone_session(copier, table->known_phone(values(jar), true));
    ASSERT_TRUE(table->has_session(*known)) << "copy " << i;
    ASSERT_TRUE(table->has_session(*signing)) << "copy " << i;
  }
  EXPECT_TRUE(alive(*known));
  EXPECT_FALSE(table->known_phone(values(jar), false).place.size()) << "not the plain page's";
}

// A copy of her pass looped from her phone's own address (the shop's router) as fast as it can:
// her phone, whose connections resume the TLS session issued to it as she signed in, still gets
// a known phone's session at each visit and keeps it, while the copy's sessions end one another.
// With the pass alone her phone would be the copy's equal: past the place's rate, the copy's
// turns spent, a newcomer at an address taking sessions by the thousand.
TEST_F(PhoneSessionRoom, ACopyOfHerPassLoopedFromHerOwnAddressNeverTakesHerPhonesSessions) {
  const std::string router = "10.0.13.1";
  std::vector<app::PhonePasses::Pass> jar;
  const std::string first = sign_in_keeping(jar, router, owner_id, "1234");
  ASSERT_EQ(jar.size(), 1u);
  commands::dispatch_phone_command(table->use_session(first), "sign_out", Json::object());
  // What her connection's TLS session names: her place, by its id.
  const std::string ticket = table->known_phone(values(jar), true).place;
  ASSERT_FALSE(ticket.empty());
  ASSERT_TRUE(table->known_phone(values(jar), true, ticket).proven);
  ASSERT_FALSE(table->known_phone(values(jar), true).proven) << "the pass alone proves nothing";
  ASSERT_FALSE(table->known_phone(values(jar), true, "another place's").proven);
  // The phone two people share brings a pass of each one's place, hers after the other's: the
  // place its connection resumed as is the one it is.
  std::vector<app::PhonePasses::Pass> shared_phone;
  sign_in_keeping(shared_phone, router, add_cashier("Kofi", "2468"), "2468");
  ASSERT_EQ(shared_phone.size(), 1u);
  const auto both = std::vector<std::string>{shared_phone.front().second, jar.front().second};
  const auto as_hers = table->known_phone(both, true, ticket);
  EXPECT_TRUE(as_hers.proven);
  EXPECT_EQ(as_hers.person, owner_id);
  EXPECT_FALSE(table->known_phone(both, true).proven);
  std::vector<std::string> visits;
  for (int i = 0; i < 4000; ++i) {
    mono += 250us;
    table->start_phone_session(router, table->known_phone(values(jar), true));
    // Her phone's visit every half second, each on a connection of its own.
    if (i % 2000 == 1999) {
      auto mine = table->start_phone_session(router, table->known_phone(values(jar), true, ticket));
      ASSERT_TRUE(mine) << "visit " << visits.size();
      visits.push_back(*mine);
    }
    for (const auto& v : visits) ASSERT_TRUE(table->has_session(v)) << "copy " << i;
  }
  ASSERT_EQ(visits.size(), 2u);
  for (const auto& v : visits) EXPECT_TRUE(alive(v));
}

// One cashier's right PINs, 8,406 of them on eight phones of hers, renewing her places and making
// new ones: what is known of passes follows the places the records keep, so the eight staff
// phones that signed in before stay known, a renewed place's pass two right PINs old is known no
// more, and the pass whose answer may have been lost still is.
TEST_F(PhoneSessionRoom, OnePersonsRightPinsLeaveEveryOtherPlaceKnown) {
  std::vector<std::vector<app::PhonePasses::Pass>> staff(8);
  for (std::size_t i = 0; i < staff.size(); ++i) {
    const std::string pin = std::to_string(3000 + i);
    const std::string who = add_cashier("Staff " + std::to_string(i), pin);
    mono += 1s;
    clock->advance(1);
    sign_in_keeping(staff[i], "10.9.0." + std::to_string(i + 1), who, pin);
    ASSERT_FALSE(table->known_phone(values(staff[i]), true).empty()) << i;
  }
  const std::string cashier = add_cashier("Esi", "5678");
  std::vector<std::vector<app::PhonePasses::Pass>> hers(8);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int rounds = 2100;  // each check many times slower; past the people's bound all the same
#else
  const int rounds = 8406;
#endif
  std::vector<app::PhonePasses::Pass> two_old, one_old;
  for (int i = 0; i < rounds; ++i) {
    mono += 10ms;
    if (i % 8 == 0) clock->advance(1);
    // Now and then on a phone of hers that holds no place of hers yet.
    std::vector<app::PhonePasses::Pass> fresh;
    auto& jar = i % 50 == 49 ? fresh : hers[i % 8];
    if (i % 8 == 0) {
      two_old = one_old;
      one_old = jar;
    }
    const std::string token = sign_in_keeping(jar, "10.9.1.1", cashier, "5678");
    commands::dispatch_phone_command(table->use_session(token), "sign_out", Json::object());
  }
  for (std::size_t i = 0; i < staff.size(); ++i)
    EXPECT_FALSE(table->known_phone(values(staff[i]), true).empty()) << "staff phone " << i;
  EXPECT_FALSE(table->known_phone(values(hers[0]), true).empty());
  EXPECT_FALSE(table->known_phone(values(one_old), true).empty()) << "the pass it brought";
  EXPECT_TRUE(table->known_phone(values(two_old), true).empty()) << "two right PINs old";
}

// Thirty phones of the owner signed in. A cashier's sign-in ends the idlest, whose phone is to be
// told that another took its place; she then signs in 300 times more, each ending her own idlest
// session: the owner's phone is still told why.
TEST_F(PhoneSessionRoom, APhonePushedOutIsToldWhyWhateverTheSignersOwnSignInsGaveUp) {
  const std::string cashier = add_cashier();
  auto owners = signed_in_phones(hub::MAX_PHONE_SESSIONS, 1);
  std::vector<app::PhonePasses::Pass> jar;
  for (int i = 0; i < 301; ++i) {
    mono += 1s;
    sign_in_keeping(jar, "10.7.0.1", cashier, "5678");
    if (i == 0) ASSERT_FALSE(table->has_session(owners[0]));
  }
  EXPECT_TRUE(table->taken_for_another(owners[0]));
  EXPECT_FALSE(table->taken_for_another(owners[0])) << "told once";
}

// Thirty phones signed in as the owner, and a cashier signing in on two new phones at once: both
// PINs pass before either is seated, whichever is seated first. Together they end one of the
// owner's phones, the idlest, and then one of her own two: the second seated finds the first hers.
TEST_F(PhoneSessionRoom, TwoSignInsOfOnePersonPassingAtOnceEndOneOtherPersonsPhoneAtMost) {
  const std::string cashier = add_cashier();
  for (const bool first_seated_first : {true, false}) {
    SCOPED_TRACE(first_seated_first ? "the first seated first" : "the second seated first");
    table = std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets(),
                                              [this] { return mono; });
    auto owners = signed_in_phones(hub::MAX_PHONE_SESSIONS, 1);
    ASSERT_EQ(owners.size(), hub::MAX_PHONE_SESSIONS);
    std::vector<std::string> hers;
    for (int i = 0; i < 2; ++i) {
      mono += 1s;
      const std::string token =
          table->start_phone_session("10.8.0." + std::to_string(i + 1)).value_or("");
      ASSERT_FALSE(token.empty());
      auto app = table->begin_sign_in_check(token);
      ASSERT_TRUE(app);
      auto r =
          commands::dispatch_phone_command(app, "sign_in", {{"userId", cashier}, {"pin", "5678"}});
      ASSERT_TRUE(r) << r.error().message();
      hers.push_back(token);
    }
    if (!first_seated_first) std::swap(hers[0], hers[1]);
    for (const auto& token : hers) {
      table->signed_in(token);
      table->end_sign_in_check(token);
    }
    EXPECT_FALSE(table->has_session(owners[0])) << "the owner's idlest";
    for (std::size_t i = 1; i < owners.size(); ++i)
      EXPECT_TRUE(table->has_session(owners[i])) << "the owner's phone " << i;
    EXPECT_EQ(table->has_session(hers[0]) + table->has_session(hers[1]), 1);
    // The room is thirty again: the next sign-in of the owner's ends her own idlest.
    sign_in_phone(owners[1]);
    for (std::size_t i = 1; i < owners.size(); ++i) EXPECT_TRUE(table->has_session(owners[i])) << i;
  }
}

// A phone signed out holds no place among those signed in: beside it and 29 others, a
// newcomer's right PIN gives up none of the thirty.
TEST_F(PhoneSessionRoom, ASignedOutPhoneHoldsNoPlaceASignInNeeds) {
  auto phones = signed_in_phones(hub::MAX_PHONE_SESSIONS, 1);
  ASSERT_EQ(phones.size(), hub::MAX_PHONE_SESSIONS);
  auto out = commands::dispatch_phone_command(table->use_session(phones[0]), "sign_out", {});
  ASSERT_TRUE(out) << out.error().message();
  mono += 1s;
  auto first = table->start_phone_session("10.3.0.1");
  ASSERT_TRUE(first && !first->empty());
  sign_in_phone(*first);
  for (std::size_t i = 0; i < phones.size(); ++i) EXPECT_TRUE(table->has_session(phones[i])) << i;
}

// Fifteen phones past the shop's idle lock hold no place among those signed in: with fifteen
// live ones, fifteen newcomers sign in and no one goes; the next right PIN makes the idlest live
// phone give way, not the idle-locked ones, which are sessions no one is signed in to like any
// other and give way to newcomers once those fill their room.
TEST_F(PhoneSessionRoom, PhonesPastTheIdleLockHoldNoPlaceASignInNeeds) {
  const int64_t idle = ok("get_settings")["idle_lock_minutes"].get<int64_t>() * 60;
  auto locked = signed_in_phones(15, 1);
  clock->set_unix(kNow + idle / 2);
  auto live = signed_in_phones(15, 2);
  clock->set_unix(kNow + idle);
  auto fresh = signed_in_phones(15, 3);
  for (const auto& t : locked) EXPECT_TRUE(table->has_session(t));
  for (const auto& t : live) EXPECT_TRUE(table->has_session(t));
  fresh.push_back(signed_in_phones(1, 4).at(0));
  EXPECT_FALSE(table->has_session(live[0])) << "the idlest phone signed in";
  for (const auto& t : locked) EXPECT_TRUE(table->has_session(t)) << "holds no place";
  for (std::size_t i = 1; i < live.size(); ++i) EXPECT_TRUE(table->has_session(live[i])) << i;
  for (int i = 0; i < 40; ++i) {
    mono += 100ms;
    auto t = table->start_phone_session("10.5.0." + std::to_string(i + 1));
    ASSERT_TRUE(t && alive(*t)) << i;
  }
  EXPECT_FALSE(table->has_session(locked[0])) << "idle-locked, the least recently used";
  for (std::size_t i = 1; i < live.size(); ++i) EXPECT_TRUE(table->has_session(live[i])) << i;
  for (const auto& t : fresh) EXPECT_TRUE(table->has_session(t));
  EXPECT_LE(table->session_count(), hub::PHONE_SESSIONS_HELD);
}

// A phone signed in, the least recently used, whose sign-in (another person's, say) is being
// checked when thirty are signed in and a newcomer's right PIN passes: it keeps its place, and the
// idlest of the others gives way instead. Once its check has ended it is one like any other.
TEST_F(PhoneSessionRoom, ASignInBeingCheckedKeepsItsPlaceWhenTheTableFills) {
  auto checking = table->start_phone_session("10.6.0.1");
  ASSERT_TRUE(checking && !checking->empty());
  sign_in_phone(*checking);
  auto phones = signed_in_phones(hub::MAX_PHONE_SESSIONS - 1, 1);
  ASSERT_TRUE(table->begin_sign_in_check(*checking));
  mono += 1s;
  auto late = table->start_phone_session("10.6.0.2");
  ASSERT_TRUE(late && !late->empty());
  sign_in_phone(*late);
  EXPECT_TRUE(table->has_session(*checking)) << "its PIN is being checked";
  EXPECT_FALSE(table->has_session(phones[0])) << "the idlest not being checked";
  for (std::size_t i = 1; i < phones.size(); ++i) EXPECT_TRUE(table->has_session(phones[i])) << i;
  // Its check passes: it was signed in already, so no one else goes.
  auto again = commands::dispatch_phone_command(table->begin_sign_in_check(*checking), "sign_in",
                                                {{"userId", owner_id}, {"pin", "1234"}});
  ASSERT_TRUE(again) << again.error().message();
  table->signed_in(*checking);
  table->end_sign_in_check(*checking);
  table->end_sign_in_check(*checking);
  EXPECT_TRUE(table->has_session(*checking));
  EXPECT_TRUE(table->has_session(phones[1]));
  // Still the least recently used (its check renewed nothing), it gives way to the next.
  mono += 1s;
  auto next = table->start_phone_session("10.6.0.3");
  ASSERT_TRUE(next && !next->empty());
  sign_in_phone(*next);
  EXPECT_FALSE(table->has_session(*checking));
  for (std::size_t i = 1; i < phones.size(); ++i) EXPECT_TRUE(table->has_session(phones[i])) << i;
}

// A table full of sessions that never made a call: a phone's, the oldest, stays while an address
// that has taken nine gives up its own to a newcomer from a third address.
TEST_F(PhoneSessionRoom, AmongSessionsNeverCalledTheBusiestAddressGivesWayFirst) {
  auto phone = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(phone && !phone->empty());
  std::vector<std::string> churned;
  for (size_t i = 1; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 10ms;
    // Nine within the address's allowance, the rest by addresses of their own.
    std::string from = i <= 9 ? "10.0.0.3" : "10.0.1." + std::to_string(i);
    auto t = table->start_phone_session(from);
    ASSERT_TRUE(t && !t->empty()) << i;
    churned.push_back(*t);
  }
  mono += 10ms;
  ASSERT_TRUE(table->start_phone_session("10.0.0.4"));
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
  EXPECT_FALSE(alive(churned[0])) << "the busiest address's oldest";
  EXPECT_TRUE(alive(*phone));
}

// Phones behind one router, the table full of their used sessions: each phone's new session
// is still there at its first call, a moment later, however many of the router's phones ask for
// one meanwhile; the router's used sessions give way instead.
TEST_F(PhoneSessionRoom, ANewSessionBehindASharedAddressLastsUntilItsFirstCall) {
  const std::string router = "10.9.0.1";
  std::vector<std::string> used;
  for (size_t i = 0; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 1s;
    auto t = table->start_phone_session(router);
    ASSERT_TRUE(t && !t->empty()) << i;
    ASSERT_TRUE(table->use_session(*t));
    used.push_back(*t);
  }
  mono += 1s;
  std::vector<std::string> fresh;
  for (int i = 0; i < 4; ++i) {
    auto t = table->start_phone_session(router);
    ASSERT_TRUE(t && !t->empty()) << i;
    fresh.push_back(*t);
    mono += 20ms;
  }
  for (std::size_t i = 0; i < fresh.size(); ++i)
    EXPECT_TRUE(table->use_session(fresh[i])) << "new session " << i;
  EXPECT_FALSE(alive(used[0])) << "the router's least recently used";
}

// Addresses that have each taken a single session are as new as a new phone: the oldest of them
// goes first, so a phone that has just taken its session keeps it while its PIN is typed, and an
// address taking its second gives up its own before anyone else's.
TEST_F(PhoneSessionRoom, AmongAddressesOfOneSessionEachTheOldestGivesWayFirst) {
  std::vector<std::string> before;
  for (size_t i = 0; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 100ms;
    auto t = table->start_phone_session("10.0.2." + std::to_string(i + 1));
    ASSERT_TRUE(t && !t->empty()) << i;
    before.push_back(*t);
  }
  mono += 100ms;
  auto phone = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(phone && !phone->empty());
  std::vector<std::string> after;
  for (int i = 0; i < 5; ++i) {
    mono += 400ms;
    auto t = table->start_phone_session("10.0.3." + std::to_string(i + 1));
    ASSERT_TRUE(t && !t->empty()) << i;
  }
  mono += 400ms;
  ASSERT_TRUE(table->start_phone_session("10.0.2.30"));  // its second
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
  EXPECT_FALSE(alive(before.back())) << "the address's own first session";
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(alive(before[i])) << "one of the oldest, " << i;
  EXPECT_TRUE(alive(before[6]));
  EXPECT_TRUE(alive(*phone));
}

// A page's visit takes two sessions from its address: one as it opens, which it calls on, and one
// for its sign-in as the PIN is sent. The second, until its first call, weighs no more than the
// single session of any other address, so newcomers from addresses of one session each push out
// sessions older than it; then, while its sign-in waits its turn, it gives way after every other
// session no one is signed in to, and once the sign-in has left it is one like any other.
TEST_F(PhoneSessionRoom, APagesSessionForItsPinOutlastsOthersUntilItsSignInHasLeft) {
  std::vector<std::string> before;
  for (size_t i = 0; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 10ms;
    before.push_back(*table->start_phone_session("10.0.7." + std::to_string(i + 1)));
  }
  mono += 10ms;
  auto opened = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(opened && alive(*opened));  // the page's first call
  mono += 2s;                             // the PIN typed
  auto pin = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(pin && !pin->empty());
  int newcomer = 0;
  auto newcomers = [&](int n, std::chrono::milliseconds apart) {
    for (int i = 0; i < n; ++i) {
      mono += apart;
      ASSERT_TRUE(table->start_phone_session("10.0.8." + std::to_string(++newcomer)));
      ASSERT_TRUE(table->has_session(*pin)) << "newcomer " << newcomer;
    }
  };
  newcomers(5, 10ms);
  EXPECT_FALSE(table->has_session(*opened));
  EXPECT_TRUE(table->has_session(before.back()));
  // Its sign-in sent (the call renews it): it waits its turn while newcomers fill the table twice.
  ASSERT_TRUE(alive(*pin));
  ASSERT_TRUE(table->sign_in_sent(*pin));
  newcomers(2 * static_cast<int>(hub::MAX_PHONE_SESSIONS), 100ms);
  // Answered with a wrong PIN: the busiest address's session goes first again.
  table->sign_in_left(*pin);
  mono += 10ms;
  ASSERT_TRUE(table->start_phone_session("10.0.9.1"));
  EXPECT_FALSE(table->has_session(*pin));
  EXPECT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS);
}

// A phone signed in, and one whose sign-in is being checked, from an address that then takes
// sessions past its allowance, called on, while another address does the same: each address
// gives up its own sessions no one signed in to, and once none is left is refused; the two
// phones keep theirs.
TEST_F(PhoneSessionRoom, PhonesSignedInOrSigningInKeepTheirSessionsAndNewcomersAreRefused) {
  std::vector<std::string> others;
  for (size_t i = 0; i < hub::MAX_PHONE_SESSIONS; ++i) {
    mono += 10ms;
    others.push_back(*table->start_phone_session("10.0.4." + std::to_string(i + 1)));
    ASSERT_TRUE(alive(others.back()));
  }
  auto phone = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(phone && !phone->empty());
  sign_in_phone(*phone);
  auto signing = table->start_phone_session("10.0.0.2");
  ASSERT_TRUE(signing && !signing->empty());
  ASSERT_TRUE(table->begin_sign_in_check(*signing));
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    mono += 100ms;
    for (const char* from : {"10.0.0.3", "10.0.0.2"}) {
      auto t = table->start_phone_session(from);
      if (!t) {
        ++refused;
        continue;
      }
      ASSERT_TRUE(alive(*t));
    }
    // As many no one is signed in to as the table holds, beside the two phones.
    ASSERT_EQ(table->session_count(), hub::MAX_PHONE_SESSIONS + 2);
    ASSERT_TRUE(alive(*phone)) << "round " << round;
    ASSERT_TRUE(alive(*signing)) << "round " << round;
  }
  EXPECT_GT(refused, 0);
  // Its check ended with no one signed in, the second session is one like any other.
  table->end_sign_in_check(*signing);
  for (int i = 0; i < 40 && table->has_session(*signing); ++i) {
    mono += 7s;
    auto t = table->start_phone_session("10.0.5." + std::to_string(i + 1));
    ASSERT_TRUE(t && alive(*t));
  }
  EXPECT_FALSE(alive(*signing));
  EXPECT_TRUE(alive(*phone));
}

}  // namespace
}  // namespace vantolo::selling_test::session_room
