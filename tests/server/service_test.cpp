// The service's routes over real loopback HTTP against a real encrypted hub.db: authentication,
// registration, pairing codes with their lock-out, redemption, the device list, the join page and
// the format header on every reply.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "db/query.hpp"
#include "hub_fixture.hpp"
#include "net/raw_http.hpp"

namespace vantolo {
namespace {

using nlohmann::json;
using testing::Hub;
using testing::registration;
using testing::SyncCall;
using testing::SyncReply;

using Authentication = testing::BothKinds;
// The suite aliases all name one fixture type, so the suites differ only in the name they are
// reported under. GetParam() gives the kind, which each test hands to its own Hub, so no state
// passes from one test to the next.
VANTOLO_ON_BOTH_KINDS(Authentication);
using Registration = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(Registration);
using PairingCode = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(PairingCode);
using Redeem = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(Redeem);
using JoinPage = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(JoinPage);
using Frame = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(Frame);

// Counts the row first so that a missing device fails the test by itself. Without that check, an
// absent row could be mistaken for a device whose last_seen is NULL, which is a legitimate result
// here.
std::optional<int64_t> last_seen(Hub& hub, const std::string& device) {
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_devices WHERE id = '" + device + "'"), 1);
  return hub.sql_int("SELECT last_seen FROM hub_devices WHERE id = '" + device + "'");
}

// The format header is judged before the token: format 0 without a token gives 426, not 401. A
// value of zero in any spelling is refused, while a missing, higher, negative or unreadable value
// passes on to the token check.
TEST_P(Authentication, FormatGateThenBearerTokenInTheirOrder) {
  Hub hub(GetParam());
  const std::string token = hub.register_shop("shop-1", "dev-1");
  // With with_token false, the token argument stays empty and the row's own headers carry whatever
  // authorization is being tried. This lets a row send a malformed or repeated authorization
  // header. The expected code is empty for a 200.
  struct Case {
    std::vector<std::string> headers;
    bool with_token;
    long status;
    std::string code;
  };
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value; it must not wrap round to 0
  // and be refused. In the token rows the scheme is case-sensitive and takes exactly one space.
  // The 64 letters 'a' have the length and alphabet of a real token, so that row is refused
  // because no device has it, not because of its shape.
  const Case cases[] = {
      {{}, true, 200, ""},
      {{"x-vantolo-sync-format: 1"}, true, 200, ""},
      {{"x-vantolo-sync-format: 7"}, true, 200, ""},
      {{"x-vantolo-sync-format: abc"}, true, 200, ""},
      {{"x-vantolo-sync-format: -1"}, true, 200, ""},
      {{"x-vantolo-sync-format: 4294967296"}, true, 200, ""},
      {{"x-vantolo-sync-format: 0"}, true, 426, "update_needed"},
      {{"x-vantolo-sync-format: +0"}, true, 426, "update_needed"},
      {{"x-vantolo-sync-format: 000"}, true, 426, "update_needed"},
      {{"x-vantolo-sync-format:   0  "}, true, 426, "update_needed"},
      {{"x-vantolo-sync-format: 0"}, false, 426, "update_needed"},
      // A repeated header counts with its first value.
      {{"x-vantolo-sync-format: 0", "x-vantolo-sync-format: 1"}, true, 426, "update_needed"},
      {{"x-vantolo-sync-format: 1", "x-vantolo-sync-format: 0"}, true, 200, ""},
      {{}, false, 401, "unknown_device"},
      {{"authorization: bearer " + token}, false, 401, "unknown_device"},
      {{"authorization: Bearer"}, false, 401, "unknown_device"},
      {{"authorization: Bearer "}, false, 401, "unknown_device"},
      {{"authorization: Bearer  " + token}, false, 401, "unknown_device"},
      {{"authorization: Bearer \xC3\xA9" + token}, false, 401, "unknown_device"},
      {{"authorization: Bearer " + std::string(64, 'a')}, false, 401, "unknown_device"},
      {{"authorization: Bearer " + token, "authorization: Bearer nope"}, false, 200, ""},
      {{"authorization: Bearer nope", "authorization: Bearer " + token},
       false,
       401,
       "unknown_device"},
  };
  for (const Case& c : cases) {
    SyncReply r = testing::sync_call(
        hub.port(), SyncCall{"GET", "/v1/devices", "", c.with_token ? token : "", c.headers});
    std::string shown = c.headers.empty() ? "(none)" : c.headers.front();
    EXPECT_EQ(r.status, c.status) << shown << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << shown;
    // The order of the keys is checked on the raw text, because a parsed json object sorts its
    // keys and would hide a change of order. The size check then rules out a third key.
    if (c.status != 200) {
      // An error body holds exactly "code" then "message".
      EXPECT_EQ(r.body.rfind("{\"code\":\"" + c.code + "\",\"message\":\"", 0), 0u) << r.body;
      EXPECT_EQ(r.json().size(), 2u);
    }
  }
}

// The exact comparisons with hub.now() rest on the test clock standing still between calls to
// advance.
TEST_P(Authentication, StampsLastContactAndRefusesARemovedDevice) {
  Hub hub(GetParam());
  const std::string token = hub.register_shop("shop-1", "dev-1");
  EXPECT_EQ(last_seen(hub, "dev-1"), hub.now());  // joined
  // 90 seconds is past the one-minute spacing of stamps, so the next request has to write a new
  // one.
  hub.advance(90);
  SyncReply list = testing::get(hub.port(), "/v1/devices", token);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(last_seen(hub, "dev-1"), hub.now());
  EXPECT_EQ(list.json()[0]["last_seen"], hub.now());

  // The row is marked, not deleted, so the token still finds its device. That is why the answer is
  // device_removed and not the unknown_device given for a token the store doesn't hold.
  ASSERT_TRUE(hub.sql_exec("UPDATE hub_devices SET revoked = TRUE WHERE id = 'dev-1'"));
  const int64_t before = hub.now();
  // A full minute is enough to earn an accepted request a new stamp. The unchanged last_seen below
  // therefore shows that a refused device is not stamped, not merely that it asked too soon.
  hub.advance(60);
  SyncReply removed = testing::get(hub.port(), "/v1/devices", token);
  EXPECT_EQ(removed.status, 401);
  EXPECT_EQ(removed.json(), json({{"code", "device_removed"},
                                  {"message", "the owner removed this device from the shop"}}));
  EXPECT_EQ(last_seen(hub, "dev-1"), before);
}

// The statement hook counts the updates of last_seen, which the stored value alone can't show:
// rewriting the same time would look like no write. The counter is atomic and shared because the
// hook keeps its own reference and may run on a thread other than the test's.
TEST_P(Authentication, TheLastContactIsWrittenOnceAMinuteNotOnEveryRequest) {
  auto stamps = std::make_shared<std::atomic<int>>(0);
  Hub hub(GetParam(), {}, [stamps](std::string_view sql) {
    if (sql.find("SET last_seen") != std::string_view::npos) ++*stamps;
  });
  const std::string token = hub.register_shop("shop-1", "dev-1");
  const int64_t joined = hub.now();
  struct Step {
    int64_t advance;
    int64_t stamped;  // last_seen after the request
    int writes;       // stamps written so far
  };
  // Within the minute nothing is written; a minute on, one write; a clock set back, one write.
  const Step steps[] = {{0, joined, 0},      {30, joined, 0},      {29, joined, 0},
                        {1, joined + 60, 1}, {59, joined + 60, 1}, {-120, joined - 1, 2},
                        {0, joined - 1, 2}};
  for (const Step& step : steps) {
    hub.advance(step.advance);
    ASSERT_EQ(testing::get(hub.port(), "/v1/devices", token).status, 200);
    EXPECT_EQ(last_seen(hub, "dev-1"), step.stamped) << "at +" << hub.now() - joined;
    EXPECT_EQ(stamps->load(), step.writes) << "at +" << hub.now() - joined;
  }
}

// The caller's own entry shows the time of its listing, though the store keeps the stamp only to
// the minute; another device's entry shows what the store keeps.
TEST_P(Authentication, TheCallersOwnEntryShowsTheTimeOfItsListing) {
  Hub hub(GetParam());
  const std::vector<std::string> tokens = hub.shop_with_devices("shop-1", 2);
  ASSERT_EQ(tokens.size(), 2u);
  const int64_t joined = hub.now();
  struct Step {
    int64_t advance;
    int64_t stored;  // the caller's stamp in the store after the listing
  };
  // Requests fall at 0, 30, 59, 60, 105 and -15 seconds from joining. At 105 the stored stamp is
  // still the one from 60, yet the listing must show 105, so the caller's own entry can't simply
  // be read back from the store.
  const Step steps[] = {{0, joined},      {30, joined},      {29, joined},
                        {1, joined + 60}, {45, joined + 60}, {-120, joined - 15}};
  for (const Step& step : steps) {
    hub.advance(step.advance);
    SCOPED_TRACE("at +" + std::to_string(hub.now() - joined));
    SyncReply list = testing::get(hub.port(), "/v1/devices", tokens[0]);
    ASSERT_EQ(list.status, 200) << list.body;
    std::map<std::string, json> listed;
    // Entries are keyed by id so that the checks don't depend on the order of the list. The size
    // check after it also catches two entries with the same id, which would fall together here.
    for (const json& d : list.json()) listed[d["id"].get<std::string>()] = d["last_seen"];
    ASSERT_EQ(listed.size(), 2u) << list.body;
    EXPECT_EQ(listed["shop-1-1"], json(hub.now()));
    EXPECT_EQ(last_seen(hub, "shop-1-1"), step.stored);
    // The second device makes no request in this test, so its stamp may be absent. An absent stamp
    // must be listed as JSON null, not left out or shown as 0.
    const std::optional<int64_t> other = last_seen(hub, "shop-1-2");
    EXPECT_EQ(listed["shop-1-2"], other ? json(*other) : json(nullptr));
  }
}

TEST_P(Registration, TypedCodeRegistersOnceAndAShopAlreadyPresentLeavesTheCodeUnspent) {
  Hub hub(GetParam());
  const std::string code = hub.new_registration_code();
  // A person may type the code in lower case with a dash after the fourth character; the service
  // has to normalise it before looking it up. The cast to unsigned char below is needed because
  // std::tolower is undefined for negative values other than EOF.
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SyncReply first =
      testing::post(hub.port(), "/v1/register", registration(typed, "shop-1", "dev-1"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json()["token"];
  EXPECT_EQ(first.json().size(), 1u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The store holds the hash of the token, not the token itself. The reply is therefore the one
  // place the plain token can be had, which is why a lost reply has to be answered with a new one.
  auto stored = hub.sql_text("SELECT token_hash FROM hub_devices WHERE id = 'dev-1'");
  EXPECT_EQ(stored.value_or(""), server::hash_token(token));

  // The same shop again with a fresh code: refused, and the fresh code stays good.
  const std::string other = hub.new_registration_code();
  // The device id is new as well, so the shop already being there is the one reason left for the
  // refusal. The message is the same as for a bad code and does not reveal that the shop exists.
  SyncReply again =
      testing::post(hub.port(), "/v1/register", registration(other, "shop-1", "dev-2"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.json(),
            json({{"code", "bad_code"},
                  {"message", "that registration code is not valid or has been used"}}));
  EXPECT_EQ(
      testing::post(hub.port(), "/v1/register", registration(other, "shop-2", "dev-2")).status,
      200);

  struct Case {
    json body;
    long status;
  };
  const std::string unused = hub.new_registration_code();
  // The order of the checks shows in the statuses. A body without its required fields gives 422,
  // an empty shop or device id gives 400 even with a bad code, and a code that can't be used gives
  // 403. "--" is not empty as sent, so it counts as a bad code and not as an empty field. The 422
  // row carries a good code, which must still be unspent for the steps after the loop.
  const Case cases[] = {
      {registration(code, "shop-3", "dev-3"), 403},  // spent by shop-1
      {registration("--", "shop-3", "dev-3"), 403},  // nothing left after normalising
      {registration("BADCODE", "", "dev-3"), 400},   // emptiness before the store
      {registration("BADCODE", "shop-3", ""), 400},
      {json{{"registration_code", unused}, {"shop_id", "s"}}, 422},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testing::post(hub.port(), "/v1/register", c.body).status, c.status) << c.body;

  // A device id the store already holds: the whole registration is refused and nothing stays,
  // so the code still registers the shop once the device id is right.
  SyncReply clash =
      testing::post(hub.port(), "/v1/register", registration(unused, "shop-4", "dev-1"));
  // Registration answers a taken device id with 500, where redeeming a pairing code answers 409.
  // The retry below uses the same shop id on purpose: had the refused attempt left shop-4 behind,
  // the retry would get 403 even with the code unspent.
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(clash.code(), "internal");
  EXPECT_EQ(
      testing::post(hub.port(), "/v1/register", registration(unused, "shop-4", "dev-4")).status,
      200);
}

// Both requests name the same new shop but carry different codes and device ids, so the shop
// itself is the one thing they compete for. The race is run five times with fresh shops because a
// single run may happen not to overlap.
TEST_P(Registration, TwoCodesForOneNewShopAtOnceGiveOneTokenAndLeaveTheOtherCodeUnspent) {
  Hub hub(GetParam());
  for (int round = 0; round < 5; ++round) {
    const std::string shop = "shop-" + std::to_string(round);
    const std::string codes[] = {hub.new_registration_code(), hub.new_registration_code()};
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::future<SyncReply> replies[2];
    for (int i = 0; i < 2; ++i)
      replies[i] = std::async(std::launch::async, [&, i] {
        // Both threads wait on one shared future, so the requests set off close together and not
        // one after the other as the threads happen to start.
        start.wait();
        return testing::post(hub.port(), "/v1/register",
                             registration(codes[i], shop, shop + "-dev-" + std::to_string(i)));
      });
    go.set_value();
    SyncReply got[] = {replies[0].get(), replies[1].get()};
    // Either request may win. If neither got 200, winner falls to index 1 and the ASSERT below
    // fails with that reply's body; if both did, the check on the loser fails.
    const int winner = got[0].status == 200 ? 0 : 1;
    const int loser = 1 - winner;
    ASSERT_EQ(got[winner].status, 200) << got[winner].body;
    EXPECT_EQ(got[loser].status, 403) << got[loser].body;
    EXPECT_EQ(got[loser].code(), "bad_code");
    EXPECT_EQ(testing::get(hub.port(), "/v1/devices", got[winner].json().value("token", "")).status,
              200);
    // The refused code is still good, and the store answers the next shop's requests.
    SyncReply next = testing::post(hub.port(), "/v1/register",
                                   registration(codes[loser], shop + "-next", shop + "-next-dev"));
    // The loser's code registers a different shop, since its first shop now exists and would be
    // refused again. Using the new token afterwards shows that the lost race left the store able
    // to serve both writes and reads.
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(testing::get(hub.port(), "/v1/devices", next.json().value("token", "")).status, 200);
  }
}

TEST_P(Registration, TheSameRequestRepeatedAfterALostReplyIsAnsweredAgainWithinTenMinutes) {
  Hub hub(GetParam());
  const std::string code = hub.new_registration_code();
  const json request = registration(code, "shop-1", "dev-1");
  const std::string lost = testing::post(hub.port(), "/v1/register", request).json()["token"];
  // One second inside the ten-minute window of 600 seconds.
  hub.advance(599);
  SyncReply again = testing::post(hub.port(), "/v1/register", request);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string token = again.json()["token"];
  // The repeated answer carries a new token that replaces the lost one, so the device never has
  // two working tokens.
  EXPECT_NE(token, lost);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", lost).status, 401);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", token).status, 200);

  // The repeat is tied to the device that spent the code: another device id is refused even inside
  // the window, so a spent code can't bring in a second device.
  EXPECT_EQ(testing::post(hub.port(), "/v1/register", registration(code, "shop-1", "dev-2")).status,
            403);
  // The window runs from the first use and is not renewed by a repeat. This request comes just 2
  // seconds after the answered repeat but 601 after the first, and is refused.
  hub.advance(2);  // 601 s after the code was spent
  EXPECT_EQ(testing::post(hub.port(), "/v1/register", request).status, 403);
}

// The PIN is asked for by a device of the shop and belongs to one of its owners, but the count is
// kept per shop. The phases below depend on the count the previous one left, so their order
// matters.
TEST_P(PairingCode, LockOutCountsWrongPinsPerShopAndARightPinClearsIt) {
  Hub hub(GetParam());
  const std::string a1 = hub.register_shop("shop-a", "a-1");
  const std::string b1 = hub.register_shop("shop-b", "b-1");
  hub.put_owner("shop-a", "owner-a", testing::pin_hash("1234"));
  hub.put_owner("shop-b", "owner-b", testing::pin_hash("1234"));
  auto ask = [&](const std::string& token, const std::string& user, const std::string& pin) {
    return testing::post(hub.port(), "/v1/pairing/code", {{"owner_user_id", user}, {"pin", pin}},
                         token);
  };

  // A right PIN after three wrong ones clears the count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(a1, "owner-a", "0000").code(), "wrong_pin");
  SyncReply made = ask(a1, "owner-a", "1234");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["expires_at"], hub.now() + 600);
  const std::string code = made.json()["code"];
  EXPECT_EQ(code.size(), 8u);
  // The alphabet leaves out I, O, 0 and 1, which are easily confused when a code is read from one
  // screen and typed on another.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);

  // Five wrong in a row (an unknown owner counts too): each answered wrong_pin, then locked.
  for (const char* user : {"owner-a", "owner-a", "nobody", "owner-a", "owner-a"}) {
    SyncReply r = ask(a1, user, "9999");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["message"],
              "that is not an owner's PIN (or the owner's record hasn't reached the cloud yet: "
              "sync first)");
  }
  // Even the right PIN is refused during the lock. Otherwise guessing could go on through a
  // lock-out, with success showing as a different answer.
  SyncReply locked = ask(a1, "owner-a", "1234");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["message"], "too many wrong PINs: try again in 5 minute(s)");
  EXPECT_EQ(ask(b1, "owner-b", "1234").status, 200);  // another shop is not held

