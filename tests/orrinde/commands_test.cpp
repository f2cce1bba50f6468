// The link's commands through the real dispatcher on a real till database: who may call them,
// the address and switch with their audit entries, notices, help requests against the fake
// maker's service, and the test error and crash.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>

#include "agent/updates.hpp"
#include "core/hex.hpp"
#include "link_fixture.hpp"
#include "platform/crash.hpp"
#include "support/minisign.hpp"
#include "support/scripted_server.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LinkTill;

// Calls the orrinde commands by name and reads each outcome twice: from the answer's code and
// message, and from what the call left in the till's tables, its pending reports, its log or its
// files. No agent exists until tick() has run. Tests that need one point the till at a fake
// service, or at an address nothing answers, then tick, take the agent's handle and run its passes
// by hand. The status command is then asked again after each step, since it is where the agent's
// state reaches the screen.
class LinkCommands : public LinkTill {
 protected:
  // Overriding SetUp replaces the base's, so it is called here by hand, and before set_up_shop().
  void SetUp() override {
    LinkTill::SetUp();
    set_up_shop();
  }
  // An answer that is not an object is dumped whole, so a failed comparison prints what came back
  // instead of an empty string. An object without a code gives "".
  static std::string code(const commands::Answer& a) {
    return a.value.is_object() ? a.value.value("code", "") : a.value.dump();
  }
  static std::string message(const commands::Answer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }
};

// The bodies are well formed, so a refusal can only be about who is calling. "n1" names no notice
// here, yet the answer is "forbidden" and not "not_found": access is decided before anything is
// looked up.
TEST_F(LinkCommands, ACashierIsRefusedEveryOneAndNothingChanges) {
  tick();
  sign_in_cashier();
  const std::pair<const char*, json> calls[] = {
      {"orrinde_status", json::object()},
      {"orrinde_check_in", json::object()},
      {"orrinde_reconnect", json::object()},
      {"orrinde_help", {{"message", "help"}, {"screen", "Settings"}}},
      {"orrinde_dismiss", {{"id", "n1"}}},
      {"orrinde_set_enabled", {{"enabled", false}}},
      {"orrinde_set_url", {{"url", "example.org"}}},
      {"orrinde_test", {{"kind", "error"}}},
  };
  for (const auto& [name, body] : calls) {
    auto a = call(name, body);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(code(a), "forbidden") << name;
    EXPECT_EQ(message(a), "you don't have access to that") << name;
  }
  // These counts also cover the tick before the sign-in: neither it nor any refused call may leave
  // a setting or an outbox item.
  EXPECT_EQ(number("SELECT count(*) FROM hub_settings"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox"), 0);
  // The refused orrinde_test would have queued its report here.
  EXPECT_TRUE(reports_.pending->copy(50).empty());
}

// Only the outer spaces go: "  example.org/ " is kept as "example.org/", with its slash and
// without an added scheme. Plain http passes for localhost and is refused for shop.example.org.
TEST_F(LinkCommands, TheAddressIsStoredTrimmedButNotNormalisedAndAudited) {
  struct Case {
    std::string typed;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"  example.org/ ", "example.org/"},
      {"http://shop.example.org", std::nullopt},
      {"http://localhost:8080", "http://localhost:8080"},
      {"https://post.example.org/", "https://post.example.org/"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    // Counted before each call because the rows share one database: a refusal must leave the
    // number as it was, whatever earlier rows added.
    const int64_t audits =
        number("SELECT count(*) FROM audit_log WHERE action = 'orrinde.address'");
    auto a = call("orrinde_set_url", {{"url", c.typed}});
    if (!c.stored) {
      EXPECT_FALSE(a.ok) << c.typed;
      EXPECT_EQ(code(a), "invalid");
      EXPECT_EQ(message(a),
                "that isn't a usable address: it needs https (plain http only for this computer)");
      EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'orrinde.address'"), audits);
      continue;
    }
    ASSERT_TRUE(a.ok) << c.typed << " " << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    // A blank address is stored as an empty value, not refused.
    EXPECT_EQ(text("SELECT value FROM hub_settings WHERE key = 'post_office_url'"), *c.stored);
    // The entry records the address as stored, not as typed. Sorting by rowid picks the entry this
    // call added, even when two entries carry the same time.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'orrinde.address' ORDER BY "
                   "rowid DESC LIMIT 1"),
              (json{{"url", *c.stored}}.dump()));
    EXPECT_EQ(text("SELECT entity FROM audit_log WHERE action = 'orrinde.address' ORDER BY rowid "
                   "DESC LIMIT 1"),
              "shop");
  }
  // Cleared: the status names no address of its own and the built-in one.
  auto st = call("orrinde_status");
  ASSERT_TRUE(st.ok);
  EXPECT_TRUE(st.value["customUrl"].is_null());
  EXPECT_EQ(st.value["defaultUrl"], "post.orrinde.com");

  // The switch, twice off: two entries, one value.
  ASSERT_TRUE(call("orrinde_set_enabled", {{"enabled", false}}).ok);
  // Switching off what is already off still succeeds and is audited again, so the log counts the
  // calls, not the changes.
  ASSERT_TRUE(call("orrinde_set_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'orrinde.off'"), 2);
  EXPECT_EQ(text("SELECT value FROM hub_settings WHERE key = 'enabled'"), "0");
}

