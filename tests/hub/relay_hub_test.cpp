// The relay routes in the main computer's own table, as start_hub serves it on the till port: a
// till registered through the service fetches the kept update and posts its reports there. The
// suite runs in a network namespace of its own, so the fixed ports are this test's alone.
#include <gtest/gtest.h>

#include <fstream>

#include "app/link/offer.hpp"
#include "hub/hub.hpp"
#include "server/sync_client.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

// Takes a till through the whole path on a real hub: the kept update is laid in the data folder,
// start_hub serves that folder, the till registers over HTTP, and the token in the reply opens the
// relay routes on the same port. Each stage needs the one before it, so the checks on the store,
// the hub and the registration are fatal. The later checks cover the offer, a resumed download, a
// wrong token and a report.
TEST(RelayInTheHub, ATillRegisteredThroughTheServiceFetchesTheKeptUpdateFromTheTillPort) {
  testing::TempDir dir;
  (void)testing::make_test_db(dir.path());
  const std::string bytes(1000, 'v');
  auto folder = dir.path() / app::SHOP_UPDATE_FOLDER;
  std::filesystem::create_directories(folder);
  // The offer's size has to equal the length of the installer written below, 1000 bytes, or the
  // routes would answer that nothing is on offer.
  app::Offer offer{
      "1.1.0", "https://example.invalid/v.exe", "c2ln", std::string(64, 'b'), 1000, "", false,
      false};
  core::OrderedJson kept = core::OrderedJson::object();
  kept["offer"] = app::write_offer(offer);
  std::ofstream(folder / app::KEPT_OFFER_FILE) << core::dump(kept);
  std::ofstream(folder / app::installer_name("1.1.0"), std::ios::binary) << bytes;

  auto store = hub::open_hub_store(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  net::Router phones;
  // The hub takes over the store and the phone routes by move. Its code and shop id are the ones
  // the registration below must repeat.
  auto hosting = hub::start_hub(hub::HubStart{.store = std::move(*store),
                                              .shop_id = "shop-1",
                                              .shop_name = "Kings",
                                              .code = "RELAYCOD",
                                              .device_id = "till-a",
                                              .phone_routes = std::move(phones),
                                              .data_dir = dir.path()});
  ASSERT_TRUE(hosting) << hosting.error().message();
  const uint16_t port = (*hosting)->till_port();
  auto registered = testing::post(port, "/v1/register",
                                  {{"registration_code", "RELAYCOD"},
                                   {"shop_id", "shop-1"},
                                   {"shop_name", "Kings"},
                                   {"device_id", "till-a"},
                                   {"device_name", "Front"},
                                   {"receipt_prefix", "A"}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The relay routes are given no token of their own: the one the sync service hands out at
  // registration is what they accept.
  const std::string token = nlohmann::json::parse(registered.body).at("token");

  auto offered = testing::get(port, "/orrinde/update", token);
  EXPECT_EQ(offered.status, 200);
  EXPECT_EQ(nlohmann::json::parse(offered.body).at("sha256"), std::string(64, 'b'));
  // The sync format header belongs to the sync routes, and must not appear on a relay answer even
  // though both share this port.
  EXPECT_EQ(offered.count("x-vantolo-sync-format"), 0);
  testing::SyncCall resume{"GET", "/orrinde/update/file", "", token, {"Range: bytes=400-"}};
  // A start of 400 in a file of 1000 bytes leaves the last 600, sent as a 206.
  auto part = testing::sync_call(port, resume);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(400));
  EXPECT_EQ(testing::get(port, "/orrinde/update", "not-a-token").status, 401);
  // The innermost braces make one object and the pair around them an array, so "items" is a list
  // holding a single crash.
  auto posted = testing::post(port, "/orrinde/report",
                              {{"items", {{{"kind", "crash"}, {"message", "x"}}}}}, token);
  EXPECT_EQ(posted.status, 204);
}

}  // namespace
}  // namespace vantolo