  // 241 of the 300 seconds have passed. The 59 left are rounded up to 1 minute, so the message
  // doesn't say 0 minutes while the lock still holds.
  hub.advance(241);
  EXPECT_EQ(ask(a1, "owner-a", "1234").json()["message"],
            "too many wrong PINs: try again in 1 minute(s)");
  // At exactly 300 seconds the lock is over and the old tally with it. This wrong PIN is the first
  // of a new count, the loop brings it to four and the next makes five, after which the right PIN
  // is refused again.
  hub.advance(59);                                            // exactly at the end of the lock
  EXPECT_EQ(ask(a1, "owner-a", "0000").code(), "wrong_pin");  // counts 1 again
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(a1, "owner-a", "0000").code(), "wrong_pin");
  EXPECT_EQ(ask(a1, "owner-a", "0000").code(), "wrong_pin");  // the fifth
  EXPECT_EQ(ask(a1, "owner-a", "1234").code(), "pin_locked");
}

TEST_P(PairingCode, OnlyAnActiveOwnerRowOfTheShopWithAReadableHashAccepts) {
  Hub hub(GetParam());
  const std::string token = hub.register_shop("shop-a", "a-1");
  const std::string good = testing::pin_hash("1234");
  hub.put_owner("shop-a", "owner", good);
  // A row that would be accepted as it stands. Each case changes one field of it, so a refusal can
  // be put down to that field alone.
  json base = {{"shop_id", "shop-a"}, {"role", "owner"}, {"active", 1}, {"pin_hash", good}};
  struct Case {
    const char* what;
    json change;
  };
  // Only the integer 1 counts as active: true, "1" and 1.0 are refused although a loose comparison
  // would take them. The other shop's row is stored under shop-a but names shop-b inside, so the
  // shop in the row's own data matters too. Argon2 gives m in KiB, and 4194304 KiB is 4 GiB; such
  // a row must end as a plain wrong PIN and not as a huge allocation.
  const Case cases[] = {
      {"a cashier", {{"role", "cashier"}}},
      {"inactive", {{"active", 0}}},
      {"active true", {{"active", true}}},
      {"active as text", {{"active", "1"}}},
      {"active 1.0", {{"active", 1.0}}},
      {"another shop's row", {{"shop_id", "shop-b"}}},
      {"no hash", {{"pin_hash", nullptr}}},
      {"not a PHC string", {{"pin_hash", "1234"}}},
      {"a hash asking for 4 GiB",
       {{"pin_hash", "$argon2id$v=19$m=4194304,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA$"
                     "7sGmoIvE4D6W1xSYOFv8k9Jk6Y1Hfd0o7A5hVY+1gk0"}}},
  };
  for (const Case& c : cases) {
    json row = base;
    // update replaces the named field and keeps the rest. With nullptr it stores a null pin_hash
    // and does not remove the key.
    row.update(c.change);
    row["id"] = std::string("u-") + c.what;
    hub.put_row("shop-a", "users", row);
    SyncReply r = testing::post(hub.port(), "/v1/pairing/code",
                                {{"owner_user_id", row["id"]}, {"pin", "1234"}}, token);
    // There are nine cases, each a wrong try on the same shop. Without the clearing request below,
    // the sixth would be answered pin_locked and its row would never be judged.
    EXPECT_EQ(r.code(), "wrong_pin") << c.what;
    // The right owner clears the tally before the next case.
    EXPECT_EQ(testing::post(hub.port(), "/v1/pairing/code",
                            {{"owner_user_id", "owner"}, {"pin", "1234"}}, token)
                  .status,
              200);
  }
}

