// Becoming the main computer through the command table, on tills over real encrypted databases
// that sync with the hub's own service over loopback. The suite runs in a network namespace of its
// own, so port 8787 and its neighbours are the test's alone.
#include "hub/hosting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "app/people/pins.hpp"
#include "app/people/staff.hpp"
#include "app/sync_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "hub/hub.hpp"
#include "net/listener.hpp"
#include "orrinde/host.hpp"
#include "server/sqlite_store.hpp"
#include "server/sync_client.hpp"
#include "support/test_db.hpp"
#include "sync/transport.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Passes every call to the real transport, except pulls while `fail_pulls` is set.
class FailingPulls final : public app::SyncTransport {
 public:
  // Atomic, so a test can switch it while a pull runs on another thread.
  std::atomic<bool> fail_pulls{false};
  core::Result<core::RegisterResponse> register_device(const std::string& s,
                                                       const core::RegisterRequest& r) override {
    return real_.register_device(s, r);
  }
  core::Result<core::RedeemResponse> redeem(const std::string& s,
                                            const core::RedeemRequest& r) override {
    return real_.redeem(s, r);
  }
  core::Result<core::PairingCodeResponse> pairing_code(const std::string& s, const std::string& t,
                                                       const core::PairingCodeRequest& r) override {
    return real_.pairing_code(s, t, r);
  }
  core::Result<core::DeviceList> devices(const std::string& s, const std::string& t) override {
    return real_.devices(s, t);
  }
  core::Result<core::PushResponse> push(const std::string& s, const std::string& t,
                                        const core::PushRequest& r) override {
    return real_.push(s, t, r);
  }
  core::Result<core::PullResponse> pull(const std::string& s, const std::string& t,
                                        const core::PullRequest& r) override {
    // Only the pull is cut off, and before it reaches the server. Registering and pushing still go
    // through, so a round can get a token and then fail.
    if (fail_pulls) return core::fail(core::AppError::offline("the network went away"));
    return real_.pull(s, t, r);
  }

 private:
  sync::HttpSyncTransport real_;
};

// One till over a real database in a data folder of its own, driven through the command table.
class Till {
 public:
  // A till made without a transport gets a FailingPulls of its own, so transport() is not null for
  // it.
  explicit Till(const fs::path& dir, std::shared_ptr<app::SyncTransport> transport = nullptr)
      : dir_(dir), transport_(transport ? transport : std::make_shared<FailingPulls>()) {
    app::set_pin_cost(app::PinCost{8, 1, 1});
    auto shared = app::AppShared::open(testing::make_test_db(dir), clock_);
    EXPECT_TRUE(shared) << shared.error().message();
    shared_ = *shared;
    app_ = app::App::for_till(shared_, transport_);
    app_->with_data_dir(dir);
    dispatcher_.state().manage(app_);
  }
  // Ports outlive no till: without this the servers would still hold 8787 when the next till or
  // test wants it. The body runs before the members go, so shared_ is still there while the
  // servers stop.
  ~Till() { hub::stop_hosting(*shared_); }

  // Leaves the owner signed in, which the tests count on when they call become_main_computer
  // straight after. A failed ASSERT here returns from this helper only, and the test goes on.
  void set_up_shop() {
    json input = {{"shop_name", "Kings"}, {"address", ""},       {"phone", ""},
                  {"owner_name", "Ama"},  {"owner_pin", "1234"}, {"pharmacy_mode", false}};
    auto r = call("setup_shop", {{"input", input}});
    ASSERT_TRUE(r.ok) << r.value.dump();
  }

