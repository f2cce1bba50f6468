// The real till program, started headless on a temporary data folder and driven through its
// loopback command bridge.
#include "support/program.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/backup/backup.hpp"
#include "core/json.hpp"
#include "db/restore_swap.hpp"
#include "net/raw_http.hpp"
#include "platform/folder_lock.hpp"
#include "support/fifo_gate.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// The folder of the test gates of a program over `home` (made when missing).
fs::path gates_of(const fs::path& home) {
  fs::create_directories(home / "gates");
  return home / "gates";
}
// The environment entry that has a test program over `home` pass its test gates.
std::string gates_env(const fs::path& home) {
  return "VANTOLO_TEST_GATES=" + gates_of(home).string();
}
// The gate of `moment` for a program over `home`: it waits there until the test lets it go.
fs::path gate_at(const fs::path& home, std::string_view moment) {
  return gates_of(home) / std::string(moment);
}

// One running `vantolo --serve` with its own XDG folders; its agent is pointed at a closed port.
// `open_files`: when not 0, the program runs with this descriptor limit (RLIMIT_NOFILE).
class Program : public testing::Program {
 public:
  explicit Program(const fs::path& home, int open_files = 0)
      : testing::Program(home, {VANTOLO_TEST_BINARY,
                                {"VANTOLO_POST_OFFICE=http://127.0.0.1:9", gates_env(home)},
                                open_files}) {}
};

// Lets a program held at a gate go on, once: when called, or however the test ends, so the program
// can end. The program may reach the gate well after the test begins waiting: it waits for it.
struct LetGo {
  testing::FifoGate& gate;
  bool done = false;
  void operator()() {
    if (!std::exchange(done, true))
      (void)gate.release_writer_of_another_process(std::chrono::seconds(60));
  }
  ~LetGo() { (*this)(); }
};

// What a backup or a restore still under way at a stop is told when the stop gives it up.
constexpr std::string_view BACKUP_GIVEN_UP =
    "the backup was not finished because Vantolo was closing: make it again once Vantolo is open";
constexpr std::string_view RESTORE_GIVEN_UP =
    "the restore was not finished because Vantolo was closing: restore it again once Vantolo is "
    "open";

// Whether `answer` refuses the call in `words`, as a call given up at a stop is answered.
::testing::AssertionResult given_up(const Reply& answer, std::string_view words) {
  if (answer.status == 400 && answer.value.is_object() &&
      answer.value.value("message", "") == words)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "answered " << answer.status << " " << answer.body << ", not 400 with: " << words;
}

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

// Holds 127.0.0.1:port as another program would (a listening socket); -1 when it cannot.
int hold_loopback_port(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Started again on its data folder without a port, the program serves the port it served last,
// so the page keeps its origin (and the browser what it stored for it); when another program
// holds that port it serves a free one, and that one next time.
TEST(Program, ServesItsDataFolderLastPortAgainOrAFreeOneWhenTaken) {
  testing::TempDir home;
  uint16_t first = 0;
  {
    Program vantolo(home.path());
    ASSERT_TRUE(vantolo.ready()) << vantolo.output();
    first = vantolo.port();
    vantolo.stop();
  }
  {
    Program again(home.path());
    ASSERT_TRUE(again.ready()) << again.output();
    EXPECT_EQ(again.port(), first);
    EXPECT_EQ(again.post("app_status", "{}").status, 200);
    again.stop();
  }
  uint16_t moved = 0;
  {
    const int held = hold_loopback_port(first);
    ASSERT_GE(held, 0) << "port " << first << " could not be held";
    Program taken(home.path());
    ::close(held);
    ASSERT_TRUE(taken.ready()) << taken.output();
    moved = taken.port();
    EXPECT_NE(moved, first);
    EXPECT_EQ(taken.post("app_status", "{}").status, 200);
    taken.stop();
  }
  Program last(home.path());
  ASSERT_TRUE(last.ready()) << last.output();
  EXPECT_EQ(last.port(), moved);
}

// A port asked for that another program holds: the program says so in a sentence that names the
// port and a port that is free now, and ends; the system's own words go to its log.
TEST(Program, APortAskedForThatIsTakenIsSaidInASentence) {
  testing::TempDir home;
  const int held = hold_loopback_port(0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));
  // The port above it is taken too, so a suggestion of "the next one" would fail as well.
  const int next = hold_loopback_port(static_cast<uint16_t>(ntohs(at.sin_port) + 1));
  testing::Process vantolo(
      home.path(),
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VANTOLO_TEST_BINARY, "--serve", port},
      {"XDG_DATA_HOME=" + (home.path() / "data").string(),
       "XDG_STATE_HOME=" + (home.path() / "state").string(), "HOME=" + home.path().string(),
       "DISPLAY=", "WAYLAND_DISPLAY=", "VANTOLO_POST_OFFICE=http://127.0.0.1:9"},
      std::regex(R"(can't serve the page on port (\d+))"));
  EXPECT_EQ(vantolo.wait_exit(std::chrono::seconds(60)), 1);
  ::close(held);
  const std::string said = vantolo.output();
  std::smatch suggested;
  ASSERT_TRUE(std::regex_search(
      said, suggested,
      std::regex("vantolo: can't serve the page on port " + port +
                 ": another program is using it, or the port isn't allowed. Start Vantolo "
                 R"(with another port \(vantolo --serve (\d+) is free now\), or with none to )"
                 "take a free one.")))
      << said;
  const int offered = std::stoi(suggested[1].str());
  EXPECT_NE(offered, std::stoi(port));
  EXPECT_NE(offered, std::stoi(port) + 1);
  if (next >= 0) ::close(next);
  const int taken = hold_loopback_port(static_cast<uint16_t>(offered));
  EXPECT_GE(taken, 0) << "the port offered is not free";
  if (taken >= 0) ::close(taken);
  EXPECT_EQ(said.find("error"), std::string::npos) << said;
  const std::string log =
      testing::read_file(home.path() / "state" / "com.vantolo.pos" / "logs" / "vantolo.log");
  EXPECT_NE(log.find("the page is not served: "), std::string::npos) << log;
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

// Where each of the program's threads is waiting ("name: wait channel, state"), for a failure
// to show what a program slow to end was still doing.
std::string threads_waiting(pid_t pid) {
  std::string out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    const std::string id = task.path().filename().string();
    std::string name = testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string state;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State:")) state = line.substr(7);
    out += id + " " + name + ": " + testing::read_file(task.path() / "wchan") + ", " + state + "\n";
  }
  return out;
}

// The libraries that only a window uses, as they are named in /proc/PID/maps.
constexpr std::array WINDOW_ONLY_LIBRARIES = {
    "libgtk-3.so",    "libgdk-3.so",       "libwebkit2gtk-4.1.so", "libjavascriptcoregtk",
    "libsoup-3.0.so", "vantolo-window.so", "libsqlite3.so"};

std::vector<std::string> mapped_window_libraries(pid_t pid) {
  std::string maps = proc_text(pid, "maps");
  std::vector<std::string> found;
  for (const char* name : WINDOW_ONLY_LIBRARIES)
    if (maps.find(name) != std::string::npos) found.emplace_back(name);
  return found;
}