// A try has to be counted before its slow hash check ends. If it were counted afterwards, many of
// the 50 requests could pass the limit together while the first checks were still running.
TEST_P(PairingCode, ABurstOfWrongPinsIsCheckedOnlyFiveTimes) {
  Hub hub(GetParam());
  std::vector<std::string> tokens = {hub.register_shop("shop-a", "a-1")};
  hub.put_owner("shop-a", "owner", testing::pin_hash("1234", 2, 8192));
  std::vector<std::future<SyncReply>> replies;
  for (int i = 0; i < 50; ++i)
    replies.push_back(std::async(std::launch::async, [&] {
      return testing::post(hub.port(), "/v1/pairing/code",
                           {{"owner_user_id", "owner"}, {"pin", "0000"}}, tokens[0]);
    }));
  std::map<std::string, int> codes;
  for (auto& f : replies) ++codes[f.get().code()];
  // 5 and 45 make up all 50 replies, so no request failed in some other way or went unanswered.
  EXPECT_EQ(codes["wrong_pin"], 5);
  EXPECT_EQ(codes["pin_locked"], 45);
}

TEST_P(PairingCode, SlowPinChecksHoldUpNoOtherRequest) {
  Hub hub(GetParam());
  // Costly hashes: four shops, five checks each, all under way at once.
  const std::string slow = testing::pin_hash("1234", 4, 32 * 1024);
  std::vector<std::string> tokens;
  for (int s = 0; s < 4; ++s) {
    std::string shop = "shop-" + std::to_string(s);
    tokens.push_back(hub.register_shop(shop, "dev-" + std::to_string(s)));
    hub.put_owner(shop, "owner", slow);
  }
  std::atomic<int> pins_done{0};
  std::vector<std::thread> checks;
  // i % 4 gives each of the four shops exactly five tries, the most it can make before the
  // lock-out. A sixth would be refused without a hash check and would add no load.
  for (int i = 0; i < 20; ++i)
    checks.emplace_back([&, i] {
      testing::post(hub.port(), "/v1/pairing/code", {{"owner_user_id", "owner"}, {"pin", "0000"}},
                    tokens[static_cast<size_t>(i % 4)]);
      ++pins_done;
    });
  int lists_before = 0;
  for (int i = 0; i < 10; ++i) {
    SyncReply r = testing::get(hub.port(), "/v1/devices", tokens[0]);
    EXPECT_EQ(r.status, 200);
    // Counts a list as prompt if at least one PIN check was unfinished when it came back. The
    // lists use shop-0's token, so a shop whose own PINs are being checked is covered as well.
    if (pins_done.load() < 20) ++lists_before;
  }
  for (auto& t : checks) t.join();
  EXPECT_EQ(lists_before, 10) << "device lists waited for the PIN checks";
}

