// The real program as the shop's main computer, on data folders of its own: a second till joins
// it and cannot remove it, a restart with the till port held moves to the next one, and the
// program ends within the servers' stop bound with connections open. The suite runs in a network
// namespace of its own, so the fixed ports are the test's alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "curl_call.hpp"
#include "net/listener.hpp"
#include "net/raw_http.hpp"
#include "support/program.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using testing::Reply;

// One `vantolo --serve` over a home folder that outlives it, so it can be started again.
class Program : public testing::Program {
 public:
  explicit Program(const std::filesystem::path& home) : testing::Program(home, {VANTOLO_BINARY}) {}

  void sign_in_owner() const {
    Reply status = call("app_status");
    ASSERT_EQ(status.status, 200);
    for (const auto& p : status.value["people"])
      if (p["name"] == "Ama")
        ASSERT_EQ(call("sign_in", {{"userId", p["id"]}, {"pin", "1234"}}).status, 200);
  }
};

TEST(MainComputerProgram, ASecondTillJoinsItButCannotRemoveIt) {
  testing::TempDir a_home, b_home;
  Program a(a_home.path());
  ASSERT_TRUE(a.ready());
  Reply shop = a.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  Reply made = a.call("become_main_computer");
  ASSERT_EQ(made.status, 200) << made.value.dump();
  EXPECT_EQ(made.value["hosting"], true);
  EXPECT_EQ(made.value["running"], true);

  Reply code = a.call("new_pairing_code", {{"pin", "1234"}});
  ASSERT_EQ(code.status, 200) << code.value.dump();
  Program b(b_home.path());
  ASSERT_TRUE(b.ready());
  Reply joined =
      b.call("join_shop",
             {{"url", "127.0.0.1:8787"}, {"code", code.value["code"]}, {"deviceName", "Till 2"}});
  ASSERT_EQ(joined.status, 200) << joined.value.dump();
  b.sign_in_owner();

  Reply devices = b.call("cloud_devices");
  ASSERT_EQ(devices.status, 200) << devices.value.dump();
  std::string a_id;
  for (const auto& d : devices.value)
    if (d["receipt_prefix"] == "A") a_id = d["id"];
  ASSERT_FALSE(a_id.empty()) << devices.value.dump();
  Reply removed = b.call("remove_device", {{"deviceId", a_id}});
  EXPECT_EQ(removed.status, 400) << removed.value.dump();
  EXPECT_EQ(removed.value["message"], "the main computer can't be removed from another device")
      << removed.value.dump();
  // The main computer syncs on, listed live.
  EXPECT_EQ(a.call("sync_now").status, 200);
  Reply listed = a.call("cloud_devices");
  ASSERT_EQ(listed.status, 200);
  for (const auto& d : listed.value) EXPECT_EQ(d["revoked"], false) << d.dump();
}

TEST(MainComputerProgram, RestartsOnTheNextFreePortAndEndsWithinTheStopBound) {
  testing::TempDir home;
  {
    Program first(home.path());
    ASSERT_TRUE(first.ready());
    Reply shop = first.set_up_shop();
    ASSERT_EQ(shop.status, 200) << shop.value.dump();
    ASSERT_EQ(first.call("become_main_computer").status, 200);
  }
  auto held = net::bind_first_free_port(8787);
  ASSERT_TRUE(held && held->port() == 8787);
  Program again(home.path());
  ASSERT_TRUE(again.ready());
  // The phone port is its own: held till port or not, the secure page takes 8443.
  EXPECT_NE(again.log().find("main computer: other tills can connect on port 8788; phones on https "
                             "port Some(8443)"),
            std::string::npos)
      << again.log();
  again.sign_in_owner();
  Reply status = again.call("main_computer");
  EXPECT_EQ(status.value["running"], true) << status.value.dump();
  Reply synced = again.call("sync_status");
  EXPECT_EQ(synced.value["server_url"], "http://127.0.0.1:8788") << synced.value.dump();
  EXPECT_EQ(again.call("sync_now").status, 200);

  // Twenty idle keep-alive connections and a request trickling in hold nothing up.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = testing::connect_loopback(8788);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    idle.push_back(fd);
  }
  int trickle = testing::connect_loopback(8788);
  testing::send_all(trickle,
                    "POST /sync/push HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100000\r\n\r\n{");
  std::atomic<bool> trickling{true};
  std::thread dribble([&] {
    while (trickling) {
      testing::send_all(trickle, " ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto took = again.stop();
  trickling = false;
  dribble.join();
  EXPECT_LT(took, std::chrono::milliseconds(2000 + 2000));
  for (int fd : idle) ::close(fd);
  ::close(trickle);
}

// A phone as the page drives it: a session on the real program's phone port, then commands.
class Phone {
 public:
  explicit Phone(const Program& main)
      : ca_(testing::read_file(main.data() / "tls" / "shop-ca.pem")) {
    auto made = send("/app/session", "");
    token_ = nlohmann::json::parse(made.body, nullptr, false).value("token", "");
  }
  testing::CurlReply call(const std::string& cmd,
                          const nlohmann::json& args = nlohmann::json::object()) {
    return send("/app/call/" + cmd, args.dump());
  }
  std::string code(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(cmd, args);
    if (r.status == 200) return "ok";
    return nlohmann::json::parse(r.body, nullptr, false).value("code", r.error);
  }

 private:
  testing::CurlReply send(const std::string& path, const std::string& body) {
    testing::CurlCall c{
        .method = "POST", .url = "https://localhost:8443" + path, .body = body, .ca_pem = ca_};
    c.http2 = true;
    c.headers = {"content-type: application/json", "x-vantolo-session: " + token_};
    return client_.send(c);
  }
  std::string ca_;
  std::string token_;
  testing::CurlClient client_;
};

// A new PIN, reset by the owner or changed by its person, ends that person's phones at once;
// the phone or till that made the change goes on.
TEST(MainComputerProgram, ANewPinSignsOutThePersonsOtherPhones) {
  testing::TempDir home;
  Program till(home.path());
  ASSERT_TRUE(till.ready());
  Reply shop = till.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  ASSERT_EQ(till.call("become_main_computer").status, 200);
  Reply added = till.call("add_person",
                          {{"person", {{"name", "Kofi"}, {"role", "cashier"}, {"pin", "5678"}}}});
  ASSERT_EQ(added.status, 200) << added.value.dump();
  const std::string kofi = added.value.get<std::string>();

  Phone first(till), second(till);
  for (Phone* p : {&first, &second}) {
    ASSERT_EQ(p->code("sign_in", {{"userId", kofi}, {"pin", "5678"}}), "ok");
    ASSERT_EQ(p->code("touch"), "ok");
  }
  ASSERT_EQ(till.call("reset_pin", {{"userId", kofi}, {"pin", "5678"}}).status, 200);
  EXPECT_EQ(first.code("touch"), "signed_out");
  EXPECT_EQ(second.code("touch"), "signed_out");
  EXPECT_EQ(till.call("touch").status, 200);

  for (Phone* p : {&first, &second}) {
    ASSERT_EQ(p->code("sign_in", {{"userId", kofi}, {"pin", "5678"}}), "ok");
  }
  EXPECT_EQ(first.code("change_my_pin", {{"currentPin", "5678"}, {"newPin", "2468"}}), "ok");
  EXPECT_EQ(first.code("touch"), "ok");
  EXPECT_EQ(second.code("touch"), "signed_out");
}

}  // namespace
}  // namespace vantolo
