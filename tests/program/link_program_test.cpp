// Linking through the real programs: two `vantolo --serve` tills on their own data folders and a
// `vantolo-sync-service` process on loopback, every step a command sent over the command bridge;
// and a linked till restored from its backup and started again, catching up at its first sync.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Answer = testing::Reply;
using testing::Process;

class Till : public testing::Program {
 public:
  explicit Till(const fs::path& home) : testing::Program(home, {VANTOLO_BINARY}) {}
};

// Every sync asked for until one runs: the background loop may hold the round when it is asked.
Answer sync_now(const Till& till) {
  Answer a;
  for (int i = 0; i < 600; ++i) {
    a = till.call("sync_now");
    if (a.status != 200 || a.value["busy"] != true) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return a;
}

TEST(LinkProgram, AShopLinksJoinsSyncsAndRemovesATillThroughTheCommands) {
  testing::TempDir dir;
  Process service(dir.path() / "service",
                  {VANTOLO_SYNC_SERVICE, "--listen", "127.0.0.1:0", "--sqlite",
                   (dir.path() / "service" / "hub.db").string(), "--registration-code", "LINK2345"},
                  {}, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"));
  ASSERT_FALSE(service.port.empty());
  const std::string url = "http://127.0.0.1:" + service.port;
  Till first(dir.path() / "first"), second(dir.path() / "second");
  ASSERT_TRUE(first.ready() && second.ready());

  auto owner = first.set_up_shop();
  ASSERT_EQ(owner.status, 200) << owner.value.dump();
  const std::string owner_id = owner.value["user_id"];

  auto never = first.call("sync_status");
  ASSERT_EQ(never.status, 200);
  EXPECT_EQ(never.value.dump(), R"({"connected":false,"server_url":null,"last_sync_at":null,)"
                                R"("last_error":null,"pending":0})");

  auto linked = first.call("connect_shop", {{"url", " " + url + "/ "}, {"code", "link-2345"}});
  ASSERT_EQ(linked.status, 200) << linked.value.dump();
  // The background loop may hold the round at that moment; then it sends the rows itself. Either
  // way, once a round has run nothing of the shop is left to send.
  ASSERT_TRUE(linked.value["busy"].is_boolean()) << linked.value.dump();
  if (linked.value["busy"] == false) EXPECT_GT(linked.value["pushed"].get<int>(), 0);
  auto settled = sync_now(first);
  ASSERT_EQ(settled.status, 200) << settled.value.dump();
  ASSERT_EQ(settled.value["busy"], false) << "every round asked for was busy";
  EXPECT_EQ(first.call("sync_status").value["pending"], 0);
  auto again = first.call("connect_shop", {{"url", url}, {"code", "LINK2345"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.value["message"], "this shop is already connected");

  auto code = first.call("new_pairing_code", {{"pin", "1234"}});
  ASSERT_EQ(code.status, 200) << code.value.dump();
  ASSERT_EQ(code.value["code"].get<std::string>().size(), 8u);
  auto joined = second.call("join_shop", {{"url", url.substr(std::string("http://").size())},
                                          {"code", code.value["code"]},
                                          {"deviceName", "Till 2"}});
  ASSERT_EQ(joined.status, 200) << joined.value.dump();
  EXPECT_GT(joined.value["pulled"].get<int>(), 0);
  auto people = second.call("app_status");
  ASSERT_EQ(people.status, 200);
  ASSERT_EQ(people.value["people"].size(), 1u) << people.value.dump();
  EXPECT_EQ(people.value["people"][0]["name"], "Ama");

  auto devices = first.call("cloud_devices");
  ASSERT_EQ(devices.status, 200) << devices.value.dump();
  ASSERT_EQ(devices.value.size(), 2u);
  EXPECT_EQ(devices.value[1]["name"], "Till 2");
  EXPECT_EQ(devices.value[1]["revoked"], false);

  // A moved address where nothing answers is refused; the till keeps its own.
  ASSERT_EQ(second.call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);
  auto moved = second.call("set_main_computer_address", {{"address", "127.0.0.1:1"}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.value["code"], "offline");
  auto status = second.call("sync_status");
  EXPECT_EQ(status.value["server_url"], url);
  EXPECT_EQ(status.value["connected"], true);

  auto removed = first.call("remove_device", {{"deviceId", devices.value[1]["id"]}});
  ASSERT_EQ(removed.status, 200) << removed.value.dump();
  EXPECT_TRUE(removed.value.is_null());
  // Its next round, "sync now" or the background loop's, learns it and drops the token.
  auto told = second.call("sync_now");
  EXPECT_EQ(told.status, 400);
  EXPECT_TRUE(told.value["code"] == "disconnected" ||
              told.value["message"] == "not connected to the cloud")
      << told.value.dump();
  status = second.call("sync_status");
  EXPECT_EQ(status.value["connected"], false);
  EXPECT_EQ(status.value["server_url"], url);
}

// A linked till restored from its backup and started again: its first sync takes back the sales
// it sent after the backup, and its next sale's number follows theirs; the other till gets it.
TEST(LinkProgram, ARestoredTillTakesBackItsSalesAtItsFirstSyncAndNumbersOnFromThem) {
  testing::TempDir dir;
  Process service(dir.path() / "service",
                  {VANTOLO_SYNC_SERVICE, "--listen", "127.0.0.1:0", "--sqlite",
                   (dir.path() / "service" / "hub.db").string(), "--registration-code", "RSTR2345"},
                  {}, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"));
  ASSERT_FALSE(service.port.empty());
  const std::string url = "http://127.0.0.1:" + service.port;
  std::optional<Till> first(std::in_place, dir.path() / "first");
  Till second(dir.path() / "second");
  ASSERT_TRUE(first->ready() && second.ready());

  auto owner = first->set_up_shop();
  ASSERT_EQ(owner.status, 200) << owner.value.dump();
  const std::string owner_id = owner.value["user_id"];
  ASSERT_EQ(first->call("connect_shop", {{"url", url}, {"code", "RSTR2345"}}).status, 200);
  auto item = first->save_item("Soap", 600, 1000, 100);
  ASSERT_EQ(item.status, 200) << item.value.dump();
  const std::string soap = item.value;
  ASSERT_EQ(sync_now(*first).status, 200);
  auto code = first->call("new_pairing_code", {{"pin", "1234"}});
  ASSERT_EQ(code.status, 200) << code.value.dump();
  ASSERT_EQ(
      second
          .call("join_shop", {{"url", url}, {"code", code.value["code"]}, {"deviceName", "Till 2"}})
          .status,
      200);

  fs::create_directories(dir.path() / "drive");
  auto backup = first->call(
      "make_backup", {{"folder", (dir.path() / "drive").string()}, {"password", "password1"}});
  ASSERT_EQ(backup.status, 200) << backup.value.dump();
  std::vector<std::pair<std::string, std::string>> sold;  // id, receipt number
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "0190a1b2-c3d4-7e5f-8a9b-00000000000" + std::to_string(i);
    auto sale = first->call("complete_sale", testing::cash_sale(id, soap, 1000));
    ASSERT_EQ(sale.status, 200) << sale.value.dump();
    sold.emplace_back(id, sale.value["receipt_no"]);
  }
  EXPECT_EQ(sold.back().second, "A-000003");
  ASSERT_EQ(sync_now(*first).status, 200);

  auto restored = first->call(
      "restore_backup", {{"path", backup.value.get<std::string>()}, {"password", "password1"}});
  ASSERT_EQ(restored.status, 200) << restored.value.dump();
  first.reset();  // a restart: the next start swaps the restored records in
  first.emplace(dir.path() / "first");
  ASSERT_TRUE(first->ready());
  ASSERT_EQ(first->call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);

  auto caught = sync_now(*first);
  ASSERT_EQ(caught.status, 200) << caught.value.dump();
  for (const auto& [id, receipt] : sold) {
    auto back = first->call("get_sale", {{"id", id}});
    ASSERT_EQ(back.status, 200) << back.value.dump();
    EXPECT_EQ(back.value["receipt_no"], receipt);
    EXPECT_EQ(back.value["lines"].size(), 1u);
  }
  const std::string next_id = "0190a1b2-c3d4-7e5f-8a9b-000000000004";
  auto next = first->call("complete_sale", testing::cash_sale(next_id, soap, 1000));
  ASSERT_EQ(next.status, 200) << next.value.dump();
  EXPECT_EQ(next.value["receipt_no"], "A-000004");

  ASSERT_EQ(sync_now(*first).status, 200);
  ASSERT_EQ(second.call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);
  auto level = sync_now(second);
  ASSERT_EQ(level.status, 200) << level.value.dump();
  auto got = second.call("get_sale", {{"id", next_id}});
  ASSERT_EQ(got.status, 200) << got.value.dump();
  EXPECT_EQ(got.value["receipt_no"], "A-000004");
}

}  // namespace
}  // namespace vantolo
