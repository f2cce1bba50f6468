// The real till program, started headless on a temporary data folder and driven through its
// loopback command bridge.
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/raw_http.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// One running `vantolo --serve` with its own XDG folders; its agent is pointed at a closed port.
// `open_files`: when not 0, the program runs with this descriptor limit (RLIMIT_NOFILE).
class Program : public testing::Program {
 public:
  explicit Program(const fs::path& home, int open_files = 0)
      : testing::Program(home,
                         {VANTOLO_BINARY, {"VANTOLO_POST_OFFICE=http://127.0.0.1:9"}, open_files}) {
  }
};

TEST(Program, ServesTheBridgeOnLoopbackFromSetUpToSettings) {
  testing::TempDir home;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";

  Reply status = vantolo.post("app_status", "{}");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.value["set_up"], false);

  Reply setup = vantolo.post(
      "setup_shop",
      R"({"input":{"shop_name":"Kings","address":"1 Main St","phone":"","owner_name":"Ama","owner_pin":"1234","pharmacy_mode":true}})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string owner = setup.value["user_id"];
  ASSERT_EQ(vantolo.post("sign_out", "null").status, 200);

  Reply in = vantolo.post("sign_in", json{{"userId", owner}, {"pin", "1234"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  Reply settings = vantolo.post("get_settings", "{}");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.value["name"], "Kings");
  EXPECT_EQ(settings.value["pharmacy_mode"], true);

  // The records live in the data folder named after the application, encrypted.
  const fs::path db = home.path() / "data" / "com.vantolo.pos" / "vantolo.db";
  EXPECT_NE(testing::read_file(db).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_TRUE(fs::exists(home.path() / "state" / "com.vantolo.pos" / "logs" / "vantolo.log"));

  Reply unknown = vantolo.post("Touch", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.value, nlohmann::ordered_json("Command Touch not found"));

  // Without the launch token, or from a foreign Host, nothing reaches a command.
  EXPECT_EQ(vantolo.post("sign_out", "{}", false).status, 403);
  EXPECT_EQ(vantolo.post("sign_out", "{}", true, "example.com").status, 403);
  Reply still = vantolo.post("get_settings", "{}");
  EXPECT_EQ(still.status, 200) << "a refused call signed the owner out";
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string proc_text(pid_t pid, const std::string& name) {
  std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/" + name);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// A refused call is answered on its head: a 50 MB upload from a foreign page, or without the
// launch token, never makes the program hold its body.
// The program runs on one executor: its main thread, the command thread, two I/O threads and
// four task workers (eight), with the background loop a timer among them; nothing grows a
// thread per call. The ninth is JavaScriptCore's, which the WebKit library starts as it loads;
// the tenth the check-in thread of the link's agent, which runs on a till linked to nobody.
TEST(Program, RunsOnABoundedSetOfThreads) {
  testing::TempDir home;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) EXPECT_EQ(vantolo.post("app_status", "{}").status, 200);
    });
  for (auto& t : callers) t.join();
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(vantolo.pid()) + "/task"))
    ++threads;
  EXPECT_LE(threads, 10u);
}

