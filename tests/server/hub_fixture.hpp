// A sync service on loopback over either store kind (a fresh encrypted hub.db, or a fresh schema
// on the test PostgreSQL server), with a clock the test moves, the test's own look into the store,
// and shortcuts for registering shops and owner rows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pg_look.hpp"
#include "platform/random.hpp"
#include "server/pg_store.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"
#include "support/test_db.hpp"
#include "sync_client.hpp"

namespace vantolo::testing {

// The body of a /v1/register call: shop "Kings", device "Till", receipt letter "A".
inline nlohmann::json registration(const std::string& code, const std::string& shop,
                                   const std::string& device) {
  return {{"registration_code", code}, {"shop_id", shop},       {"shop_name", "Kings"},
          {"device_id", device},       {"device_name", "Till"}, {"receipt_prefix", "A"}};
}

enum class StoreKind { Sqlite, Postgres };

inline std::string kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Sqlite ? "sqlite" : "postgres";
}

// A suite whose every test runs once on each store kind.
class BothKinds : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) VANTOLO_NEED_TEST_PG();
  }
};

#define VANTOLO_ON_BOTH_KINDS(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(Store, suite,                                                           \
                           ::testing::Values(::vantolo::testing::StoreKind::Sqlite,                \
                                             ::vantolo::testing::StoreKind::Postgres),             \
                           ::vantolo::testing::kind_name)

struct Hub {
  StoreKind kind;
  TempDir dir;
  std::unique_ptr<PgSchema> pg;
  std::shared_ptr<std::atomic<int64_t>> clock =
      std::make_shared<std::atomic<int64_t>>(1'800'000'000);
  std::shared_ptr<server::Store> store;
  std::unique_ptr<server::SyncService> service;

  explicit Hub(StoreKind k = StoreKind::Sqlite, server::ServiceOptions options = {},
               server::StatementHook hook = {})
      : kind(k) {
    server::StoreResult<std::shared_ptr<server::Store>> opened;
    if (kind == StoreKind::Postgres) {
      pg = std::make_unique<PgSchema>();
      opened = server::open_postgres_store(pg->conninfo, std::move(hook));
    } else {
      opened = server::open_sqlite_store(path(), test_key(dir.path()), std::move(hook));
    }
    if (!opened) throw std::runtime_error(opened.error().text);
    store = *opened;
    options.clock = [c = clock] { return c->load(); };
    if (!options.random) options.random = platform::fill_random;
    auto started = server::SyncService::start(store, options);
    if (!started) throw std::runtime_error(started.error().message());
    service = std::move(*started);
  }

  std::filesystem::path path() const { return dir.path() / "hub.db"; }
  uint16_t port() const { return service->port(); }
  int64_t now() const { return clock->load(); }
  void advance(int64_t seconds) { *clock += seconds; }

  ~Hub() {
    // The service and the store let go of their connections before the schema is dropped.
    service.reset();
    store.reset();
  }

  // A second connection to the same file, as another reader of the program would have.
  db::Db look() const {
    auto db = db::open_database(path(), test_key(dir.path()));
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }

  // A statement of the test's own on the store, written for hub.db; on PostgreSQL the tables go by
  // their names there.
  std::string for_kind(std::string sql) const {
    if (kind == StoreKind::Sqlite) return sql;
    for (auto [from, to] : {std::pair<std::string, std::string>{"hub_rows", "sync_rows"},
                            {"hub_devices", "devices"},
                            {"hub_shops", "shops"},
                            {"hub_registration_codes", "registration_codes"},
                            {"hub_pairing_codes", "pairing_codes"}})
      for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at))
        sql.replace(at, from.size(), to);
    return sql;
  }

  std::optional<std::string> sql_text(const std::string& sql) {
    if (kind == StoreKind::Postgres) return pg->look.text(for_kind(sql));
    auto v = look().query_text(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : std::nullopt;
  }

  std::optional<int64_t> sql_int(const std::string& sql) {
    if (kind == StoreKind::Postgres) {
      auto text = pg->look.text(for_kind(sql));
      return text ? std::optional<int64_t>(std::stoll(*text)) : std::nullopt;
    }
    auto v = look().query_int(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : std::nullopt;
  }

  bool sql_exec(const std::string& sql) {
    if (kind == StoreKind::Postgres) return pg->look.exec(for_kind(sql));
    return look().exec(sql).has_value();
  }

  std::string new_registration_code() {
    auto bytes = platform::random_bytes(8);
    std::string code = server::make_code(bytes);
    EXPECT_TRUE(store->insert_registration_code(code));
    return code;
  }

  // Registers a shop with its first device; answers the device's token.
  std::string register_shop(const std::string& shop, const std::string& device,
                            const std::string& prefix = "A") {
    SyncReply r = post(port(), "/v1/register",
                       {{"registration_code", new_registration_code()},
                        {"shop_id", shop},
                        {"shop_name", "Shop " + shop},
                        {"device_id", device},
                        {"device_name", "Till " + device},
                        {"receipt_prefix", prefix}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
  }

  // Stores a synced users row as a push would have left it.
  void put_row(const std::string& shop, const std::string& table, const nlohmann::json& data) {
    if (kind == StoreKind::Postgres) {
      ASSERT_TRUE(pg->look.exec(
          "INSERT INTO sync_rows (shop_id, tbl, id, data, updated_by, seq) "
          "VALUES ($1, $2, $3, $4, 'someone', nextval('sync_seq')) ON CONFLICT (shop_id, tbl, id) "
          "DO UPDATE SET data = EXCLUDED.data, updated_by = EXCLUDED.updated_by, seq = "
          "EXCLUDED.seq",
          {shop, table, data.value("id", ""), data.dump()}));
      return;
    }
    auto db = look();
    auto st =
        db.prepare("INSERT OR REPLACE INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) "
                   "VALUES (?1, ?2, ?3, ?4, 'someone', "
                   "(SELECT COALESCE(MAX(seq), 0) + 1 FROM hub_rows))");
    ASSERT_TRUE(st);
    st->bind_all(shop, table, data.value("id", ""), data.dump());
    ASSERT_TRUE(st->run());
  }

  void put_owner(const std::string& shop, const std::string& user, const std::string& hash) {
    put_row(
        shop, "users",
        {{"id", user}, {"shop_id", shop}, {"role", "owner"}, {"active", 1}, {"pin_hash", hash}});
  }

  // A shop with `count` devices ("<shop>-1" registered, the others joined with pairing codes);
  // answers their tokens in that order.
  std::vector<std::string> shop_with_devices(const std::string& shop, int count) {
    std::vector<std::string> tokens = {register_shop(shop, shop + "-1")};
    put_owner(shop, "owner-" + shop, pin_hash("1234"));
    for (int i = 2; i <= count; ++i) {
      std::string code = pairing_code(tokens[0], "owner-" + shop, "1234");
      SyncReply r = post(
          port(), "/v1/pairing/redeem",
          {{"code", code}, {"device_id", shop + "-" + std::to_string(i)}, {"device_name", "Till"}});
      EXPECT_EQ(r.status, 200) << r.body;
      tokens.push_back(r.json().value("token", ""));
    }
    return tokens;
  }

  std::string pairing_code(const std::string& token, const std::string& user,
                           const std::string& pin) {
    SyncReply r = post(port(), "/v1/pairing/code", {{"owner_user_id", user}, {"pin", pin}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("code", "");
  }
};

}  // namespace vantolo::testing
