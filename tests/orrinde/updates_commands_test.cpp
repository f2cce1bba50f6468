// The Updates card's rows on a till without the agent, over a real encrypted database: the kept
// update reported, the refusals in their order, a tampered installer never started, and an
// install that copies the records, writes its audit entry, starts exactly the checked
// installer (a script that records its arguments) and asks the loop to end; and, there and
// where the agent runs, a copy of the records or an installer that fails refused in its words.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "agent/updates.hpp"
#include "app/link/offer.hpp"
#include "core/hex.hpp"
#include "link_fixture.hpp"
#include "orrinde/running_agent.hpp"
#include "orrinde/updates.hpp"
#include "platform/test_gate.hpp"
#include "support/fifo_gate.hpp"
#include "support/minisign.hpp"
#include "support/scripted_server.hpp"

namespace vantolo::testing {
namespace {

namespace fs = std::filesystem;

// This program's folder of test gates, opened before any thread runs.
const bool GATES_OPENED = !test_gates().empty();

std::string message(const commands::Answer& a) {
  return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
}

// Stands in for this till's fetch thread: records set by the test, pauses counted.
class CardFetchRecorder final : public app::TillUpdateFetch {
 public:
  std::optional<app::TillUpdateProgress> progress() const override { return progress_; }
  std::optional<app::TillUpdateFailure> failure() const override { return failure_; }
  bool start(app::TillFetchSettings) override { return false; }
  void join() override {}
  void pause() override { ++pauses_; }
  void resume() override { ++resumes_; }

  std::optional<app::TillUpdateProgress> progress_;
  std::optional<app::TillUpdateFailure> failure_;
  std::atomic<int> pauses_{0};
  std::atomic<int> resumes_{0};
};

class UpdateCommands : public LinkTill {
 protected:
  void SetUp() override {
    LinkTill::SetUp();
    till_->shared().services().updates.set_installer_quit([this] { ++quits_; });
    record_ = dir_.path() / "installer-argv.txt";
  }
  // An installer that records its arguments in `record_`.
  std::string recording_script() const {
    return "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + record_.string() + "'\n";
  }
  // Keeps in "shop-update" an installer (the recording script unless given) signed by the test
  // key, as a fetch would.
  std::string keep(const std::string& version, bool rollback = false,
                   std::optional<std::string> installer = std::nullopt) {
    std::string script = installer ? *installer : recording_script();
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), d);
    core::Offer offer{version,
                      "http://127.0.0.1:1/f",
                      offer_signature(script),
                      core::hex_encode(std::span<const uint8_t>(d, 32)),
                      script.size(),
                      "<script>alert(1)</script>\nfaster",
                      false,
                      rollback};
    auto folder = dir_.path() / app::SHOP_UPDATE_FOLDER;
    fs::create_directories(folder);
    auto source = dir_.path() / "download.part";
    std::ofstream(source, std::ios::binary) << script;
    EXPECT_TRUE(app::stage_update_for_tills(dir_.path(), offer, source, true));
    return (folder / app::installer_name(version)).string();
  }
  // Has the agent that runs here download `installer` as the ready update `version`, signed by
  // the test key.
  void ready_in_agent(const std::string& version, const std::string& installer) {
    auto running = orrinde::agent_handle(*till_);
    ASSERT_TRUE(running) << "no agent runs here";
    auto worker = running->agent.update_worker();
    ASSERT_TRUE(worker) << "the suite is built with the test key";
    ScriptedServer files([&](const SeenRequest&) {
      ScriptedReply r;
      r.bytes = http_reply(200, installer);
      return r;
    });
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(installer.data()), installer.size(), d);
    core::Json offer = {{"version", version},
                        {"url", files.base() + "/f"},
                        {"sha256", core::hex_encode(std::span<const uint8_t>(d, 32))},
                        {"size", installer.size()},
                        {"signature", offer_signature(installer)},
                        {"notes", "faster"}};
    agent::receive_offer(*worker, offer, false);
    agent::update_pass(*worker, false);
    ASSERT_EQ(running->agent.update_status().kind, agent::UpdateStage::Kind::Ready);
  }

  // A copy of the records that cannot be made, and an installer that does not start: each is
  // refused ("invalid") in a sentence the user can act on; nothing is started, the program goes
  // on, and the log keeps what failed. `ready` makes the version with that installer ready.
  void expect_refusals_in_their_words(
      const std::function<void(const std::string&, const std::string&)>& ready) {
    set_up_shop();
    sign_in_cashier();
    struct Case {
      const char* what;
      const char* version;
      std::string installer;
      bool copy_fails;
      std::string message;  // the whole message, or its start when it ends with ": "
      int64_t audits;       // entries of installs written by then
      std::string logged;
    };
    const Case cases[] = {
        {"the copy of the records fails", "1.2.0", recording_script(), true,
         "the copy of the records before the update failed, so nothing was installed: file "
         "error: ",
         0, "the copy of the records before the update failed: file error: "},
        {"the installer does not start", "1.3.0", "\x7fgarbage that is no program", false,
         "the computer couldn't start the installer (code 8)", 1,
         "the installer of Vantolo 1.3.0 didn't start: the computer couldn't start the installer "
         "(code 8)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ready(c.version, c.installer);
      fs::remove_all(dir_.path() / "backups");
      // A file where the copies' folder goes: the copy cannot be made.
      if (c.copy_fails) std::ofstream(dir_.path() / "backups") << "not a folder";
      auto failed = call("install_update", {{"saleOpen", false}});
      ASSERT_FALSE(failed.ok);
      EXPECT_EQ(failed.value["code"], "invalid");
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(message(failed).starts_with(c.message)) << message(failed);
        EXPECT_GT(message(failed).size(), c.message.size()) << "the reason is missing";
      } else {
        EXPECT_EQ(message(failed), c.message);
      }
      EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action LIKE 'update.%'"), c.audits);
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
      EXPECT_FALSE(fs::exists(record_));
      EXPECT_FALSE(fs::exists(dir_.path() / "updates" / "installing.json"));
    }
    EXPECT_EQ(quits_, 0);
  }
  std::atomic<int> quits_{0};
  fs::path record_;
  TempDir other_dir_;
};