// Many shops leave no lasting trace in the service's per-shop maps: a shop's lock goes with its
// last push, and a wrong-PIN tally is forgotten a lock-out's length after the shop's last try,
// while a lock-out in force is kept.
TEST_P(PairingCode, PerShopMapsStayBoundedUnderManyShops) {
  Hub hub(GetParam());
  constexpr int SHOPS = 120;
  std::vector<std::string> tokens;
  for (int i = 0; i < SHOPS; ++i)
    tokens.push_back(hub.register_shop("shop-" + std::to_string(i), "dev-" + std::to_string(i)));
  std::vector<std::thread> shops;
  for (int t = 0; t < 6; ++t)
    shops.emplace_back([&, t] {
      // Each thread takes every sixth shop from its own start, for instance 1, 7, 13 for thread 1,
      // so the 120 shops are split into 20 apiece with none visited twice. Each shop ends with one
      // push and a wrong-PIN tally of one.
      for (int i = t; i < SHOPS; i += 6) {
        const std::string shop = "shop-" + std::to_string(i);
        json row = {{"table", "items"},
                    {"data",
                     {{"id", "item-" + shop},
                      {"shop_id", shop},
                      {"updated_by", "dev-" + std::to_string(i)},
                      {"updated_at", "2026-01-01T10:00:00.000Z"}}}};
        EXPECT_EQ(testing::post(hub.port(), "/sync/push", {{"rows", {row}}},
                                tokens[static_cast<size_t>(i)])
                      .status,
                  200);
        EXPECT_EQ(testing::post(hub.port(), "/v1/pairing/code",
                                {{"owner_user_id", "nobody"}, {"pin", "0000"}},
                                tokens[static_cast<size_t>(i)])
                      .code(),
                  "wrong_pin");
      }
    });
  for (auto& t : shops) t.join();
  // Read after the threads are joined, when no push is under way, so any lock still held here
  // would be one that was never given up.
  EXPECT_EQ(hub.service->held().shop_locks, 0u);
  EXPECT_LE(hub.service->held().lockouts, static_cast<size_t>(SHOPS));

  // One shop locked out near the end of the others' window: its tally of one goes to five.
  hub.advance(200);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(testing::post(hub.port(), "/v1/pairing/code",
                            {{"owner_user_id", "nobody"}, {"pin", "0000"}}, tokens[1])
                  .code(),
              "wrong_pin");
  // The clock now stands at 301, past the window of the tallies made at 0 but well inside shop-1's
  // lock. The try for shop-0 then starts a new tally, and by the time it is answered the 118 other
  // stale ones must be gone.
  hub.advance(101);
  EXPECT_EQ(testing::post(hub.port(), "/v1/pairing/code",
                          {{"owner_user_id", "nobody"}, {"pin", "0000"}}, tokens[0])
                .code(),
            "wrong_pin");
  EXPECT_EQ(hub.service->held().lockouts, 2u);  // shop-0's new try and shop-1's lock-out
  EXPECT_EQ(testing::post(hub.port(), "/v1/pairing/code",
                          {{"owner_user_id", "nobody"}, {"pin", "0000"}}, tokens[1])
                .code(),
            "pin_locked");
}

