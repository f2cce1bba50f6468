// The agent's updates against a fake maker's service and a fake file server on loopback that
// serves installers signed with the test key: the offer taken at a check-in, a cut download
// resumed, the installer checked, the outcome reported at the next check-in; nothing that
// fails the check ever becomes ready; the install marker's verdict at the next start.
#include "agent/updates.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/agent_fixture.hpp"
#include "agent/fakes.hpp"
#include "core/hex.hpp"
#include "platform/disk.hpp"
#include "support/fifo_gate.hpp"
#include "support/minisign.hpp"
#include "support/scripted_server.hpp"

namespace vantolo::agent {
namespace {

using json = nlohmann::json;
using vantolo::testing::http_reply;
using vantolo::testing::ScriptedReply;
using vantolo::testing::ScriptedServer;
using vantolo::testing::SeenRequest;
using vantolo::testing::SignOptions;
namespace fs = std::filesystem;

std::string pattern(size_t n, char salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509 + salt) % 256);
  return s;
}

std::string sha_hex(std::string_view bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return core::hex_encode(std::span<const uint8_t>(d, 32));
}

std::string range_of(const SeenRequest& r) {
  for (const auto& [n, v] : r.headers) {
    if (n == "Range") return v;
  }
  return "";
}

// The whole file promised and only `cut` bytes sent before the connection drops.
ScriptedReply cut_reply(const std::string& file, size_t cut) {
  std::string whole = http_reply(200, file);
  ScriptedReply r{whole.substr(0, whole.size() - file.size() + cut)};
  r.close = true;
  return r;
}

ScriptedReply part_reply(const std::string& file, size_t from, size_t stated) {
  return ScriptedReply{http_reply(
      206, file.substr(from),
      {{"Content-Range", "bytes " + std::to_string(stated) + "-" + std::to_string(file.size() - 1) +
                             "/" + std::to_string(file.size())}})};
}

class UpdatesTest : public AgentFixture {
 protected:
  Agent start(std::string version = "1.1.0") {
    AgentConfig cfg = config();
    cfg.version = std::move(version);
    cfg.update_key = vantolo::testing::update_key();
    return start_with(cfg);
  }
  json offer_data(const std::string& version, const std::string& signed_bytes, size_t size,
                  const std::string& sha, const std::string& url, const SignOptions& sign = {}) {
    return {{"version", version},
            {"url", url},
            {"sha256", sha},
            {"size", size},
            {"signature", vantolo::testing::offer_signature(signed_bytes, sign)},
            {"notes", "<b>Faster</b> receipts"}};
  }
  // Update passes, moving the clock past any retry, until the stage settles or n passes ran.
  UpdateStage drive(Agent& agent, int n) {
    auto w = agent.update_worker();
    for (int i = 0; i < n; ++i) {
      auto st = agent.update_status();
      if (st.kind == UpdateStage::Kind::Ready || st.kind == UpdateStage::Kind::Failed) break;
      update_pass(*w, false);
      clock.advance(3600);
    }
    return agent.update_status();
  }
  std::vector<json> results() {
    std::vector<json> out;
    for (const auto& r : outbox->rows()) {
      if (r.kind == "update_result") out.push_back(json::parse(r.data));
    }
    return out;
  }
};

