// A main computer restored from its own backup on the same computer: its store stays in the data
// folder beside the records, so at the next start its own till's first round takes back what it
// sent there after the backup, and its receipt numbers follow them. Runs in the suite's network
// namespace, where port 8787 is the test's alone.
#include <gtest/gtest.h>

#include <memory>

#include "app/app.hpp"
#include "app/backup/backup.hpp"
#include "app/clock.hpp"
#include "app/people/pins.hpp"
#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "app/stock/catalogue.hpp"
#include "app/sync_state.hpp"
#include "db/restore_swap.hpp"
#include "hub/hosting.hpp"
#include "platform/random.hpp"
#include "support/test_db.hpp"
#include "sync/round.hpp"
#include "sync/transport.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;

// The till of the main computer over the records in `dir`, its servers started as at a start.
struct MainComputer {
  std::shared_ptr<app::FixedClock> clock = std::make_shared<app::FixedClock>(1'800'000'000);
  std::shared_ptr<app::AppShared> shared;
  std::shared_ptr<app::App> app;

  explicit MainComputer(const fs::path& dir, int64_t now) {
    app::set_pin_cost(app::PinCost{8, 1, 1});
    clock->set_unix(now);
    auto opened = app::AppShared::open(testing::make_test_db(dir), clock);
    if (!opened) throw std::runtime_error(opened.error().message());
    shared = *opened;
    app = app::App::for_till(shared, std::make_shared<sync::HttpSyncTransport>());
    app->with_data_dir(dir);
  }
  ~MainComputer() { hub::stop_hosting(*shared); }

  core::Result<app::SaleView> sell(const std::string& item) {
    app::NewSale sale;
    sale.id = platform::new_uuid_v7(clock->now_ms());
    sale.lines.push_back(app::CartLine{item, 1, 1000, false});
    clock->advance(7);
    return app::complete_sale(*app, sale);
  }
  int64_t count(const std::string& sql) {
    auto g = shared->lock();
    auto v = g.conn().query_int(sql);
    return v && *v ? **v : -1;
  }
};

TEST(RestoredMainComputer, TakesBackItsSalesFromItsOwnStoreAndNumbersOnFromThem) {
  testing::TempDir dir, drive;
  std::string owner, soap, backup;
  int64_t now = 0;
  {
    MainComputer mc(dir.path(), 1'800'000'000);
    auto setup = app::setup_shop(*mc.app, app::SetupInput{"Kings", "", "", "Ama", "1234", false});
    ASSERT_TRUE(setup) << setup.error().debug();
    owner = setup->user_id;
    app::SaveItem item;
    item.item.name = "Soap";
    item.item.base_unit = "piece";
    item.item.sell_price = 1000;
    item.opening_stock = 100;
    auto made = app::save_item(*mc.app, item);
    ASSERT_TRUE(made) << made.error().debug();
    soap = *made;
    auto hosting = hub::become_main_computer(*mc.app);
    ASSERT_TRUE(hosting) << hosting.error().debug();
    ASSERT_TRUE(sync::run_sync_round(*mc.app));
    auto file = app::make_backup(*mc.app, drive.path().string(), "password1");
    ASSERT_TRUE(file) << file.error().debug();
    backup = *file;
    for (int i = 1; i <= 3; ++i) {
      auto sale = mc.sell(soap);
      ASSERT_TRUE(sale) << sale.error().debug();
      EXPECT_EQ(sale->receipt_no, "A-00000" + std::to_string(i));
    }
    ASSERT_TRUE(sync::run_sync_round(*mc.app));
    ASSERT_TRUE(app::restore_backup(*mc.app, backup, "password1"));
    now = mc.clock->now_unix() + 60;
  }  // the program ends; the next start swaps the restored records in

  ASSERT_TRUE(db::swap_in_restore(dir.path(), now));
  MainComputer mc(dir.path(), now);
  ASSERT_TRUE(hub::restart_hosting(*mc.app));
  ASSERT_TRUE(app::sign_in(*mc.app, owner, "1234"));
  EXPECT_EQ(mc.count("SELECT count(*) FROM sales"), 0);
  auto refused = mc.sell(soap);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("restored from a backup"), std::string::npos);

  auto round = sync::run_sync_round(*mc.app);
  ASSERT_TRUE(round) << round.error().debug();
  EXPECT_EQ(mc.count("SELECT count(*) FROM sales"), 3);
  EXPECT_EQ(mc.count("SELECT count(*) FROM sync_state WHERE key = 'catch_up_since'"), 0);
  auto next = mc.sell(soap);
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->receipt_no, "A-000004");
}

}  // namespace
}  // namespace vantolo