  // Turns the dispatcher's callback into a plain return value by waiting for it. The callback
  // holds the promise by reference, so this frame has to stay until the answer has been set.
  commands::Answer call(const std::string& name, json body = json::object()) {
    std::promise<commands::Answer> answered;
    EXPECT_TRUE(dispatcher_.dispatch_command(
        commands::Call{name, std::move(body), {}},
        [&](commands::Answer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
  }

  // Empty both when the query gives no value and when it fails; a failure is also recorded against
  // the test. The database lock is held for the one query and let go on return.
  std::optional<std::string> text(const std::string& sql) {
    auto g = shared_->lock();
    auto v = g.conn().query_text(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : std::nullopt;
  }
  // Gives -1 when the query fails or has no value, which no count(*) can equal, so a broken query
  // can't pass for a count of zero.
  int64_t count(const std::string& sql) {
    auto g = shared_->lock();
    auto v = g.conn().query_int(sql);
    return v && *v ? **v : -1;
  }
  // Reads hub.db through a connection of its own, opened for this one query, rather than through
  // the running servers. A store that won't open also gives -1.
  int64_t hub_count(const std::string& sql) {
    auto store = hub::open_hub_store(dir_);
    if (!store) return -1;
    auto v = store->query_int(sql);
    return v && *v ? **v : -1;
  }

  app::App& app() { return *app_; }
  FailingPulls* transport() { return dynamic_cast<FailingPulls*>(transport_.get()); }

 private:
  fs::path dir_;
  std::shared_ptr<app::FixedClock> clock_ = std::make_shared<app::FixedClock>();
  std::shared_ptr<app::SyncTransport> transport_;
  std::shared_ptr<app::AppShared> shared_;
  std::shared_ptr<app::App> app_;
  // Declared last, so it is destroyed first, before the app and database that its commands work
  // on.
  commands::Dispatcher dispatcher_{commands::command_table()};
};

// Follows one command through the places where it leaves its mark: sync_state and audit_log in the
// till's database, hub.db beside it, and the service answering on the port.
TEST(BecomeMainComputer, RegistersThisTillWithItsOwnServiceAndMarksItOnce) {
  testing::TempDir dir;
  Till till(dir.path());
  till.set_up_shop();

  auto first = till.call("become_main_computer");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["hosting"], true);
  EXPECT_EQ(first.value["running"], true);
  EXPECT_TRUE(first.value["addresses"].is_array());
  EXPECT_TRUE(first.value["phone_links"].empty());
  EXPECT_EQ(till.text("SELECT value FROM sync_state WHERE key = 'hosting'"), "1");
  EXPECT_EQ(till.text("SELECT value FROM sync_state WHERE key = 'server_url'"),
            "http://127.0.0.1:8787");
  EXPECT_EQ(till.text("SELECT detail FROM audit_log WHERE action = 'network.main_computer'"),
            R"({"port":8787})");
  // A plain SQLite file begins with these 16 bytes, so an encrypted one must differ. The length is
  // given because the literal ends in a NUL that belongs to the header: without it the string
  // would have 15 characters, and the comparison would pass whatever the file held.
  EXPECT_NE(testing::read_file(dir.path() / "hub.db").substr(0, 16),
            std::string("SQLite format 3\0", 16));

  // The till is a device of its own service, with the first receipt letters.
  auto token = till.text("SELECT value FROM sync_state WHERE key = 'token'");
  ASSERT_TRUE(token);
  testing::SyncReply devices = testing::get(8787, "/v1/devices", *token);
  ASSERT_EQ(devices.status, 200) << devices.body;
  ASSERT_EQ(devices.json().size(), 1u);
  EXPECT_EQ(devices.json()[0]["receipt_prefix"], "A");

  // Asked again: the same status, and no new code or audit entry.
  auto again = till.call("become_main_computer");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(till.count("SELECT count(*) FROM audit_log WHERE action = 'network.main_computer'"), 1);
  EXPECT_EQ(till.hub_count("SELECT count(*) FROM hub_registration_codes"), 1);
  EXPECT_EQ(till.call("main_computer").value, first.value);
}

// Each refusal must leave no trace. The missing hub.db shows that it came before the store was
// opened, and the free port that it came before the servers were started.
TEST(BecomeMainComputer, RefusesACashierAndALinkedTillBeforeAnyPortIsBound) {
  struct Case {
    std::string name;
    std::string code;
    std::string message;
  };
  // An empty message means that only the code is compared.
  const Case cases[] = {
      {"cashier", "forbidden", ""},
      {"linked", "invalid", "this till is already connected to a main computer or the cloud"},
      {"signed out", "signed_out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Till till(dir.path());
    till.set_up_shop();
    // The cashier is added while the owner is still signed in; only then does the owner sign out
    // and the cashier sign in.
    if (c.name == "cashier") {
      auto id = app::add_person(till.app(), app::NewPerson{"Kofi", app::Role::Cashier, "5678"});
      ASSERT_TRUE(id);
      ASSERT_TRUE(till.call("sign_out").ok);
      ASSERT_TRUE(till.call("sign_in", {{"userId", *id}, {"pin", "5678"}}).ok);
    } else if (c.name == "linked") {
      // Both the address and the token are written straight into sync_state, so the till looks
      // linked without any server being asked. The owner stays signed in, so the refusal can't be
      // about rights.
      ASSERT_TRUE(till.app().shared().write([](app::WriteCtx& ctx) -> core::Status {
        VANTOLO_TRY(app::set_sync_state(ctx.conn, "server_url", "https://cloud.example"));
        return app::set_sync_state(ctx.conn, "token", "t");
      }));
    } else {
      ASSERT_TRUE(till.call("sign_out").ok);
    }
    auto refused = till.call("become_main_computer");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], c.code) << refused.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.value["message"], c.message);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "hub.db"));
    // The search moves on to later ports when one is taken, so success alone proves little. With
    // 8787 still held by a server it would give 8788, and the check on the number would fail.
    auto port = net::bind_first_free_port(8787);  // nothing was bound
    ASSERT_TRUE(port);
    EXPECT_EQ(port->port(), 8787);
  }
}

