// The real vantolo-sync-service program, started as a process on a temporary hub.db (or a fresh
// schema on the test PostgreSQL server) and driven over loopback HTTP, then ended with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "db/keystore.hpp"
#include "db/query.hpp"
#include "hub_fixture.hpp"
#include "net/raw_http.hpp"
#include "own_pg.hpp"
#include "support/test_db.hpp"
#include "sync_client.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::registration;
using testing::SyncReply;

// Runs the service as a child process and learns its port from the address it prints. pid_ is
// positive only while there is a child still to be reaped: terminate and kill_now set it back to
// -1, and the destructor acts only on what they left.
class ServiceProcess {
 public:
  // On hub.db in `dir`, or on PostgreSQL when `postgres` names a connection string.
  ServiceProcess(const fs::path& dir, std::vector<std::string> codes,
                 const std::string& postgres = "") {
    out_ = dir / "stdout.txt";
    // Port 0 lets the system choose, so tests running at once do not collide. The real number is
    // read back from the output below.
    std::vector<std::string> args = {VANTOLO_SYNC_SERVICE, "--listen", "127.0.0.1:0"};
    if (postgres.empty()) {
      args.push_back("--sqlite");
      args.push_back((dir / "hub.db").string());
    } else {
      args.push_back("--postgres");
      args.push_back(postgres);
    }
    for (auto& c : codes) {
      args.push_back("--registration-code");
      args.push_back(c);
    }
    // These pointers reach into the strings of args, so args must not change from here until the
    // spawn. The null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating matters when a test starts the program again in the same directory: the address
    // left by the previous process would otherwise be taken for this one's.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed spawn is not thrown. No address ever appears, so port() stays 0, which is what the
    // tests assert on.
    if (posix_spawn(&pid_, VANTOLO_SYNC_SERVICE, &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const std::regex line(R"(listening on http://127\.0\.0\.1:(\d+))");
    // Waits at most 200 times 25 ms, about five seconds, and stops as soon as an address is found.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string text = testing::read_file(out_);
      std::smatch m;
      if (std::regex_search(text, m, line)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
    }
  }
  // Ends the process at once, as a power cut would.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child has been reaped and the kernel may reuse its number, so the destructor must not
    // signal it.
    pid_ = -1;
  }
  // Catches the tests that leave early through a failed ASSERT. SIGKILL cannot be held up by a
  // shutdown that hangs, and waitpid leaves no zombie behind.
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and answers the exit status (-1 when it did not exit normally).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by the signal itself gives -1, so a result of 0 shows that the program caught SIGTERM
    // and ended by its own exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  uint16_t port_ = 0;
};

// Walks one shop through its life in order: register, pair a second device, list, push. Every
// reply made through keep is collected, refusals included, so that the header can be checked on
// all of them at the end.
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

  SyncReply first =
      keep(testing::post(port, "/v1/register", registration("abcd-efgh", "shop-1", "dev-1")));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json()["token"];
  // The code is good but shop-1 already exists, so it is refused. The next request spends the same
  // code on shop-2, which shows that the refusal did not use it up. The codes are also typed in
  // another case and spacing than on the command line.
  SyncReply taken =
      keep(testing::post(port, "/v1/register", registration("JKLMNPQR", "shop-1", "dev-2")));
  EXPECT_EQ(taken.code(), "bad_code");
  EXPECT_EQ(keep(testing::post(port, "/v1/register", registration("jklm npqr", "shop-2", "dev-2")))
                .status,
            200);