// GET of the served page with the launch token; the HTTP status (0 when none came).
long get_served_page(const std::string& port, const std::string& token) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  std::string url = "http://127.0.0.1:" + port + "/?t=" + token;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// The release program, started without --serve on an empty home with `env` added, its address
// waited for.
std::unique_ptr<testing::Process> start_without_serve(const fs::path& home,
                                                      const std::string& binary,
                                                      const std::vector<std::string>& env) {
  std::vector<std::string> all = {"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "HOME=" + home.string(), "WAYLAND_DISPLAY="};
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<testing::Process>(home, std::vector<std::string>{binary}, all,
                                            std::regex(testing::SERVED_ADDRESS));
}

// Serving needs no window: the release program maps none of GTK, WebKit or the plain SQLite
// they bring, while its own SQLCipher is mapped (so the maps were read).
TEST(ProgramWindow, ServingMapsNoWindowLibrary) {
  testing::TempDir home;
  testing::Program vantolo(home.path(), {VANTOLO_BINARY});
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address:\n" << vantolo.output();
  EXPECT_EQ(vantolo.post("app_status", "{}").status, 200);
  EXPECT_NE(proc_text(vantolo.pid(), "maps").find("libsqlcipher"), std::string::npos);
  EXPECT_EQ(mapped_window_libraries(vantolo.pid()), std::vector<std::string>{});
  ASSERT_TRUE(fs::exists(VANTOLO_WINDOW_LIBRARY)) << "the window library was not built";
}

// With a display named but no window library beside the program, it says so in a sentence and
// serves the page on loopback as it does without a display.
TEST(ProgramWindow, AMissingWindowLibraryIsSaidAndThePageIsServedOnLoopback) {
  testing::TempDir home;
  const fs::path lone = home.path() / "bin" / "vantolo";
  fs::create_directories(lone.parent_path());
  std::error_code ec;
  fs::create_hard_link(VANTOLO_BINARY, lone, ec);
  if (ec) fs::copy_file(VANTOLO_BINARY, lone);
  ASSERT_FALSE(fs::exists(lone.parent_path() / "vantolo-window.so"));

  auto vantolo = start_without_serve(home.path(), lone.string(), {"DISPLAY=:77"});
  ASSERT_FALSE(vantolo->port.empty()) << "the program printed no address:\n" << vantolo->output();
  EXPECT_EQ(get_served_page(vantolo->port, vantolo->token), 200);
  EXPECT_EQ(mapped_window_libraries(vantolo->pid()), std::vector<std::string>{});
  vantolo->stop();
  // Said on stderr and in the log; the log is read here.
  const std::string said =
      testing::read_file(home.path() / "state" / "com.vantolo.pos" / "logs" / "vantolo.log");
  EXPECT_NE(said.find("vantolo: the window could not be opened ("), std::string::npos) << said;
  EXPECT_NE(said.find("vantolo-window.so"), std::string::npos) << said;
  EXPECT_NE(said.find("); serving the page on a loopback address instead."), std::string::npos)
      << said;
}

// With a display named that cannot be opened, the window library is loaded (GTK and WebKit come
// with it), finds no display and the page is served on loopback, silently as before. Every
// sqlite3_* symbol that any loaded library binds, WebKit's among them (all bound at load), is
// answered by SQLCipher, never by the plain SQLite that WebKit brings.
TEST(ProgramWindow, WindowLibraryLoadedWithoutADisplayLeavesSqlCipherAnsweringSqlite) {
  testing::TempDir home;
  const fs::path trace = home.path() / "ld";
  auto vantolo = start_without_serve(
      home.path(), VANTOLO_BINARY,
      {"DISPLAY=:7734", "LD_BIND_NOW=1", "LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + trace.string()});
  ASSERT_FALSE(vantolo->port.empty()) << "the program printed no address:\n" << vantolo->output();
  EXPECT_EQ(vantolo->output().find("could not be opened"), std::string::npos) << vantolo->output();
  EXPECT_EQ(get_served_page(vantolo->port, vantolo->token), 200);
  const std::string maps = proc_text(vantolo->pid(), "maps");
  ASSERT_NE(maps.find("vantolo-window.so"), std::string::npos)
      << "the window library was not loaded";
  ASSERT_NE(maps.find("libwebkit2gtk-4.1.so"), std::string::npos);
  const pid_t pid = vantolo->pid();
  vantolo->stop();

  std::ifstream in(trace.string() + "." + std::to_string(pid));
  ASSERT_TRUE(in) << "no binding trace was written";
  std::size_t sqlite_bindings = 0, webkit_sqlite = 0;
  std::vector<std::string> elsewhere;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("symbol `sqlite3_") == std::string::npos) continue;
    // "binding file FROM [0] to TO [0]: normal symbol `sqlite3_x'"
    auto to = line.find(" to ");
    // The plain SQLite's calls within itself (to what SQLCipher lacks) are its own business.
    if (line.substr(0, to).find("libsqlite3.so") != std::string::npos) continue;
    ++sqlite_bindings;
    std::string target = to == std::string::npos ? line : line.substr(to);
    if (line.find("libwebkit2gtk") != std::string::npos && line.find("libwebkit2gtk") < to)
      ++webkit_sqlite;
    if (target.find("libsqlcipher") == std::string::npos && elsewhere.size() < 5)
      elsewhere.push_back(line);
  }
  EXPECT_GT(sqlite_bindings, 0u) << "the trace shows no sqlite3_* binding";
  EXPECT_GT(webkit_sqlite, 0u) << "WebKit bound no sqlite3_* symbol: the trace proves nothing";
  EXPECT_EQ(elsewhere, std::vector<std::string>{});
}

// A refused call is answered on its head: a 50 MB upload from a foreign page, or without the
// launch token, never makes the program hold its body.
// The program runs on one executor: its main thread, the command thread, two I/O threads and
// four task workers (eight), with the background loop a timer among them; nothing grows a
// thread per call. The ninth is the check-in thread of the link's agent, which runs on a till
// linked to nobody, the tenth the sign-ins' own, so a PIN's hash never waits for a worker, and
// the eleventh copies the write-ahead log into the database file, so no commit does it under the
// write lock.
// (Serving loads no WebKit, so JavaScriptCore starts no thread of its own.)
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
    // Eight more: one for each lane (long reads, the item list, backups), the links' own and four
    // network calls.
#ifdef __SANITIZE_THREAD__
  // The sanitizer's own background thread.
  EXPECT_LE(threads, 20u);
#else
  EXPECT_LE(threads, 19u);
#endif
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

// SIGTERM begins no call still waiting for its turn: with a backup under way, a restore and
// backups sent behind it are answered that the till is closing, or not at all when the page was
// not yet reached, and never begin; the backup under way is made, and the program ends as soon as
// it has.
TEST(Program, AStopBeginsNoCallWaitingForItsTurn) {
  testing::TempDir home, drive;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  ASSERT_EQ(vantolo.set_up_shop().status, 200);
  const nlohmann::ordered_json backup = {{"folder", drive.path().string()},
                                         {"password", "a long backup password"}};
  Reply kept = vantolo.call("make_backup", backup);
  ASSERT_EQ(kept.status, 200) << kept.body;

  // Declared first, so they go last: the backup under way is let go before they are waited for.
  std::future<Reply> begun;
  std::vector<std::future<Reply>> waiting;
  // The next backup, once made, waits in the write of its note of the last backup until the test
  // reads it: the backup is under way for as long as the test likes.
  testing::FifoGate note(gate_at(home.path(), app::LAST_BACKUP_GATE));
  // However the test ends, the backup is let go, so the program can end. On a busy disk the
  // backup may reach its note well after its file is made: the gate waits for it.
  LetGo let_go{note};
  begun = std::async(std::launch::async, [&] { return vantolo.call("make_backup", backup); });
  const fs::path made_in = drive.path() / app::BACKUP_FOLDER;
  const auto backups_made = [&] {
    int n = 0;
    for (const auto& file : fs::directory_iterator(made_in))
      n += file.path().extension() == "." + std::string(app::BACKUP_EXTENSION);
    return n;
  };
  for (int i = 0; i < 6000 && backups_made() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(backups_made(), 2) << "the backup under way was never made";

  // Each call's thread says when it sends; on a busy machine a thread can be slow to start, and a
  // call that has not reached the program when it stops is never answered at all.
  std::atomic<int> sending{0};
  waiting.push_back(std::async(std::launch::async, [&] {
    ++sending;
    return vantolo.call("restore_backup",
                        {{"path", kept.value}, {"password", "a long backup password"}});
  }));
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      ++sending;
      return vantolo.call("make_backup", backup);
    }));
  for (int i = 0; i < 6000 && sending.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Answered after the calls above have most likely reached their lane (a call still on its way
  // at the stop is never begun either): a few turns of the command thread after they were sent.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vantolo.call("app_status").status, 200);

  ASSERT_EQ(::kill(vantolo.pid(), SIGTERM), 0);
  const std::string closing = json(std::string(core::refusal_text::TILL_CLOSING)).dump();
  int answered_closing = 0;
  for (auto& answer : waiting) {
    // Bounded: a program that begins them answers them only after the backup under way.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a call waiting for its turn was not answered at the stop";
      continue;
    }
    const Reply r = answer.get();
    EXPECT_NE(r.status, 200) << r.body;
    if (r.status != 0) EXPECT_EQ(r.body, closing);
    answered_closing += r.body == closing;
  }
  EXPECT_GT(answered_closing, 0);

  // From the backup's last write: the program ends as soon as the backup under way is made.
  let_go();
  const auto released = std::chrono::steady_clock::now();
  int code = vantolo.wait_exit(std::chrono::seconds(5));
  if (code == -1) {
    const std::string where = threads_waiting(vantolo.pid());
    code = vantolo.wait_exit(std::chrono::seconds(60));
    ADD_FAILURE() << "the program did not end within 5 s of the backup under way; it ended "
                  << (code == -1 ? "not even" : "") << " within "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - released)
                         .count()
                  << " ms. Its threads at 5 s:\n"
                  << where << "Its log:\n"
                  << vantolo.log();
  }
  EXPECT_EQ(code, 0);
  const Reply made = begun.get();
  EXPECT_TRUE(made.status == 200 || made.status == 0) << made.body;
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(6));
  EXPECT_EQ(backups_made(), 2) << "a backup sent after the stop was made";
  EXPECT_FALSE(fs::exists(vantolo.data() / db::RESTORED_FILE)) << "the restore was staged";
}