// Pulls are made to fail before the command is called, so the failure falls inside its own first
// round. The command must still succeed, with the mark and the audit entry written.
TEST(BecomeMainComputer, AFirstRoundThatFailsAfterRegisteringStillMarksTheTill) {
  testing::TempDir dir;
  Till till(dir.path());
  till.set_up_shop();
  till.transport()->fail_pulls = true;
  auto made = till.call("become_main_computer");
  ASSERT_TRUE(made.ok) << made.value.dump();
  EXPECT_EQ(made.value["hosting"], true);
  EXPECT_EQ(till.text("SELECT value FROM sync_state WHERE key = 'hosting'"), "1");
  EXPECT_EQ(till.count("SELECT count(*) FROM audit_log WHERE action = 'network.main_computer'"), 1);
  // Later rounds go through once the network is back.
  till.transport()->fail_pulls = false;
  // No second registration is asked for here: the round runs on what the till kept from the one
  // that failed.
  auto round = till.call("sync_now");
  EXPECT_TRUE(round.ok) << round.value.dump();
}

TEST(RestartHosting, StartsTheServersAgainOnTheNextFreePortAndMovesTheTillsAddress) {
  testing::TempDir dir;
  {
    // Goes out of scope before the cases begin, so its destructor frees the ports, while the data
    // folder keeps the hosting mark and the service's records for the tills below.
    Till till(dir.path());
    till.set_up_shop();
    ASSERT_TRUE(till.call("become_main_computer").ok);
  }
  struct Case {
    // With 1 held, 8787 is taken and the servers move to 8788. With 10 held, 8787 to 8796 are all
    // taken, which is the whole range tried, so no port is expected.
    int held;  // ports held from 8787 on by another program
    std::optional<uint16_t> port;
  };
  for (Case c : {Case{1, 8788}, Case{10, std::nullopt}}) {
    SCOPED_TRACE(c.held);
    std::vector<net::Listener> held;
    // Every port below 8787 + i is already held by the earlier turns, so each search takes exactly
    // the port it starts from. The listeners are declared before the till and so outlast it, and
    // both are gone before the next case.
    for (int i = 0; i < c.held; ++i) held.push_back(*net::bind_first_free_port(8787 + i));
    Till till(dir.path());
    // Called with nobody signed in on this new till: starting the servers again doesn't wait for a
    // person. The commands further down do need one, hence the sign-in before them.
    auto s = hub::restart_hosting(till.app());
    if (c.port) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(till.text("SELECT value FROM sync_state WHERE key = 'server_url'"),
                "http://127.0.0.1:" + std::to_string(*c.port));
      // The owner is the only person in this shop, so the query needs no WHERE.
      ASSERT_TRUE(
          till.call("sign_in", {{"userId", *till.text("SELECT id FROM users")}, {"pin", "1234"}})
              .ok);
      auto round = till.call("sync_now");
      EXPECT_TRUE(round.ok) << round.value.dump();
    } else {
      ASSERT_FALSE(s);
      // The escape takes exactly four hex digits, so it ends after 2013 as an en dash, and the
      // 8796 that follows is the last port of the range.
      EXPECT_EQ(s.error().message(),
                "ports 8787\u20138796 are all in use on this computer: close the other program "
                "using them");
      ASSERT_TRUE(
          till.call("sign_in", {{"userId", *till.text("SELECT id FROM users")}, {"pin", "1234"}})
              .ok);
      // Failing to start does not undo the mark: the till is still hosting, just not running. The
      // dumped text is compared, so the order of the keys counts too.
      auto status = till.call("main_computer");
      EXPECT_EQ(status.value.dump(),
                R"({"hosting":true,"running":false,"addresses":[],"phone_links":[]})");
    }
  }
}