  // The owner's row as the first till's push leaves it in the store.
  {
    // Opens the service's own database file beside it, under the key in the same directory. The
    // block closes this second connection before the requests go on.
    auto hub = db::open_database(dir.path() / "hub.db", testing::test_key(dir.path()));
    ASSERT_TRUE(hub);
    json owner = {{"id", "owner"},
                  {"shop_id", "shop-1"},
                  {"role", "owner"},
                  {"active", 1},
                  {"pin_hash", testing::pin_hash("2468")}};
    auto st = hub->prepare("INSERT INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) "
                           "VALUES ('shop-1', 'users', 'owner', ?1, 'dev-1', 1)");
    st->bind_all(owner.dump());
    ASSERT_TRUE(st->run());
  }
  SyncReply code = keep(testing::post(port, "/v1/pairing/code",
                                      {{"owner_user_id", "owner"}, {"pin", "2468"}}, token));
  ASSERT_EQ(code.status, 200) << code.body;
  SyncReply joined = keep(testing::post(
      port, "/v1/pairing/redeem",
      {{"code", code.json()["code"]}, {"device_id", "dev-3"}, {"device_name", "Back room"}}));
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["receipt_prefix"], "B");
  // Both tokens must see the same two devices. dev-2 is not among them, because it was registered
  // under shop-2.
  for (const std::string& t : {token, joined.json()["token"].get<std::string>()}) {
    SyncReply list = keep(testing::get(port, "/v1/devices", t));
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json().size(), 2u);
    EXPECT_EQ(list.json()[0]["id"], "dev-1");
    EXPECT_EQ(list.json()[1]["id"], "dev-3");
  }

  // 25 MB reaches a push (and is decoded: the padding is ignored); above 32 MiB does not. The
  // other routes take small bodies only: 60 kB reaches registration, 70 kB does not.
  json pushed = {{"rows", json::array()}, {"padding", std::string(25'000'000, 'x')}};
  SyncReply big_push = keep(testing::post(port, "/sync/push", pushed, token));
  EXPECT_EQ(big_push.status, 200) << big_push.body.substr(0, 200);
  // 33 MiB is 34,603,008 bytes of padding, past the limit of 33,554,432, while the 25,000,000
  // before it stayed under.
  pushed["padding"] = std::string(33 * 1024 * 1024, 'x');
  EXPECT_EQ(keep(testing::post(port, "/sync/push", pushed, token)).status, 413);
  json padded = registration("NOPE", "shop-9", "dev-9");
  padded["padding"] = std::string(60'000, 'x');
  // The answer bad_code, rather than 413, proves that the body was read and its code looked up.
  EXPECT_EQ(keep(testing::post(port, "/v1/register", padded)).code(), "bad_code");
  padded["padding"] = std::string(70'000, 'x');
  EXPECT_EQ(keep(testing::post(port, "/v1/register", padded)).status, 413);

  for (const SyncReply& r : replies)
    EXPECT_EQ(r.count("x-vantolo-sync-format"), 1) << r.status << " " << r.body.substr(0, 80);

  // The store is encrypted under a key file only its owner may read.
  EXPECT_NE(testing::read_file(dir.path() / "hub.db").substr(0, 16),
            std::string("SQLite format 3\0", 16));
  struct stat key {};
  ASSERT_EQ(::stat((dir.path() / "db.key").c_str(), &key), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(service.terminate(), 0);
}

// Eight callers keep asking while the service is told to end. Each reply is sorted into answered,
// refused or broken, and a single broken one fails the test. The signal is sent only after 50 good
// answers, so it lands on running traffic.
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
        // A 200 counts only with a JSON array as its body and exactly one format header. Whatever
        // fits none of the first three branches, such as a partial reply, falls through to broken.
        if (r.status == 200 && r.json().is_array() && r.count("x-vantolo-sync-format") == 1)
          ++answered;
        else if (r.status == 0 && r.body.empty())
          ++refused;  // not connected, or closed before a byte of an answer
        else if (r.status == 503 && r.count("x-vantolo-sync-format") == 1)
          ++refused;
        else
          ++broken;
      }
    });
  while (answered < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(service.terminate(), 0);
  // Set only after the process has exited, so the callers go on through the whole shutdown. That
  // is why some refusals are expected below.
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

// A shop of three devices on the running program: the first registered, its owner's row put in
// the store as its push would leave it, the other two joined with pairing codes.
// On PostgreSQL when `pg` is given, else on hub.db in `dir`.
std::vector<std::string> three_devices(const fs::path& dir, uint16_t port, const std::string& code,
                                       testing::PgSchema* pg = nullptr) {
  std::vector<std::string> tokens;
  SyncReply first = testing::post(port, "/v1/register", registration(code, "shop-1", "dev-1"));
  // EXPECT is used because ASSERT can return only from a void function. value() with a default
  // likewise lets a reply without a token come back as an empty string.
  EXPECT_EQ(first.status, 200) << first.body;
  tokens.push_back(first.json().value("token", ""));
  json owner = {{"id", "owner"},
                {"shop_id", "shop-1"},
                {"role", "owner"},
                {"active", 1},
                {"pin_hash", testing::pin_hash("2468")},
                {"updated_by", "dev-1"}};
  if (pg) {
    // The number is drawn from the sequence in the database, so later draws from it come out above
    // this row.
    EXPECT_TRUE(pg->look.exec("INSERT INTO sync_rows (shop_id, tbl, id, data, updated_by, seq) "
                              "VALUES ('shop-1', 'users', 'owner', $1, 'dev-1', "
                              "nextval('sync_seq'))",
                              {owner.dump()}));
  } else {
    auto hub = db::open_database(dir / "hub.db", testing::test_key(dir));
    auto st = hub->prepare("INSERT INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) "
                           "VALUES ('shop-1', 'users', 'owner', ?1, 'dev-1', 1)");
    st->bind_all(owner.dump());
    EXPECT_TRUE(st->run());
  }
  for (const char* device : {"dev-2", "dev-3"}) {
    // Each joining device gets a pairing code of its own, asked for with the first device's token
    // and the owner's PIN.
    SyncReply code = testing::post(port, "/v1/pairing/code",
                                   {{"owner_user_id", "owner"}, {"pin", "2468"}}, tokens[0]);
    SyncReply joined = testing::post(
        port, "/v1/pairing/redeem",
        {{"code", code.json().value("code", "")}, {"device_id", device}, {"device_name", device}});
    EXPECT_EQ(joined.status, 200) << joined.body;
    tokens.push_back(joined.json().value("token", ""));
  }
  // In device order: tokens[0] is dev-1 and tokens[2] is dev-3, so callers index by device number
  // less one.
  return tokens;
}

// Ids are the prefix and a counter: prefix "dev-1-r3-" with count 5 gives dev-1-r3-0 to
// dev-1-r3-4. A repeated prefix therefore edits earlier rows. The round travels in reorder_level,
// where the kill test reads it back.
json item_rows(const std::string& device, const std::string& prefix, int count,
               const std::string& at, int round = 0) {
  json rows = json::array();
  for (int i = 0; i < count; ++i)
    rows.push_back({{"table", "items"},
                    {"data",
                     {{"id", prefix + std::to_string(i)},
                      {"shop_id", "shop-1"},
                      {"updated_by", device},
                      {"updated_at", at},
                      {"reorder_level", round}}}});
  return rows;
}

// Everything the device has not written itself, pulled from `since` to the end.
std::vector<json> pull_all(uint16_t port, const std::string& token, int64_t& since, int64_t limit) {
  // since is both input and result: it moves to the reply's next after each page, so a later call
  // goes on where this one ended. When a page fails, the rows gathered so far are returned and
  // since stays at the last good page.
  std::vector<json> rows;
  for (;;) {
    SyncReply r = testing::post(port, "/sync/pull", {{"since", since}, {"limit", limit}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return rows;
    json page = r.json();
    for (json& row : page["rows"]) rows.push_back(std::move(row));
    since = page["next"];
    if (!page["more"]) return rows;
  }
}

// dev-1 and dev-2 push while dev-3 pulls in pages of 7 with one running cursor. At the end the
// puller's copy is compared with the database itself. A row that became visible behind the cursor
// would be missing from that copy or out of date in it.
TEST(ServiceProgram, APullerAmidTwoPushersEndsWithEveryStoredRowOnceInOrder) {
  testing::TempDir dir;
  ServiceProcess service(dir.path(), {"ABCDEFGH"});
  ASSERT_NE(service.port(), 0);
  const uint16_t port = service.port();
  auto tokens = three_devices(dir.path(), port, "ABCDEFGH");

  std::atomic<int> pushers_left{2};
  std::vector<std::thread> pushers;
  for (int d = 0; d < 2; ++d)
    pushers.emplace_back([&, d] {
      const std::string device = "dev-" + std::to_string(d + 1);
      for (int round = 0; round < 40; ++round) {
        // New rows, and later edits of earlier ones that move them to the end of the order.
        char at[32];
        // The round becomes the minute, 10:00 for round 0 up to 10:39 for round 39, so each edit
        // is newer than the one before it. More than 60 rounds would break the time format.
        std::snprintf(at, sizeof at, "2026-01-01T10:%02d:00.000Z", round);
        json rows = item_rows(device, device + "-r" + std::to_string(round) + "-", 5, at);
        // Sends the first two rows of round 0 again with a newer time. In round 0 itself the same
        // two ids therefore appear twice in one push.
        for (json& r : item_rows(device, device + "-r0-", 2, at)) rows.push_back(r);
        EXPECT_EQ(
            testing::post(port, "/sync/push", {{"rows", rows}}, tokens[static_cast<size_t>(d)])
                .status,
            200);
      }
      // Counted down only after the last push has been answered, so the pulling loop below cannot
      // end while rows are still being sent.
      --pushers_left;
    });

  std::map<std::string, json> held;
  std::vector<int64_t> seqs;
  int64_t since = 0;
  auto take = [&](std::vector<json> rows) {
    for (json& r : rows) {
      // seqs keeps every arrival in order, while held keeps only the last version of each row,
      // keyed by table and id.
      seqs.push_back(r["seq"]);
      held[r["table"].get<std::string>() + "/" + r["data"]["id"].get<std::string>()] = r["data"];
    }
  };
  while (pushers_left > 0) take(pull_all(port, tokens[2], since, 7));
  for (auto& t : pushers) t.join();
  // A push may land after the loop's last pull and before the counter is read as 0. With the
  // pushers joined, this pull fetches whatever is left.
  take(pull_all(port, tokens[2], since, 7));

  // Looks for a neighbour pair whose first number is not below its second, such as 4, 4 or 5, 3.
  // Finding none means strictly rising numbers. Gaps are allowed.
  EXPECT_TRUE(std::adjacent_find(seqs.begin(), seqs.end(), std::greater_equal<>()) == seqs.end())
      << "a number came twice or out of order";
  // The puller holds exactly what the store holds of the other devices, in its latest version.
  auto hub = db::open_database(dir.path() / "hub.db", testing::test_key(dir.path()));
  std::map<std::string, json> stored;
  // Rows last written by dev-3 are left out because a pull does not return a device's own writes.
  auto st = hub->prepare(
      "SELECT tbl, id, data FROM hub_rows WHERE shop_id = 'shop-1' AND updated_by <> 'dev-3'");
  while (*st->step()) {
    auto tbl = db::col_text(*st, 0), id = db::col_text(*st, 1), data = db::col_text(*st, 2);
    ASSERT_TRUE(tbl && id && data);
    stored[*tbl + "/" + *id] = json::parse(*data);
  }
  // The owner's row plus 2 devices, 40 rounds and 5 new rows each: 401. The repeated edits add
  // none, as they reuse ids.
  EXPECT_EQ(stored.size(), 1u + 2 * 40 * 5);
  // Compares the whole data of each row, so a version with an older updated_at counts as a
  // difference.
  EXPECT_TRUE(held == stored);
  EXPECT_EQ(service.terminate(), 0);
}

// The threads of a running process, as the kernel counts them.
std::size_t thread_count(pid_t pid) {
  // Linux lists one directory per thread under /proc/<pid>/task.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

// ThreadSanitizer runs a background thread of its own in every process it watches.
#ifdef __SANITIZE_THREAD__
constexpr std::size_t SANITIZER_THREADS = 1;
#else
constexpr std::size_t SANITIZER_THREADS = 0;
#endif

// The program runs on one executor: its main thread, two I/O threads, four handler workers and
// two PIN checkers (nine), however many requests it has served.
TEST(ServiceProgram, RunsOnABoundedSetOfThreads) {
  testing::TempDir dir;
  ServiceProcess service(dir.path(), {"ABCDEFGH"});
  ASSERT_NE(service.port(), 0);
  const auto tokens = three_devices(dir.path(), service.port(), "ABCDEFGH");
  std::vector<std::thread> callers;
  // Sixteen callers at once outnumber the nine threads, so a pool that grew with the load and kept
  // its threads would show in the count.
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k)
        EXPECT_EQ(
            testing::get(service.port(), "/v1/devices", tokens[static_cast<size_t>(i % 3)]).status,
            200);
    });
  for (auto& t : callers) t.join();
  // An upper bound only: fewer threads also pass.
  EXPECT_LE(thread_count(service.pid()), 9u + SANITIZER_THREADS);
  EXPECT_EQ(service.terminate(), 0);
}

// Connections that send only a head declaring 32 MiB, renewed as the service closes them,
// hold none of the body budget: every push in the meantime is answered.
TEST(ServiceProgram, HeadOnlyConnectionsHeldOpenAndRenewedStopNoPush) {
  // Sixteen holders, eight on each route, announce large bodies and never send them. Meanwhile ten
  // ordinary pushes of 50 rows must each be answered 200.
  testing::TempDir dir;
  ServiceProcess service(dir.path(), {"ABCDEFGH"});
  ASSERT_NE(service.port(), 0);
  const uint16_t port = service.port();
  const std::string token =
      testing::post(port, "/v1/register", registration("ABCDEFGH", "shop-1", "dev-1"))
          .json()
          .value("token", "");
  ASSERT_FALSE(token.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> holders;
  for (const char* path : {"/v1/register", "/sync/push"})
    for (int i = 0; i < 8; ++i)
      holders.emplace_back([&, path] {
        // The declared length, 33554432, is exactly 32 MiB, and no byte of that body follows.
        const std::string head = std::string("POST ") + path +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/json\r\nContent-Length: 33554432\r\n\r\n";
        while (!stop) {
          int fd = testing::connect_loopback(port);
          if (fd < 0) continue;
          testing::send_all(fd, head);
          ++opened;
          // Held until the service lets go of it (or the test ends), then made again.
          timeval tick{0, 100'000};
          // The receive timeout makes recv return every 100 ms, so the holder notices stop soon. A
          // timeout shows as EAGAIN or EWOULDBLOCK and keeps the connection; only a close or
          // another error leads to a new one. Bytes of a reply do not end the wait either.
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
          char buf[4096];
          while (!stop) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
          }
          close(fd);
        }
      });
  while (opened < 16) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // By now sixteen heads have been sent, so the pushes compete with them from the first one on.
  for (int i = 0; i < 10; ++i) {
    json rows =
        item_rows("dev-1", "push-" + std::to_string(i) + "-", 50, "2026-01-01T10:00:00.000Z");
    SyncReply r = testing::post(port, "/sync/push", {{"rows", rows}}, token);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  }
  stop = true;
  for (auto& t : holders) t.join();
  // Each of the sixteen holders has at most one connection open, so a seventeenth opening is
  // possible only after one of them ended.
  EXPECT_GT(opened.load(), 16) << "the service never closed a head-only connection";
  EXPECT_EQ(service.terminate(), 0);
}

using KilledProgram = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(KilledProgram);

// Fifty times the program is started on the same store, pushed to by three devices and killed.
// Only batches answered 200 are recorded, and a final start must serve each of those rows to the
// devices that did not write it. A batch cut off before its answer may be stored or not, so
// nothing is claimed about it.
TEST_P(KilledProgram, AmidPushesItLosesNoAnsweredRowAndNumbersKeepRising) {
  testing::TempDir dir;
  std::unique_ptr<testing::PgSchema> pg;
  // Declared before any service, so it is destroyed after them: the schema is dropped only once no
  // process is using it.
  if (GetParam() == testing::StoreKind::Postgres) pg = std::make_unique<testing::PgSchema>();
  const std::string postgres = pg ? pg->conninfo : "";
  std::vector<std::string> tokens;
  // What every push answered 200 stored: row id to the round that pushed it.
  std::map<std::string, int> answered;
  std::mutex answered_mu;
  // The fixed seed repeats the same series of delays on each run, though thread timing still
  // differs.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    // The code is needed only in round 0, where the devices join. Later rounds reuse their tokens,
    // which must therefore survive each kill too.
    ServiceProcess service(
        dir.path(), round == 0 ? std::vector<std::string>{"ABCDEFGH"} : std::vector<std::string>{},
        postgres);
    ASSERT_NE(service.port(), 0) << "round " << round;
    const uint16_t port = service.port();
    if (round == 0) tokens = three_devices(dir.path(), port, "ABCDEFGH", pg.get());
    ASSERT_EQ(tokens.size(), 3u);
    std::atomic<bool> stop{false};
    std::atomic<int> answered_now{0}, pushing{3};
    std::vector<std::thread> pushers;
    for (int d = 0; d < 3; ++d)
      pushers.emplace_back([&, d, round] {
        // Counts the pusher out however it leaves its loop. Without this, the wait below would
        // never end if all three gave up before a first answer.
        struct Done {
          std::atomic<int>& n;
          ~Done() { --n; }
        } done{pushing};
        const std::string device = "dev-" + std::to_string(d + 1);
        for (int batch = 0; !stop; ++batch) {
          // Device, round and batch make every id new: dev-2 in round 7, batch 3 sends dev-2-7-3-0
          // to dev-2-7-3-19. No later push can hide a lost row by writing it again.
          std::string prefix =
              device + "-" + std::to_string(round) + "-" + std::to_string(batch) + "-";
          json rows = item_rows(device, prefix, 20, "2026-01-01T10:00:00.000Z", round);
          SyncReply r =
              testing::post(port, "/sync/push", {{"rows", rows}}, tokens[static_cast<size_t>(d)]);
          if (r.status != 200) break;  // the service is gone
          EXPECT_EQ(r.json()["accepted"], 20);
          // Three pushers share the map. The counter goes up only after the rows are recorded.
          std::lock_guard lock(answered_mu);
          for (const json& row : rows) answered[row["data"]["id"]] = round;
          ++answered_now;
        }
      });
    // The kill falls amid pushes however slowly the program runs (under the sanitizers too): it
    // comes a random while after the round's first answered push.
    while (answered_now == 0 && pushing > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<>(5, 80)(random)));
    // The kill comes before stop on purpose. The other way round, the pushers could finish their
    // batches first and the kill would hit an idle service.
    service.kill_now();
    stop = true;
    // The threads hold references to this round's locals and must be gone before the next round
    // begins.
    for (auto& t : pushers) t.join();
  }

  ServiceProcess service(dir.path(), {}, postgres);
  ASSERT_NE(service.port(), 0);
  for (int d = 0; d < 3; ++d) {
    int64_t since = 0;
    // Starting from 0 pulls the store's whole history as this device sees it.
    std::vector<json> rows = pull_all(service.port(), tokens[static_cast<size_t>(d)], since, 2000);
    std::map<std::string, int> seen;
    int64_t last_seq = 0;
    int last_round = 0;
    for (const json& r : rows) {
      EXPECT_GT(r["seq"].get<int64_t>(), last_seq);
      last_seq = r["seq"];
      // The owner's row is in users and has no reorder_level to read.
      if (r["table"] != "items") continue;
      int round = r["data"]["reorder_level"];
      // Rounds run one after another, so in number order they may repeat but never fall: 3, 3, 4
      // passes and 4, 3 fails. A fall would mean that a restarted program gave out numbers below
      // those already stored.
      EXPECT_GE(round, last_round) << "a later round's row was numbered below an earlier one";
      last_round = round;
      seen[r["data"]["id"]] = round;
    }
    // The device's own rows are not served back to it, so they are skipped here and checked
    // through the other two devices.
    const std::string own = "dev-" + std::to_string(d + 1) + "-";
    for (const auto& [id, round] : answered) {
      if (!id.starts_with(own)) {
        EXPECT_TRUE(seen.contains(id))
            << id << " of round " << round << " was answered but not served";
      }
    }
  }
  // Keeps the test from passing when no push was ever answered.
  EXPECT_GT(answered.size(), 0u);
  EXPECT_EQ(service.terminate(), 0);
}