TEST_P(Redeem, JoinsOnceWithTheNextLettersUpToThreeDevices) {
  Hub hub(GetParam());
  const std::string owner_token = hub.register_shop("shop-a", "a-1");
  hub.put_owner("shop-a", "owner", testing::pin_hash("1234"));
  auto redeem = [&](const std::string& code, const std::string& device) {
    return testing::post(hub.port(), "/v1/pairing/redeem",
                         {{"code", code}, {"device_id", device}, {"device_name", ""}});
  };

  std::string code = hub.pairing_code(owner_token, "owner", "1234");
  // Spaces, a dash and lower case are all normalised away when redeeming, as they are when
  // registering.
  std::string typed = code.substr(0, 4) + " - " + code.substr(4);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SyncReply b = redeem(typed, "b-1");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json()["shop_id"], "shop-a");
  EXPECT_EQ(b.json()["receipt_prefix"], "B");
  // Checked on the raw body because the order of keys is lost once it is parsed.
  EXPECT_EQ(b.body.rfind("{\"token\":", 0), 0u);

  // Either device lists both, in the order of their letters.
  for (const std::string& t : {owner_token, b.json()["token"].get<std::string>()}) {
    SyncReply list = testing::get(hub.port(), "/v1/devices", t);
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json().size(), 2u);
    EXPECT_EQ(list.json()[0]["receipt_prefix"], "A");
    EXPECT_EQ(list.json()[1]["receipt_prefix"], "B");
    EXPECT_EQ(list.json()[1]["name"], "");
  }

  // A known device id is refused, and its code is spent by the refusal.
  code = hub.pairing_code(owner_token, "owner", "1234");
  EXPECT_EQ(redeem(code, "a-1").status, 409);
  // c-1 is a new device and would otherwise be accepted, so its refusal shows that the 409 used up
  // the code.
  EXPECT_EQ(redeem(code, "c-1").code(), "bad_code");

  // Expiry: good at 599 s, refused at 600 s.
  code = hub.pairing_code(owner_token, "owner", "1234");
  hub.advance(600);
  EXPECT_EQ(redeem(code, "c-1").code(), "bad_code");
  code = hub.pairing_code(owner_token, "owner", "1234");
  hub.advance(599);
  EXPECT_EQ(redeem(code, "c-1").json()["receipt_prefix"], "C");

  // The cap counts devices not removed.
  code = hub.pairing_code(owner_token, "owner", "1234");
  EXPECT_EQ(redeem(code, "d-1").json(),
            json({{"code", "too_many_devices"},
                  {"message", "a shop can have 3 devices: remove one first"}}));
  ASSERT_TRUE(hub.sql_exec("UPDATE hub_devices SET revoked = TRUE WHERE id = 'b-1'"));
  code = hub.pairing_code(owner_token, "owner", "1234");
  // Removing b-1 makes room, but the newcomer gets D and not the freed B. A letter is not handed
  // out again, so receipts already numbered under B can't be mixed up with a new device's.
  EXPECT_EQ(redeem(code, "d-1").json()["receipt_prefix"], "D");
  // This code is made wholly of characters that pairing codes never contain; it must be answered
  // as a wrong code like any other.
  EXPECT_EQ(redeem("IO01IO01", "e-1").code(), "bad_code");
}