// There is no second Till object here. Till B is only a device id and a token, and its requests
// are sent by hand over HTTP.
TEST(BecomeMainComputer, AnotherTillCannotRemoveTheMainComputer) {
  testing::TempDir dir;
  Till a(dir.path());
  a.set_up_shop();
  ASSERT_TRUE(a.call("become_main_computer").ok);
  const std::string a_id = a.app().shared().device_id();
  const std::string shop = *a.text("SELECT shop_id FROM devices WHERE id = '" + a_id + "'");

  // Till B joins with a pairing code put straight into the store.
  {
    // The code has to name the till's own shop, or B would not join the same one; its expiry lies
    // centuries ahead. The block closes this connection before the code is redeemed.
    auto store = hub::open_hub_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->exec("INSERT INTO hub_pairing_codes (code, shop_id, expires_at) VALUES "
                            "('PAIRCODE', '" +
                            shop + "', 9999999999)"));
  }
  testing::SyncReply joined =
      testing::post(8787, "/v1/pairing/redeem",
                    json{{"code", "PAIRCODE"}, {"device_id", "till-b"}, {"device_name", "Till 2"}});
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string b_token = joined.json()["token"];
  // A removal travels as an ordinary row of the devices table with deleted_at filled in, pushed
  // under B's token.
  json removal = {{"rows", json::array({json{{"table", "devices"},
                                             {"data",
                                              {{"id", a_id},
                                               {"shop_id", shop},
                                               {"updated_by", "till-b"},
                                               {"updated_at", "2026-02-01T00:00:00.000Z"},
                                               {"deleted_at", "2026-02-01T00:00:00.000Z"}}}}})}};
  testing::SyncReply pushed = testing::post(8787, "/sync/push", removal, b_token);
  // A refused row does not fail the push: the request is answered with 200, and the row comes back
  // among the rejected ones with its reason.
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  ASSERT_EQ(pushed.json()["rejected"].size(), 1u) << pushed.body;
  EXPECT_EQ(pushed.json()["rejected"][0]["reason"],
            "the main computer can't be removed from another device");
  EXPECT_EQ(a.call("sync_now").ok, true);
  auto token = a.text("SELECT value FROM sync_state WHERE key = 'token'");
  // The service still accepts the main computer's token, so the pushed row did not revoke it.
  EXPECT_EQ(testing::get(8787, "/v1/devices", *token).status, 200);
}

