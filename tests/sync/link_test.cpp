// Linking tills to a shop through the real operations, over the real sync service on loopback
// (both store kinds) with a fault proxy between where the network misbehaves: connecting a till
// that sold alone, a join that stopped half-way, a lost reply, a new store after a removal, a
// moved main computer, and a removal that the service refuses.
#include "sync/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/people/staff.hpp"
#include "app/settings.hpp"
#include "core/dates.hpp"
#include "support/fault_proxy.hpp"
#include "sync/devices.hpp"
#include "sync_dump.hpp"
#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

using testing::Fault;
using testing::FaultProxy;
using testing::Hub;
using testing::SeenRequest;

TEST(NormalizeServerAddress, GivesTheServiceAddressOrSaysWhatToType) {
  const std::string cloud(CLOUD_ADDRESS_MESSAGE), main(MAIN_COMPUTER_ADDRESS_MESSAGE);
  struct Case {
    const char* typed;
    std::string want;  // the address, or the message of the refusal
  } cases[] = {
      {"192.168.1.5", "http://192.168.1.5:8787"},
      {"  192.168.1.5/join?code=AB12CD34 \u00a0", "http://192.168.1.5:8787"},
      {"192.168.1.5:9000", "http://192.168.1.5:9000"},
      {"192.168.1.5:08787", "http://192.168.1.5:8787"},
      {"192.168.1.5:+80", "http://192.168.1.5:80"},
      {"http://Shop-PC:8787/", "http://Shop-PC:8787"},
      {"\u2003http://till.local#x", "http://till.local:8787"},
      {"https://10.1.2.3/", "https://10.1.2.3"},
      {"https://sync.example.com:8443/v//", "https://sync.example.com:8443/v"},
      {"HTTPS://10.1.2.3/", main},
      {"https://abc", cloud},
      {"https://abc//", cloud},
      {"https://sync example.com", cloud},
      {"shop_pc", main},
      {"[::1]:8787", main},
      {"192.168.1.5:", main},
      {"192.168.1.5:65536", main},
      {"192.168.1.5:-1", main},
      {"192.168.1.5:80a", main},
      {":8787", main},
      {"   ", main},
      {"caf\u00e9.local", main},
      {"two words", main},
  };
  for (const auto& c : cases) {
    auto got = normalize_server_address(c.typed);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.typed;
    if (!got) {
      EXPECT_EQ(got.error().code(), "invalid") << c.typed;
    }
  }
}

class Linking : public testing::BothKinds {};

// Sets up `main`'s shop and links it to the service at `at` with a new registration code of `hub`.
::testing::AssertionResult link_shop(Till& main, const std::string& at, Hub& hub) {
  main.set_up_shop();
  auto r = connect_shop(*main.app, at, hub.new_registration_code());
  if (!r) return ::testing::AssertionFailure() << "not linked: " << r.error().debug();
  return ::testing::AssertionSuccess();
}

// Joins `till`, as `name`, to the shop `main` is linked to, at `at`, with a pairing code `main`
// makes.
::testing::AssertionResult join_till(Till& till, Till& main, const std::string& at,
                                     const std::string& name) {
  auto code = new_pairing_code(*main.app, "1234");
  if (!code) return ::testing::AssertionFailure() << "no pairing code: " << code.error().debug();
  auto r = join_shop(*till.app, at, code->code, name);
  if (!r) return ::testing::AssertionFailure() << "not joined: " << r.error().debug();
  return ::testing::AssertionSuccess();
}

// The rows of every synced table whose writer is `device`.
int64_t rows_written_by(Till& till, const std::string& device) {
  int64_t n = 0;
  for (const auto& t : core::SYNC_TABLES)
    n += till.count(fmt::format("SELECT count(*) FROM {} WHERE updated_by = '{}'", t.name, device));
  return n;
}

