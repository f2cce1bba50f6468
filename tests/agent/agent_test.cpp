// The agent against the fake maker's service: registration, signed check-ins, the outbox,
// cut-off and reconnect, instructions, error reports, crash intake and the schedule.
#include "agent/agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "agent/agent_fixture.hpp"
#include "agent/crash_file.hpp"
#include "agent/fakes.hpp"
#include "core/events.hpp"

namespace vantolo::agent {
namespace {

using json = nlohmann::json;
using testing::FakeHost;
using testing::FakePostOffice;
using testing::MemoryOutbox;
using testing::TempDir;
namespace fs = std::filesystem;

// Agents started here are kept by the fixture, which stops them in TearDown. They share one data
// folder, host, outbox and hand-moved clock, so stopping one and starting another stands for a
// restart of the program.
class AgentTest : public AgentFixture {
 protected:
  // With the default of no thread, nothing is sent until the test calls run_pass, so the requests
  // can be counted exactly. Passing true lets the agent's own thread do the passes.
  Agent start(bool thread = false) {
    AgentConfig cfg = config();
    cfg.start_thread = thread;
    return start_with(cfg);
  }
};

TEST_F(AgentTest, RegistersOnceThenChecksInSignedAcrossRestarts) {
  Agent agent = start();
  // A first pass on an empty folder both registers and checks in, hence two posts from a single
  // call.
  agent.run_pass();
  auto posts = office.seen();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/v1/register");
  EXPECT_EQ(posts[0].body.find('{'), 0u);
  auto reg = json::parse(posts[0].body);
  // The parsed object walks its keys in sorted order, so this comparison proves the exact set of
  // fields and not the order they were sent in. A field added to the registration fails here.
  std::vector<std::string> keys;
  for (auto& [k, v] : reg.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "product", "public_key", "site_name",
                                            "version"}));
  EXPECT_EQ(reg["site_name"], "Corner Pharmacy");
  EXPECT_EQ(posts[1].path, "/v1/checkin");
  EXPECT_TRUE(posts[1].signature_ok);
  auto ci = body_of(posts[1]);
  EXPECT_EQ(ci["seq"], 1);
  EXPECT_EQ(ci["done"], json::array());
  EXPECT_EQ(ci["heartbeat"]["errors_24h"], 0);
  EXPECT_EQ(posts[1].body, ci.dump());  // compact, keys in order
  // The headers: content type first, then the install id and the signature.
  std::vector<std::string> names;
  for (auto& [k, v] : posts[1].fields)
    if (k == "content-type" || k.starts_with("x-")) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-install", "x-signature"}));
  EXPECT_EQ(agent.connection().name(), "connected");
  EXPECT_EQ(agent.next_check_in_in(), Seconds(900));

  // The first agent is stopped before another opens the same folder, so the two never work on one
  // identity file at once.
  stop_all();
  Agent again = start();
  // No pass has run yet, so "connected" can come only from what the earlier agent left on disk.
  // The following pass therefore skips registration and goes on with number 2.
  EXPECT_EQ(again.connection().name(), "connected");
  again.run_pass();
  auto later = office.seen();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].path, "/v1/checkin");
  EXPECT_EQ(body_of(later[2])["seq"], 2);
  EXPECT_TRUE(later[2].signature_ok);
}

TEST_F(AgentTest, SendsTwoHundredItemsAtATimeAndDeletesThoseAccepted) {
  Agent agent = start();
  // The rows go straight into the outbox, numbered 0 to 299, so the order of sending can be read
  // back from "n".
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(outbox->append("error", json{{"n", i}}.dump(), rfc3339_z(*clock.unix_now)));
  agent.run_pass();
  auto first = body_of(office.seen("/v1/checkin").at(0));
  ASSERT_EQ(first["items"].size(), 200u);
  EXPECT_EQ(first["items"][0]["data"]["n"], 0);
  EXPECT_EQ(first["items"][199]["data"]["n"], 199);
  EXPECT_EQ(first["items"][0]["kind"], "error");
  // Rows leave the outbox once a check-in carrying them is accepted. Of 300, the first 200 are
  // gone and the oldest one left is number 200.
  auto left = outbox->rows();
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(json::parse(left.front().data)["n"], 200);
  ASSERT_TRUE(agent.check_in_now().has_value() == false);  // moments ago
  clock.advance(900);
  agent.run_pass();
  EXPECT_EQ(body_of(office.seen("/v1/checkin").at(1))["items"].size(), 100u);
  EXPECT_TRUE(outbox->rows().empty());
}