// The first start is held at the beginning of its slow part (looking up the LAN addresses its
// certificates name) until the test has been answered: the status is answered meanwhile, and a
// second start waits for the first and answers the same servers.
TEST(StartHosting, AnswersTheStatusWhileTheServersStartAndASecondStartGetsTheSameServers) {
  testing::TempDir dir;
  Till till(dir.path());
  till.set_up_shop();

  std::promise<void> entered;
  // Setting a promise twice throws, so only the first call of the callback signals, however often
  // the addresses are looked up.
  std::atomic<bool> entered_once{false};
  std::promise<void> release;
  // Shared, because the callback is kept in a std::function, which must be copyable, and a plain
  // future is not.
  std::shared_future<void> released = release.get_future().share();
  hub::HostingOptions held;
  held.lan_addresses = [&entered, &entered_once, released] {
    if (!entered_once.exchange(true)) entered.set_value();
    released.wait();
    return std::vector<std::string>{"192.0.2.7"};
  };
  auto first = std::async(std::launch::async,
                          [&] { return hub::start_hosting(till.app(), std::nullopt, held); });
  entered.get_future().wait();
  auto second =
      std::async(std::launch::async, [&] { return hub::start_hosting(till.app(), std::nullopt); });

  auto during = till.call("main_computer");
  // Released before any ASSERT can leave the test. A future from std::async waits for its thread
  // when destroyed, so leaving with the first start still held would hang.
  release.set_value();
  EXPECT_TRUE(during.ok) << during.value.dump();
  EXPECT_EQ(during.value["running"], false);

  auto first_port = first.get();
  auto second_port = second.get();
  ASSERT_TRUE(first_port) << first_port.error().message();
  ASSERT_TRUE(second_port) << second_port.error().message();
  EXPECT_EQ(*first_port, 8787);
  // Servers of the second start's own would have found 8787 taken and answered another port.
  EXPECT_EQ(*second_port, *first_port);
  EXPECT_EQ(till.call("main_computer").value["running"], true);
}

// The running servers' store takes another registration code outside the hosting lock: the
// status is answered while the store writes.
TEST(StartHosting, AnswersTheStatusWhileARegistrationCodeIsStored) {
  testing::TempDir dir;
  Till till(dir.path());
  till.set_up_shop();

  // A handle with no servers behind it. Its write signals that it has begun and then blocks until
  // the test releases it, which gives the test a moment to look while a code is being stored.
  class HeldStore final : public app::HostingHandle {
   public:
    explicit HeldStore(std::shared_future<void> released) : released_(std::move(released)) {}
    // Lies outside the range 8787 to 8796 that real servers try, so this number in the answer can
    // only have come from this handle.
    uint16_t till_port() const override { return 8799; }
    std::optional<uint16_t> https_port() const override { return std::nullopt; }
    core::Status add_registration_code(const std::string& code) override {
      // Written before the signal and read by the test only after start.get(), so the two threads
      // don't race on it.
      stored = code;
      writing.set_value();
      released_.wait();
      return {};
    }
    std::promise<void> writing;
    std::string stored;

   private:
    std::shared_future<void> released_;
  };
  std::promise<void> release;
  auto held = std::make_unique<HeldStore>(release.get_future().share());
  // Taken before the pointer is moved away. The object then belongs to the services, and the
  // reference holds as long as they keep it, which is until the till's destructor stops hosting.
  HeldStore& store = *held;
  auto writing = store.writing.get_future();
  {
    auto& services = till.app().shared().services();
    // The lock guards the hosting pointer and ends with this block; kept any longer, it would
    // block the calls made below.
    std::lock_guard lock(services.hosting_mu);
    services.hosting = std::move(held);
  }
  auto start = std::async(std::launch::async,
                          [&] { return hub::start_hosting(till.app(), std::string("ABCD-EFGH")); });
  writing.wait();
  // Asked on a thread of its own with a bound, so a status stuck behind the write shows as a
  // timeout and not as a hang. The release comes before the ASSERT so that both threads can finish
  // either way.
  auto status = std::async(std::launch::async, [&] { return till.call("main_computer"); });
  const auto answered = status.wait_for(std::chrono::seconds(30));
  release.set_value();
  ASSERT_EQ(answered, std::future_status::ready);
  auto during = status.get();
  EXPECT_TRUE(during.ok) << during.value.dump();
  EXPECT_EQ(during.value["running"], true);
  auto port = start.get();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 8799);
  EXPECT_EQ(store.stored, "ABCD-EFGH");
}