TEST_P(Linking, ATillThatSoldAloneSendsEveryRowItWroteAndNoneOfAnotherDevices) {
  Hub hub(GetParam());
  FaultProxy proxy(Till::base(hub));
  Till a;
  a.set_up_shop();
  std::string soap = a.item("Soap", 50);
  std::string rice = a.item("Rice", 50);
  for (int i = 0; i < 4; ++i) a.sell(i % 2 ? soap : rice, 1 + i);
  // A row that another device wrote, as a restored copy would hold it: it is that device's to send.
  a.exec("UPDATE items SET updated_by = 'another-device' WHERE id = '" + rice + "'");
  const int64_t own = rows_written_by(a, a.device());
  ASSERT_GT(own, 20);

  auto linked = connect_shop(*a.app, "  " + proxy.base() + "/join ", hub.new_registration_code());
  ASSERT_TRUE(linked) << linked.error().debug();
  // Its rows and the audit entry of the link itself.
  EXPECT_EQ(linked->pushed, static_cast<uint64_t>(own + 1));
  EXPECT_EQ(linked->rejected, 0u);
  EXPECT_EQ(linked->pulled, 0u);
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_rows"), own + 1);
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_rows WHERE id = '" + rice + "'"), 0);
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
  EXPECT_EQ(a.state("server_url"), proxy.base());
  EXPECT_EQ(a.count("SELECT count(*) FROM audit_log WHERE action = 'cloud.connect' AND entity = "
                    "'shop' AND entity_id = '" +
                    a.shop_id + "' AND detail = '{\"server\":\"" + proxy.base() + "\"}'"),
            1);

  // Linked once is linked: a second attempt is refused before anything is sent.
  const int sent = proxy.forwarded();
  auto again = connect_shop(*a.app, proxy.base(), hub.new_registration_code());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), ALREADY_CONNECTED);
  EXPECT_EQ(proxy.forwarded(), sent);
}

TEST_P(Linking, AJoinWhosePullFailsStaysPendingUntilAnyCodeFinishesIt) {
  Hub hub(GetParam());
  FaultProxy proxy(Till::base(hub));
  Till a, b;
  ASSERT_TRUE(link_shop(a, Till::base(hub), hub));
  auto code = new_pairing_code(*a.app, "1234");
  ASSERT_TRUE(code) << code.error().debug();

  // Names are counted in characters and refused before anything is sent.
  struct Name {
    std::string typed;
    bool accepted;
  } names[] = {{"   ", false}, {std::string(41, 'x'), false}, {"", false}};
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\u00e9";  // 80 bytes, 40 characters
  for (const auto& n : names) {
    auto r = join_shop(*b.app, proxy.base(), code->code, n.typed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), DEVICE_NAME_MESSAGE) << n.typed;
  }
  EXPECT_EQ(proxy.forwarded(), 0);

  proxy.set_rule([](const SeenRequest& r) {
    return r.target == "/sync/pull" ? Fault::DropRequest : Fault::Pass;
  });
  auto cut = join_shop(*b.app, proxy.base(), " " + code->code + " ", "  " + forty + " ");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), "offline");
  EXPECT_EQ(b.state("join_shop_id"), a.shop_id);
  EXPECT_TRUE(b.state("token"));
  EXPECT_EQ(b.count("SELECT count(*) FROM device_local WHERE shop_id IS NULL"), 1);

  // Pulls pass again: the stored join goes on whatever code is typed.
  proxy.calm();
  auto done = join_shop(*b.app, proxy.base(), "WRONGONE", forty);
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_GT(done->pulled, 0u);
  EXPECT_EQ(done->pushed, 1u);  // its own devices row
  EXPECT_EQ(b.state("join_shop_id"), std::nullopt);
  EXPECT_EQ(b.state("join_receipt_prefix"), std::nullopt);
  EXPECT_EQ(b.count("SELECT count(*) FROM device_local WHERE shop_id = '" + a.shop_id + "'"), 1);
  EXPECT_EQ(b.count("SELECT count(*) FROM devices WHERE id = '" + b.device() + "' AND name = '" +
                    forty + "' AND receipt_prefix = 'B'"),
            1);
  auto status = app::app_status(*b.app);
  ASSERT_TRUE(status) << status.error().debug();
  ASSERT_EQ(status->people.size(), 1u);
  EXPECT_EQ(status->people[0].name, "Owner");

  auto twice = join_shop(*b.app, proxy.base(), "ANYCODE1", "Till 2");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), ALREADY_IN_SHOP);
  // The owner's till sees the new device once it syncs.
  ASSERT_TRUE(a.round());
  EXPECT_EQ(a.count("SELECT count(*) FROM devices WHERE id = '" + b.device() + "'"), 1);
}

