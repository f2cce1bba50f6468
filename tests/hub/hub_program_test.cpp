// The real program as the shop's main computer, on data folders of its own: a second till joins
// it and cannot remove it, a restart with the till port held moves to the next one, and the
// program ends within the servers' stop bound with connections open. The suite runs in a network
// namespace of its own, so the fixed ports are the test's alone.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "net/listener.hpp"
#include "net/raw_http.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  json value;
};

// One `vantolo --serve` over a home folder that outlives it, so it can be started again.
class Program {
 public:
  explicit Program(const fs::path& home) : home_(home) {
    fs::create_directories(home / "data");
    fs::create_directories(home / "state");
    const fs::path out = home / "stdout.txt";
    std::string data = "XDG_DATA_HOME=" + (home / "data").string();
    std::string state = "XDG_STATE_HOME=" + (home / "state").string();
    std::string homevar = "HOME=" + home.string();
    char* envp[] = {data.data(), state.data(), homevar.data(), const_cast<char*>("DISPLAY="),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(VANTOLO_BINARY), const_cast<char*>("--serve"), nullptr};
    if (posix_spawn(&pid_, VANTOLO_BINARY, &fa, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const std::regex line(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))");
    for (int i = 0; i < 1200 && port_.empty() && pid_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = testing::read_file(out);
      std::smatch m;
      if (std::regex_search(text, m, line)) {
        port_ = m[1];
        token_ = m[2];
      }
    }
  }
  ~Program() { (void)stop(); }
  bool ready() const { return !port_.empty(); }

  // Ends the program with SIGTERM; answers how long it took to exit.
  std::chrono::milliseconds stop() {
    if (pid_ <= 0) return {};
    const auto before = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 before);
  }

  std::string log() const {
    return testing::read_file(home_ / "state" / "com.vantolo.pos" / "logs" / "vantolo.log");
  }

  Reply call(const std::string& command, const json& body = json::object()) const {
    Reply r;
    std::string text;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + port_ + "/ipc/" + command;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string launch = "x-vantolo-launch: " + token_;
    headers = curl_slist_append(headers, launch.c_str());
    const std::string payload = body.dump();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    r.value = json::parse(text, nullptr, false);
    return r;
  }

  // Sets the shop up (its owner Ama with PIN 1234 stays signed in).
  void set_up_shop() const {
    Reply r = call("setup_shop", {{"input",
                                   {{"shop_name", "Kings"},
                                    {"address", ""},
                                    {"phone", ""},
                                    {"owner_name", "Ama"},
                                    {"owner_pin", "1234"},
                                    {"pharmacy_mode", false}}}});
    ASSERT_EQ(r.status, 200) << r.value.dump();
  }
  void sign_in_owner() const {
    Reply status = call("app_status");
    ASSERT_EQ(status.status, 200);
    for (const auto& p : status.value["people"])
      if (p["name"] == "Ama")
        ASSERT_EQ(call("sign_in", {{"userId", p["id"]}, {"pin", "1234"}}).status, 200);
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::string port_, token_;
};

TEST(MainComputerProgram, ASecondTillJoinsItButCannotRemoveIt) {
  testing::TempDir a_home, b_home;
  Program a(a_home.path());
  ASSERT_TRUE(a.ready());
  a.set_up_shop();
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
    first.set_up_shop();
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

}  // namespace
}  // namespace vantolo