TEST_F(AgentTest, A401CutsOffUntilReconnectWhichRegistersAgain) {
  Agent agent = start();
  agent.run_pass();
  // The error text is longer than what the agent keeps: 400 characters come in, and the reason
  // holds the first 300 and an ellipsis.
  office.script_checkin({401, json{{"error", std::string(400, 'x')}}.dump()});
  clock.advance(900);
  agent.run_pass();
  const std::string reason = std::string(300, 'x') + "\u2026";
  EXPECT_EQ(agent.connection().name(), "disconnected");
  // The same clipped text has to show in the connection state, the last error and the saved
  // identity. The identity's copy is what lets the cut-off outlast a restart.
  EXPECT_EQ(agent.connection().reason, reason);
  EXPECT_EQ(agent.last_error(), reason);
  EXPECT_EQ(agent.identity().disconnected, reason);
  EXPECT_EQ(describe(agent.check_in_now().error()), "press Reconnect first");
  const size_t before = office.seen().size();
  // Time alone doesn't lift a cut-off: more than a day later a pass still sends nothing, neither a
  // check-in nor a new registration.
  clock.advance(100'000);
  agent.run_pass();
  EXPECT_EQ(office.seen().size(), before);
  // Still cut off after a restart.
  stop_all();
  agent = start();
  agent.run_pass();
  EXPECT_EQ(office.seen().size(), before);
  // Reconnect itself sends nothing. It puts the state back to never_connected, and the next pass
  // then registers and checks in, which gives the two extra posts counted below.
  agent.reconnect();
  EXPECT_EQ(agent.connection().name(), "never_connected");
  agent.run_pass();
  auto posts = office.seen();
  ASSERT_EQ(posts.size(), before + 2);
  EXPECT_EQ(posts[before].path, "/v1/register");
  EXPECT_EQ(posts[before + 1].path, "/v1/checkin");
  EXPECT_EQ(agent.connection().name(), "connected");
}

TEST_F(AgentTest, NoticeReachesTheHostAndItsIdGoesBackInDone) {
  Agent agent = start();
  // All five instructions come back with the first check-in's reply. The second repeats the id n-1
  // with another text, and must neither reach the host nor add its id to "done" again.
  office.give_instruction({{"id", "n-1"}, {"kind", "notice.show"}, {"data", {{"text", "hello"}}}});
  office.give_instruction({{"id", "n-1"}, {"kind", "notice.show"}, {"data", {{"text", "again"}}}});
  // A bare number is in minutes, so 6 becomes the 360 seconds expected below.
  office.give_instruction({{"id", "i-1"}, {"kind", "checkin.interval"}, {"data", 6}});
  // Kinds are matched with regard to case, so this one isn't taken for a notice. Its id still goes
  // into "done", and it leaves no error item.
  office.give_instruction({{"id", "u-1"}, {"kind", "Notice.Show"}});
  // A number written as text is refused. The interval set by i-1 stays at 360 seconds, and the
  // refused id is still reported as done.
  office.give_instruction({{"id", "r-1"}, {"kind", "checkin.interval"}, {"data", "10"}});
  agent.run_pass();
  ASSERT_EQ(host->applied.size(), 1u);
  EXPECT_EQ(host->applied[0].id, "n-1");
  EXPECT_EQ(host->applied[0].data["text"], "hello");
  // The ids wait in the order the instructions came, with the repeated n-1 held once. They are
  // kept in the identity until a later check-in delivers them.
  EXPECT_EQ(agent.identity().pending_done, (std::vector<std::string>{"n-1", "i-1", "u-1", "r-1"}));
  EXPECT_EQ(agent.identity().interval_secs, 360u);
  EXPECT_EQ(agent.next_check_in_in(), Seconds(360));
  // The refusal went out as an "error" item.
  auto rows = outbox->rows();
  // The single row was queued while the reply was being handled, after that check-in's own items
  // were sent, so it is still in the outbox.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      rows[0].data,
      R"({"message":"checkin.interval refused: no interval given","target":"orrinde_agent","version":"1.1.0"})");
  clock.advance(360);
  agent.run_pass();
  auto next = body_of(office.seen("/v1/checkin").at(1));
  EXPECT_EQ(next["done"], (json{"n-1", "i-1", "u-1", "r-1"}));
  // The ids are dropped after a check-in that carried them succeeds, so they are not reported a
  // second time.
  EXPECT_TRUE(agent.identity().pending_done.empty());
}

// Counts the identity file's saves (each a rename onto its name) in the agent's folder.
class IdentitySaves {
 public:
  // The descriptor is non-blocking so that take() can drain the queue and return, where a blocking
  // read would wait for the next event.
  explicit IdentitySaves(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK)) {
    // The temporary file's writes are watched too: they stand between two renames, which the
    // kernel would otherwise fold into one event.
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("inotify is not available");
  }
  ~IdentitySaves() { ::close(fd_); }
  // Returns the number of saves since the last call and empties the queue, so calling it and
  // ignoring the result starts a fresh count.
  int take() {
    int n = 0;
    // The kernel writes whole inotify_event records into this buffer and they are read in place,
    // so it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      // On an empty queue the non-blocking read fails with -1, which ends the count.
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Closing the temporary file also raises an event, so the mask is checked as well as the
        // name. A record without a name has len 0 and must not have its name read.
        if ((e->mask & IN_MOVED_TO) && e->len && std::string_view(e->name) == IDENTITY_FILE) ++n;
        // Records vary in size: len covers the name and its padding, so the next record starts
        // that many bytes after the fixed part.
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  int fd_;
};