TEST_P(Linking, AJoinBeforeTheShopsRowArrivedFinishesOnceItHas) {
  Hub hub(GetParam());
  Till a, b;
  ASSERT_TRUE(link_shop(a, Till::base(hub), hub));
  // The service holds the shop's people but not yet the shop's own row.
  ASSERT_TRUE(hub.sql_exec("DELETE FROM hub_rows WHERE tbl = 'shops'"));
  auto code = new_pairing_code(*a.app, "1234");
  ASSERT_TRUE(code) << code.error().debug();

  auto early = join_shop(*b.app, Till::base(hub), code->code, "Till 2");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), SHOP_NOT_ARRIVED);
  EXPECT_EQ(b.state("join_shop_id"), a.shop_id);
  EXPECT_EQ(b.count("SELECT count(*) FROM users"), 1);

  // The owner's till sends the shop's row with its next change of the settings.
  auto settings = app::get_settings(*a.app);
  ASSERT_TRUE(settings);
  settings->address = "2 Market Rd";
  ASSERT_TRUE(app::update_settings(*a.app, *settings));
  ASSERT_TRUE(a.round());
  auto done = join_shop(*b.app, "10.9.9.9", "USED-ONE", "Till 2");
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(b.count("SELECT count(*) FROM shops WHERE address = '2 Market Rd'"), 1);
  EXPECT_EQ(b.state("server_url"), Till::base(hub));
}

TEST_P(Linking, ALinkWhoseReplyWasLostIsMadeByTheSameCodeAgain) {
  for (std::string route : {"/v1/register", "/v1/pairing/redeem"}) {
    SCOPED_TRACE(route);
    Hub hub(GetParam());
    FaultProxy proxy(Till::base(hub));
    Till a, b;
    a.set_up_shop();
    auto link = [&](const std::string& code) {
      return route == "/v1/register" ? connect_shop(*a.app, proxy.base(), code)
                                     : join_shop(*b.app, proxy.base(), code, "Till 2");
    };
    std::string code = hub.new_registration_code();
    if (route == "/v1/pairing/redeem") {
      ASSERT_TRUE(connect_shop(*a.app, Till::base(hub), code));
      auto pairing = new_pairing_code(*a.app, "1234");
      ASSERT_TRUE(pairing) << pairing.error().debug();
      code = pairing->code;
    }
    bool dropped = false;
    proxy.set_rule([&](const SeenRequest& r) {
      if (r.target != route || dropped) return Fault::Pass;
      dropped = true;
      return Fault::DropReply;
    });
    auto lost = link(code);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), "offline");
    ASSERT_TRUE(dropped);

    hub.advance(int64_t{9} * 60);
    auto repeated = link(code);
    ASSERT_TRUE(repeated) << repeated.error().debug();
    Till& linked = route == "/v1/register" ? a : b;
    EXPECT_TRUE(linked.state("token"));
    // The token it holds is the one the service now knows: rounds go through.
    auto round = linked.round();
    ASSERT_TRUE(round) << round.error().debug();
    EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_devices WHERE id = '" + linked.device() + "'"),
              1);
  }
}

