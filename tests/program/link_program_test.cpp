// Linking through the real programs: two `vantolo --serve` tills on their own data folders and a
// `vantolo-sync-service` process on loopback, every step a command sent over the command bridge.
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
#include <vector>

#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A process whose standard output goes to a file, ended with SIGTERM; `port` and `token` come
// from the first line of its output that `address` matches.
class Process {
 public:
  Process(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env,
          const std::regex& address) {
    fs::create_directories(dir);
    out_ = dir / "stdout.txt";
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 1200 && port.empty() && pid_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = testing::read_file(out_);
      std::smatch m;
      if (std::regex_search(text, m, address)) {
        port = m[1];
        if (m.size() > 2) token = m[2];
      }
    }
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string port, token;

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

struct Answer {
  long status = 0;
  json value;
};

class Till {
 public:
  explicit Till(const fs::path& home)
      : process_(home, {VANTOLO_BINARY, "--serve"},
                 {"XDG_DATA_HOME=" + (home / "data").string(),
                  "XDG_STATE_HOME=" + (home / "state").string(), "HOME=" + home.string(),
                  "DISPLAY="},
                 std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))")) {}
  bool ready() const { return !process_.port.empty(); }

  Answer call(const std::string& command, const json& args = json::object()) const {
    Answer a;
    std::string body = args.dump(), text;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + process_.port + "/ipc/" + command;
    std::string launch = "x-vantolo-launch: " + process_.token;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, launch.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    a.value = json::parse(text, nullptr, false);
    return a;
  }

 private:
  Process process_;
};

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

  auto owner = first.call("setup_shop", {{"input",
                                          {{"shop_name", "Kings"},
                                           {"address", ""},
                                           {"phone", ""},
                                           {"owner_name", "Ama"},
                                           {"owner_pin", "1234"},
                                           {"pharmacy_mode", false}}}});
  ASSERT_EQ(owner.status, 200) << owner.value.dump();
  const std::string owner_id = owner.value["user_id"];

  auto never = first.call("sync_status");
  ASSERT_EQ(never.status, 200);
  EXPECT_EQ(never.value.dump(), R"({"connected":false,"server_url":null,"last_sync_at":null,)"
                                R"("last_error":null,"pending":0})");

  auto linked = first.call("connect_shop", {{"url", " " + url + "/ "}, {"code", "link-2345"}});
  ASSERT_EQ(linked.status, 200) << linked.value.dump();
  // The background loop may hold the round at that moment; then it sends the rows itself.
  if (linked.value["busy"] == false) EXPECT_GT(linked.value["pushed"].get<int>(), 0);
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

}  // namespace
}  // namespace vantolo