using RestartedProgram = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(RestartedProgram);

// The same two codes are given on every start. The spent one must not become valid again by being
// listed once more, and the unspent one must still work at the end.
TEST_P(RestartedProgram, StartedAgainWithTheSameCommandLineItServesAndASpentCodeStaysSpent) {
  testing::TempDir dir;
  std::unique_ptr<testing::PgSchema> pg;
  if (GetParam() == testing::StoreKind::Postgres) pg = std::make_unique<testing::PgSchema>();
  const std::string postgres = pg ? pg->conninfo : "";
  const std::vector<std::string> codes = {"ABCD-EFGH", "JKLMNPQR"};
  std::string token;
  {
    ServiceProcess first(dir.path(), codes, postgres);
    ASSERT_NE(first.port(), 0);
    SyncReply r =
        testing::post(first.port(), "/v1/register", registration("ABCDEFGH", "shop-1", "dev-1"));
    ASSERT_EQ(r.status, 200) << r.body;
    token = r.json()["token"];
    EXPECT_EQ(first.terminate(), 0);
  }
  for (int start = 0; start < 2; ++start) {
    ServiceProcess again(dir.path(), codes, postgres);
    ASSERT_NE(again.port(), 0) << "start " << start << " did not come up";
    EXPECT_EQ(testing::get(again.port(), "/v1/devices", token).status, 200);
    // Tried for a new shop and a new device, so the refusal can come only from the spent code and
    // not from shop-1 existing already.
    EXPECT_EQ(
        testing::post(again.port(), "/v1/register", registration("ABCDEFGH", "shop-2", "dev-2"))
            .code(),
        "bad_code")
        << "start " << start;
    EXPECT_EQ(again.terminate(), 0);
  }
  ServiceProcess last(dir.path(), codes, postgres);
  ASSERT_NE(last.port(), 0);
  // The second code has been listed on three earlier starts without being used, and it still
  // registers a shop.
  EXPECT_EQ(testing::post(last.port(), "/v1/register", registration("JKLMNPQR", "shop-3", "dev-3"))
                .status,
            200);
  EXPECT_EQ(last.terminate(), 0);
}