TEST_P(Linking, ATillRemovedFromOneStoreAndConnectedToANewOnePullsEveryOtherRowThere) {
  Hub first(GetParam()), second(GetParam());
  Till a, b, c;
  ASSERT_TRUE(link_shop(a, Till::base(first), first));
  for (int i = 0; i < 5; ++i) a.item("Item " + std::to_string(i), 5);
  ASSERT_TRUE(join_till(b, a, Till::base(first), "Till 2"));

  // The owner removes A at B; A learns it on its next round and drops its token.
  ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));
  b.clock->advance(60);
  ASSERT_TRUE(remove_device(*b.app, a.device()));
  auto told = a.round();
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().code(), "disconnected");
  auto status = sync_status(*a.app);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->connected);
  EXPECT_EQ(status->server_url, Till::base(first));

  // The till held the cursor of a store that had numbered far more rows than the new one will.
  a.set_state("cursor", "1000000");
  auto linked = connect_shop(*a.app, Till::base(second), second.new_registration_code());
  ASSERT_TRUE(linked) << linked.error().debug();
  EXPECT_EQ(a.state("cursor"),
            std::to_string(second.sql_int("SELECT max(seq) FROM hub_rows").value_or(-1)));

  // Another till joins the new store and sells; the linked till pulls all of it.
  ASSERT_TRUE(join_till(c, a, Till::base(second), "Till 3"));
  ASSERT_TRUE(app::sign_in(*c.app, a.owner_id, "1234"));
  c.clock->advance(30);
  std::string soap = c.item("Soap", 20);
  c.sell(soap, 2);
  ASSERT_TRUE(c.round());
  ASSERT_LT(second.sql_int("SELECT max(seq) FROM hub_rows").value_or(0), 1000000);
  auto pulled = a.round();
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_GT(pulled->pulled, 3u);
  EXPECT_EQ(a.count("SELECT count(*) FROM sales WHERE device_id = '" + c.device() + "'"), 1);
  for (const auto& t : core::SYNC_TABLES) EXPECT_EQ(a.rows(t), c.rows(t)) << t.name;
}

TEST_P(Linking, ATillLinkedAgainToAFreshStoreKeepsEveryTillsReceiptLettersApart) {
  struct Case {
    const char* what;
    bool own_row_removed;  // the till had pulled its own removal before the store was lost
  };
  const Case cases[] = {{"its own row live", false}, {"its own row removed", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Hub first(GetParam()), second(GetParam());
    Till a, b, c;
    ASSERT_TRUE(link_shop(a, Till::base(first), first));
    std::string soap = a.item("Soap", 50);
    ASSERT_TRUE(join_till(b, a, Till::base(first), "Till 2"));
    ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));
    b.clock->advance(30);
    b.sell(soap, 1);
    b.sell(soap, 2);
    ASSERT_TRUE(b.round());
    ASSERT_TRUE(a.round());
    ASSERT_EQ(a.count("SELECT count(*) FROM sales WHERE receipt_no LIKE 'B-%'"), 2);
    if (k.own_row_removed)
      a.exec("UPDATE devices SET deleted_at = updated_at, updated_by = '" + b.device() +
             "' WHERE id = '" + a.device() + "'");

    // The first store is lost: a fresh one answers at its address and knows no token.
    a.set_state("server_url", Till::base(second));
    auto lost = a.round();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), "disconnected");
    a.clock->advance(60);
    auto linked = connect_shop(*a.app, Till::base(second), second.new_registration_code());
    ASSERT_TRUE(linked) << linked.error().debug();
    EXPECT_EQ(a.count("SELECT count(*) FROM devices WHERE deleted_at IS NULL"), 2);

    // A new till joins the fresh store; both sell and sync, and every round succeeds.
    ASSERT_TRUE(join_till(c, a, Till::base(second), "Till 3"));
    ASSERT_TRUE(app::sign_in(*c.app, a.owner_id, "1234"));
    c.clock->advance(90);
    c.sell(soap, 1);
    a.clock->advance(90);
    a.sell(soap, 1);
    for (int pass = 0; pass < 2; ++pass)
      for (Till* t : {&c, &a}) {
        auto r = t->round();
        ASSERT_TRUE(r) << r.error().debug();
      }
    auto letters = [](Till& t) {
      auto g = t.shared->lock();
      auto me = app::load_this_device(g.conn());
      EXPECT_TRUE(me && *me);
      return me && *me ? (*me)->receipt_prefix : std::string();
    };
    EXPECT_EQ(letters(a), "A");
    EXPECT_EQ(letters(c), "C");
    for (Till* t : {&a, &c}) {
      EXPECT_EQ(t->count("SELECT count(*) FROM devices WHERE deleted_at IS NULL"), 3);
      EXPECT_EQ(t->count("SELECT count(*) FROM sales WHERE receipt_no LIKE 'C-%'"), 1);
      EXPECT_EQ(t->count("SELECT count(*) FROM sales WHERE receipt_no LIKE 'A-%'"), 1);
    }
    EXPECT_EQ(a.rows(*core::sync_table("devices")), c.rows(*core::sync_table("devices")));
  }
}