// A backup under way when the program is asked to stop is answered over the bridge before the
// program ends: the page that asked for it is told it was made, however long the backup still
// takes (here longer than the loopback server waits for answers in flight at its stop).
TEST(Program, ABackupUnderWayAtAStopIsAnsweredBeforeTheProgramEnds) {
  testing::TempDir home, drive;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  ASSERT_EQ(vantolo.set_up_shop().status, 200);
  const nlohmann::ordered_json backup = {{"folder", drive.path().string()},
                                         {"password", "a long backup password"}};
  // Declared first, so it goes last: the backup is let go before its answer is waited for.
  std::future<Reply> made;
  // The backup, once its file is made, waits in the write of its note of the last backup until
  // the test reads it.
  testing::FifoGate note(gate_at(home.path(), app::LAST_BACKUP_GATE));
  LetGo let_go{note};
  made = std::async(std::launch::async, [&] { return vantolo.call("make_backup", backup); });
  const fs::path made_in = drive.path() / app::BACKUP_FOLDER;
  const auto files = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(made_in, ec))
      if (file.path().extension() == "." + std::string(app::BACKUP_EXTENSION))
        found.push_back(file.path());
    return found;
  };
  for (int i = 0; i < 6000 && files().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(files().size(), 1u) << "the backup was never made";

  ASSERT_EQ(::kill(vantolo.pid(), SIGTERM), 0);
  // Past the loopback server's bound on answers in flight at a stop (5 s): the answer still waits
  // for the backup, its connection open.
  if (made.wait_for(std::chrono::seconds(7)) == std::future_status::ready) {
    const Reply early = made.get();
    FAIL() << "the backup under way had its call ended before it was made: " << early.status << " "
           << early.body;
  }
  let_go();
  ASSERT_EQ(made.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the backup under way was never answered";
  const Reply answer = made.get();
  EXPECT_EQ(answer.status, 200) << "the page was told the backup failed: " << answer.body;
  ASSERT_EQ(files().size(), 1u);
  if (answer.status == 200) EXPECT_EQ(answer.value, files()[0].string());
  EXPECT_EQ(vantolo.wait_exit(std::chrono::seconds(30)), 0);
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
  EXPECT_EQ(proc_text(vantolo.pid(), "comm"),
            fs::path(VANTOLO_TEST_BINARY).filename().string() + "\n");
  EXPECT_EQ(proc_text(vantolo.pid(), "cmdline").find(vantolo.token()), std::string::npos);
  EXPECT_EQ(proc_text(vantolo.pid(), "environ").find(vantolo.token()), std::string::npos);
}

// An item as the item screen saves it, with 100 on the shelf; its id.
std::string save_item(const Program& vantolo, const std::string& name, int64_t price) {
  Reply saved = vantolo.save_item(name, 100, price, 100);
  EXPECT_EQ(saved.status, 200) << saved.body;
  return saved.value.is_string() ? saved.value.get<std::string>() : std::string();
}

// The sell price of `id` in a list of item views, or -1 when the list does not hold it.
int64_t price_in(const nlohmann::ordered_json& views, const std::string& id) {
  for (const auto& v : views)
    if (v.value("id", "") == id) return v["sell_price"].get<int64_t>();
  return -1;
}

// A page keeps the item list with the mark of what it has taken in and asks only for what changed
// since. A restore puts back records whose stamps count on from the backup's, past the numbers
// of the page's mark; the page must not go on with a price the restored records no longer hold
// (every sale at it would be refused as a changed price). So a mark from before a restore is
// answered with the whole list, even when the stamps have passed it, and even from a second
// restore of the same backup; a mark taken after it, kept across a plain restart, still answers
// only what changed.
TEST(Program, AMarkFromBeforeARestoreIsAnsweredWithTheWholeList) {
  testing::TempDir home, drive;
  std::optional<Program> vantolo(std::in_place, home.path());
  ASSERT_TRUE(vantolo->ready()) << "the program printed no address";
  Reply owner = vantolo->set_up_shop();
  ASSERT_EQ(owner.status, 200) << owner.body;
  const std::string owner_id = owner.value["user_id"];
  const std::string milk = save_item(*vantolo, "Milk", 1000);
  const std::string bread = save_item(*vantolo, "Bread", 500);
  ASSERT_FALSE(milk.empty() || bread.empty());
  Reply backup = vantolo->call(
      "make_backup", {{"folder", drive.path().string()}, {"password", "a long backup password"}});
  ASSERT_EQ(backup.status, 200) << backup.body;

  const auto start_again = [&] {
    vantolo->stop();
    vantolo.emplace(home.path());
    ASSERT_TRUE(vantolo->ready()) << "the program did not start again";
    ASSERT_EQ(vantolo->call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);
  };
  const auto changes_since = [&](const nlohmann::ordered_json& mark) {
    Reply r = vantolo->call("item_list_changes", {{"since", mark}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.value;
  };
  int sales = 0;
  const auto sell_bread = [&] {
    char id[40];
    std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a9b-%012d", ++sales);
    Reply sold = vantolo->call("complete_sale", testing::cash_sale(id, bread, 500));
    ASSERT_EQ(sold.status, 200) << sold.body;
  };

  for (const int64_t changed_to : {2000, 3000}) {
    SCOPED_TRACE("Milk at " + std::to_string(changed_to) +
                 " when the backup of Milk at 1000 is restored");
    Reply repriced = vantolo->call("change_prices", {{"changes",
                                                      {{{"item_id", milk},
                                                        {"sell_price", changed_to},
                                                        {"pack_price", nullptr},
                                                        {"wholesale_price", nullptr}}}}});
    ASSERT_EQ(repriced.status, 200) << repriced.body;
    // The page's copy: the mark, then the list with the new price.
    const auto before = vantolo->call("item_list_changes", {{"since", nullptr}}).value["mark"];
    Reply list = vantolo->call("list_items");
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(price_in(list.value, milk), changed_to);

    Reply restored = vantolo->call(
        "restore_backup", {{"path", backup.value}, {"password", "a long backup password"}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    start_again();
    ASSERT_EQ(price_in(vantolo->call("list_items").value, milk), 1000);
    // Bread sells on until the stamps pass the page's mark.
    for (int i = 0; i < 40; ++i) {
      sell_bread();
      const auto now = vantolo->call("item_list_changes", {{"since", nullptr}}).value["mark"];
      if (now["items"].get<int64_t>() > before["items"].get<int64_t>()) break;
    }

    const auto answer = changes_since(before);
    EXPECT_TRUE(answer["whole"] == true || price_in(answer["items"], milk) == 1000)
        << "the page keeps Milk at " << changed_to << ": " << answer.dump();

    // A mark of the restored records holds across a plain restart: only what changed comes.
    const auto after = answer["mark"];
    start_again();
    sell_bread();
    const auto later = changes_since(after);
    EXPECT_EQ(later["whole"], false) << later.dump();
    ASSERT_EQ(later["items"].size(), 1u) << later.dump();
    EXPECT_EQ(later["items"][0]["id"], bread);
  }
}

namespace cut_off {

// The sale `id` of one bread at 500, answered saved.
void sell(const Program& vantolo, const std::string& id, const std::string& bread) {
  Reply sold = vantolo.call("complete_sale", testing::cash_sale(id, bread, 500));
  ASSERT_EQ(sold.status, 200) << sold.body;
}

// The ids of the unseen sales the signed-in person is named, once the page has said it showed
// `shown`.
std::vector<std::string> told(const Program& vantolo, const std::vector<std::string>& shown = {}) {
  for (const auto& id : shown) {
    Reply seen = vantolo.call("sale_seen", {{"id", id}});
    EXPECT_EQ(seen.status, 200) << seen.body;
  }
  Reply unseen = vantolo.call("unseen_sales");
  EXPECT_EQ(unseen.status, 200) << unseen.body;
  std::vector<std::string> ids;
  if (unseen.status == 200)
    for (const auto& s : unseen.value["sales"]) ids.push_back(s["id"]);
  return ids;
}

void kill_hard(Program& vantolo) {
  ASSERT_EQ(::kill(vantolo.pid(), SIGKILL), 0);
  ASSERT_EQ(vantolo.wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
}

}  // namespace cut_off

// After an unclean stop the next start names to their person the sales the run saved that no
// page showed them, whatever state the power cut or a hand left the run's files in: a mark cut
// short or holding garbage, one dated ahead (the clock set back since), the mark or the old list
// of waiting sales made a folder (logged, and replaced or removed). In every case the sale just
// cut is named, and never a sale of an earlier run that a page already showed, nor the same sale
// at a later start once shown.
TEST(Program, AMarkThatDoesNotReadNamesTheSaleJustCutAndNoSaleShownBefore) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> harm;
    std::string logged;  // the file a warning names as not a file; empty: none
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const auto folder = [](const fs::path& where) {
    fs::remove(where);
    fs::create_directories(where / "inside");
    std::ofstream(where / "inside" / "note") << "x";
  };
  const Case cases[] = {
      {"an empty mark", [&](const fs::path& d) { write(d / "running", ""); }, ""},
      {"a mark of garbage", [&](const fs::path& d) { write(d / "running", "\x01\xfe 9z --\n"); },
       ""},
      {"a mark dated ahead",
       [&](const fs::path& d) {
         // The times of the run as a clock later set back wrote them; the rest kept.
         std::string mark = testing::read_file(d / "running");
         std::istringstream words(mark);
         std::string started, alive, rest;
         words >> started >> alive;
         std::getline(words, rest);
         write(d / "running", "2099-01-01T00:00:00.000Z 2099-01-01T00:00:30.000Z" + rest + "\n");
       },
       ""},
      {"a folder for the mark", [&](const fs::path& d) { folder(d / "running"); }, "running"},
      {"a folder for the waiting sales", [&](const fs::path& d) { folder(d / "cut-off-sales"); },
       "cut-off-sales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    std::optional<Program> vantolo(std::in_place, home.path());
    ASSERT_TRUE(vantolo->ready()) << vantolo->output();
    Reply owner = vantolo->set_up_shop();
    ASSERT_EQ(owner.status, 200) << owner.body;
    const std::string owner_id = owner.value["user_id"];
    Reply bread = vantolo->save_item("Bread", 100, 500, 100);
    ASSERT_EQ(bread.status, 200) << bread.body;
    const auto start_again = [&] {
      vantolo.reset();
      vantolo.emplace(home.path());
      ASSERT_TRUE(vantolo->ready()) << vantolo->output();
      ASSERT_EQ(vantolo->call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);
    };
    const std::string earlier = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
    const std::string cut = "0190a1b2-c3d4-7e5f-8a9b-000000000002";

    // A run killed after its sale; the next names it, and its page shows it.
    ASSERT_NO_FATAL_FAILURE(cut_off::sell(*vantolo, earlier, bread.value));
    ASSERT_NO_FATAL_FAILURE(cut_off::kill_hard(*vantolo));
    ASSERT_NO_FATAL_FAILURE(start_again());
    ASSERT_EQ(cut_off::told(*vantolo), std::vector<std::string>{earlier});
    ASSERT_EQ(cut_off::told(*vantolo, {earlier}), std::vector<std::string>{});

    // That run sells and is killed too; its files are harmed before the next start.
    ASSERT_NO_FATAL_FAILURE(cut_off::sell(*vantolo, cut, bread.value));
    ASSERT_NO_FATAL_FAILURE(cut_off::kill_hard(*vantolo));
    const fs::path data = vantolo->data();
    c.harm(data);
    ASSERT_NO_FATAL_FAILURE(start_again());
    EXPECT_EQ(cut_off::told(*vantolo), std::vector<std::string>{cut});
    if (!c.logged.empty()) {
      const std::string log = vantolo->log();
      EXPECT_NE(log.find("[vantolo_lib::app::sales] [warning] " + c.logged +
                         " in the data folder is not a file; it is removed and the file written "
                         "again"),
                std::string::npos)
          << log;
      if (c.logged == "running") {
        EXPECT_TRUE(fs::is_regular_file(data / c.logged)) << "not replaced by a file";
      } else {
        EXPECT_FALSE(fs::exists(data / c.logged)) << "not taken away";
      }
    }
    EXPECT_EQ(cut_off::told(*vantolo, {cut}), std::vector<std::string>{});

    // Shown, it is never named again, after a clean stop or another unclean one.
    ASSERT_NO_FATAL_FAILURE(cut_off::kill_hard(*vantolo));
    ASSERT_NO_FATAL_FAILURE(start_again());
    EXPECT_EQ(cut_off::told(*vantolo), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_regular_file(data / "running"));
  }
}

// Whenever a kill lands while sales are sent (before the write, inside it, between the commit and
// the answer), every sale the records hold after the restart is named to its person by the next
// read of the unseen sales, and no sale that was not saved is. VANTOLO_KILL_ROUNDS sets how many
// kills (4 by default).
TEST(Program, EverySaleSavedBeforeAKillIsNamedToItsPersonAfterTheRestart) {
  const char* env = std::getenv("VANTOLO_KILL_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 4;
  testing::TempDir home;
  std::optional<Program> vantolo(std::in_place, home.path());
  ASSERT_TRUE(vantolo->ready()) << vantolo->output();
  Reply owner = vantolo->set_up_shop();
  ASSERT_EQ(owner.status, 200) << owner.body;
  const std::string owner_id = owner.value["user_id"];
  Reply bread = vantolo->save_item("Bread", 100, 500, 100000);
  ASSERT_EQ(bread.status, 200) << bread.body;
  int made = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    std::vector<std::string> sent;
    std::atomic<int> answered{0};
    std::mutex sent_mu;
    std::thread sender([&] {
      for (;;) {
        const std::string id = fmt::format("0190a1b2-c3d4-4e5f-8a9b-{:012}", ++made);
        {
          std::lock_guard lock(sent_mu);
          sent.push_back(id);
        }
        if (vantolo->call("complete_sale", testing::cash_sale(id, bread.value, 500)).status != 200)
          return;
        ++answered;
      }
    });
    // A few answered, then the kill at a moment that moves on with each round.
    while (answered.load() < 1 + round % 3) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
    ASSERT_EQ(::kill(vantolo->pid(), SIGKILL), 0);
    sender.join();
    ASSERT_EQ(vantolo->wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
    vantolo.reset();
    vantolo.emplace(home.path());
    ASSERT_TRUE(vantolo->ready()) << vantolo->output();
    ASSERT_EQ(vantolo->call("sign_in", {{"userId", owner_id}, {"pin", "1234"}}).status, 200);

    std::set<std::string> saved;
    for (const auto& id : sent) {
      Reply got = vantolo->call("get_sale", {{"id", id}});
      if (got.status == 200) saved.insert(id);
    }
    EXPECT_GE(saved.size(), static_cast<size_t>(answered.load()));
    // Named page by page, each said seen once shown, as a page does.
    std::set<std::string> named;
    for (int page = 0; page < 100; ++page) {
      Reply unseen = vantolo->call("unseen_sales");
      ASSERT_EQ(unseen.status, 200) << unseen.body;
      if (unseen.value["sales"].empty()) break;
      for (const auto& sale : unseen.value["sales"]) {
        const std::string id = sale["id"];
        EXPECT_TRUE(named.insert(id).second) << id << " named again once seen";
        ASSERT_EQ(vantolo->call("sale_seen", {{"id", id}}).status, 200);
      }
    }
    EXPECT_EQ(named, saved);
  }
}

// The first start after an update copies and upgrades the records, which takes a minute or more
// at a big shop. Meanwhile the served address answers a page that says the records are being
// updated (and asks again by itself), the program says so on its output, and the guard of the
// command bridge still holds; once the upgrade is done the till's own page and its commands are
// served at the address it prints.
TEST(Program, WhileItsRecordsAreUpdatedTheServedPageSaysSo) {
  testing::TempDir home;
  const fs::path data = home.path() / "data" / "com.vantolo.pos";
  fs::create_directories(data);
  { auto older = testing::make_test_db(data, static_cast<int>(db::SCHEMA_VERSION) - 1); }
  // The upgrade waits at its note, written once the copy is made and before the first step.
  testing::FifoGate note(gate_at(home.path(), db::UPGRADE_NOTE_FILE));
  const int held = hold_loopback_port(0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const uint16_t port = ntohs(at.sin_port);
  ::close(held);
  testing::Process vantolo(home.path(), {VANTOLO_TEST_BINARY, "--serve", std::to_string(port)},
                           {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                            "XDG_STATE_HOME=" + (home.path() / "state").string(),
                            "HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                            "VANTOLO_POST_OFFICE=http://127.0.0.1:9", gates_env(home.path())},
                           // Waited for as its address would be (its first group).
                           std::regex("(Vantolo is updating its records)"));
  LetGo let_go{note};
  ASSERT_NE(vantolo.output().find("Vantolo is updating its records; the first start after an "
                                  "update can take a minute or two. The page opens when it is "
                                  "done.\n"),
            std::string::npos)
      << vantolo.output();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (const std::string path : {"/", "/?t=0123", "/assets/index.js"}) {
    SCOPED_TRACE(path);
    testing::HttpAnswer page = testing::send_raw(port, testing::request("GET", path, host, {}, ""));
    EXPECT_EQ(page.status, 503);
    EXPECT_NE(page.body.find("<h1>Vantolo is updating its records</h1>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("Don't close Vantolo: the till opens here by itself when it is done."),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.headers["refresh"], "2");
  }
  EXPECT_EQ(
      testing::send_raw(port, testing::request("POST", "/ipc/app_status", host, {}, "{}")).status,
      403);
  EXPECT_EQ(vantolo.output().find("Vantolo is serving at"), std::string::npos);

  let_go();
  std::smatch served;
  std::string out;
  for (int i = 0; i < 600; ++i) {
    out = vantolo.output();
    if (std::regex_search(out, served, std::regex(testing::SERVED_ADDRESS))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(served.empty()) << out;
  EXPECT_EQ(served[1].str(), std::to_string(port));
  EXPECT_EQ(get_served_page(served[1].str(), served[2].str()), 200);
  const std::string status =
      testing::send_raw(port, testing::request("POST", "/ipc/app_status", host,
                                               {"x-vantolo-launch: " + served[2].str(),
                                                "Content-Type: application/json"},
                                               "{}"))
          .body;
  EXPECT_NE(status.find("\"set_up\""), std::string::npos) << status;
}

// The names of the windows on X display `display`, as xwininfo lists them.
std::string window_names(const std::string& display) {
  std::string out;
  const std::string command = "xwininfo -display " + display + " -root -tree 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The test program with the window library beside it, in a folder of `home`, as the release
// program has it: a test program passes the test gates, and finds its window library beside its
// own file.
fs::path windowed_test_program(const fs::path& home) {
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  const std::pair<fs::path, fs::path> files[] = {
      {VANTOLO_TEST_BINARY, bin / "vantolo"},
      {VANTOLO_WINDOW_LIBRARY, bin / fs::path(VANTOLO_WINDOW_LIBRARY).filename()}};
  for (const auto& [from, to] : files) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
  return bin / "vantolo";
}

// With a window, the first start after an update shows a small window that says the records are
// being updated, drawn before the copy and the steps hold the program; it goes once the till's
// window is made.
TEST(ProgramWindow, WhileItsRecordsAreUpdatedAWindowSaysSo) {
  testing::TempDir home;
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo"))
    GTEST_SKIP() << "no Xvfb or xwininfo here";
  // A display of its own, which writes its number once it takes connections.
  testing::Process xvfb(home.path() / "x", {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"},
                        {"HOME=" + home.path().string()}, std::regex(R"((\d+))"));
  ASSERT_FALSE(xvfb.port.empty()) << "Xvfb did not start: " << xvfb.output();
  const std::string display = ":" + xvfb.port;
  const fs::path data = home.path() / "data" / "com.vantolo.pos";
  fs::create_directories(data);
  { auto older = testing::make_test_db(data, static_cast<int>(db::SCHEMA_VERSION) - 1); }
  testing::FifoGate note(gate_at(home.path(), db::UPGRADE_NOTE_FILE));
  testing::Process vantolo(home.path(), {windowed_test_program(home.path()).string()},
                           {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                            "XDG_STATE_HOME=" + (home.path() / "state").string(),
                            "HOME=" + home.path().string(), "DISPLAY=" + display,
                            "WAYLAND_DISPLAY=", "VANTOLO_POST_OFFICE=http://127.0.0.1:9",
                            gates_env(home.path())},
                           std::regex("(Vantolo is updating its records)"));
  LetGo let_go{note};
  ASSERT_FALSE(vantolo.port.empty()) << vantolo.output();
  const std::string title = "\"Vantolo is updating its records\"";
  std::string names;
  // The line is printed just before the window is drawn.
  for (int i = 0; i < 600 && names.find(title) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    names = window_names(display);
  }
  EXPECT_NE(names.find(title), std::string::npos) << names;

  let_go();
  for (int i = 0; i < 600 && names.find(title) != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    names = window_names(display);
  }
  EXPECT_EQ(names.find(title), std::string::npos) << "still shown once the till's window came";
  EXPECT_EQ(vantolo.wait_exit(std::chrono::milliseconds(0)), -1) << "the program ended";
  vantolo.stop();
}

// A stop signal sent to the window (the desktop session ending, a shutdown, a closed terminal)
// stops the program as it stops the served page: it ends with 0, its run marked as ended cleanly,
// so the next start names nothing as cut off.
TEST(ProgramWindow, SigtermAndSighupStopTheWindowCleanly) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo"))
    GTEST_SKIP() << "no Xvfb or xwininfo here";
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    testing::TempDir home;
    testing::Process xvfb(home.path() / "x",
                          {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"},
                          {"HOME=" + home.path().string()}, std::regex(R"((\d+))"));
    ASSERT_FALSE(xvfb.port.empty()) << "Xvfb did not start: " << xvfb.output();
    const std::string display = ":" + xvfb.port;
    {
      Program served(home.path());
      ASSERT_TRUE(served.ready()) << served.output();
      ASSERT_EQ(served.set_up_shop().status, 200);
    }
    const fs::path data = home.path() / "data" / "com.vantolo.pos";
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                                    "XDG_STATE_HOME=" + (home.path() / "state").string(),
                                    "HOME=" + home.path().string(),
                                    "DISPLAY=" + display,
                                    "WAYLAND_DISPLAY=",
                                    "VANTOLO_POST_OFFICE=http://127.0.0.1:9"};
#ifdef __SANITIZE_THREAD__
    // WebKit, JavaScriptCore and GLib are not built for the sanitizer: what their own threads
    // share is theirs to answer for, and this program's races are still reported.
    const fs::path theirs = home.path() / "tsan.supp";
    {
      std::ofstream out(theirs);
      for (const char* lib :
           {"libjavascriptcoregtk", "libwebkit2gtk", "libglib-2.0", "libgobject-2.0", "libgio-2.0",
            "libgtk-3", "libgdk-3", "libgdk_pixbuf-2.0"})
        out << "called_from_lib:" << lib << "\nrace:" << lib << "\nmutex:" << lib << "\n";
    }
    env.push_back("TSAN_OPTIONS=suppressions=" + theirs.string());
#endif
#ifdef __SANITIZE_ADDRESS__
    // LeakSanitizer cannot stop WebKit's and GLib's own threads to walk them as the window ends
    // (its tracer faults, and the exit says so); this program's memory errors are still reported.
    {
      const char* options = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") +
                    (options && *options ? std::string(options) + ":" : "") + "detect_leaks=0");
    }
#endif
    // The window prints nothing: the shell says when it hands over to the program.
    testing::Process vantolo(
        home.path(),
        {"/bin/sh", "-c", "echo begun; exec \"$0\"", windowed_test_program(home.path()).string()},
        env, std::regex("(begun)"));
    ASSERT_FALSE(vantolo.port.empty()) << vantolo.output();
    // Up once its window is shown, which is made once the start is done.
    std::string names;
    for (int i = 0; i < 600 && names.find("\"Vantolo\"") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      names = window_names(display);
    }
    ASSERT_NE(names.find("\"Vantolo\""), std::string::npos) << names << vantolo.output();
    // The run's mark comes with the background loop's first pass.
    for (int i = 0; i < 600 && !fs::exists(data / "running"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(data / "running"));

    ASSERT_EQ(::kill(vantolo.pid(), signal), 0);
    EXPECT_EQ(vantolo.wait_exit(std::chrono::seconds(30)), 0) << vantolo.output();
    EXPECT_FALSE(fs::exists(data / "running")) << "the run was left marked as running";

    Program next(home.path());
    ASSERT_TRUE(next.ready()) << next.output();
    EXPECT_FALSE(fs::exists(next.data() / "cut-off-sales"));
    EXPECT_EQ(next.log().find("the last run ended without a clean stop"), std::string::npos);
  }
}

// A start of the program over `home` while another may hold it: its exit status, what it said on
// stdout and stderr, and how long it took (killed at 30 s: a start that went on to serve).
struct Start {
  int code = -1;
  std::string said;
  std::chrono::milliseconds took{};
};
Start start_beside(const fs::path& home, const char* binary = VANTOLO_TEST_BINARY) {
  const fs::path out = home / "second-start.txt";
  std::vector<std::string> args = {binary, "--serve"};
  std::vector<std::string> env = {
      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
      "HOME=" + home.string(), "DISPLAY=", "VANTOLO_POST_OFFICE=http://127.0.0.1:9"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const auto before = std::chrono::steady_clock::now();
  Start s;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid <= 0) return s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() - before > std::chrono::seconds(30)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 before);
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  s.said = testing::read_file(out);
  return s;
}

// The run files of a data folder, by name, as they stand.
std::map<std::string, std::string> run_files(const fs::path& data) {
  std::map<std::string, std::string> files;
  for (const char* name : {"running", "run-start", "cut-off-sales", "serve-port", "serve-token"})
    if (fs::is_regular_file(data / name)) files[name] = testing::read_file(data / name);
  return files;
}

// A second start on a data folder in use ends at once and says where the first one is, touching
// none of its files; while the first closes too; a first one killed leaves no lock behind.
TEST(Program, ASecondStartOnAFolderInUseEndsAtOnceAndSaysWhereTheFirstIs) {
  testing::TempDir home, drive;
  std::optional<Program> first(home.path());
  ASSERT_TRUE(first->ready()) << "the program printed no address";
  ASSERT_EQ(first->set_up_shop().status, 200);
  const auto files = run_files(first->data());
  ASSERT_TRUE(files.contains("running"));

  const Start beside = start_beside(home.path());
  EXPECT_NE(beside.code, 0) << beside.said;
  EXPECT_LT(beside.took, std::chrono::seconds(10));
  EXPECT_NE(beside.said.find("Vantolo is already open on this computer: its page is at "
                             "http://127.0.0.1:" +
                             std::to_string(first->port()) + "/"),
            std::string::npos)
      << beside.said;
  EXPECT_EQ(beside.said.find(first->token()), std::string::npos) << "another run's token shown";
  EXPECT_EQ(run_files(first->data()), files);
  EXPECT_EQ(first->call("app_status").status, 200);

  // The first, held in its stop by a backup under way, is still the folder's.
  const nlohmann::ordered_json backup = {{"folder", drive.path().string()},
                                         {"password", "a long backup password"}};
  std::future<Reply> made;
  testing::FifoGate note(gate_at(home.path(), app::LAST_BACKUP_GATE));
  LetGo let_go{note};
  made = std::async(std::launch::async, [&] { return first->call("make_backup", backup); });
  // Past its copy (a copy under way is given up at once), the backup waits in its note.
  const auto made_one = [&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(drive.path() / app::BACKUP_FOLDER, ec))
      if (f.path().extension() == "." + std::string(app::BACKUP_EXTENSION)) return true;
    return false;
  };
  for (int i = 0; i < 6000 && !made_one(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(made_one()) << "the backup was never made";
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Start closing = start_beside(home.path());
  EXPECT_NE(closing.code, 0) << closing.said;
  EXPECT_NE(closing.said.find("Vantolo is already open on this computer"), std::string::npos)
      << closing.said;
  EXPECT_TRUE(fs::exists(first->data() / "running")) << "the second start took the first's mark";
  let_go();
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(60)), 0);
  (void)made.get();
  first.reset();

  // A program killed outright leaves the folder free.
  Program killed(home.path());
  ASSERT_TRUE(killed.ready());
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.wait_exit(std::chrono::seconds(30)), 128 + SIGKILL);
  Program next(home.path());
  EXPECT_TRUE(next.ready()) << "a killed program's lock held the next start: " << next.output();
}

// A closed terminal stops the program as SIGTERM does: the run is marked as ended cleanly.
TEST(Program, SighupIsACleanStop) {
  testing::TempDir home;
  Program vantolo(home.path());
  ASSERT_TRUE(vantolo.ready()) << "the program printed no address";
  ASSERT_EQ(vantolo.set_up_shop().status, 200);
  ASSERT_TRUE(fs::exists(vantolo.data() / "running"));
  ASSERT_EQ(::kill(vantolo.pid(), SIGHUP), 0);
  EXPECT_EQ(vantolo.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(fs::exists(vantolo.data() / "running")) << "the run was left marked as running";
}

// The kept port and token are written as files of the data folder whatever stands in their
// place: a pipe holds no start, a link's file elsewhere is never written, a folder is replaced.
TEST(Program, TheKeptPortAndTokenAreWrittenWhateverStandsInTheirPlace) {
  testing::TempDir home, elsewhere;
  {
    Program once(home.path());
    ASSERT_TRUE(once.ready());
  }
  const fs::path data = home.path() / "data" / "com.vantolo.pos";
  const fs::path theirs = elsewhere.path() / "theirs";
  for (const char* name : {"serve-port", "serve-token"}) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
      { std::ofstream(theirs) << "not the till's"; }
      fs::remove_all(data / name);
      if (kind == 0) {
        ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0);
      }
      if (kind == 1) fs::create_directories(data / name / "inner");
      if (kind == 2) fs::create_symlink(theirs, data / name);
      const auto before = std::chrono::steady_clock::now();
      Program vantolo(home.path());
      ASSERT_TRUE(vantolo.ready()) << "no address printed";
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / name)));
      EXPECT_EQ(testing::read_file(theirs), "not the till's");
      EXPECT_EQ(vantolo.stop() < std::chrono::seconds(20), true);
    }
  }
}

// What can stand where one of the program's own files belongs, made at `at`: `theirs` is a file
// elsewhere that a link may lead to.
struct InItsPlace {
  const char* what;
  std::function<void(const fs::path& at, const fs::path& theirs)> make;
};
const InItsPlace IN_ITS_PLACE[] = {
    {"a pipe no one reads",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inner"); }},
    {"a link to a file elsewhere",
     [](const fs::path& at, const fs::path& theirs) { fs::create_symlink(theirs, at); }},
    {"a link to nowhere",
     [](const fs::path& at, const fs::path& theirs) {
       fs::create_symlink(theirs.parent_path() / "gone", at);
     }},
};

// The folder is the first program's whatever happens to the file its note is kept in while it
// runs: removed, or replaced by a link, a pipe or a folder, a second start still ends at once in
// its words and touches none of the first one's run files, and the first goes on serving.
TEST(Program, ASecondStartIsRefusedWhateverHappensToTheLockFile) {
  testing::TempDir home, elsewhere;
  Program first(home.path());
  ASSERT_TRUE(first.ready()) << first.output();
  ASSERT_EQ(first.set_up_shop().status, 200);
  const fs::path lock = first.data() / "vantolo.lock";
  const fs::path theirs = elsewhere.path() / "theirs";
  { std::ofstream(theirs) << "not the till's"; }
  const InItsPlace removed{"nothing", [](const fs::path&, const fs::path&) {}};
  std::vector<const InItsPlace*> kinds = {&removed};
  for (const InItsPlace& kind : IN_ITS_PLACE) kinds.push_back(&kind);
  for (const InItsPlace* kind : kinds) {
    SCOPED_TRACE(std::string("the lock file replaced by ") + kind->what);
    fs::remove_all(lock);
    kind->make(lock, theirs);
    const auto files = run_files(first.data());
    const Start beside = start_beside(home.path());
    EXPECT_NE(beside.code, 0) << beside.said;
    EXPECT_NE(beside.said.find("Vantolo is already open on this computer"), std::string::npos)
        << beside.said;
    EXPECT_EQ(run_files(first.data()), files);
    EXPECT_EQ(first.call("app_status").status, 200);
    EXPECT_EQ(testing::read_file(theirs), "not the till's");
  }
  EXPECT_EQ(first.stop() < std::chrono::seconds(30), true);
  // Its clean stop is known to the next start, which no second program took from it.
  Program next(home.path());
  ASSERT_TRUE(next.ready()) << next.output();
  EXPECT_EQ(next.log().find("the last run ended without a clean stop"), std::string::npos);
}

// A start that loses the race for the folder to one starting in the same instant says the other
// is starting, not what the last run to hold the folder noted as it closed.
TEST(Program, AStartThatLosesTheRaceSaysTheOtherIsStarting) {
  testing::TempDir home;
  {
    Program once(home.path());
    ASSERT_TRUE(once.ready()) << once.output();
  }
  // The winner held the moment it has the folder.
  testing::FifoGate held(gate_at(home.path(), platform::FOLDER_HELD_GATE));
  LetGo let_go{held};
  std::optional<Program> winner;
  std::thread starting([&] { winner.emplace(home.path()); });
  // The winner notes that it is starting once it holds the folder, just before its gate.
  const fs::path lock = home.path() / "data" / "com.vantolo.pos" / "vantolo.lock";
  for (int i = 0; i < 6000 && testing::read_file(lock) != "starting"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Start loser = start_beside(home.path());
  let_go();
  starting.join();
  EXPECT_NE(loser.code, 0) << loser.said;
  EXPECT_NE(loser.said.find("Vantolo is already open on this computer, and is starting"),
            std::string::npos)
      << loser.said;
  ASSERT_TRUE(winner->ready()) << winner->output();
}

// Whether `log` says that `name` was not a file and was replaced.
bool says_replaced(const std::string& log, const std::string& name) {
  return log.find(name + " in the data folder is not a file; it is removed and the file written "
                         "again") != std::string::npos;
}

// The note of an upgrade under way and that of the last backup are written as files of the data
// folder whatever stands in their place: an upgrading start and a backup are never held by a
// pipe, a link's file elsewhere is never written, and what stood there is logged and replaced.
TEST(Program, TheNotesOfAnUpgradeAndOfTheLastBackupAreWrittenWhateverStandsInTheirPlace) {
  for (const InItsPlace& kind : IN_ITS_PLACE) {
    {
      SCOPED_TRACE(std::string(db::UPGRADE_NOTE_FILE) + " as " + kind.what);
      testing::TempDir home, elsewhere;
      const fs::path data = home.path() / "data" / "com.vantolo.pos";
      fs::create_directories(data);
      { auto older = testing::make_test_db(data, static_cast<int>(db::SCHEMA_VERSION) - 1); }
      const fs::path theirs = elsewhere.path() / "theirs";
      { std::ofstream(theirs) << "not the till's"; }
      kind.make(data / db::UPGRADE_NOTE_FILE, theirs);
      // The temporary name the note once had, a pipe: nothing opens it any more.
      ASSERT_EQ(::mkfifo((data / (std::string(db::UPGRADE_NOTE_FILE) + ".new")).c_str(), 0600), 0);
      const auto before = std::chrono::steady_clock::now();
      Program vantolo(home.path());
      ASSERT_TRUE(vantolo.ready()) << "no address printed: " << vantolo.output();
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
      EXPECT_EQ(vantolo.call("app_status").status, 200);
      EXPECT_EQ(testing::read_file(theirs), "not the till's");
      EXPECT_FALSE(fs::exists(elsewhere.path() / "gone")) << "written through the link";
      // Written, then taken away once the upgrade was done.
      std::error_code ec;
      EXPECT_EQ(fs::symlink_status(data / db::UPGRADE_NOTE_FILE, ec).type(),
                fs::file_type::not_found);
      EXPECT_TRUE(says_replaced(vantolo.log(), std::string(db::UPGRADE_NOTE_FILE)))
          << vantolo.log();
    }
    {
      SCOPED_TRACE(std::string(app::LAST_BACKUP_FILE) + " as " + kind.what);
      testing::TempDir home, elsewhere, drive;
      Program vantolo(home.path());
      ASSERT_TRUE(vantolo.ready()) << vantolo.output();
      ASSERT_EQ(vantolo.set_up_shop().status, 200);
      const fs::path theirs = elsewhere.path() / "theirs";
      { std::ofstream(theirs) << "not the till's"; }
      const fs::path note = vantolo.data() / app::LAST_BACKUP_FILE;
      kind.make(note, theirs);
      // Read before the backup: nothing is named, and the call is not held.
      std::future<Reply> asked =
          std::async(std::launch::async, [&] { return vantolo.call("last_backup"); });
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << "reading the note of the last backup was held";
      const Reply none = asked.get();
      EXPECT_EQ(none.status, 200) << none.body;
      EXPECT_TRUE(none.value.value("path", nlohmann::ordered_json()).is_null()) << none.body;

      std::future<Reply> made = std::async(std::launch::async, [&] {
        return vantolo.call("make_backup", {{"folder", drive.path().string()},
                                            {"password", "a long backup password"}});
      });
      ASSERT_EQ(made.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "the backup was held";
      const Reply answer = made.get();
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(testing::read_file(theirs), "not the till's");
      EXPECT_FALSE(fs::exists(elsewhere.path() / "gone")) << "written through the link";
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(note)));
      EXPECT_EQ(fs::status(note).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      const Reply last = vantolo.call("last_backup");
      EXPECT_EQ(last.value.value("path", ""), answer.value.get<std::string>()) << last.body;
      EXPECT_TRUE(says_replaced(vantolo.log(), std::string(app::LAST_BACKUP_FILE)))
          << vantolo.log();
    }
  }
}

// Whether a start held at the pipe `at` while `run` ran: a writer's open that does not wait
// succeeds only while someone has the pipe open to read, as a start held there would, and it lets
// that start go, so `run` ends either way, however slow the machine.
bool held_at_pipe(const fs::path& at, const std::function<void()>& run) {
  std::promise<void> done;
  std::atomic<bool> held{false};
  std::thread knock([&at, &held, finished = done.get_future()] {
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) held = true;
      ::close(fd);
    }
  });
  run();
  done.set_value();
  knock.join();
  return held;
}

// Every file the program reads in its data folder at a start is read as its run files are: only
// a regular file, without waiting, to a bound. A pipe, a device or a folder in its place holds
// no start; it is logged and taken as a damaged file: the key file's is refused in the key file's
// own words (the start ends), the others' are replaced or made again, and the start serves.
TEST(Program, EveryFileOfTheDataFolderIsReadWithoutWaitingWhateverStandsInItsPlace) {
  struct File {
    std::string name;  // in the data folder
    const char* binary;
    // A folder in its place is kept: what it holds is never taken away (the identity's; the
    // link's agent then does not start, and the till serves).
    bool keeps_a_folder = false;
  };
  const File files[] = {
      {"db.key", VANTOLO_TEST_BINARY},
      {"hub-agent.json", VANTOLO_TEST_BINARY, true},
      {"hub-agent-crash.json", VANTOLO_TEST_BINARY},
      {"vantolo.lock", VANTOLO_TEST_BINARY},
      {"serve-port", VANTOLO_TEST_BINARY},
      {"serve-token", VANTOLO_TEST_BINARY},
      {"running", VANTOLO_TEST_BINARY},
      {"run-start", VANTOLO_TEST_BINARY},
      {"cut-off-sales", VANTOLO_TEST_BINARY},
      // Read only where an update can be taken: by a till built with an update key.
      {"updates/update.json", VANTOLO_TESTKEY_BINARY},
      {"updates/installing.json", VANTOLO_TESTKEY_BINARY},
  };
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"a pipe no one writes",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "inner"); }},
  };
  // A shop's data folder as a run leaves it: every file of a start is there to be read.
  testing::TempDir made;
  {
    Program once(made.path());
    ASSERT_TRUE(once.ready()) << once.output();
    ASSERT_EQ(once.set_up_shop().status, 200);
    { std::ofstream(once.data() / "hub-agent-crash.json") << "{\"message\":\"a crash\"}\n"; }
    fs::create_directories(once.data() / "updates");
    { std::ofstream(once.data() / "updates" / "update.json") << "{}"; }
    { std::ofstream(once.data() / "updates" / "installing.json") << "{}"; }
  }
  for (const File& file : files) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(file.name + " as " + kind.what);
      testing::TempDir home;
      fs::copy(made.path() / "data", home.path() / "data", fs::copy_options::recursive);
      const fs::path data = home.path() / "data" / "com.vantolo.pos";
      const fs::path at = data / file.name;
      fs::remove_all(at);
      kind.make(at);
      const auto log = [&home] {
        return testing::read_file(home.path() / "state" / "com.vantolo.pos" / "logs" /
                                  "vantolo.log");
      };
      const std::string said_of_it =
          fs::path(file.name).filename().string() + " in the data folder is not a file";
      if (file.name == "db.key") {
        Start start;
        EXPECT_FALSE(held_at_pipe(at, [&] { start = start_beside(home.path(), file.binary); }))
            << "the start waited at the pipe";
        EXPECT_EQ(start.code, 1) << start.said;
        EXPECT_NE(start.said.find("Failed to setup app: encryption key error: the stored key has "
                                  "the wrong length"),
                  std::string::npos)
            << start.said;
        EXPECT_NE(log().find(said_of_it), std::string::npos) << log();
        continue;
      }
      std::optional<testing::Program> vantolo;
      EXPECT_FALSE(held_at_pipe(at, [&] {
        vantolo.emplace(home.path(), testing::ProgramOptions{
                                         file.binary, {"VANTOLO_POST_OFFICE=http://127.0.0.1:9"}});
      })) << "the start waited at the pipe";
      ASSERT_TRUE(vantolo->ready()) << vantolo->output();
      EXPECT_EQ(vantolo->call("app_status").status, 200);
      EXPECT_EQ(vantolo->stop() < std::chrono::seconds(30), true);
      EXPECT_NE(log().find(said_of_it), std::string::npos) << log();
      std::error_code ec;
      const auto now = fs::symlink_status(at, ec).type();
      if (file.keeps_a_folder && now == fs::file_type::directory) continue;
      EXPECT_TRUE(now == fs::file_type::regular || now == fs::file_type::not_found)
          << "still not a file";
    }
  }
}