// The database is stopped before the service starts, so its first contact with it fails. Health
// must answer all the same, and the other routes must report an error that the client can retry.
TEST(ServiceProgram, StartedWithPostgresDownItAnswersHealthAnd500sThenServesOnceTheDatabaseIsUp) {
  VANTOLO_NEED_OWN_SERVER();
  testing::OwnServer server;
  server.stop();
  testing::TempDir dir;
  // connect_timeout is libpq's limit in seconds for one connection attempt, so a request cannot
  // hang on an unreachable server.
  ServiceProcess service(dir.path(), {"ABCDEFGH"}, server.tcp() + " connect_timeout=5");
  ASSERT_NE(service.port(), 0) << "the program did not start with its database down";
  const uint16_t port = service.port();
  // The second pass shows that a failed attempt leaves the service still answering in the same
  // way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SyncReply health = testing::get(port, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    SyncReply refused =
        testing::post(port, "/v1/register", registration("ABCDEFGH", "shop-1", "dev-1"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.code(), "internal");
    EXPECT_EQ(refused.count("retry-after"), 1);
    // This token was never issued, yet the answer is internal: without a database the service
    // cannot tell whether a token is valid, and it does not call it wrong.
    EXPECT_EQ(testing::get(port, "/v1/devices", std::string(64, 'a')).code(), "internal");
  }
  // Returns once the server accepts connections, so the next request can succeed without any wait
  // here. The service itself is not restarted.
  server.start();
  // The first request that reaches the database makes the schema and stores the code.
  SyncReply r = testing::post(port, "/v1/register", registration("ABCDEFGH", "shop-1", "dev-1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testing::get(port, "/v1/devices", r.json()["token"].get<std::string>()).status, 200);
  EXPECT_EQ(service.terminate(), 0);
}

}  // namespace
}  // namespace vantolo