TEST_P(Linking, AMainComputerAddressIsTakenOnlyWhereThatServiceKnowsThisTill) {
  Hub hub(GetParam()), other(GetParam());
  FaultProxy moved(Till::base(hub));
  Till a, b;
  ASSERT_TRUE(link_shop(a, Till::base(hub), hub));
  ASSERT_TRUE(join_till(b, a, Till::base(hub), "Till 2"));
  ASSERT_TRUE(app::sign_in(*b.app, a.owner_id, "1234"));
  other.register_shop("another-shop", "its-till");

  std::string nothing;
  {
    FaultProxy gone(Till::base(hub));
    nothing = gone.base();
  }
  struct Case {
    std::string address;
    std::string code;
  } refused[] = {
      {Till::base(other), "invalid"},
      {nothing, "offline"},
  };
  for (const auto& c : refused) {
    auto r = set_main_computer_address(*b.app, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().code(), c.code) << c.address;
    EXPECT_EQ(b.state("server_url"), Till::base(hub)) << c.address;
  }
  EXPECT_EQ(other.sql_int("SELECT count(*) FROM hub_rows"), 0);
  a.sell(a.item("Soap", 5), 1);
  ASSERT_TRUE(a.round());
  auto on = b.round();
  ASSERT_TRUE(on) << on.error().debug();
  EXPECT_GT(on->pulled, 0u);

  // Where the service knows this till, the typed address is stored and a round runs there.
  std::string typed = " " + moved.base().substr(std::string("http://").size()) + " ";
  auto taken = set_main_computer_address(*b.app, typed);
  ASSERT_TRUE(taken) << taken.error().debug();
  EXPECT_EQ(b.state("server_url"), moved.base());
  EXPECT_GT(moved.forwarded(), 1);

  // The main computer itself refuses before it reads the address.
  a.set_state("hosting", "1");
  auto self = set_main_computer_address(*a.app, "not an address");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), IS_MAIN_COMPUTER);
}