// A stop ends within its bound whatever a call under way waits on: here a backup held for ever in
// a write no one reads. The run is marked as ended cleanly, so the next start names nothing.
TEST(Program, AStopEndsInTimeWhenABackupUnderWayNeverEnds) {
  testing::TempDir home, drive;
  std::optional<Program> vantolo(std::in_place, home.path());
  ASSERT_TRUE(vantolo->ready()) << "the program printed no address";
  ASSERT_EQ(vantolo->set_up_shop().status, 200);
  const nlohmann::ordered_json backup = {{"folder", drive.path().string()},
                                         {"password", "a long backup password"}};
  std::future<Reply> made;
  testing::FifoGate never(gate_at(home.path(), app::LAST_BACKUP_GATE));
  made = std::async(std::launch::async, [&] { return vantolo->call("make_backup", backup); });
  const fs::path made_in = drive.path() / app::BACKUP_FOLDER;
  const auto backups = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(made_in, ec))
      n += file.path().extension() == "." + std::string(app::BACKUP_EXTENSION);
    return n;
  };
  for (int i = 0; i < 6000 && backups() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(backups(), 1) << "the backup was never made";

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(vantolo->pid(), SIGTERM), 0);
  int code = vantolo->wait_exit(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - asked;
  if (code == -1) {
    (void)never.release_writer_of_another_process(std::chrono::seconds(5));
    code = vantolo->wait_exit(std::chrono::seconds(60));
    ADD_FAILURE() << "the stop waited on the backup under way";
  }
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, std::chrono::seconds(20));
  // Its page was told, before the program ended, that the backup was not finished.
  ASSERT_EQ(made.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Reply answer = made.get();
  EXPECT_TRUE(given_up(answer, BACKUP_GIVEN_UP));
  EXPECT_FALSE(fs::exists(home.path() / "data" / "com.vantolo.pos" / "running"))
      << "the stop was not recorded as clean";
  // What it was told is what the stop did: its file, named already, went with the answer.
  EXPECT_EQ(backups(), 0) << "a backup its page was told was not finished is in the folder";
  vantolo.reset();

  fs::remove(never.path());
  Program next(home.path());
  ASSERT_TRUE(next.ready()) << next.output();
  EXPECT_FALSE(fs::exists(next.data() / "cut-off-sales"));
  EXPECT_EQ(next.log().find("the last run ended without a clean stop"), std::string::npos);
}