TEST_F(UpdateCommands, AKeptUpdateIsReportedAndInstalledOnlyWhenItApplies) {
  set_up_shop();
  sign_in_cashier();
  auto none = call("update_status");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(
      none.value.dump(),
      R"({"stage":"none","version":null,"notes":"","changesDatabase":false,"rollback":false,"done":0,"total":0,"reason":null,"fromMainComputer":false,"cannot":null,"running":"1.1.0"})");

  struct Case {
    const char* version;
    bool rollback;
    const char* stage;
  };
  const Case cases[] = {{"1.1.0", false, "none"},
                        {"1.0.9", false, "none"},
                        {"1.0.9", true, "ready"},
                        {"1.2.0", false, "ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.rollback ? " rollback" : ""));
    keep(c.version, c.rollback);
    auto st = call("update_status");
    EXPECT_EQ(st.value["stage"], c.stage);
    if (std::string(c.stage) == "none") {
      EXPECT_EQ(message(call("install_update", {{"saleOpen", false}})),
                "there is no update ready on this till");
    } else {
      EXPECT_EQ(st.value["fromMainComputer"], true);
      EXPECT_EQ(st.value["notes"], "<script>alert(1)</script>\nfaster");
    }
  }
  // An open sale comes first, whatever else.
  EXPECT_EQ(message(call("install_update", {{"saleOpen", true}})),
            "finish the sale on this till first (or set it aside), then install");

  // A changed installer is never started, and the kept files stay.
  std::string installer = keep("1.2.0");
  {
    std::fstream f(installer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f.put('X');
  }
  EXPECT_EQ(message(call("install_update", {{"saleOpen", false}})),
            "the update failed its check, so it wasn't installed: the file's sha256 doesn't match");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action LIKE 'update.%'"), 0);

  // The real thing.
  keep("1.2.0");
  auto done = call("install_update", {{"saleOpen", false}});
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, "1.2.0");
  for (int i = 0; i < 500 && !fs::exists(record_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record_);
  std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The checked file itself: a private link made before the check, under the installer's own
  // name, which no later staging of "shop-update" can replace.
  EXPECT_TRUE(argv.ends_with("/shop-update/installing/vantolo-1.2.0-setup.exe|/P|/UPDATE|/R|"))
      << argv;
  auto detail = core::Json::parse(
      text("SELECT detail FROM audit_log WHERE action = 'update.install' AND entity = 'shop'"));
  EXPECT_EQ(detail["from"], "1.1.0");
  EXPECT_EQ(detail["to"], "1.2.0");
  ASSERT_TRUE(detail["copy"].is_string());
  EXPECT_TRUE(fs::exists(detail["copy"].get<std::string>()));
  // The loop is asked to end about 1.5 s later, once.
  for (int i = 0; i < 500 && quits_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(quits_, 1);
}

// The quit after an install waits on a thread the till owns: a quitter that throws is logged
// and ends only that thread, and closing the till joins it.
TEST_F(UpdateCommands, TheQuitForTheInstallerRunsInsideTheThreadBoundary) {
  set_up_shop();
  sign_in_cashier();
  std::promise<void> asked;
  till_->shared().services().updates.set_installer_quit([&] {
    asked.set_value();
    throw std::runtime_error("the window is gone");
  });
  keep("1.2.0");
  auto done = call("install_update", {{"saleOpen", false}});
  ASSERT_TRUE(done.ok) << done.value.dump();
  asked.get_future().wait();
  close();
  EXPECT_NE(log().find("thread vantolo-quit ended on an error: the window is gone"),
            std::string::npos)
      << log();
}

// A tick keeps the agent's ready update for the other tills (up to 1 GiB checked and copied)
// outside the turn: the help command, which takes the turn for its own tick, is answered
// meanwhile. The tick is held at the gate where it begins to keep it.
TEST_F(UpdateCommands, HelpIsAnsweredWhileATickKeepsTheReadyUpdateForTheOtherTills) {
  set_up_shop();
  const std::string installer = "#!/bin/sh\nexit 0\n";
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(installer.data()), installer.size(), d);
  core::Offer offer{"1.2.0",
                    "https://dl.example.org/v.exe",
                    offer_signature(installer),
                    core::hex_encode(std::span<const uint8_t>(d, 32)),
                    installer.size(),
                    "faster",
                    false,
                    false};
  fs::create_directories(dir_.path() / "updates");
  core::OrderedJson saved = core::OrderedJson::object();
  saved["offer"] = core::write_offer(offer);
  saved["ready"] = true;
  std::ofstream(dir_.path() / "updates" / "update.json") << core::dump(saved);
  std::ofstream(dir_.path() / "updates" / "vantolo-1.2.0-setup.exe") << installer;
  fs::create_directories(dir_.path() / app::SHOP_UPDATE_FOLDER);
  ASSERT_TRUE(GATES_OPENED);
  const fs::path at = test_gates() / orrinde::KEEP_FOR_TILLS_GATE;
  fs::remove(at);
  FifoGate gate(at);

  std::promise<pid_t> tid;
  std::thread ticking([&] {
    tid.set_value(FifoGate::this_thread_id());
    tick();
  });
  FifoGate::wait_until_held(tid.get_future().get());
  auto help = std::async(std::launch::async, [&] {
    return call("orrinde_help", {{"message", "the drawer sticks"}});
  });
  const auto answered = help.wait_for(std::chrono::seconds(30));
  (void)gate.release_writer();
  ticking.join();
  fs::remove(at);
  ASSERT_EQ(answered, std::future_status::ready);
  auto r = help.get();
  EXPECT_TRUE(r.ok) << r.value.dump();
  // The tick went on to keep the update once let through.
  auto kept = app::read_kept_offer(dir_.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->offer.version, "1.2.0");
}

TEST_F(UpdateCommands, ACopyThatFailsOrAnInstallerThatWontStartIsRefusedOnATill) {
  expect_refusals_in_their_words([this](const std::string& version, const std::string& installer) {
    keep(version, false, installer);
  });
}

TEST_F(UpdateCommands, ACopyThatFailsOrAnInstallerThatWontStartIsRefusedWhereTheAgentRuns) {
  FakePostOffice office;
  point_at(office);
  tick();
  expect_refusals_in_their_words([this](const std::string& version, const std::string& installer) {
    ready_in_agent(version, installer);
  });
}

// A till that closes before its quit is due ends without quitting, the waiting thread joined.
TEST(InstallerQuit, AQuitNotYetDueWhenTheTillClosesNeverRuns) {
  std::atomic<int> quits{0};
  {
    app::UpdateSide side;
    side.set_installer_quit([&] { ++quits; });
    ASSERT_TRUE(side.quit_after(std::chrono::hours(1)));
    ASSERT_TRUE(side.quit_after(std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(quits, 0);
}

// The card reads the fetch its own App's services hold, and an install holds that fetch paused
// while it runs; an App over another AppShared holds no fetch of this one.
TEST_F(UpdateCommands, TheCardShowsItsOwnTillsFetchAndAnInstallPausesIt) {
  set_up_shop();
  sign_in_cashier();
  auto fetch = std::make_shared<CardFetchRecorder>();
  fetch->failure_ = app::TillUpdateFailure{"1.2.0", "the file's sha256 doesn't match"};
  till_->shared().services().updates.set_fetch(fetch);
  auto failed = call("update_status");
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value["stage"], "failed");
  EXPECT_EQ(failed.value["version"], "1.2.0");
  EXPECT_EQ(failed.value["reason"], "the file's sha256 doesn't match");
  EXPECT_EQ(failed.value["fromMainComputer"], true);

  fetch->progress_ = app::TillUpdateProgress{"1.2.0", 10, 100};
  auto downloading = call("update_status");
  EXPECT_EQ(downloading.value["stage"], "downloading");
  EXPECT_EQ(downloading.value["done"], 10);
  EXPECT_EQ(downloading.value["total"], 100);

  EXPECT_EQ(message(call("install_update", {{"saleOpen", false}})),
            "there is no update ready on this till");
  EXPECT_EQ(fetch->pauses_, 1);
  EXPECT_EQ(fetch->resumes_, 1);

  auto other = app::AppShared::open(make_test_db(other_dir_.path()), clock);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ((*other)->services().updates.fetch(), nullptr);
  EXPECT_EQ(till_->shared().services().updates.fetch(), fetch);
}

}  // namespace
}  // namespace vantolo::testing