// Device ids are unique across the whole store, not within one shop. The clash is with a shop the
// pairing code has nothing to do with.
TEST_P(Redeem, ADeviceIdOfAnotherShopIsRefusedAsConnectedNotAsAServerFault) {
  Hub hub(GetParam());
  hub.register_shop("shop-a", "a-1");
  const std::string b_token = hub.register_shop("shop-b", "b-1");
  hub.put_owner("shop-b", "owner-b", testing::pin_hash("1234"));
  // The store refuses a second device of that id as a conflict: answered as a known device is,
  // not as a fault of the server.
  SyncReply r = testing::post(hub.port(), "/v1/pairing/redeem",
                              {{"code", hub.pairing_code(b_token, "owner-b", "1234")},
                               {"device_id", "a-1"},
                               {"device_name", "Till"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json(), json({{"code", "invalid"}, {"message", "this device is already connected"}}));
  // One row still holds the id, so the refusal neither added a second device nor dropped the
  // first.
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_devices WHERE id = 'a-1'"), 1);
}

TEST_P(Redeem, TheSameRedeemSentTwiceAnswersTwiceAndOnlyTheSecondTokenWorks) {
  Hub hub(GetParam());
  const std::string owner_token = hub.register_shop("shop-a", "a-1");
  hub.put_owner("shop-a", "owner", testing::pin_hash("1234"));
  const std::string code = hub.pairing_code(owner_token, "owner", "1234");
  const json request = {{"code", code}, {"device_id", "b-1"}, {"device_name", "Back"}};
  SyncReply first = testing::post(hub.port(), "/v1/pairing/redeem", request);
  // Half-way through the ten minutes in which the same device may repeat its redeem.
  hub.advance(300);
  SyncReply second = testing::post(hub.port(), "/v1/pairing/redeem", request);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // The repeat returns the letter already given. A letter C here would mean that a second device
  // had been added.
  EXPECT_EQ(second.json()["receipt_prefix"], "B");
  EXPECT_EQ(second.json()["shop_id"], "shop-a");
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", first.json()["token"]).status, 401);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", second.json()["token"]).status, 200);

  // The same code with another device id is not a repeat, so it is refused even though the window
  // is still open.
  SyncReply third = testing::post(hub.port(), "/v1/pairing/redeem",
                                  {{"code", code}, {"device_id", "c-1"}, {"device_name", "C"}});
  EXPECT_EQ(third.code(), "bad_code");
  // 300 + 301 = 601 seconds since the first redeem. The answered repeat in between did not
  // lengthen the window.
  hub.advance(301);  // past ten minutes since the code was spent
  EXPECT_EQ(testing::post(hub.port(), "/v1/pairing/redeem", request).code(), "bad_code");
}