TEST_F(LinkCommands, TheStatusShowsTheUpdateTheRunningAgentWorksOn) {
  testing::FakePostOffice office;
  point_at(office);
  tick();
  auto running = orrinde::agent_handle(*till_);
  ASSERT_TRUE(running);
  auto worker = running->agent.update_worker();
  ASSERT_TRUE(worker) << "the suite is built with the test key";
  // Returns a copy, since the answer it is taken from ends with the lambda. Each use asks the
  // status command afresh.
  auto update_shown = [&] {
    auto st = call("orrinde_status");
    EXPECT_TRUE(st.ok) << st.value.dump();
    return st.value["agent"]["update"];
  };
  EXPECT_EQ(update_shown(), json({{"stage", "none"}}));

  const std::string file(200'000, 'v');
  // The server's handler refers to this flag and to the file. Both are declared before the server,
  // so they outlive it.
  std::atomic<bool> cut{true};
  testing::ScriptedServer files([&](const testing::SeenRequest&) {
    if (!cut) return testing::ScriptedReply{testing::http_reply(200, file)};
    std::string whole = testing::http_reply(200, file);
    // The reply's size less the file's is the length of its head, so this keeps the head and the
    // first 1000 bytes of the body. Closing there leaves a download that has 1000 of 200,000
    // bytes.
    testing::ScriptedReply r{whole.substr(0, whole.size() - file.size() + 1000)};
    r.close = true;
    return r;
  });
  // The hash and signature come from signed_bytes, while the address and size are always those of
  // the served file. Passing other bytes therefore makes an offer that agrees with itself but not
  // with what is downloaded.
  auto offer = [&](const std::string& version, const std::string& signed_bytes) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(), d);
    return json{{"version", version},
                {"url", files.base() + "/f"},
                {"sha256", core::hex_encode(std::span<const uint8_t>(d, 32))},
                {"size", file.size()},
                {"signature", testing::offer_signature(signed_bytes)},
                {"notes", "faster"}};
  };

  // Cut part-way: downloading, with why it is not moving on.
  agent::receive_offer(*worker, offer("1.2.0", file), false);
  agent::update_pass(*worker, false);
  auto downloading = update_shown();
  // Keys are collected in the order the answer holds them, so the comparison fixes the fields'
  // order as well as their presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : downloading.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "version", "rollback", "done", "total",
                                            "notes", "waiting"}));
  EXPECT_EQ(downloading["stage"], "downloading");
  EXPECT_EQ(downloading["version"], "1.2.0");
  EXPECT_EQ(downloading["total"], file.size());
  EXPECT_EQ(downloading["done"], 1000);
  ASSERT_TRUE(downloading["waiting"].is_string()) << downloading.dump();
  // Only the ending is compared, as the text before it depends on how the connection failed.
  EXPECT_TRUE(downloading["waiting"].get<std::string>().ends_with(": trying again soon"));

  // A file that is not the one signed: failed, with the reason.
  cut = false;
  // The other bytes have the served file's length, so the size matches and only the hash and
  // signature can give the file away.
  agent::receive_offer(*worker, offer("1.3.0", std::string(file.size(), 'x')), false);
  agent::update_pass(*worker, false);
  auto failed = update_shown();
  EXPECT_EQ(failed["stage"], "failed");
  EXPECT_EQ(failed["version"], "1.3.0");
  EXPECT_TRUE(failed["reason"].is_string());
  // Stage, version and reason are all there is: the progress and notes of a download are gone.
  EXPECT_EQ(failed.size(), 3u);

  // The right file: ready.
  agent::receive_offer(*worker, offer("1.4.0", file), false);
  agent::update_pass(*worker, false);
  // Comparing the dumped text fixes the order and the exact set of fields: "done", "total" and
  // "waiting" must no longer appear.
  EXPECT_EQ(
      update_shown().dump(),
      R"({"stage":"ready","version":"1.4.0","rollback":false,"notes":"faster","changes_database":false})");
}

