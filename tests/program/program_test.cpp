// The real till program, started headless on a temporary data folder and driven through its
// loopback command bridge.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_db.hpp"

extern char** environ;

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
  std::string body;
  json value() const { return json::parse(body); }
};

// One running `vantolo --serve` with its own XDG folders.
class Program {
 public:
  explicit Program(const fs::path& home) {
    fs::create_directories(home / "data");
    fs::create_directories(home / "state");
    out_ = home / "stdout.txt";
    std::string data = "XDG_DATA_HOME=" + (home / "data").string();
    std::string state = "XDG_STATE_HOME=" + (home / "state").string();
    std::string homevar = "HOME=" + home.string();
    char* envp[] = {data.data(), state.data(), homevar.data(), const_cast<char*>("DISPLAY="), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(VANTOLO_BINARY), const_cast<char*>("--serve"), nullptr};
    if (posix_spawn(&pid_, VANTOLO_BINARY, &fa, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The address line appears once the page is served.
    const std::regex line(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))");
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = testing::read_file(out_);
      std::smatch m;
      if (std::regex_search(text, m, line)) {
        port_ = m[1];
        token_ = m[2];
      }
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return !port_.empty(); }

  Reply post(const std::string& command, const std::string& body, bool with_token = true,
             const std::string& host = "") const {
    Reply r;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + port_ + "/ipc/" + command;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string launch = "x-vantolo-launch: " + token_;
    if (with_token) headers = curl_slist_append(headers, launch.c_str());
    std::string host_header = "Host: " + host;
    if (!host.empty()) headers = curl_slist_append(headers, host_header.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  std::string port_, token_;
};

TEST(Program, ServesTheBridgeOnLoopbackFromSetUpToSettings) {
  testing::TempDir home;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";

  Reply status = vantolo.post("app_status", "{}");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.value()["set_up"], false);

  Reply setup = vantolo.post(
      "setup_shop",
      R"({"input":{"shop_name":"Kings","address":"1 Main St","phone":"","owner_name":"Ama","owner_pin":"1234","pharmacy_mode":true}})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string owner = setup.value()["user_id"];
  ASSERT_EQ(vantolo.post("sign_out", "null").status, 200);

  Reply in = vantolo.post("sign_in", json{{"userId", owner}, {"pin", "1234"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  Reply settings = vantolo.post("get_settings", "{}");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.value()["name"], "Kings");
  EXPECT_EQ(settings.value()["pharmacy_mode"], true);

  // The records live in the data folder named after the application, encrypted.
  const fs::path db = home.path() / "data" / "com.vantolo.pos" / "vantolo.db";
  EXPECT_NE(testing::read_file(db).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_TRUE(fs::exists(home.path() / "state" / "com.vantolo.pos" / "logs" / "vantolo.log"));

  Reply unknown = vantolo.post("Touch", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.value(), json("Command Touch not found"));

  // Without the launch token, or from a foreign Host, nothing reaches a command.
  EXPECT_EQ(vantolo.post("sign_out", "{}", false).status, 403);
  EXPECT_EQ(vantolo.post("sign_out", "{}", true, "example.com").status, 403);
  Reply still = vantolo.post("get_settings", "{}");
  EXPECT_EQ(still.status, 200) << "a refused call signed the owner out";
}

}  // namespace
}  // namespace vantolo