TEST_P(Linking, ARemovalTheServiceRefusesIsAnsweredWithItsReasonAndTheDeviceStays) {
  Hub hub(GetParam());
  FaultProxy proxy(Till::base(hub));
  Till a, b;
  ASSERT_TRUE(link_shop(a, proxy.base(), hub));
  ASSERT_TRUE(join_till(b, a, Till::base(hub), "Till 2"));
  ASSERT_TRUE(a.round());
  const std::string before = a.rows(*core::sync_table("devices"));
  a.clock->advance(60);  // the removal is newer than the row it removes

  const std::string reason = "the main computer can only be removed on itself";
  proxy.set_rewrite([&](const SeenRequest& r, std::string& body) {
    if (r.target != "/sync/push" || r.body.find(b.device()) == std::string::npos) return;
    auto reply = core::read_sync<core::PushResponse>(body);
    ASSERT_TRUE(reply);
    reply->accepted -= 1;
    reply->rejected.push_back(core::Rejected{"devices", b.device(), reason});
    body = core::write_sync(*reply);
  });
  auto removed = remove_device(*a.app, b.device());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), "invalid");
  EXPECT_EQ(removed.error().message(), reason);
  EXPECT_EQ(a.rows(*core::sync_table("devices")), before);
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
  EXPECT_EQ(
      a.count("SELECT count(*) FROM audit_log WHERE action = 'cloud.remove_device' AND entity_id "
              "= '" +
              b.device() + "'"),
      1);

  // Refusals that need no service, and a removal that goes through.
  proxy.set_rewrite({});
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {{a.device(), std::string(REMOVING_THIS_DEVICE)},
               {"no-such-device", "device not found"}};
  for (const auto& c : cases) {
    auto r = remove_device(*a.app, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  ASSERT_TRUE(remove_device(*a.app, b.device()));
  auto gone = remove_device(*a.app, b.device());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "device not found");
  auto listed = cloud_devices(*a.app);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const core::DeviceInfo& d) {
    return d.id == b.device() && d.revoked;
  }));
}

// The sync service on loopback stands for the cloud (linked with a registration code, as the
// owner links the shop to the cloud) and for a main computer (joined with a pairing code), both at
// a plain "http://" address. Whoever stops answering is the one named.
TEST_P(Linking, ALinkThatGetsNoReplyNamesWhoStoppedAnswering) {
  Hub hub(GetParam());
  FaultProxy proxy(Till::base(hub));
  Till cloud, joined;
  ASSERT_TRUE(link_shop(cloud, proxy.base(), hub));
  ASSERT_TRUE(join_till(joined, cloud, proxy.base(), "Till 2"));
  EXPECT_EQ(cloud.state(key::LINK_KIND), std::string(CLOUD_LINK));
  EXPECT_EQ(joined.state(key::LINK_KIND), std::string(MAIN_COMPUTER_LINK));

  const std::string main_words =
      "can't reach the main computer right now (is it on, with Vantolo open, on the same Wi-Fi?)";
  const std::string cloud_words = "no connection to the cloud right now";
  const RoundOptions no_discovery{
      [](const std::optional<std::string>&) { return std::vector<DiscoveredShop>{}; }};
  struct Case {
    Till* till;
    Fault fault;
    const std::string& words;
  } cases[] = {{&cloud, Fault::DropRequest, cloud_words},
               {&cloud, Fault::DropReply, cloud_words},
               {&joined, Fault::DropRequest, main_words},
               {&joined, Fault::DropReply, main_words}};
  for (const auto& c : cases) {
    proxy.set_rule([&c](const SeenRequest&) { return c.fault; });
    auto r = c.till->round(no_discovery);
    ASSERT_FALSE(r) << static_cast<int>(c.fault);
    EXPECT_EQ(r.error().code(), "offline");
    EXPECT_EQ(r.error().message(), c.words);
    EXPECT_EQ(c.till->state(key::LAST_ERROR), c.words);
  }
  // The owner's screens that ask the cloud name it too.
  proxy.set_rule([](const SeenRequest&) { return Fault::DropRequest; });
  auto listed = cloud_devices(*cloud.app);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), cloud_words);
  auto another = new_pairing_code(*cloud.app, "1234");
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().message(), cloud_words);

  proxy.calm();
  ASSERT_TRUE(cloud.round());
  ASSERT_TRUE(joined.round(no_discovery));
  EXPECT_EQ(cloud.state(key::LAST_ERROR), std::nullopt);
  auto status = sync_status(*cloud.app);
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->last_error, std::nullopt);
}