// The middle case is the telling one: the identity file exists, but the service never heard from
// the agent, so the status must not say the till moved away. The file alone proves nothing.
TEST_F(LinkCommands, OnlyATillWhoseAgentRegisteredIsToldAnotherComputerTalksNow) {
  struct Case {
    const char* name;
    bool agent_started;  // an agent ran here, making the identity file
    bool registered;     // and reached the maker's service
    bool moved_away;
  };
  const Case cases[] = {
      {"never ran an agent", false, false, false},
      {"an agent that never reached the service", true, false, false},
      {"an agent that registered", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one till. Leaving the shop lets the next tick start an agent again, and
    // removing the identity file keeps one case's registration from counting in the next.
    exec("DELETE FROM sync_state");
    fs::remove(dir_.path() / "hub-agent.json");
    testing::FakePostOffice office;
    point_at(office);
    if (c.agent_started) {
      tick();
      auto running = orrinde::agent_handle(*till_);
      ASSERT_TRUE(running);
      // The tick only starts the agent; the pass is what registers it. Without the pass the
      // service has seen no registration, which the count below checks.
      if (c.registered) running->agent.run_pass();
      ASSERT_TRUE(fs::exists(dir_.path() / "hub-agent.json"));
      EXPECT_EQ(office.seen("/v1/register").size(), c.registered ? 1u : 0u);
    }
    // The till joins a shop: the next tick stops its agent.
    exec("INSERT INTO sync_state (key, value) VALUES ('server_url', 'http://192.0.2.7:8787'), "
         "('token', 'tok')");
    tick();
    auto st = call("orrinde_status");
    ASSERT_TRUE(st.ok) << st.value.dump();
    EXPECT_EQ(st.value["thisDeviceTalks"], false);
    EXPECT_TRUE(st.value["agent"].is_null());
    // By now the agent is gone in all three cases, so the answer has to come from what it left
    // behind.
    EXPECT_EQ(st.value["movedAway"], c.moved_away);
  }
}

// The older notice is inserted first, so a list in insertion order would fail the check for newest
// first.
TEST_F(LinkCommands, ANoticeIsDismissedOnceAndTheStatusListsItNewestFirst) {
  exec("INSERT INTO hub_notices (id, text, received_at) VALUES ('old', 'Earlier', "
       "'2026-01-01T00:00:00.000Z'), ('n1', 'Hello', '2026-02-01T00:00:00.000Z')");
  auto first = call("orrinde_dismiss", {{"id", "n1"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_TRUE(first.value.is_null());
  // Kept to show later that a second dismissal does not move the time of the first.
  const std::string when = text("SELECT dismissed_at FROM hub_notices WHERE id = 'n1'");
  // A notice already dismissed and one that never existed get the same answer.
  for (const char* id : {"n1", "missing"}) {
    auto again = call("orrinde_dismiss", {{"id", id}});
    EXPECT_EQ(code(again), "not_found") << id;
    EXPECT_EQ(message(again), "message not found") << id;
  }
  EXPECT_EQ(text("SELECT dismissed_at FROM hub_notices WHERE id = 'n1'"), when);

  auto st = call("orrinde_status");
  ASSERT_TRUE(st.ok) << st.value.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : st.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"thisDeviceTalks", "movedAway", "enabled", "agent",
                                            "customUrl", "defaultUrl", "notices", "onPhone"}));
  // A dismissed notice stays in the list, marked, and keeps its place by time.
  EXPECT_EQ(
      st.value["notices"].dump(),
      R"([{"id":"n1","text":"Hello","receivedAt":"2026-02-01T00:00:00.000Z","dismissed":true},)"
      R"({"id":"old","text":"Earlier","receivedAt":"2026-01-01T00:00:00.000Z","dismissed":false}])");
  EXPECT_TRUE(st.value["agent"].is_null());  // no tick yet
}

TEST_F(LinkCommands, HelpSaysWhenItGoesAndTheNextCheckInCarriesItWithTheLastErrors) {
  // No agent yet.
  auto early = call("orrinde_help", {{"message", "printer"}});
  // A valid message is used, so the refusal can only come from the missing agent.
  EXPECT_EQ(message(early),
            "the Orrinde connection hasn't started on this computer yet; try again in a moment");

  testing::FakePostOffice office;
  point_at(office);
  tick();
  auto running = orrinde::agent_handle(*till_);
  ASSERT_TRUE(running);
  // Logged before help is asked for, so that the request has an error to carry.
  core::log_for("vantolo_lib::printing").error("paper out");

  EXPECT_EQ(message(call("orrinde_help", {{"message", "   "}})), "say what went wrong");

  // Never checked in: "now"; the item goes with the check-in that follows.
  auto now = call("orrinde_help", {{"message", "the printer stopped"}, {"screen", "Settings"}});
  ASSERT_TRUE(now.ok) << now.value.dump();
  EXPECT_EQ(now.value, json({{"goes", "now"}}));
  // The item waits in the outbox before any pass runs, and the blank message refused above added
  // none.
  EXPECT_EQ(number("SELECT count(*) FROM hub_outbox WHERE kind = 'help'"), 1);
  running->agent.run_pass();
  auto checkins = office.seen("/v1/checkin");
  ASSERT_EQ(checkins.size(), 1u);
  json help;
  const json body = json::parse(checkins[0].body);
  // Should no item be a help request, help stays null and the assertion below prints the whole
  // check-in.
  for (const auto& it : body["items"])
    if (it["kind"] == "help") help = it["data"];
  ASSERT_TRUE(help.is_object()) << checkins[0].body;
  EXPECT_EQ(help["message"], "the printer stopped");
  EXPECT_EQ(help["screen"], "Settings");
  EXPECT_EQ(help["version"], "1.1.0");
  ASSERT_EQ(help["errors"].size(), 1u);
  EXPECT_TRUE(
      help["errors"][0].get<std::string>().ends_with("vantolo: vantolo_lib::printing: paper out"))
      << help["errors"][0];

  // Just checked in: "next". Offline: "online". Switched off: "off".
  EXPECT_EQ(call("orrinde_help", {{"message", "again"}}).value, json({{"goes", "next"}}));
  auto status = call("orrinde_status");
  EXPECT_EQ(status.value["agent"]["state"], "connected");
  // A bound rather than an exact figure, as time passes between the check-in and the question.
  EXPECT_GT(status.value["agent"]["check_in_now_in"].get<int>(), 290);
  // Nothing is expected to listen on port 1, so the pass fails to connect. That failed pass is
  // what turns "next" into "online".
  exec("UPDATE hub_settings SET value = 'http://127.0.0.1:1' WHERE key = 'post_office_url'");
  running->agent.run_pass();
  EXPECT_EQ(call("orrinde_help", {{"message", "again"}}).value, json({{"goes", "online"}}));
  // The address is still the unreachable one, so "off" here shows that the switch outranks being
  // offline.
  ASSERT_TRUE(call("orrinde_set_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(call("orrinde_help", {{"message", "again"}}).value, json({{"goes", "off"}}));
  EXPECT_EQ(call("orrinde_status").value["agent"]["state"], "off");
  EXPECT_EQ(message(call("orrinde_check_in")), "Connect to Orrinde is switched off");
}

// Orrinde out of reach is said at the till in the shop's words; what the network said stays in
// the log, once for each change of it, not once for each try.
TEST_F(LinkCommands, OrrindeOutOfReachIsSaidInTheShopsWordsAndTheLogKeepsTheNetworksOwn) {
  exec("INSERT INTO hub_settings (key, value) VALUES ('post_office_url', 'http://127.0.0.1:1')");
  tick();
  auto running = orrinde::agent_handle(*till_);
  ASSERT_TRUE(running);
  // Two failing passes with the same cause: with only one, a log line written at each try would go
  // unnoticed.
  running->agent.run_pass();
  running->agent.run_pass();
  ASSERT_TRUE(running->agent.last_error().has_value());
  ASSERT_TRUE(running->agent.last_error()->starts_with("can't reach the post office: "));

  auto status = call("orrinde_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  // The status replaces the agent's own words, which start with "can't reach the post office: ",
  // by a fixed sentence.
  EXPECT_EQ(status.value["agent"]["last_error"],
            "couldn't reach Orrinde Paxwell over the internet: check this computer's connection. "
            "Vantolo tries again by itself.");
  const std::string said = log();
  const std::string kept = "Orrinde: a check-in failed: " + *running->agent.last_error();
  const auto first = said.find(kept);
  EXPECT_NE(first, std::string::npos) << said;
  // The search resumes one character past the first find, so any hit is a second entry. If there
  // was no first, npos + 1 wraps to 0 and the whole log is searched again, leaving the check above
  // as the one that fails.
  EXPECT_EQ(said.find(kept, first + 1), std::string::npos) << "logged at each try:\n" << said;

  // Another problem is shown as the agent words it.
  testing::FakePostOffice office;
  // The service now answers, but with a 500: a problem that is not one of reach, so the fixed
  // sentence must not be used.
  office.script_register({500, R"({"error":"the service is down for a moment"})"});
  point_at(office);
  running->agent.run_pass();
  status = call("orrinde_status");
  EXPECT_NE(status.value["agent"]["last_error"], json(nullptr));
  // Compared with the agent's own text, so the test requires it to pass through unchanged without
  // fixing its wording.
  EXPECT_EQ(status.value["agent"]["last_error"], json(*running->agent.last_error()));
}

TEST_F(LinkCommands, TheTestErrorIsQueuedOnceAnHourAndTheTestCrashEndsOnlyItsThread) {
  ASSERT_TRUE(call("orrinde_test", {{"kind", "error"}}).ok);
  // The second call also succeeds but adds no report: the limit is kept silently, and the caller
  // is not told.
  ASSERT_TRUE(call("orrinde_test", {{"kind", "error"}}).ok);
  auto queued = reports_.pending->copy(50);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].report["message"], "test error from Settings → Orrinde connection");
  // The kind is matched by case, so "Crash" is refused and no thread is started.
  EXPECT_EQ(message(call("orrinde_test", {{"kind", "Crash"}})), "kind must be error or crash");

  // Must come before the crash is asked for: it names the folder where the record is looked for
  // below.
  platform::install_crash_handler(dir_.path(), "1.1.0");
  auto crash = call("orrinde_test", {{"kind", "crash"}});
  ASSERT_TRUE(crash.ok) << crash.value.dump();
  EXPECT_TRUE(crash.value.is_null());
  // Read straight after the answer, so the record must be complete by the time the command
  // returns. Parsing the whole file as one value also fails if it holds a second record.
  auto line = json::parse(testing::read_file(dir_.path() / "hub-agent-crash.json"));
  EXPECT_EQ(line["thread"], "orrinde-test-crash");
  EXPECT_EQ(line["message"], "test crash from Settings → Orrinde connection");
  // The program runs on.
  EXPECT_TRUE(call("orrinde_status").ok);
}

}  // namespace
}  // namespace vantolo