TEST_F(UpdatesTest, ACutDownloadResumesBecomesReadyAndTheNextCheckInSaysSo) {
  const std::string file = pattern(1 << 20);
  const size_t cut = 400 * 1024;
  std::atomic<int> asked{0};
  ScriptedServer files([&](const SeenRequest& r) {
    int n = ++asked;
    if (range_of(r).empty()) return cut_reply(file, cut);
    // The first resume is answered at the wrong place: not written, not a failure.
    if (n == 2) return part_reply(file, 1000, 1000);
    return part_reply(file, cut, cut);
  });
  Agent agent = start();
  office.give_instruction({{"id", "u-1"},
                           {"kind", "update.available"},
                           {"data", offer_data("1.2.0", file, file.size(), sha_hex(file),
                                               files.base() + "/vantolo-1.2.0-setup.exe")}});
  agent.run_pass();
  auto st = agent.update_status();
  ASSERT_EQ(st.kind, UpdateStage::Kind::Downloading);
  EXPECT_EQ(st.total, file.size());

  st = drive(agent, 8);
  ASSERT_EQ(st.kind, UpdateStage::Kind::Ready) << st.reason.value_or("");
  EXPECT_EQ(st.notes, "<b>Faster</b> receipts");
  auto seen = files.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(range_of(seen[0]), "");
  EXPECT_EQ(range_of(seen[1]), "bytes=409600-");
  EXPECT_EQ(range_of(seen[2]), "");  // the wrong part dropped what was there
  EXPECT_EQ(range_of(seen[3]), "bytes=409600-");
  auto setup = dir.path() / "updates" / "vantolo-1.2.0-setup.exe";
  EXPECT_EQ(vantolo::testing::read_whole(setup), file);
  EXPECT_FALSE(fs::exists(setup.string() + ".part"));
  auto saved = json::parse(vantolo::testing::read_whole(dir.path() / "updates" / "update.json"));
  EXPECT_EQ(saved["ready"], true);
  EXPECT_EQ(saved["offer"]["version"], "1.2.0");

  clock.advance(900);
  agent.run_pass();
  auto checkin = json::parse(office.seen("/v1/checkin").back().body);
  std::vector<std::string> stages;
  for (const auto& item : checkin["items"]) {
    if (item["kind"] == "update_result") stages.push_back(item["data"]["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"offered", "downloaded"}));

  // A restart keeps the ready update; one that runs 1.2.0 drops it and its files.
  stop_all();
  EXPECT_EQ(start().update_status().kind, UpdateStage::Kind::Ready);
  stop_all();
  EXPECT_EQ(start("1.2.0").update_status().kind, UpdateStage::Kind::None);
  EXPECT_FALSE(fs::exists(setup));
  EXPECT_FALSE(fs::exists(dir.path() / "updates" / "update.json"));
}

TEST_F(UpdatesTest, NothingThatFailsTheCheckBecomesReady) {
  const std::string file = pattern(300'000);
  std::string tampered = file;
  tampered[123'456] ^= 0x40;
  struct Case {
    const char* name;
    std::string served;     // what the file server sends
    std::string signed_as;  // what the signature covers
    std::string sha;        // the offer's sha256
    SignOptions sign;
    bool rollback;
    std::string reason;  // the failure recorded; empty: not failed, only never ready
  };
  const Case cases[] = {
      {"tampered package",
       tampered,
       file,
       sha_hex(file),
       {},
       false,
       "the file's sha256 doesn't match"},
      {"tampered package, sha256 to fit",
       tampered,
       file,
       sha_hex(tampered),
       {},
       false,
       "the signature does not match"},
      {"signed by another key",
       file,
       file,
       sha_hex(file),
       {.key = "other"},
       false,
       "the signature is in a form this app doesn't accept"},
      {"rollback with a bad signature",
       file,
       file,
       sha_hex(file),
       {.break_global = true},
       true,
       "the signature does not match"},
      {"truncated download", file.substr(0, 200'000), file, sha_hex(file), {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_all();
    fs::remove_all(dir.path() / "updates");
    outbox->clear();
    ScriptedServer files([&](const SeenRequest&) {
      if (c.served.size() < file.size())
        return cut_reply(c.served + std::string(1, '\0'), c.served.size());
      return ScriptedReply{http_reply(200, c.served)};
    });
    Agent agent = start();
    auto w = agent.update_worker();
    auto data = offer_data(c.rollback ? "1.0.0" : "1.2.0", c.signed_as, file.size(), c.sha,
                           files.base() + "/f", c.sign);
    ASSERT_EQ(receive_offer(*w, data, c.rollback).kind, InstructionOutcome::Kind::Done);
    auto st = drive(agent, 4);
    EXPECT_NE(st.kind, UpdateStage::Kind::Ready);
    EXPECT_FALSE(fs::exists(w->setup_path(c.rollback ? "1.0.0" : "1.2.0")));
    if (c.reason.empty()) {
      EXPECT_EQ(st.kind, UpdateStage::Kind::Downloading);
      EXPECT_EQ(st.reason, "the download stopped early: trying again soon");
      continue;
    }
    ASSERT_EQ(st.kind, UpdateStage::Kind::Failed);
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_FALSE(fs::exists(w->part_path(st.version)));
    EXPECT_FALSE(fs::exists(dir.path() / "updates" / "update.json"));
    auto items = results();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back(),
              (json{{"reason", c.reason}, {"stage", "failed"}, {"version", st.version}}));
  }
}

TEST_F(UpdatesTest, AnOfferFromOutsideIsCheckedAndJudgedBeforeAnyByte) {
  ASSERT_FALSE(fs::exists(dir.path() / "updates"));
  Agent agent = start();
  // The updates folder is there from the start, before any offer.
  EXPECT_TRUE(fs::is_directory(dir.path() / "updates"));
  auto w = agent.update_worker();
  const std::string file = pattern(100);
  auto good = offer_data("1.2.0", file, file.size(), sha_hex(file), "https://dl.example.org/f");
  auto bad_url = good;
  bad_url["url"] = "http://localhost.example.org/f";
  auto out = receive_offer(*w, bad_url, false);
  EXPECT_EQ(out.kind, InstructionOutcome::Kind::Refused);
  EXPECT_EQ(out.reason, "the offer's download address isn't https");
  EXPECT_EQ(results().back(), (json{{"reason", "the offer's download address isn't https"},
                                    {"stage", "failed"},
                                    {"version", "1.2.0"}}));
  EXPECT_EQ(agent.update_status().kind, UpdateStage::Kind::None);

  ASSERT_EQ(receive_offer(*w, good, false).kind, InstructionOutcome::Kind::Done);
  EXPECT_EQ(agent.update_status().version, "1.2.0");
  // A rollback to exactly the running version withdraws what is pending.
  auto back = good;
  back["version"] = "1.1";
  receive_offer(*w, back, true);
  EXPECT_EQ(agent.update_status().kind, UpdateStage::Kind::None);
  EXPECT_FALSE(fs::exists(dir.path() / "updates" / "update.json"));
}

// The state file is written outside the worker's lock: while the write of a new offer waits on
// the disk (here on a pipe in place of its temporary file), the status is answered.
TEST_F(UpdatesTest, TheStatusIsAnsweredWhileTheStateFileIsWritten) {
  Agent agent = start();
  auto w = agent.update_worker();
  vantolo::testing::FifoGate gate(dir.path() / "updates" / "update.tmp");
  const std::string file = pattern(100);
  auto offer = offer_data("1.2.0", file, file.size(), sha_hex(file), "https://dl.example.org/f");
  std::promise<pid_t> tid;
  std::thread taking([&] {
    tid.set_value(vantolo::testing::FifoGate::this_thread_id());
    receive_offer(*w, offer, false);
  });
  vantolo::testing::FifoGate::wait_until_held(tid.get_future().get());
  auto st = agent.update_status();
  EXPECT_EQ(st.kind, UpdateStage::Kind::Downloading);
  EXPECT_EQ(st.version, "1.2.0");
  auto written = json::parse(gate.release_writer());
  taking.join();
  EXPECT_EQ(written["offer"]["version"], "1.2.0");
  EXPECT_EQ(written["ready"], false);
}

TEST_F(UpdatesTest, AnOfferPastTheSizeBoundIsRefusedAndADownloadKeepsTheDisksFreeSpace) {
  const std::string file = pattern(4 << 20);
  const fs::path filler = dir.path() / "filler";
  std::atomic<int> asked{0};
  std::atomic<bool> fill{false};
  ScriptedServer files([&](const SeenRequest& r) {
    ++asked;
    // Another program takes a large share of the disk while the download runs.
    if (fill.exchange(false)) {
      int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
      EXPECT_EQ(::posix_fallocate(fd, 0, off_t{3} << 30), 0);
      ::close(fd);
    }
    if (range_of(r).empty()) return ScriptedReply{http_reply(200, file)};
    const size_t from = std::stoull(range_of(r).substr(6));
    return part_reply(file, from, from);
  });
  const std::string url = files.base() + "/vantolo-1.2.0-setup.exe";
  auto free_now = [&] { return platform::free_bytes_available(dir.path()).value_or(0); };
  ASSERT_GT(free_now(), uint64_t{6} << 30) << "the test needs 6 GiB free on its disk";

  // A file that claims a terabyte is refused before any byte.
  AgentConfig cfg = config();
  cfg.update_key = vantolo::testing::update_key();
  Agent agent = start_with(cfg);
  auto huge = offer_data("1.2.0", file, 1'000'000'000'000, sha_hex(file), url);
  auto out = receive_offer(*agent.update_worker(), huge, false);
  EXPECT_EQ(out.kind, InstructionOutcome::Kind::Refused);
  EXPECT_EQ(out.reason, "the offer's file is larger than 1 GiB");
  EXPECT_EQ(results().back()["stage"], "failed");
  EXPECT_EQ(agent.update_status().kind, UpdateStage::Kind::None);

  struct Case {
    const char* name;
    int64_t left_over;  // the free space the download must leave, against what is free now
    bool disk_fills;    // another program takes 3 GiB once the download starts
    bool any_byte;      // whether the download starts at all
  };
  const Case cases[] = {
      {"the file would leave less than the bound", int64_t{1} << 30, false, false},
      {"the disk fills while it downloads", -(int64_t{1} << 30), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_all();
    fs::remove_all(dir.path() / "updates");
    asked = 0;
    AgentConfig bounded = config();
    bounded.update_key = vantolo::testing::update_key();
    bounded.update_min_free = static_cast<uint64_t>(static_cast<int64_t>(free_now()) + c.left_over);
    Agent a = start_with(bounded);
    fill = c.disk_fills;
    ASSERT_EQ(receive_offer(*a.update_worker(),
                            offer_data("1.2.0", file, file.size(), sha_hex(file), url), false)
                  .kind,
              InstructionOutcome::Kind::Done);
    update_pass(*a.update_worker(), false);
    auto st = a.update_status();
    ASSERT_EQ(st.kind, UpdateStage::Kind::Downloading);
    EXPECT_EQ(st.reason, "not enough free disk space for the update: trying again soon");
    EXPECT_EQ(asked.load() > 0, c.any_byte);
    const uint64_t kept = fs::exists(a.update_worker()->part_path("1.2.0"))
                              ? fs::file_size(a.update_worker()->part_path("1.2.0"))
                              : 0;
    EXPECT_LT(kept, file.size());
    EXPECT_EQ(kept > 0, c.any_byte);
    // Room again: the download goes on from what it kept and becomes ready.
    fs::remove(filler);
    stop_all();
    AgentConfig roomy = config();
    roomy.update_key = vantolo::testing::update_key();
    Agent again = start_with(roomy);
    EXPECT_EQ(drive(again, 5).kind, UpdateStage::Kind::Ready);
  }
}

TEST_F(UpdatesTest, TheInstallMarkerTellsTheNextStartHowTheInstallationEnded) {
  auto record = dir.path() / "argv.txt";
  auto installer = dir.path() / "vantolo-1.2.0-setup.exe";
  std::ofstream(installer) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << "'\n";
  struct Case {
    const char* restart_version;
    json want;
  };
  const Case cases[] = {
      {"1.2", {{"from", "1.1.0"}, {"stage", "installed"}, {"version", "1.2.0"}}},
      {"1.1.0",
       {{"reason",
         "the installer didn't finish: still on 1.1.0 (was the installer stopped before it "
         "ended?)"},
        {"stage", "failed"},
        {"version", "1.2.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart_version);
    stop_all();
    fs::remove(record);
    Agent agent = start();
    outbox->clear();  // the version change of the case before is not this case's
    ASSERT_TRUE(agent.install_update("1.2.0", installer));
    auto marker = dir.path() / "updates" / "installing.json";
    EXPECT_EQ(vantolo::testing::read_whole(marker),
              "{\n  \"from\": \"1.1.0\",\n  \"to\": \"1.2.0\"\n}");
    // The installer's shell makes the file before its printf writes into it.
    auto written = [&] {
      std::error_code ec;
      auto size = fs::file_size(record, ec);
      return !ec && size > 0;
    };
    for (int i = 0; i < 500 && !written(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vantolo::testing::read_whole(record), "/P|/UPDATE|/R|");
    stop_all();
    start(c.restart_version);
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0], c.want);
    EXPECT_FALSE(fs::exists(marker));
  }

  // An installer that cannot start leaves no marker behind.
  stop_all();
  Agent agent = start();
  auto r = agent.install_update("1.2.0", dir.path() / "gone-setup.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "the update file has gone missing");
  EXPECT_FALSE(fs::exists(dir.path() / "updates" / "installing.json"));
}

}  // namespace
}  // namespace vantolo::agent