// The link's health figures count the shop's other devices seen today through the running
// store, which owns hub.db and its schema: a device seen yesterday, a removed one and this
// till itself are left out.
TEST(BecomeMainComputer, TheLinkCountsTodaysOtherDevicesThroughTheRunningStore) {
  testing::TempDir dir;
  Till till(dir.path());
  till.set_up_shop();
  ASSERT_TRUE(till.call("become_main_computer").ok);
  const int64_t now = till.app().clock().now_unix();
  // Midnight UTC in Unix seconds. For example, 1,700,000,000 leaves 80,000 over, so the day began
  // at 1,699,920,000. One second less is yesterday's last, and 60 more is inside today.
  const int64_t today = now - now % 86'400;
  {
    auto conn = hub::open_hub_store(dir.path());
    ASSERT_TRUE(conn) << conn.error().message();
    auto store = server::make_sqlite_store(std::move(*conn));
    ASSERT_TRUE(store) << store.error().text;
    auto shop = *till.text("SELECT shop_id FROM device_local WHERE id = 1");
    const struct {
      const char* id;
      int64_t seen;
      bool removed;
    } devices[] = {{"other", today + 60, false},
                   {"yesterday", today - 1, false},
                   {"removed", today + 60, true}};
    int n = 0;
    for (const auto& d : devices) {
      // Each device uses up a code of its own. The second, for instance, finds n at 1 and gets
      // PAIR-1 and the letter D; n then goes up to 2 for the next.
      const std::string code = "PAIR-" + std::to_string(n);
      ASSERT_TRUE((*store)->insert_pairing_code(code, shop, now + 600));
      ASSERT_TRUE((*store)->redeem_pairing_code(code, now));
      server::Device device{d.id,
                            shop,
                            d.id,
                            std::string(1, static_cast<char>('C' + n++)),
                            "hash-" + std::string(d.id),
                            std::nullopt,
                            false};
      ASSERT_TRUE((*store)->insert_paired_device(device, code, now));
      // Sets the seen time after the insert, which was given the present moment, so the time in
      // the table above is the one that counts.
      ASSERT_TRUE((*store)->touch_device(d.id, d.seen));
      // This device was seen today as well, so its removal is the only thing that can leave it out
      // of the count.
      if (d.removed) {
        ASSERT_TRUE(
            (*store)->push(shop, d.id, [&](server::PushTx& tx) { return tx.revoke_device(d.id); }));
      }
    }
  }
  orrinde::OrrindeHost host(dir.path(), till.app().shared_ptr(), nullptr, true);
  EXPECT_EQ(host.health_snapshot().devices_today, 1u);
}

// A store the program cannot open is a fault of the machine: the interface is told "internal",
// with what failed, not "invalid".
TEST(BecomeMainComputer, AStoreThatCannotOpenIsAFaultOfTheMachine) {
  testing::TempDir dir;
  Till till(dir.path());
  till.set_up_shop();
  {
    auto store = hub::open_hub_store(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    // user_version is a number SQLite keeps in the file for the program's own use. Opening the
    // store first creates hub.db, and 999 then marks it as newer than this program knows, so the
    // command's own attempt to open it is refused.
    ASSERT_TRUE(store->exec("PRAGMA user_version = 999"));
  }
  auto r = till.call("become_main_computer");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "internal");
  EXPECT_NE(r.value["message"].get<std::string>().find(
                "could not open the main computer's records: hub.db was made by a newer version"),
            std::string::npos)
      << r.value.dump();
}

}  // namespace
}  // namespace vantolo