// Builds the expected page byte for byte, including the runs of spaces, so any change to the
// served text has to be made here too. Both arguments go in as they are, so callers pass the
// values as they should look after filtering. An empty code leaves out the whole code paragraph.
std::string page(const std::string& address, const std::string& code) {
  std::string p =
      "<!doctype html><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width,initial-scale=1\">         <title>Join the "
      "shop</title><body style=\"font:18px system-ui;margin:24px;max-width:28em\">  "
      "       <h1>Join the shop</h1><p>Open Vantolo on this device, choose <b>Join your "
      "shop</b> and enter:</p>         <p>Main computer<br><b>" +
      address + "</b></p>";
  if (!code.empty()) p += "<p>Code<br><b>" + code + "</b></p>";
  return p + "<p>This device must stay on the shop's Wi-Fi to sync.</p>";
}

TEST_P(JoinPage, IsTheFixedPageWithTheFilteredHostAndCode) {
  Hub hub(GetParam());
  struct Case {
    std::string host;
    std::string query;
    std::string address;
    std::string code;
  };
  // In a query '+' is a space and %2D a dash, so ab+cd%2Def decodes to "ab cd-ef" and is shown as
  // ABCDEF. A code made only of dashes and spaces filters down to nothing and is treated as no
  // code. Markup and quotes are dropped from the host while the letters between them stay, but a
  // host with a non-ASCII byte gives an empty address, not "hllo".
  const Case cases[] = {
      {"192.168.1.5:8787", "", "192.168.1.5:8787", ""},
      {"192.168.1.5:8787", "code=abcd-efgh", "192.168.1.5:8787", "ABCDEFGH"},
      {"hub.local", "code=ab+cd%2Def&x=1", "hub.local", "ABCDEF"},
      {"hub.local", "code=--%20--", "hub.local", ""},
      {"[fe80::1]:8787", "code=Q", "[fe80::1]:8787", "Q"},
      {"a<b>\"c'd", "", "abcd", ""},
      {"h\xC3\xA9llo", "", "", ""},
  };
  for (const Case& c : cases) {
    // The request is written by hand so that the Host header can carry markup and non-ASCII bytes
    // exactly as listed.
    std::string raw = "GET /join" + (c.query.empty() ? "" : "?" + c.query) +
                      " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n";
    auto a = testing::send_raw(hub.port(), raw);
    EXPECT_EQ(a.status, 200) << c.host;
    EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(a.body, page(c.address, c.code)) << c.host << " " << c.query;
  }
  // A repeated code parameter is refused outright and no page is served, unlike a repeated header,
  // whose first value counts.
  SyncReply twice = testing::get(hub.port(), "/join?code=A&code=B");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string: ", 0), 0u);
}

