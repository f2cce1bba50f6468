// Tills for the sync tests: each over its own real encrypted database with a clock the test
// moves and the one HTTP transport, linked to a sync service on loopback by a test helper
// (registered with a registration code of the shop, as linking does, its own rows queued).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/clock.hpp"
#include "app/people/pins.hpp"
#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "app/stock/catalogue.hpp"
#include "app/sync_state.hpp"
#include "core/sync_tables.hpp"
#include "db/data_folder.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"
#include "server/hub_fixture.hpp"
#include "support/test_db.hpp"
#include "sync/apply.hpp"
#include "sync/outbox.hpp"
#include "sync/round.hpp"
#include "sync/transport.hpp"

namespace vantolo::sync::test {

inline std::shared_ptr<app::SyncTransport> shared_transport() {
  static auto t = std::make_shared<HttpSyncTransport>();
  return t;
}

struct Till {
  testing::TempDir dir;
  std::shared_ptr<app::FixedClock> clock = std::make_shared<app::FixedClock>(1'800'000'000);
  std::shared_ptr<app::AppShared> shared;
  std::unique_ptr<app::App> app;
  std::string owner_id;
  std::string shop_id;

  explicit Till(std::shared_ptr<app::SyncTransport> transport = shared_transport())
      : Till(std::nullopt, std::move(transport)) {}

  // Over the database that an earlier till (or process) left in `existing`, or a fresh one.
  explicit Till(const std::optional<std::filesystem::path>& existing,
                std::shared_ptr<app::SyncTransport> transport = shared_transport()) {
    app::set_pin_cost(app::PinCost{8, 1, 1});
    auto opened = existing
                      ? db::open_database(*existing / db::DB_FILE, testing::test_key(*existing))
                      : core::Result<db::Db>(testing::make_test_db(dir.path()));
    if (!opened) throw std::runtime_error(opened.error().debug());
    auto s = app::AppShared::open(std::move(*opened), clock);
    if (!s) throw std::runtime_error(s.error().debug());
    shared = *s;
    app = app::App::for_till(shared, std::move(transport));
  }

  const std::string& device() const { return shared->device_id(); }

  void set_up_shop(const std::string& name = "Kings") {
    auto s =
        app::setup_shop(*app, app::SetupInput{name, "1 Main St", "076000000", "Owner", "1234"});
    ASSERT_TRUE(s) << s.error().debug();
    owner_id = s->user_id;
    auto shop = app::device_shop_id(*shared);
    ASSERT_TRUE(shop && *shop);
    shop_id = **shop;
  }

  void exec(const std::string& sql) {
    auto g = shared->lock();
    auto r = g.conn().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().debug();
  }

  int64_t count(const std::string& sql) {
    auto g = shared->lock();
    auto v = g.conn().query_int(sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : -1;
  }

  std::optional<std::string> state(std::string_view key) {
    auto g = shared->lock();
    auto v = app::get_sync_state(g.conn(), key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  void set_state(std::string_view key, std::string_view value) {
    auto r = shared->write(
        [&](app::WriteCtx& ctx) { return app::set_sync_state(ctx.conn, key, value); });
    ASSERT_TRUE(r);
  }

  // Registers with `hub` under `shop` with a registration code and stores the link; then
  // queues every row this device already wrote, as linking does.
  void link(testing::Hub& hub, const std::string& shop, const std::string& prefix) {
    link(base(hub), hub.new_registration_code(), shop, prefix);
  }
  // The same with the service at `url`, which holds the registration code `code`.
  void link(const std::string& url, const std::string& code, const std::string& shop,
            const std::string& prefix) {
    core::RegisterRequest req{code, shop, "Kings", device(), "Till " + prefix, prefix};
    auto token = app->transport()->register_device(url, req);
    ASSERT_TRUE(token) << token.error().debug();
    store_link(url, shop, token->token);
  }

  // Joins the shop of `first` (linked, its owner's rows pushed) with a pairing code.
  void join(testing::Hub& hub, Till& first) { join(base(hub), first); }
  void join(const std::string& url, Till& first) {
    auto code = app->transport()->pairing_code(url, *first.state("token"),
                                               core::PairingCodeRequest{first.owner_id, "1234"});
    ASSERT_TRUE(code) << code.error().debug();
    auto joined = app->transport()->redeem(url, core::RedeemRequest{code->code, device(), "Till"});
    ASSERT_TRUE(joined) << joined.error().debug();
    store_link(url, joined->shop_id, joined->token);
    // The first pull brings the shop, which this device then belongs to, as joining does.
    auto first_pull = run_sync_round(*app);
    ASSERT_TRUE(first_pull) << first_pull.error().debug();
    exec("UPDATE device_local SET shop_id = '" + shop_id + "' WHERE id = 1");
    std::string now = clock->now_iso();
    exec("INSERT INTO devices (id, shop_id, name, receipt_prefix, paired_at, created_at, "
         "updated_at, updated_by) VALUES ('" +
         device() + "', '" + shop_id + "', 'Till', '" + joined->receipt_prefix + "', '" + now +
         "', '" + now + "', '" + now + "', '" + device() + "')");
  }

  void store_link(testing::Hub& hub, const std::string& shop, const std::string& token) {
    store_link(base(hub), shop, token);
  }
  void store_link(const std::string& url, const std::string& shop, const std::string& token) {
    shop_id = shop;
    auto r = shared->write([&](app::WriteCtx& ctx) -> core::Status {
      VANTOLO_TRY(db::execute(ctx.conn,
                              "UPDATE device_local SET shop_id = ?1 WHERE id = 1 AND EXISTS "
                              "(SELECT 1 FROM shops WHERE id = ?1)",
                              shop));
      VANTOLO_TRY(app::set_sync_state(ctx.conn, "server_url", url));
      VANTOLO_TRY(app::set_sync_state(ctx.conn, "token", token));
      for (const auto& t : core::SYNC_TABLES)
        VANTOLO_TRY(
            db::execute(ctx.conn,
                        fmt::format("INSERT OR IGNORE INTO sync_outbox (tbl, id) SELECT '{0}', "
                                    "id FROM {0} WHERE updated_by = ?1",
                                    t.name),
                        device()));
      return core::Status{};
    });
    ASSERT_TRUE(r) << r.error().debug();
  }

  static std::string base(testing::Hub& hub) {
    return "http://127.0.0.1:" + std::to_string(hub.port());
  }

  core::Result<SyncSummary> round(const RoundOptions& options = {}) {
    return run_sync_round(*app, options);
  }

  // Every synced row of `table`, as it travels, one line each, in id order.
  std::string rows(const core::SyncTable& table) {
    auto g = shared->lock();
    auto ids = db::query_all<std::string>(g.conn(),
                                          fmt::format("SELECT id FROM {} ORDER BY id", table.name));
    EXPECT_TRUE(ids);
    std::string out;
    for (const auto& id : *ids) {
      auto row = read_push_row(g.conn(), table, id);
      EXPECT_TRUE(row && *row);
      out += core::write_data_object(**row) + "\n";
    }
    return out;
  }

  // An item with `stock` on the shelf, through the item form.
  std::string item(const std::string& name, int64_t stock) {
    app::SaveItem req;
    req.item.name = name;
    req.item.base_unit = "piece";
    req.item.sell_price = 1000;
    req.item.cost_price = 600;
    req.opening_stock = stock;
    auto id = app::save_item(*app, req);
    EXPECT_TRUE(id) << id.error().debug();
    return id ? *id : "";
  }

  // One cash sale of `qty` of `item_id`, through the sale command.
  void sell(const std::string& item_id, int64_t qty) {
    app::NewSale sale;
    sale.id = platform::new_uuid_v7(clock->now_ms());
    sale.lines.push_back(app::CartLine{item_id, qty, 1000, false});
    auto r = app::complete_sale(*app, sale);
    ASSERT_TRUE(r) << r.error().debug();
    clock->advance(7);
  }
};

}  // namespace vantolo::sync::test
