// The PostgreSQL store's own behaviour: two service processes racing on one database, its link
// encrypted when the connection string asks, and its connection made again after the server
// restarts. The last two start a PostgreSQL server of their own on loopback.
#include "server/pg_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "own_pg.hpp"
#include "pg_look.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::OwnServer;
using testing::PgLook;
using testing::PgSchema;

server::Registration shop_registration(const std::string& code, const std::string& shop,
                                       const std::string& device) {
  server::Registration r;
  r.code = code;
  r.shop_id = shop;
  r.shop_name = "Kings";
  r.device = server::Device{device, shop, "Till", "A", "hash-" + device, 1'800'000'000, false};
  r.now = 1'800'000'000;
  return r;
}

std::shared_ptr<server::Store> open(const std::string& conninfo) {
  auto store = server::open_postgres_store(conninfo);
  if (!store) throw std::runtime_error(store.error().text);
  return *store;
}

TEST(PgStore, TwoProcessesRegisteringOneNewShopAtOnceMakeItOnceAndLeaveTheOtherCodeUnspent) {
  VANTOLO_NEED_TEST_PG();
  PgSchema pg;
  // Two stores on one database: two service processes, each with its own connection.
  auto one = open(pg.conninfo);
  auto two = open(pg.conninfo);
  for (int round = 0; round < 10; ++round) {
    const std::string shop = "shop-" + std::to_string(round);
    const std::string a = "A" + std::to_string(round), b = "B" + std::to_string(round);
    ASSERT_TRUE(one->insert_registration_code(a));
    ASSERT_TRUE(one->insert_registration_code(b));
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      start.wait();
      return one->register_shop(shop_registration(a, shop, shop + "-1"));
    });
    auto second = std::async(std::launch::async, [&] {
      start.wait();
      return two->register_shop(shop_registration(b, shop, shop + "-2"));
    });
    go.set_value();
    auto r1 = first.get(), r2 = second.get();
    ASSERT_TRUE(r1) << r1.error().text;
    ASSERT_TRUE(r2) << r2.error().text;
    EXPECT_NE(*r1, *r2) << "round " << round;
    EXPECT_EQ(pg.look.text("SELECT count(*) FROM devices WHERE shop_id = $1", {shop}), "1");
    // The refused code was never spent; both stores go on answering.
    const std::string& unspent = *r1 ? b : a;
    EXPECT_EQ(pg.look.text("SELECT count(*) FROM registration_codes WHERE code = $1 AND used_at "
                           "IS NULL AND shop_id IS NULL",
                           {unspent}),
              "1");
    for (auto* store : {&one, &two}) {
      auto devices = (*store)->list_shop_devices(shop);
      ASSERT_TRUE(devices) << devices.error().text;
      EXPECT_EQ(devices->size(), 1u);
    }
    auto again =
        (*r1 ? two : one)->register_shop(shop_registration(unspent, shop + "-x", shop + "-x1"));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(*again);
  }
}

TEST(PgStore, ADatabaseOfANewerSchemaIsRefusedByEveryOperationAndLeftUntouched) {
  VANTOLO_NEED_TEST_PG();
  PgSchema pg;
  const int newer = server::PG_SCHEMA_VERSION + 1;
  ASSERT_TRUE(pg.look.exec("CREATE TABLE schema_version (one boolean PRIMARY KEY DEFAULT true, "
                           "version integer NOT NULL)"));
  ASSERT_TRUE(
      pg.look.exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(newer)}));
  auto store = open(pg.conninfo);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = store->insert_registration_code("ABCDEFGH");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, server::StoreErrorKind::Internal);
    EXPECT_EQ(refused.error().text,
              "the database was made by a newer version of the sync service (schema " +
                  std::to_string(newer) + "; this program knows up to " +
                  std::to_string(server::PG_SCHEMA_VERSION) +
                  "): run that version, or point this one at another database");
  }
  EXPECT_EQ(pg.look.text("SELECT to_regclass('sync_rows')::text"), std::nullopt);
  // Once the database is one this program knows, the next operation makes the schema and runs.
  ASSERT_TRUE(pg.look.exec("UPDATE schema_version SET version = 1"));
  EXPECT_TRUE(store->insert_registration_code("ABCDEFGH"));
  EXPECT_EQ(pg.look.text("SELECT version FROM schema_version"),
            std::to_string(server::PG_SCHEMA_VERSION));
}