// The replies are drawn from different stages of handling, from the format gate to an unknown
// path, because each stage could produce its reply without passing the place that adds the header.
// Counting it also catches a header added twice.
TEST_P(Frame, EveryReplyCarriesTheFormatHeaderExactlyOnce) {
  Hub hub(GetParam());
  const std::string token = hub.register_shop("shop-a", "a-1");
  struct Case {
    SyncCall call;
    long status;
  };
  // /health answers 200 even to format 0, so the gate does not cover it. The bodies separate three
  // faults: a wrong content type is 415, text that isn't one complete JSON value is 400 (including
  // extra text after a valid object), and valid JSON of the wrong shape is 422.
  const Case cases[] = {
      {{"GET", "/health"}, 200},
      {{"GET", "/health", "", "", {"x-vantolo-sync-format: 0"}}, 200},
      {{"GET", "/join"}, 200},
      {{"GET", "/v1/devices", "", token}, 200},
      {{"GET", "/v1/devices"}, 401},
      {{"GET", "/v1/devices", "", token, {"x-vantolo-sync-format: 0"}}, 426},
      {{"POST", "/v1/register", "{}", "", {}, "text/plain"}, 415},
      {{"POST", "/v1/register", "{", ""}, 400},
      {{"POST", "/v1/register", "{} x", ""}, 400},
      {{"POST", "/v1/register", "[]", ""}, 422},
      {{"POST", "/v1/pairing/redeem", R"({"code":"X","device_id":"d","device_name":"n"})"}, 403},
      {{"POST", "/v1/devices", "{}"}, 405},
      {{"GET", "/nowhere"}, 404},
  };
  for (const Case& c : cases) {
    SyncReply r = testing::sync_call(hub.port(), c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.path << " " << r.body;
    EXPECT_EQ(r.count("x-vantolo-sync-format"), 1) << c.call.path;
  }
  // A body declared above 32 MiB is refused before it is read, and still carries the header.
  auto big = testing::send_raw(hub.port(), "POST /v1/register HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                           "application/json\r\nContent-Length: 33554433\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.headers["x-vantolo-sync-format"], "1");
}

}  // namespace
}  // namespace vantolo
