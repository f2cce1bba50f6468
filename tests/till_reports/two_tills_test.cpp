// Two real programs on data folders of their own: till B, joined to main computer A, hands its
// errors to A after its next background round, and they show in A's log as B's. The suite runs
// in a network namespace of its own, so the main computer's fixed ports are the test's alone.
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

// One `vantolo --serve` over a home folder of its own.
class Program {
 public:
  explicit Program(const fs::path& home) : home_(home) {
    fs::create_directories(home / "data");
    fs::create_directories(home / "state");
    const fs::path out = home / "stdout.txt";
    std::string data = "XDG_DATA_HOME=" + (home / "data").string();
    std::string state = "XDG_STATE_HOME=" + (home / "state").string();
    std::string homevar = "HOME=" + home.string();
    char* envp[] = {data.data(),
                    state.data(),
                    homevar.data(),
                    const_cast<char*>("DISPLAY="),
                    const_cast<char*>("VANTOLO_POST_OFFICE=http://127.0.0.1:9"),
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
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return !port_.empty(); }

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

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::string port_, token_;
};

TEST(TwoTills, AnErrorOnTillBShowsInTheMainComputersLogAsBsAfterItsNextRound) {
  testing::TempDir a_home, b_home;
  Program a(a_home.path());
  ASSERT_TRUE(a.ready());
  ASSERT_EQ(a.call("setup_shop", {{"input",
                                   {{"shop_name", "Kings"},
                                    {"address", ""},
                                    {"phone", ""},
                                    {"owner_name", "Ama"},
                                    {"owner_pin", "1234"},
                                    {"pharmacy_mode", false}}}})
                .status,
            200);
  Reply made = a.call("become_main_computer");
  ASSERT_EQ(made.status, 200) << made.value.dump();
  Reply code = a.call("new_pairing_code", {{"pin", "1234"}});
  ASSERT_EQ(code.status, 200) << code.value.dump();

  Program b(b_home.path());
  ASSERT_TRUE(b.ready());
  Reply joined =
      b.call("join_shop",
             {{"url", "127.0.0.1:8787"}, {"code", code.value["code"]}, {"deviceName", "Till 2"}});
  ASSERT_EQ(joined.status, 200) << joined.value.dump();
  Reply people = b.call("app_status");
  for (const auto& p : people.value["people"])
    if (p["name"] == "Ama")
      ASSERT_EQ(b.call("sign_in", {{"userId", p["id"]}, {"pin", "1234"}}).status, 200);

  // B is linked to A: it does not talk to the maker's service itself.
  Reply status = b.call("orrinde_status");
  ASSERT_EQ(status.status, 200) << status.value.dump();
  EXPECT_EQ(status.value["thisDeviceTalks"], false);

  ASSERT_EQ(b.call("orrinde_test", {{"kind", "error"}}).status, 200);
  // B's next round (10 s after the last, for a main computer on the shop's network) forwards it.
  const std::string expected = "till B (1.1.0): test error from Settings → Orrinde connection";
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = a.log().find(expected) != std::string::npos;
  }
  EXPECT_TRUE(seen) << a.log();
  EXPECT_NE(a.log().find("vantolo::other_till"), std::string::npos);
}

}  // namespace
}  // namespace vantolo