TEST(PgStore, PushesOfTwoShopsRunAtOnceOnTheirOwnConnections) {
  VANTOLO_NEED_TEST_PG();
  PgSchema pg;
  // The first shop's push waits inside its transaction until the second shop's push is stored:
  // with one connection taken in turns, the second would wait behind the first for ever.
  auto second_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = second_done->get_future().share();
  auto first_waited = std::make_shared<std::atomic<bool>>(false);
  server::PgStoreOptions options;
  options.hook = [done, first_waited](std::string_view sql) {
    if (sql.starts_with("INSERT INTO sync_rows") && !first_waited->exchange(true))
      if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        throw std::runtime_error("the second shop's push never ran");
  };
  auto store = *server::open_postgres_store(pg.conninfo, std::move(options));
  auto push = [&](const std::string& shop) {
    return store->push(shop, "dev", [&](server::PushTx& tx) -> server::StoreStatus {
      if (auto s = tx.preload({{"items", "r1"}}); !s) return s;
      auto seq = tx.upsert_row("items", "r1", core::DataObject{{"id", "r1"}});
      if (!seq) return std::unexpected(seq.error());
      return {};
    });
  };
  ASSERT_TRUE(store->insert_registration_code("WARMUP"));
  auto first = std::async(std::launch::async, [&] { return push("shop-1"); });
  while (!first_waited->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = push("shop-2");
  second_done->set_value();
  EXPECT_TRUE(second) << second.error().text;
  auto one = first.get();
  EXPECT_TRUE(one) << one.error().text;
  EXPECT_EQ(pg.look.text("SELECT string_agg(shop_id, ',' ORDER BY shop_id) FROM sync_rows"),
            "shop-1,shop-2");
}

TEST(PgStore, TheConnectionStringsTlsSettingsAreHonouredAndTheLinkIsEncrypted) {
  VANTOLO_NEED_OWN_SERVER();
  OwnServer server;
  PgLook look(server.local());
  struct Case {
    std::string settings;
    const char* encrypted;  // as pg_stat_ssl shows it; none when it must not connect
  };
  const Case cases[] = {
      {"sslmode=require", "t"},
      {"sslmode=verify-full sslrootcert=" + server.file("server.crt"), "t"},
      {"sslmode=prefer", "t"},
      {"sslmode=disable", "f"},
      // A certificate the client was not told to trust is refused.
      {"sslmode=verify-full sslrootcert=" + server.file("other.crt"), nullptr},
      {"sslmode=verify-ca sslrootcert=" + server.file("other.crt"), nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string app = "vantolo-tls-" + std::to_string(n++);
    auto store =
        server::open_postgres_store(server.tcp() + " application_name=" + app + " " + c.settings);
    // The store connects at its first operation, so a link it must not make fails that one.
    ASSERT_TRUE(store) << c.settings << ": " << store.error().text;
    auto first = (*store)->insert_registration_code(app);
    if (!c.encrypted) {
      ASSERT_FALSE(first) << c.settings;
      EXPECT_EQ(first.error().kind, server::StoreErrorKind::Transient) << c.settings;
      continue;
    }
    ASSERT_TRUE(first) << c.settings << ": " << first.error().text;
    EXPECT_EQ(look.text("SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                        "WHERE a.application_name = $1",
                        {app}),
              c.encrypted)
        << c.settings;
  }
}

TEST(PgStore, AfterTheServerRestartsTheNextOperationConnectsAgainAndTheEndIsReportedOnce) {
  VANTOLO_NEED_OWN_SERVER();
  OwnServer server;
  auto store = open(server.tcp() + " sslmode=require");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store->insert_registration_code("A1"));
  server.stop();
  server.start();
  // The connection that ended is noticed before a statement is sent into it.
  auto after_restart = store->insert_registration_code("A2");
  EXPECT_TRUE(after_restart) << after_restart.error().text;
  EXPECT_TRUE(store->insert_registration_code("A3"));

  // While the server is down every operation fails and none is left waiting; once it is back
  // the next one connects.
  server.stop();
  auto down = store->insert_registration_code("A4");
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().text.empty());
  EXPECT_FALSE(store->insert_registration_code("A4"));
  server.start();
  auto back = store->insert_registration_code("A4");
  EXPECT_TRUE(back) << back.error().text;
  const std::string err = ::testing::internal::GetCapturedStderr();

  // One line per connection that ended: the one the restart ended and the one the stop ended.
  size_t lines = 0;
  for (size_t at = err.find("postgres connection ended: "); at != std::string::npos;
       at = err.find("postgres connection ended: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << err;
  PgLook look(server.local());
  EXPECT_EQ(look.text("SELECT string_agg(code, ',' ORDER BY code) FROM registration_codes"),
            "A1,A2,A3,A4");
}

}  // namespace
}  // namespace vantolo
