// The real vantolo-sync-service program, started as a process on a temporary hub.db and driven
// over loopback HTTP, then ended with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "db/keystore.hpp"
#include "support/test_db.hpp"
#include "sync_client.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SyncReply;

class ServiceProcess {
public:
  ServiceProcess(const fs::path &dir, std::vector<std::string> codes) {
    out_ = dir / "stdout.txt";
    std::vector<std::string> args = {VANTOLO_SYNC_SERVICE, "--listen", "127.0.0.1:0", "--sqlite",
                                     (dir / "hub.db").string()};
    for (auto &c : codes) {
      args.push_back("--registration-code");
      args.push_back(c);
    }
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, VANTOLO_SYNC_SERVICE, &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const std::regex line(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string text = testing::read_file(out_);
      std::smatch m;
      if (std::regex_search(text, m, line))
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  // Sends SIGTERM and answers the exit status (-1 when it did not exit normally).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  fs::path out_;
  uint16_t port_ = 0;
};

json registration(const std::string &code, const std::string &shop, const std::string &device) {
  return {{"registration_code", code}, {"shop_id", shop},     {"shop_name", "Kings"},
          {"device_id", device},       {"device_name", "Till"}, {"receipt_prefix", "A"}};
}

TEST(ServiceProgram, RegistersPairsAndListsOverLoopbackWithTheFormatHeaderOnEveryReply) {
  testing::TempDir dir;
  ServiceProcess service(dir.path(), {"ABCD-EFGH", "JKLMNPQR"});
  ASSERT_NE(service.port(), 0) << "the program printed no address";
  const uint16_t port = service.port();
  std::vector<SyncReply> replies;
  auto keep = [&](SyncReply r) {
    replies.push_back(r);
    return r;
  };

  SyncReply first = keep(testing::post(port, "/v1/register", registration("abcd-efgh", "shop-1", "dev-1")));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json()["token"];
  SyncReply taken = keep(testing::post(port, "/v1/register", registration("JKLMNPQR", "shop-1", "dev-2")));
  EXPECT_EQ(taken.code(), "bad_code");
  EXPECT_EQ(keep(testing::post(port, "/v1/register", registration("jklm npqr", "shop-2", "dev-2"))).status,
            200);

  // The owner's row as the first till's push leaves it in the store.
  {
    auto hub = db::open_database(dir.path() / "hub.db", testing::test_key(dir.path()));
    ASSERT_TRUE(hub);
    json owner = {{"id", "owner"}, {"shop_id", "shop-1"}, {"role", "owner"}, {"active", 1},
                  {"pin_hash", testing::pin_hash("2468")}};
    auto st = hub->prepare("INSERT INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) "
                           "VALUES ('shop-1', 'users', 'owner', ?1, 'dev-1', 1)");
    st->bind_all(owner.dump());
    ASSERT_TRUE(st->run());
  }
  SyncReply code = keep(testing::post(port, "/v1/pairing/code", {{"owner_user_id", "owner"}, {"pin", "2468"}}, token));
  ASSERT_EQ(code.status, 200) << code.body;
  SyncReply joined = keep(testing::post(
      port, "/v1/pairing/redeem",
      {{"code", code.json()["code"]}, {"device_id", "dev-3"}, {"device_name", "Back room"}}));
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["receipt_prefix"], "B");
  for (const std::string &t : {token, joined.json()["token"].get<std::string>()}) {
    SyncReply list = keep(testing::get(port, "/v1/devices", t));
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json().size(), 2u);
    EXPECT_EQ(list.json()[0]["id"], "dev-1");
    EXPECT_EQ(list.json()[1]["id"], "dev-3");
  }

  // 25 MB reaches the route (and is decoded: the padding is ignored); above 32 MiB does not.
  json padded = registration("NOPE", "shop-9", "dev-9");
  padded["padding"] = std::string(25'000'000, 'x');
  EXPECT_EQ(keep(testing::post(port, "/v1/register", padded)).code(), "bad_code");
  padded["padding"] = std::string(33 * 1024 * 1024, 'x');
  EXPECT_EQ(keep(testing::post(port, "/v1/register", padded)).status, 413);

  for (const SyncReply &r : replies)
    EXPECT_EQ(r.count("x-vantolo-sync-format"), 1) << r.status << " " << r.body.substr(0, 80);

  // The store is encrypted under a key file only its owner may read.
  EXPECT_NE(testing::read_file(dir.path() / "hub.db").substr(0, 16),
            std::string("SQLite format 3\0", 16));
  struct stat key {};
  ASSERT_EQ(::stat((dir.path() / "db.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(service.terminate(), 0);
}

TEST(ServiceProgram, SigtermAmidRequestsAnswersOrRefusesEachWholeAndExitsZero) {
  testing::TempDir dir;
  ServiceProcess service(dir.path(), {"ABCDEFGH"});
  ASSERT_NE(service.port(), 0);
  const std::string token =
      testing::post(service.port(), "/v1/register", registration("ABCDEFGH", "shop-1", "dev-1"))
          .json()
          .value("token", "");
  ASSERT_FALSE(token.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0}, broken{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      while (!stop) {
        SyncReply r = testing::get(service.port(), "/v1/devices", token);
        if (r.status == 200 && r.json().is_array() && r.count("x-vantolo-sync-format") == 1)
          ++answered;
        else if (r.status == 0 && r.body.empty())
          ++refused; // not connected, or closed before a byte of an answer
        else if (r.status == 503 && r.count("x-vantolo-sync-format") == 1)
          ++refused;
        else
          ++broken;
      }
    });
  while (answered < 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(service.terminate(), 0);
  stop = true;
  for (auto &t : callers)
    t.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

} // namespace
} // namespace vantolo