// A cloud that gives no answer to the registration is named so, before anything is stored.
TEST(SyncWords, ACloudThatIsOffWhenTheShopLinksIsNamed) {
  std::string address;
  {
    Hub gone;
    address = Till::base(gone);
  }
  Till a;
  a.set_up_shop();
  auto linked = connect_shop(*a.app, address, "CODE");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "no connection to the cloud right now");
  EXPECT_EQ(a.state(key::LINK_KIND), std::nullopt);
}

// The devices rows the service keeps, as they travel.
std::string service_devices(Hub& hub) {
  std::string out;
  for (const auto& [key, row] : dump_service(hub))
    if (key.starts_with("devices ")) out += row + "\n";
  return out;
}

TEST_P(Linking, ARemovalEndsAsTheSameRowOnEveryTillAndAtTheService) {
  struct Case {
    const char* what;
    int64_t after_row_ms;  // the removing till's clock against the removed till's own row
    bool refused;          // the service refuses it, and only a later round hears so
  };
  const Case cases[] = {
      {"removal stamped before the row it removes", -60'000, false},
      {"removal in the row's own millisecond", 0, false},
      {"refusal heard by a later round", 60'000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Till a, b, c;
    // B runs the service the shop syncs through when the service is to refuse its removal.
    server::ServiceOptions options;
    if (k.refused) options.main_computer_device = b.device();
    Hub hub(GetParam(), options);
    FaultProxy proxy(Till::base(hub));
    ASSERT_TRUE(link_shop(a, proxy.base(), hub));
    b.clock->advance(3600);  // the removed till's own row is stamped an hour after A's clock
    for (Till* t : {&b, &c}) {
      ASSERT_TRUE(join_till(*t, a, Till::base(hub), "Till"));
    }
    ASSERT_TRUE(a.round());
    const std::string before = a.rows(*core::sync_table("devices"));
    std::string stamped;
    {
      auto g = a.shared->lock();
      auto at = db::query_one<std::string>(g.conn(), "SELECT updated_at FROM devices WHERE id = ?1",
                                           b.device());
      ASSERT_TRUE(at && *at);
      stamped = **at;
    }
    a.clock->set_ms(*core::parse_time_text(stamped) + k.after_row_ms);
    ASSERT_TRUE(app::sign_in(*a.app, a.owner_id, "1234"));

    if (k.refused)
      proxy.set_rule([&](const SeenRequest& r) {
        return r.target == "/sync/push" && r.body.find(b.device()) != std::string::npos
                   ? testing::Fault::DropRequest
                   : testing::Fault::Pass;
      });
    auto removed = remove_device(*a.app, b.device());
    ASSERT_TRUE(removed) << removed.error().debug();
    proxy.set_rule({});
    for (int pass = 0; pass < 2; ++pass)
      for (Till* t : {&a, &c}) {
        t->clock->advance(10);
        auto r = t->round();
        ASSERT_TRUE(r) << r.error().debug();
      }

    const std::string kept = service_devices(hub);
    EXPECT_EQ(a.rows(*core::sync_table("devices")), kept);
    EXPECT_EQ(c.rows(*core::sync_table("devices")), kept);
    const int64_t live_b = a.count(
        "SELECT count(*) FROM devices WHERE deleted_at IS NULL AND id = '" + b.device() + "'");
    EXPECT_EQ(live_b, k.refused ? 1 : 0);
    if (k.refused) {
      EXPECT_EQ(a.rows(*core::sync_table("devices")), before);
    }
    EXPECT_EQ(a.state(removal_before_key(b.device())), std::nullopt);
    EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
    auto listed = cloud_devices(*a.app);
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const core::DeviceInfo& d) {
      return d.id == b.device() && d.revoked != k.refused;
    }));
  }
}

VANTOLO_ON_BOTH_KINDS(Linking);