// A restore under way at a stop: one whose copy has not yet taken its place when the stop's bound
// passes is given up, its page told so in its words, and nothing waits for the next start; one
// whose copy has taken its place finishes, is answered, and the next start takes its records.
// One held once its copy took its place (where a slow disk's sync of the folder would hold it)
// past the stop's bound is given up with its copy in the same step as its answer: the next start
// keeps the records it was told were kept, the item saved after the backup among them.
TEST(Program, ARestoreAtTheStopIsGivenUpBeforeItsCopyTakesItsPlaceAndFinishesAfter) {
  enum class Held { BeforeItsPlace, InItsPlaceLetGo, InItsPlaceForGood };
  for (const Held held : {Held::BeforeItsPlace, Held::InItsPlaceLetGo, Held::InItsPlaceForGood}) {
    SCOPED_TRACE(held == Held::BeforeItsPlace    ? "held before its copy took its place"
                 : held == Held::InItsPlaceLetGo ? "held once its copy took its place, let go"
                                                 : "held once its copy took its place, for good");
    const bool in_its_place = held != Held::BeforeItsPlace;
    const bool finishes = held == Held::InItsPlaceLetGo;
    testing::TempDir home, drive;
    const fs::path data = home.path() / "data" / "com.vantolo.pos";
    std::optional<Program> vantolo(std::in_place, home.path());
    ASSERT_TRUE(vantolo->ready()) << vantolo->output();
    const Reply owner = vantolo->set_up_shop();
    ASSERT_EQ(owner.status, 200) << owner.body;
    const std::string password = "a long backup password";
    const Reply kept =
        vantolo->call("make_backup", {{"folder", drive.path().string()}, {"password", password}});
    ASSERT_EQ(kept.status, 200) << kept.body;
    const std::string after = save_item(*vantolo, "Saved after the backup", 700);
    ASSERT_FALSE(after.empty());

    std::future<Reply> restored;
    testing::FifoGate gate(
        gate_at(home.path(), in_its_place ? app::RESTORE_STAGED_GATE : app::RESTORE_COPIED_GATE));
    std::optional<LetGo> let_go;
    if (finishes) let_go.emplace(gate);
    restored = std::async(std::launch::async, [&] {
      return vantolo->call("restore_backup", {{"path", kept.value}, {"password", password}});
    });
    // At the gate once the copy is written (whole, beside the records, or in their place).
    const fs::path copy = data / (in_its_place ? db::RESTORED_FILE : db::RESTORED_PART_FILE);
    for (int i = 0; i < 6000 && !fs::exists(copy); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(copy)) << "the restore never wrote its copy";

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(vantolo->pid(), SIGTERM), 0);
    if (finishes) {
      // Let go once the stop is under way: the program notes that it is closing.
      for (int i = 0; i < 6000 && testing::read_file(data / "vantolo.lock") != "closing"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(testing::read_file(data / "vantolo.lock"), "closing");
      (*let_go)();
    }
    ASSERT_EQ(restored.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the restore was not answered at the stop";
    const Reply answer = restored.get();
    EXPECT_EQ(vantolo->wait_exit(std::chrono::seconds(30)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    if (finishes) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_TRUE(fs::exists(data / db::RESTORED_FILE));
    } else {
      EXPECT_TRUE(given_up(answer, RESTORE_GIVEN_UP));
      EXPECT_FALSE(fs::exists(data / db::RESTORED_FILE)) << "a restore given up waits to be taken";
      EXPECT_FALSE(fs::exists(data / db::RESTORED_PART_FILE)) << "its partial copy was left";
    }
    EXPECT_FALSE(fs::exists(data / "running")) << "the stop was not recorded as clean";
    vantolo.reset();
    let_go.reset();
    fs::remove(gate.path());

    Program next(home.path());
    ASSERT_TRUE(next.ready()) << next.output();
    const std::string log = next.log();
    EXPECT_EQ(log.find("restored the records from a backup") != std::string::npos, finishes) << log;
    EXPECT_EQ(log.find("the last run ended without a clean stop"), std::string::npos);
    EXPECT_EQ(next.call("app_status").status, 200);
    ASSERT_EQ(next.call("sign_in", {{"userId", owner.value["user_id"]}, {"pin", "1234"}}).status,
              200);
    EXPECT_EQ(price_in(next.call("list_items").value, after), finishes ? -1 : 700);
  }
}

// What a call a stop gave up is answered: nothing of it was kept.
constexpr std::string_view NOT_DONE_AT_STOP =
    "the till is closing, so this was not done: do it again once Vantolo is open";

size_t keep_bytes(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// `bytes` sent to `command` as an uploaded file named `file_name`, as the page sends an item
// sheet.
Reply upload(const Program& vantolo, const std::string& command, const std::string& bytes,
             const std::string& file_name) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string url = fmt::format("http://127.0.0.1:{}/ipc/{}", vantolo.port(), command);
  const std::string launch = "x-vantolo-launch: " + vantolo.token();
  const std::string name = "x-file-name: " + file_name;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, launch.c_str());
  headers = curl_slist_append(headers, name.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(bytes.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 90L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  r.value = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return r;
}

// A long write under way at a stop, inside its one transaction (held at a page of its work,
// where a slow disk would hold it): a price change of 250 items on the command thread, and an
// import of 250 rows on the task pool. Let go once the stop is under way, it gives up at its
// next page; held there for good, the stop gives it up at its bound. Either way the program ends
// (the held write would never have), the page is told in words that nothing was done, and the
// next start holds none of it. A write not given up would come to the next page and wait there
// for ever.
TEST(Program, ALongWriteUnderWayAtAStopIsGivenUpAndSaidSo) {
  constexpr int ITEMS = 250;
  struct Case {
    std::string_view name;
    bool import;
    bool let_go;
  };
  for (const Case& c : {Case{"a price change let go after the stop", false, true},
                        Case{"a price change held for good", false, false},
                        Case{"an import let go after the stop", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path data = home.path() / "data" / "com.vantolo.pos";
    std::optional<Program> vantolo(std::in_place, home.path());
    ASSERT_TRUE(vantolo->ready()) << vantolo->output();
    const Reply owner = vantolo->set_up_shop();
    ASSERT_EQ(owner.status, 200) << owner.body;
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    std::string sheet = "Name,Price\n";
    for (int i = 0; i < ITEMS; ++i) {
      if (c.import) {
        sheet += fmt::format("Soap {},5\n", i);
        continue;
      }
      const std::string id = save_item(*vantolo, fmt::format("Rice {}", i), 1000);
      ASSERT_FALSE(id.empty());
      changes.push_back({{"item_id", id},
                         {"sell_price", 2000},
                         {"pack_price", nullptr},
                         {"wholesale_price", nullptr}});
    }

    testing::FifoGate page(gate_at(home.path(), app::LONG_WRITE_PAGE_GATE));
    std::optional<LetGo> let_go;
    if (c.let_go) let_go.emplace(page);
    std::future<Reply> asked = std::async(std::launch::async, [&] {
      return c.import ? upload(*vantolo, "import_commit", sheet, "soap.csv")
                      : vantolo->call("change_prices", {{"changes", changes}});
    });
    // Held at its first page of work: a thread of the program asleep opening the gate's pipe,
    // whose reading end the test has not opened yet (no other thread of it sleeps in an open).
    const auto held = [&] {
      std::error_code ec;
      for (const auto& task :
           fs::directory_iterator(fmt::format("/proc/{}/task", vantolo->pid()), ec)) {
        const std::string stat = testing::read_file(task.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
          continue;
        std::istringstream call(testing::read_file(task.path() / "syscall"));
        long number = -1;
        call >> number;
        if (number == SYS_openat) return true;
      }
      return false;
    };
    for (int i = 0; i < 6000 && !held(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held()) << "the write never reached its page";

    ASSERT_EQ(::kill(vantolo->pid(), SIGTERM), 0);
    if (c.let_go) {
      for (int i = 0; i < 6000 && testing::read_file(data / "vantolo.lock") != "closing"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(testing::read_file(data / "vantolo.lock"), "closing");
      (*let_go)();
    }
    int code = vantolo->wait_exit(std::chrono::seconds(40));
    if (code == -1) {
      ADD_FAILURE() << "the stop waited on the write under way";
      ::kill(vantolo->pid(), SIGKILL);
      (void)vantolo->wait_exit(std::chrono::seconds(10));
    }
    EXPECT_EQ(code, 0);
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Reply answer = asked.get();
    EXPECT_TRUE(given_up(answer, NOT_DONE_AT_STOP));
    vantolo.reset();
    let_go.reset();
    fs::remove(page.path());

    Program next(home.path());
    ASSERT_TRUE(next.ready()) << next.output();
    EXPECT_EQ(next.log().find("the last run ended without a clean stop"), std::string::npos);
    ASSERT_EQ(next.call("sign_in", {{"userId", owner.value["user_id"]}, {"pin", "1234"}}).status,
              200);
    const Reply list = next.call("list_items");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.value.size(), c.import ? 0u : static_cast<size_t>(ITEMS)) << list.body;
    for (const auto& item : list.value) EXPECT_EQ(item["sell_price"], 1000) << item.dump();
  }
}

// A backup still copying to a slow drive at a stop is given up at once, between the pages it
// writes: its page is told it was not finished, its partial file goes, and the program ends.
TEST(Program, AStopGivesUpABackupStillCopyingAtOnce) {
  testing::TempDir home, drive;
  const fs::path data = home.path() / "data" / "com.vantolo.pos";
  fs::create_directories(data);
  {
    // Enough pages that the copy is still being written when the stop comes.
    auto records = testing::make_test_db(data);
    auto filled = records.exec(
        "CREATE TABLE filler (b BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
        "INSERT INTO filler SELECT randomblob(4000) FROM n;");
    ASSERT_TRUE(filled) << filled.error().debug();
  }
  std::optional<Program> vantolo(std::in_place, home.path());
  ASSERT_TRUE(vantolo->ready()) << vantolo->output();
  ASSERT_EQ(vantolo->set_up_shop().status, 200);
  const nlohmann::ordered_json backup = {{"folder", drive.path().string()},
                                         {"password", "a long backup password"}};
  std::future<Reply> made =
      std::async(std::launch::async, [&] { return vantolo->call("make_backup", backup); });
  const fs::path made_in = drive.path() / app::BACKUP_FOLDER;
  const auto with_extension = [&](std::string_view ext) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(made_in, ec))
      if (f.path().extension() == ext) return f.path();
    return fs::path();
  };
  fs::path part;
  for (int i = 0; i < 20000; ++i) {
    part = with_extension(".part");
    std::error_code ec;
    if (!part.empty() && fs::file_size(part, ec) > (1u << 20) && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(part.empty()) << "no backup was seen copying";

  ASSERT_EQ(::kill(vantolo->pid(), SIGTERM), 0);
  ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the backup under way held the stop";
  const Reply answer = made.get();
  EXPECT_TRUE(given_up(answer, BACKUP_GIVEN_UP));
  EXPECT_EQ(vantolo->wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(with_extension(".part"), fs::path());
  EXPECT_EQ(with_extension("." + std::string(app::BACKUP_EXTENSION)), fs::path());
  vantolo.reset();

  Program next(home.path());
  ASSERT_TRUE(next.ready()) << next.output();
  EXPECT_EQ(next.log().find("the last run ended without a clean stop"), std::string::npos);
}

// A stop asked for while the first start after an update upgrades the records ends the program
// once the upgrade is done, and gives no one an address that is about to go.
TEST(Program, AStopDuringTheUpgradingStartPrintsNoAddress) {
  testing::TempDir home;
  const fs::path data = home.path() / "data" / "com.vantolo.pos";
  fs::create_directories(data);
  { auto older = testing::make_test_db(data, static_cast<int>(db::SCHEMA_VERSION) - 1); }
  testing::FifoGate note(gate_at(home.path(), db::UPGRADE_NOTE_FILE));
  testing::Process vantolo(home.path(), {VANTOLO_TEST_BINARY, "--serve"},
                           {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                            "XDG_STATE_HOME=" + (home.path() / "state").string(),
                            "HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                            "VANTOLO_POST_OFFICE=http://127.0.0.1:9", gates_env(home.path())},
                           std::regex("(Vantolo is updating its records)"));
  LetGo let_go{note};
  ASSERT_FALSE(vantolo.port.empty()) << vantolo.output();
  ASSERT_EQ(::kill(vantolo.pid(), SIGTERM), 0);
  let_go();
  EXPECT_EQ(vantolo.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(vantolo.output().find("Vantolo is serving at"), std::string::npos) << vantolo.output();
}
}  // namespace
}  // namespace vantolo