TEST(Program, RefusedUploadsAreAnsweredBeforeTheirBodyIsRead) {
  testing::TempDir home;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  const std::string here = "127.0.0.1:" + std::to_string(vantolo.port());
  const std::string token = "x-vantolo-launch: " + vantolo.token();
  const std::string wrong = "x-vantolo-launch: " + std::string(64, '0');
  struct Case {
    std::string name, host, launch;
  };
  const Case cases[] = {
      {"a foreign Host with the token", "shop.example:" + std::to_string(vantolo.port()), token},
      {"a rebound name with the token", "localhost.example:" + std::to_string(vantolo.port()),
       token},
      {"no token", here, ""},
      {"a wrong token", here, wrong},
  };
  static constexpr std::size_t BODY = 50 * 1024 * 1024;

  // Peak memory from here on (writing 5 sets the high-water mark to the current size).
  { std::ofstream("/proc/" + std::to_string(vantolo.pid()) + "/clear_refs") << "5"; }
  const long before = status_kb(vantolo.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  std::vector<std::thread> callers;
  std::vector<int> statuses(std::size(cases), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    callers.emplace_back([&, i] {
      const Case& c = cases[i];
      int fd = vantolo::testing::connect_loopback(vantolo.port());
      if (fd < 0) return;
      std::string head = "POST /ipc/app_status HTTP/1.1\r\nHost: " + c.host +
                         "\r\nContent-Type: application/json\r\n";
      if (!c.launch.empty()) head += c.launch + "\r\n";
      head += "Content-Length: " + std::to_string(BODY) + "\r\n\r\n";
      vantolo::testing::send_all(fd, head);
      // The body goes out while the answer is awaited; the program may stop reading it.
      std::thread uploader([fd] {
        const std::string chunk(1024 * 1024, '{');
        for (std::size_t sent = 0; sent < BODY; sent += chunk.size()) {
          if (vantolo::testing::send_all(fd, chunk) < chunk.size()) break;
        }
      });
      statuses[i] = vantolo::testing::read_answer(fd).status;
      shutdown(fd, SHUT_RDWR);
      uploader.join();
      close(fd);
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(statuses[i], 403) << cases[i].name;
  }
  const long grown = status_kb(vantolo.pid(), "VmHWM") - before;
  EXPECT_LT(grown, 5 * 1024) << "peak memory grew by " << grown << " kB";

  Reply status = vantolo.post("app_status", "{}");
  EXPECT_EQ(status.status, 200) << status.body;
}

// Connections that open and never send anything, more than the program may hold descriptors
// for, do not lock out a call that carries the token.
TEST(Program, AFloodOfSilentConnectionsPastTheDescriptorLimitLetsACallThrough) {
  testing::TempDir home;
  Program vantolo(home.path(), 64);
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  ASSERT_NE(proc_text(vantolo.pid(), "limits").find("Max open files            64"),
            std::string::npos);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    int fd = vantolo::testing::connect_loopback(vantolo.port());
    if (fd >= 0) silent.push_back(fd);
  }
  ASSERT_GT(silent.size(), 64u);
  Reply status = vantolo.post("app_status", "{}");
  EXPECT_EQ(status.status, 200) << status.body;
  for (int fd : silent) close(fd);
}

// restart_app in the serve mode: the call is never answered, and the program that replaces
// this one answers the same page at the same address with the same token, under its own name.
TEST(Program, RestartKeepsTheAddressAndTokenOfTheServedPage) {
  testing::TempDir home;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  const std::string url =
      "http://127.0.0.1:" + std::to_string(vantolo.port()) + "/?t=" + vantolo.token();

  Reply restart = vantolo.post("restart_app", "{}");
  EXPECT_EQ(restart.status, 0) << "answered: " << restart.body;

  // The new program prints its address when it serves again.
  for (int i = 0; i < 1200; ++i) {
    const std::string out = vantolo.output();
    std::size_t first = out.find(url);
    if (first != std::string::npos && out.find(url, first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = vantolo.output();
  const auto first = out.find(url);
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(out.find(url, first + 1), std::string::npos) << "no second address line:\n" << out;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

  Reply status = vantolo.post("app_status", "{}");
  EXPECT_EQ(status.status, 200) << status.body;

  // Same process, its own name, and the token on neither its command line nor its environment.
  EXPECT_EQ(proc_text(vantolo.pid(), "comm"), "vantolo\n");
  EXPECT_EQ(proc_text(vantolo.pid(), "cmdline").find(vantolo.token()), std::string::npos);
  EXPECT_EQ(proc_text(vantolo.pid(), "environ").find(vantolo.token()), std::string::npos);
}

}  // namespace
}  // namespace vantolo