TEST(SyncCommands, WhileAnotherRoundRunsTheyGoOnWithoutIt) {
  Hub hub;
  Till a;
  ASSERT_TRUE(link_shop(a, Till::base(hub), hub));
  std::unique_lock<std::mutex> running(a.shared->services().sync_lock);
  a.item("Soap", 5);

  // Sync now answers at once that a round is running; a code is still made.
  auto now = sync_now(*a.app);
  ASSERT_TRUE(now) << now.error().debug();
  EXPECT_EQ(*now, (SyncSummary{0, 0, 0, 0, true}));
  auto code = new_pairing_code(*a.app, "1234");
  ASSERT_TRUE(code) << code.error().debug();
  EXPECT_EQ(code->code.size(), 8u);
  EXPECT_GT(a.count("SELECT count(*) FROM sync_outbox"), 0);
  running.unlock();
  auto after = sync_now(*a.app);
  ASSERT_TRUE(after);
  EXPECT_GT(after->pushed, 0u);
  EXPECT_FALSE(after->busy);
}

TEST(SyncCommands, AskTheSessionAndThePermissionTheirActionNeeds) {
  Till a;
  a.set_up_shop();
  // Never linked: the status says so, and what needs a link says what to do first.
  auto status = sync_status(*a.app);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, SyncStatus{});
  auto code = new_pairing_code(*a.app, "1234");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), NO_LINK_FOR_CODE);
  auto list = cloud_devices(*a.app);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), NOT_CONNECTED);
  a.set_state("last_sync_at", "17x");
  a.set_state("last_error", "no connection to the cloud right now");
  status = sync_status(*a.app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_sync_at, std::nullopt);
  EXPECT_EQ(status->last_error, "no connection to the cloud right now");

  auto cashier = app::add_person(*a.app, app::NewPerson{"Kofi", app::Role::Cashier, "5678"});
  ASSERT_TRUE(cashier) << cashier.error().debug();
  ASSERT_TRUE(app::sign_in(*a.app, *cashier, "5678"));
  auto code_of = [](const auto& r) {
    return r ? std::string("ok") : std::string(r.error().code());
  };
  std::pair<const char*, std::string> cases[] = {
      {"connect_shop", code_of(connect_shop(*a.app, "10.0.0.1", "CODE"))},
      {"set_main_computer_address", code_of(set_main_computer_address(*a.app, "10.0.0.1"))},
      {"new_pairing_code", code_of(new_pairing_code(*a.app, "1234"))},
      {"cloud_devices", code_of(cloud_devices(*a.app))},
      {"remove_device", code_of(remove_device(*a.app, "x"))},
  };
  for (const auto& [command, code] : cases) EXPECT_EQ(code, "forbidden") << command;
  // Syncing now is anyone's; without a link the round says so.
  auto now = sync_now(*a.app);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().message(), NOT_CONNECTED);
  app::sign_out(*a.app);
  EXPECT_EQ(sync_now(*a.app).error().code(), "signed_out");
  EXPECT_EQ(sync_status(*a.app).error().code(), "signed_out");
}

TEST(SyncStatusRecord, ReadsLastSyncAtOnlyAsAWholeNumber) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<int64_t> read;
  } cases[] = {{std::nullopt, std::nullopt},
               {"1800000000", 1800000000},
               {"+12", 12},
               {"-5", -5},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {"", std::nullopt},
               {"12.0", std::nullopt},
               {" 12", std::nullopt},
               {"+", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(read_last_sync_at(c.stored), c.read) << c.stored.value_or("(none)");
  EXPECT_EQ(core::write_json(SyncStatus{true, "http://10.0.0.2:8787", 7, std::nullopt, 3}).dump(),
            R"({"connected":true,"server_url":"http://10.0.0.2:8787","last_sync_at":7,)"
            R"("last_error":null,"pending":3})");
  EXPECT_EQ(core::write_json(SyncSummary{1, 2, 3, 4, true}).dump(),
            R"({"pushed":1,"pulled":2,"conflicts":3,"rejected":4,"busy":true})");
}

}  // namespace
}  // namespace vantolo::sync::test