// Saving per instruction would make a large batch slow, so the number of saves is held constant:
// 500 instructions cost the same three saves as one.
TEST_F(AgentTest, OneCheckInSavesTheIdentityOnceForAllItsInstructions) {
  Agent agent = start();
  agent.run_pass();  // registers and checks in once
  IdentitySaves saves(dir.path());
  struct Case {
    int instructions;
    int saves;  // its number before it goes, its time after success, and the batch's
  };
  // With no instructions there is no batch to save, which leaves two: the number before sending
  // and the time after success. One or more instructions add exactly one save.
  const Case cases[] = {{0, 2}, {1, 3}, {500, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instructions);
    // Drops the events of the round before, so the count covers this pass alone.
    saves.take();
    // The case's size is part of the id, since an id seen before would be skipped as a repeat and
    // would not be counted.
    for (int i = 0; i < c.instructions; ++i)
      office.give_instruction(
          {{"id", "n-" + std::to_string(c.instructions) + "-" + std::to_string(i)},
           {"kind", "notice.show"},
           {"data", {{"text", "hello"}}}});
    clock.advance(3600);
    agent.run_pass();
    EXPECT_EQ(saves.take(), c.saves);
    // Every instruction handled is on disk, to go back in the next check-in's "done".
    std::ifstream in(dir.path() / IDENTITY_FILE);
    auto id = parse_identity(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(id);
    // The count equals this round's instructions because the ids of the round before went out in
    // this check-in and were cleared when it succeeded.
    EXPECT_EQ(id->pending_done.size(), static_cast<size_t>(c.instructions));
  }
}

// Follows one agent through a run of scripted replies. The steps depend on their order, since each
// failure's wait builds on the failures before it.
TEST_F(AgentTest, FailuresBusyRepliesAndSequenceRefusalsSetTheSchedule) {
  Agent agent = start();
  agent.run_pass();
  struct Step {
    int status;
    std::string body;
    Seconds wait;
    std::string state;
  };
  // Busy replies (429) leave the state connected, and their wait is bounded: 0 gives 2 s, 7200
  // gives 3601 s, and an unreadable body gives 301 s. Failures double the wait from 900 s through
  // 1800 and 3600 to 7200, where it stays. A 204 with no body counts as a failure too.
  const Step steps[] = {
      {429, R"({"retry_after":0})", Seconds(2), "connected"},
      {429, R"({"retry_after":7200})", Seconds(3601), "connected"},
      {429, "not json", Seconds(301), "connected"},
      {500, "oops", Seconds(900), "offline"},
      {204, "", Seconds(1800), "offline"},
      {500, R"({"error":"down"})", Seconds(3600), "offline"},
      {500, "", Seconds(7200), "offline"},
      {500, "", Seconds(7200), "offline"},
  };
  // Remembers when the agent first went offline. Later failures must leave that time as it was, so
  // it tells how long the outage has lasted and not when the last attempt was made.
  std::string since;
  for (const auto& s : steps) {
    office.script_checkin({s.status, s.body});
    clock.advance(10'000);
    agent.run_pass();
    EXPECT_EQ(agent.next_check_in_in(), s.wait) << s.status << " " << s.body;
    EXPECT_EQ(agent.connection().name(), s.state);
    if (s.state == "offline" && since.empty()) since = agent.connection().since;
    if (s.state == "offline") {
      EXPECT_EQ(agent.connection().since, since);
    }
  }
  // The last failures had an empty body, so the error falls back to the HTTP status.
  EXPECT_EQ(agent.last_error(), "HTTP 500");
  // Two refusals of the number in one pass: the second ends it; the next carries one more.
  const uint64_t seq = agent.identity().seq;
  office.script_checkin({409, json{{"last_seq", seq + 6}}.dump()});
  office.script_checkin({409, json{{"last_seq", seq + 6}}.dump()});
  clock.advance(10'000);
  agent.run_pass();
  auto checkins = office.seen("/v1/checkin");
  EXPECT_EQ(body_of(checkins.back())["seq"], seq + 7);
  EXPECT_EQ(agent.last_error(), "the post office keeps refusing the check-in number");
  clock.advance(10'000);
  agent.run_pass();
  EXPECT_EQ(body_of(office.seen("/v1/checkin").back())["seq"], seq + 8);
  EXPECT_EQ(agent.connection().name(), "connected");
}

TEST_F(AgentTest, NothingIsSentToAnUntrustedCertificate) {
  // openssl s_server on loopback with a certificate made here, which no one trusts.
  const fs::path key = dir.path() / "k.pem", cert = dir.path() / "c.pem";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  // The key and certificate are written into the test's own folder, so they go when it does. The
  // test needs the openssl program on the path.
  ASSERT_EQ(std::system(make.c_str()), 0);
  int port = 0;
  {
    // A free port, released just before the server takes it.
    net::HttpServer probe(net::Router{}, {});
    // The probe gives the port back at the end of this block. The server must take it after that,
    // as two listeners can't share it.
    port = *probe.start();
  }
  const fs::path log = dir.path() / "s_server.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server's output goes to a file because the test reads it twice: to learn when the server
    // is ready and, at the end, to see what reached it.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execlp("openssl", "openssl", "s_server", "-accept", std::to_string(port).c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits up to 5 s (100 times 50 ms) for the server to say it accepts connections. Without this
  // the pass could fail on a refused connection and prove nothing about certificates.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("ACCEPT") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Replaces the fake service's address, which SetUp put there. It has to happen before the
  // agent's pass uses it.
  host->base = "https://127.0.0.1:" + std::to_string(port);
  Agent agent = start();
  agent.run_pass();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(agent.last_error());
  EXPECT_TRUE(agent.last_error()->starts_with("can't reach the post office: "))
      << *agent.last_error();
  EXPECT_EQ(agent.connection().name(), "offline");
  // The log is read after the server has ended and been waited for, so nothing more can be added
  // to it. A request that got past the handshake would show as POST.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("POST"), std::string::npos);
}

// Builds an event in the shape the report layer reads: the text is a field named "message" and not
// a member of its own. No "screen" field is set, so the item's screen is null.
core::LogEvent error_event(std::string target, std::string message) {
  core::LogEvent e;
  e.level = spdlog::level::err;
  e.target = std::move(target);
  e.fields.emplace_back("message", std::move(message));
  return e;
}

TEST_F(AgentTest, AnErrorTwiceInAnHourIsOneItemAndTwoCounts) {
  // One logged before the agent starts waits for it.
  report_layer(error_event("vantolo_lib::sync", "early"));
  Agent agent = start();
  // The waiting error is already in the outbox when start returns, before any pass has run.
  auto rows = outbox->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "error");
  EXPECT_EQ(rows[0].data,
            R"({"message":"early","screen":null,"target":"vantolo_lib::sync","version":"1.1.0"})");
  report_layer(error_event("vantolo_lib::db", "disk full"));
  // One second short of an hour, so the repeat of the same target and message adds no row. The
  // same message under another target is a different key and does add one.
  clock.advance(3599);
  report_layer(error_event("vantolo_lib::db", "disk full"));
  report_layer(error_event("vantolo_lib::other", "disk full"));
  core::LogEvent warning = error_event("x", "only a warning");
  warning.level = spdlog::level::warn;
  report_layer(warning);
  rows = outbox->rows();
  // The rows are "early", the first "disk full" and the one from the other target. The repeat and
  // the warning add none.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(json::parse(rows[1].data)["target"], "vantolo_lib::db");
  EXPECT_EQ(json::parse(rows[2].data)["target"], "vantolo_lib::other");
  // The throttle limits the items sent, not the counting: the repeat is among the recent lines and
  // in errors_24h, giving 4 against 3 items. The warning is in neither.
  EXPECT_EQ(agent.recent_errors().size(), 4u);
  agent.run_pass();
  auto ci = body_of(office.seen("/v1/checkin").at(0));
  EXPECT_EQ(ci["heartbeat"]["errors_24h"], 4);
  EXPECT_EQ(ci["items"].size(), 3u);
}

// Error lines may carry any bytes: each is kept as valid text with U+FFFD for a bad byte, and
// the errors after it on the same thread are reported as before.
TEST_F(AgentTest, AnErrorOfBadBytesIsKeptAsValidTextAndTheNextErrorStillCounts) {
  Agent agent = start();
  struct Case {
    std::string target, message, want_target, want_message;
  };
  // The first case has a byte that can't occur in UTF-8, the second also a sequence cut off at the
  // end of the text. The last is plain and shows that reporting still works after them.
  const std::vector<Case> cases = {
      {"vantolo_lib::db", "disk \xff full", "vantolo_lib::db", "disk \uFFFD full"},
      {"vantolo_lib::\xff", "cut \xc3", "vantolo_lib::\uFFFD", "cut \uFFFD"},
      {"vantolo_lib::db", "after them", "vantolo_lib::db", "after them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_message);
    // The JSON library throws by default when it writes out text that isn't valid UTF-8, so the
    // bytes have to be replaced before the item is built.
    EXPECT_NO_THROW(report_layer(error_event(c.target, c.message)));
    auto rows = outbox->rows();
    ASSERT_FALSE(rows.empty());
    auto last = json::parse(rows.back().data);
    EXPECT_EQ(last["target"], c.want_target);
    EXPECT_EQ(last["message"], c.want_message);
  }
  EXPECT_EQ(outbox->rows().size(), cases.size());
}

TEST_F(AgentTest, WaitingErrorsStopAtFiftyAndRecentLinesAtTwenty) {
  // One more than the limit. The earliest 50 are kept and the newest, number 51, is dropped, so
  // the last row is "waiting 49".
  for (int i = 0; i < 51; ++i) report_layer(error_event("t", "waiting " + std::to_string(i)));
  Agent agent = start();
  auto rows = outbox->rows();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(json::parse(rows.back().data)["message"], "waiting 49");
  auto lines = agent.recent_errors();
  ASSERT_EQ(lines.size(), 20u);
  // Recent lines keep the newest instead: of the 50 taken over, numbers 30 to 49 remain, oldest
  // first.
  EXPECT_TRUE(lines.front().ends_with(" t: waiting 30")) << lines.front();
  // A message without a field is empty; a screen is clipped to 80 characters.
  core::LogEvent bare;
  bare.level = spdlog::level::err;
  bare.target = "u";
  bare.fields.emplace_back("screen", std::string(90, 's'));
  report_layer(bare);
  auto last = json::parse(outbox->rows().back().data);
  EXPECT_EQ(last["message"], "");
  EXPECT_EQ(last["screen"], std::string(80, 's') + "\u2026");
}

// Two report layers in one process (two programs' logging): each hands its errors, waiting or
// new, to its own agent only.
TEST_F(AgentTest, TwoReportLayersKeepTheirOwnAgentAndWaitingErrors) {
  auto other_reports = std::make_shared<ReportLayer>();
  auto other_host = std::make_shared<FakeHost>();
  other_host->base = office.base();
  auto other_outbox = std::make_shared<MemoryOutbox>();
  TempDir other_dir;
  // The second agent differs in folder, report layer, host and outbox, but shares the clock and
  // the service, so a mix-up can only come through the report layers.
  AgentConfig other_cfg = test_config(other_dir.path(), clock.clock());
  other_cfg.reports = other_reports;

  report_layer(error_event("t", "waits for the first"));
  other_reports->handle(error_event("t", "waits for the second"));
  // Started without the fixture's helper, so TearDown doesn't know this agent and the test stops
  // it itself.
  auto other = Agent::start(other_cfg, other_host, other_outbox);
  ASSERT_TRUE(other) << other.error().debug();
  Agent agent = start();
  report_layer(error_event("t", "to the first"));
  other_reports->handle(error_event("t", "to the second"));
  // Stopping one agent must detach that one alone: the first layer's next error still has to reach
  // the first outbox.
  other->stop();
  report_layer(error_event("t", "first again"));

  auto messages = [](const std::shared_ptr<MemoryOutbox>& box) {
    std::vector<std::string> out;
    for (const auto& row : box->rows()) out.push_back(json::parse(row.data)["message"]);
    return out;
  };
  EXPECT_EQ(messages(outbox),
            (std::vector<std::string>{"waits for the first", "to the first", "first again"}));
  EXPECT_EQ(messages(other_outbox),
            (std::vector<std::string>{"waits for the second", "to the second"}));
}

TEST(ErrorThrottle, OncePerHourPerKey) {
  ErrorThrottle t;
  EXPECT_TRUE(t.allow("a", 36'000));
  // The hour is counted from the time the key was let through: 3599 s later is refused, 3600 s
  // later is allowed. The other key has its own hour.
  EXPECT_FALSE(t.allow("a", 36'000 + 3599));
  EXPECT_TRUE(t.allow("b", 36'000 + 3599));
  EXPECT_TRUE(t.allow("a", 36'000 + 3600));
}

TEST_F(AgentTest, AnErrorLoggedUnderTheDatabaseLockAmidRegistrationDoesNotHang) {
  std::mutex database_lock;
  std::promise<void> asked;
  std::atomic<bool> once{false};
  // Makes the host's answer wait on a lock the test holds, as a host that reads from its database
  // would.
  host->on_shop_identity = [&] {
    // A promise can be set once and throws the second time, so the flag guards against the host
    // being asked again.
    if (!once.exchange(true)) asked.set_value();
    std::lock_guard lock(database_lock);
  };
  Agent agent = start();
  // Taken before the pass starts, so the registration is certain to stop inside the host's
  // callback.
  std::unique_lock held(database_lock);
  auto pass = std::async(std::launch::async, [&] { agent.run_pass(); });
  asked.get_future().wait();
  // The registration now waits for the database lock; an error logged while holding it.
  auto logged = std::async(std::launch::async,
                           [&] { report_layer(error_event("vantolo_lib::db", "locked")); });
  // This has to finish while the database lock is still held. If the pass kept the agent's state
  // lock while asking the host, the logger would wait for the pass and the pass for the database:
  // a deadlock.
  ASSERT_EQ(logged.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  held.unlock();
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(office.seen("/v1/register").size(), 1u);
}

// A check-in is built outside the state lock: an error logged meanwhile (as a sale that logs
// one under the database lock would) is queued at once, and the check-in then goes out whole.
TEST_F(AgentTest, AnErrorIsQueuedWhileACheckInOfAFullOutboxIsBuilt) {
  // The two promises hold the pass at a known point: the first tells the test that a check-in is
  // being built, the second lets the building go on.
  std::promise<void> building;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<bool> first{true};
  AgentConfig cfg = config();
  cfg.on_building = [&] {
    // Only the first build is held up, which also keeps the promise from being set twice.
    if (!first.exchange(false)) return;
    building.set_value();
    go.wait();
  };
  Agent agent = start_with(cfg);
  const std::string data = nlohmann::json{{"message", std::string(1000, 'x')}}.dump();
  // These rows bypass the report layer, so they fill a whole batch without counting as errors.
  // That is why recent_errors holds just the one logged later.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(outbox->append("error", data, rfc3339_z(*clock.unix_now)));
  auto pass = std::async(std::launch::async, [&] { agent.run_pass(); });
  building.get_future().wait();
  auto logged = std::async(std::launch::async,
                           [&] { report_layer(error_event("vantolo_lib::db", "locked")); });
  // The result is kept and checked after the pass is let go. A failed assertion would leave the
  // test at once, and the futures from std::async wait for their tasks on destruction, so a pass
  // still held would hang it.
  const auto queued = logged.wait_for(std::chrono::seconds(30));
  go_on.set_value();
  ASSERT_EQ(queued, std::future_status::ready);
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto checkins = office.seen("/v1/checkin");
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_TRUE(checkins[0].signature_ok);
  // The error logged meanwhile makes 201 rows, but the batch stays at its 200.
  EXPECT_EQ(body_of(checkins[0])["items"].size(), 200u);
  EXPECT_EQ(agent.recent_errors().size(), 1u);
}

TEST_F(AgentTest, CrashRecordsBecomeItemsAndTheFileGoes) {
  // A minute before the agent's present, so the check on the row's time can tell the record's own
  // time from the time of intake.
  const std::string at = rfc3339_z(*clock.unix_now - 60);
  std::ofstream(dir.path() / "hub-agent-crash.json") << R"({"at":")" << at
                                                     << R"(","message":"one"})"
                                                        "\n"
                                                     << R"({"message":"two"})"
                                                        "\r\n"
                                                     << R"({"broken)"
                                                        "\n";
  Agent agent = start();
  office.script_checkin({500, ""});  // keep the items in the outbox to look at
  agent.run_pass();
  auto rows = outbox->rows();
  // The broken third line is dropped without holding back the two good ones, and the file still
  // goes. The second record ended in CRLF, and no trace of the carriage return is left in its
  // data.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "crash");
  EXPECT_EQ(rows[0].at, at);
  EXPECT_EQ(rows[1].data, R"({"message":"two"})");
  EXPECT_FALSE(fs::exists(dir.path() / "hub-agent-crash.json"));
}

// Reads in binary so that line endings compare byte for byte. A file that can't be opened gives an
// empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(AgentTest, ACrashFileWithNoRecordSendsNothingAndStaysUntilARecordComes) {
  const std::string cases[] = {"not json\n{broken\r\n", "\n\n", "{\"message\":\n"};
  Agent agent = start();
  // One failing reply for each of the four passes below. With an accepted check-in, items made in
  // error would be sent and deleted, and the outbox would look empty all the same.
  office.script_checkin({500, ""});  // keep the items in the outbox to look at
  office.script_checkin({500, ""});
  office.script_checkin({500, ""});
  office.script_checkin({500, ""});
  const fs::path live = dir.path() / "hub-agent-crash.json";
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Opening this way truncates, so each round holds its own text and nothing of the round
    // before.
    std::ofstream(live, std::ios::binary) << text;
    agent.run_pass();
    EXPECT_TRUE(outbox->rows().empty());
    ASSERT_TRUE(fs::exists(live));
    // The file must come back unchanged, CRLF included, and not under the name it has while taken.
    EXPECT_EQ(file_text(live), text);
    EXPECT_FALSE(fs::exists(dir.path() / "hub-agent-crash.json.taken"));
  }
  // The crash handler adds a record to the same file: it goes, and the file with it.
  std::ofstream(live, std::ios::app) << R"({"message":"late"})"
                                     << "\n";
  agent.run_pass();
  auto rows = outbox->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data, R"({"message":"late"})");
  EXPECT_FALSE(fs::exists(live));
}

TEST(CrashFile, AFileWithNoRecordGoesBackUnlessANewOneWasStarted) {
  struct Case {
    const char* name;
    const char* written_meanwhile;  // by the crash handler while the file was taken
    std::string live_after;
  };
  // When a new file has appeared in the meantime it wins, and the recordless old text is dropped.
  // Putting the old file back over it would lose a real crash.
  const Case cases[] = {
      {"nothing written meanwhile", nullptr, "{broken\n"},
      {"a new crash meanwhile", "{\"message\":\"new\"}\n", "{\"message\":\"new\"}\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path live = dir.path() / "hub-agent-crash.json";
    std::ofstream(live, std::ios::binary) << "{broken\n";
    CrashFileGate gate;
    auto file = TakenCrashFile::take(gate, dir.path());
    ASSERT_TRUE(file);
    // Taking moves the file away from its live name, so a crash handler writing now starts a new
    // file.
    EXPECT_FALSE(fs::exists(live));
    if (c.written_meanwhile) std::ofstream(live, std::ios::binary) << c.written_meanwhile;
    file->give_back();
    // Ends the taking before the folder is looked at: by then no ".taken" file may be left in
    // either case.
    file.reset();
    EXPECT_EQ(file_text(live), c.live_after);
    EXPECT_FALSE(fs::exists(dir.path() / "hub-agent-crash.json.taken"));
  }
}

TEST_F(AgentTest, SwitchedOffSendsNothingAndTheThreadWakesOnChange) {
  host->on = false;
  Agent agent = start(true);
  // Gives the agent's thread time to send something if it were going to. The checks below then
  // show that it kept still.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(office.seen().empty());
  EXPECT_EQ(describe(agent.check_in_now().error()), "Connect to Orrinde is switched off");
  EXPECT_EQ(agent.status().connection.name(), "off");
  host->on = true;
  agent.settings_changed();
  // Polls for up to 5 s (200 times 25 ms), since the pass runs on the agent's thread and its
  // moment isn't known.
  for (int i = 0; i < 200 && office.seen("/v1/checkin").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(office.seen("/v1/checkin").size(), 1u);
  // The fixture stops its own handle to this agent again in TearDown, so stop has to bear being
  // called twice.
  agent.stop();
}

TEST(Instructions, IntervalData) {
  struct Case {
    json data;
    std::optional<uint64_t> secs;
  };
  // A bare number or "minutes" is multiplied by 60, and the result is held between 300 and 86'400
  // seconds: 1 gives 300, 100'000 gives a day. "minutes" goes before "seconds": as text it is
  // passed over for the seconds, but as the number 0 it refuses the whole, even with good seconds
  // beside it.
  const Case cases[] = {{1, 300},
                        {5, 300},
                        {6, 360},
                        {1440, 86'400},
                        {100'000, 86'400},
                        {{{"minutes", 10}}, 600},
                        {{{"seconds", 299.5}}, 300},
                        {{{"seconds", 3600}}, 3600},
                        {{{"minutes", "10"}, {"seconds", 900}}, 900},
                        {0, std::nullopt},
                        {-5, std::nullopt},
                        {nullptr, std::nullopt},
                        {"10", std::nullopt},
                        {{{"minutes", "10"}}, std::nullopt},
                        {{{"minutes", 0}, {"seconds", 600}}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(interval_from_data(c.data), c.secs) << c.data.dump();
}

TEST(CrashFile, TwoRecordsAndABrokenLine) {
  auto records = read_crash_records("{\"a\":1}\n{\"b\":2}\r\n{broken\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["b"], 2);
}

}  // namespace
}  // namespace vantolo::agent

namespace vantolo::agent {
namespace {

TEST(Rfc3339, ReadsOffsetsAndFractionsAndRefusesTheRest) {
  using std::chrono::system_clock;
  // Builds the expected time in the system clock's own unit, so the comparison is exact, fractions
  // included.
  auto at = [](int64_t s, int64_t ns = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
  };
  EXPECT_EQ(parse_rfc3339("1970-01-02T00:00:00Z"), at(86'400));
  // An offset ahead of UTC is subtracted: 14:05:09 at +01:00 is 13:05:09 in UTC, 3600 s earlier.
  EXPECT_EQ(parse_rfc3339("2026-03-01T14:05:09+01:00"), at(1'772'373'909 - 3600));
  EXPECT_EQ(parse_rfc3339("2026-03-01T14:05:09.250+00:00"), at(1'772'373'909, 250'000'000));
  EXPECT_EQ(rfc3339_z(1'772'373'909), "2026-03-01T14:05:09Z");
  // In turn: nothing, no time, no offset, a month 13, a point with no digits after it, and text
  // after the end.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T14:05:09", "2026-13-01T00:00:00Z",
                          "2026-03-01T14:05:09.Z", "2026-03-01T14:05:09Zx"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// Reads what is on disk and not what a running agent holds in memory. A file that doesn't parse
// fails the test but doesn't end it, and the caller gets an empty identity.
Identity identity_in_file(const fs::path& dir) {
  std::ifstream in(dir / IDENTITY_FILE);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto id = parse_identity(text);
  EXPECT_TRUE(id) << text;
  return id ? *id : Identity{};
}

uint64_t seq_in_file(const fs::path& dir) { return identity_in_file(dir).seq; }

uint64_t sent_seq(const testing::SeenPost& p) { return json::parse(p.body)["seq"].get<uint64_t>(); }

// Each start gets a new host and outbox, so the folder alone carries state from one start to the
// next. No fixture keeps the agent: the caller stops it.
Agent start_in(const fs::path& dir, const std::string& base) {
  auto host = std::make_shared<FakeHost>();
  host->base = base;
  auto a = Agent::start(test_config(dir), host, std::make_shared<MemoryOutbox>());
  if (!a) throw std::runtime_error(a.error().debug());
  return *a;
}

TEST(CheckInNumbers, RunOnAcrossCleanRestartsAndAreOnDiskBeforeTheyGo) {
  for (uint64_t before_stop : {uint64_t{1}, uint64_t{3}, uint64_t{64}, uint64_t{65}}) {
    SCOPED_TRACE(before_stop);
    TempDir dir;
    FakePostOffice office;
    Agent agent = start_in(dir.path(), office.base());
    // These passes follow one another without any wait: run_pass sends a check-in whenever it is
    // called, so the n-th call must send number n.
    for (uint64_t n = 1; n <= before_stop; ++n) {
      agent.run_pass();
      auto checkins = office.seen("/v1/checkin");
      ASSERT_EQ(checkins.size(), n);
      EXPECT_EQ(sent_seq(checkins.back()), n);
      // The file holds exactly the number sent, and the time of its success.
      EXPECT_EQ(seq_in_file(dir.path()), n);
      // The time is saved after the reply, so the match shows that the success, too, is on disk
      // when the pass returns.
      EXPECT_EQ(identity_in_file(dir.path()).last_checkin, agent.identity().last_checkin);
    }
    EXPECT_EQ(agent.identity().seq, before_stop);
    agent.stop();
    EXPECT_EQ(seq_in_file(dir.path()), before_stop);
    Agent again = start_in(dir.path(), office.base());
    again.run_pass();
    again.stop();
    auto posts = office.seen();
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(),
                            [](const auto& p) { return p.path == "/v1/register"; }),
              1);
    // A clean stop leaves no gap in the numbers: after 64 check-ins the next start sends 65.
    EXPECT_EQ(sent_seq(posts.back()), before_stop + 1);
    EXPECT_EQ(seq_in_file(dir.path()), before_stop + 1);
  }
}

TEST(CheckInNumbers, AfterAKillTheRestartSendsNoNumberTwice) {
  // The child this test starts runs the same test: it checks in again and again until killed.
  const char* child_dir = std::getenv("VANTOLO_CHILD_DIR");
  const char* child_office = std::getenv("VANTOLO_CHILD_OFFICE");
  if (child_dir && child_office) {
    Agent agent = start_in(child_dir, child_office);
    // Never returns: the parent's kill is what ends the child.
    for (;;) agent.run_pass();
  }
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // Put into every failure message, so the random choices of a failed run can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 8; ++round) {
    // Killed at a random moment once a few check-ins went: between any two steps of one.
    const size_t kill_after = std::uniform_int_distribution<size_t>(1, 40)(random);
    // Up to 3 ms more, so the kill can fall between saving a number, sending it and handling the
    // reply.
    const auto extra =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", after " + std::to_string(kill_after) +
                 " check-ins and " + std::to_string(extra.count()) + " us");
    TempDir dir;
    FakePostOffice office;
    // Everything the child needs is made before the fork: it only execs.
    std::vector<std::string> env_text = {"VANTOLO_CHILD_DIR=" + dir.path().string(),
                                         "VANTOLO_CHILD_OFFICE=" + office.base()};
    // The rest of the environment is passed on, since the child is the same program and may need
    // it to start.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    // The pointers are taken once the list is complete: adding to it could move the strings and
    // leave earlier pointers dangling. execve also needs the null entry at the end.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // The running test binary starts itself, and the filter narrows it to this one test.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    const char* argv[] = {self.c_str(),
                          "--gtest_filter=CheckInNumbers.AfterAKillTheRestartSendsNoNumberTwice",
                          nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(self.c_str(), const_cast<char* const*>(argv), env.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The service's own record tells how far the child has come. If it never gets there, the wait
    // ends after 60 s and the count below fails.
    while (office.seen("/v1/checkin").size() < kill_after &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(extra);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Makes sure the kill ended the child. One that had failed to start or exited by itself would
    // make the round meaningless.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Must be read before the restart, which saves a new number over it.
    const uint64_t on_disk = seq_in_file(dir.path());

    Agent again = start_in(dir.path(), office.base());
    again.run_pass();
    EXPECT_EQ(again.connection().name(), "connected");
    again.stop();
    // Every number that reached the service. A check-in the child had written out before it was
    // killed may be read after the restart's, so the restart's is found as the highest: the child
    // never sends a number above the one on disk.
    std::vector<uint64_t> sorted;
    for (const auto& p : office.seen("/v1/checkin")) sorted.push_back(sent_seq(p));
    // At least the check-ins waited for and the one of the restart.
    ASSERT_GE(sorted.size(), kill_after + 1);
    std::sort(sorted.begin(), sorted.end());
    const uint64_t restart_sent = sorted.back();
    sorted.pop_back();
    // In a sorted list equal numbers stand side by side, so comparing neighbours finds any repeat.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a number twice";
    const uint64_t last_sent = sorted.back();
    // The file held the last number sent, or one more when the kill came after that number was
    // saved and before it left: that number is spent, never sent.
    EXPECT_TRUE(on_disk == last_sent || on_disk == last_sent + 1)
        << "sent " << last_sent << ", on disk " << on_disk;
    // The restart goes on from the file and not from what arrived. If the child sent up to 12 and
    // the file says 13, the restart sends 14 and 13 is never used.
    EXPECT_EQ(restart_sent, on_disk + 1);
    EXPECT_EQ(office.seen("/v1/register").size(), 1u);
  }
}

TEST(CheckInNumbers, ARefusedNumberGoesOnFromTheServicesLast) {
  struct Case {
    const char* name;
    std::vector<uint64_t> last_seqs;  // the 409 replies of the first pass, in order
    std::vector<uint64_t> sent;       // the numbers of that pass and then of one more pass
    bool first_pass_fails;
  };
  // The saved number is 50, so the first one sent is 51. A refusal naming 57 leads to 58 in the
  // same pass, and a second refusal ends that pass, leaving 59 for the next. A service that names
  // 10 can't pull the count back: 52 follows.
  const Case cases[] = {
      {"accepted", {}, {51, 52}, false},
      {"service ahead", {57}, {51, 58, 59}, false},
      {"refused twice", {57, 57}, {51, 58, 59}, true},
      {"service far ahead, past the reserved numbers", {5000}, {51, 5001, 5002}, false},
      {"service behind", {10}, {51, 52, 53}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakePostOffice office;
    {
      // A real registration gives a valid identity file to edit. The agent is stopped first, so it
      // can't write over the edit.
      Agent agent = start_in(dir.path(), office.base());
      agent.run_pass();  // registers
      agent.stop();
    }
    std::ifstream in(dir.path() / IDENTITY_FILE);
    auto id = parse_identity(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(id);
    id->seq = 50;
    ASSERT_TRUE(id->save(dir.path()));
    // Drops the requests of the preparing pass, so the numbers gathered below start with the first
    // case's check-in.
    office.forget_requests();
    for (uint64_t last : c.last_seqs) office.script_checkin({409, json{{"last_seq", last}}.dump()});
    Agent agent = start_in(dir.path(), office.base());
    agent.run_pass();
    EXPECT_EQ(agent.last_error().has_value(), c.first_pass_fails);
    if (c.first_pass_fails) {
      EXPECT_EQ(agent.last_error(), "the post office keeps refusing the check-in number");
    }
    agent.run_pass();
    std::vector<uint64_t> sent;
    for (const auto& p : office.seen("/v1/checkin")) sent.push_back(sent_seq(p));
    EXPECT_EQ(sent, c.sent);
    // While the agent runs the file may be ahead of the last number sent but never behind it.
    // After a clean stop the two must be equal.
    EXPECT_GE(seq_in_file(dir.path()), sent.back());
    EXPECT_EQ(agent.connection().name(), "connected");
    agent.stop();
    EXPECT_EQ(seq_in_file(dir.path()), sent.back());
  }
}

}  // namespace
}  // namespace vantolo::agent
