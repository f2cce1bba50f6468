// An update's whole journey through real programs on two data folders. Main computer A, built
// with the test key, takes an offer from a fake maker's service, downloads and checks it, keeps
// a copy for the tills, installs it (a script that records its arguments stands in for the
// installer) and is started again as the next version, which reports "installed" and serves the
// copy. Till B, linked to A through a proxy that cuts the first transfer, resumes it, keeps the
// update, installs it after copying its records and ends by itself. A then takes a signed
// rollback and installs it too.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/program.hpp"
#include "support/test_db.hpp"
// After the shared test support: the fake maker's service takes its TempDir.
#include "agent/fakes.hpp"
#include "core/hex.hpp"
#include "support/fault_proxy.hpp"
#include "support/minisign.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using testing::Reply;

// One till of the given build over a home folder, its maker's service at `post_office`.
class Till : public testing::Program {
 public:
  Till(const char* binary, const fs::path& home, const std::string& post_office)
      : testing::Program(home, {binary, {"VANTOLO_POST_OFFICE=" + post_office}}) {}

  void sign_in(const std::string& name, const std::string& pin) const {
    // Right after a start the people may not be read yet.
    json status;
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      status = call("app_status").value;
      for (const auto& p : status["people"])
        if (p["name"] == name) {
          ASSERT_EQ(call("sign_in", {{"userId", p["id"]}, {"pin", pin}}).status, 200);
          return;
        }
    }
    FAIL() << name << " is not among the people: " << status.dump();
  }
};

bool eventually(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string sha_hex(const std::string& bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return core::hex_encode(std::span<const uint8_t>(d, 32));
}

// A stand-in installer: one line per run, "{where it ran from}|{its arguments}|", padded so a
// transfer can be cut well inside it.
std::string installer(const fs::path& record, const std::string& label) {
  std::string s = "#!/bin/sh\n# " + label + "\nprintf '%s|' \"$0\" \"$@\" >> '" + record.string() +
                  "'\necho >> '" + record.string() + "'\nexit 0\n";
  for (int i = 0; s.size() < 300'000; ++i) s += "# " + std::string(76, 'a' + i % 26) + "\n";
  return s;
}

json instruction(const std::string& id, const std::string& version, const std::string& file,
                 const std::string& url, bool rollback) {
  return {{"id", id},
          {"kind", rollback ? "update.rollback" : "update.available"},
          {"data",
           {{"version", version},
            {"url", url},
            {"sha256", sha_hex(file)},
            {"size", file.size()},
            {"signature", testing::offer_signature(file)},
            {"notes", "<b>Faster</b> receipts"}}}};
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The data of the first "update_result" item of `stage` the maker's service got; null when none.
json update_result(const testing::FakePostOffice& office, const std::string& stage) {
  for (const auto& post : office.seen("/v1/checkin")) {
    auto body = json::parse(post.body, nullptr, false);
    if (!body.is_object() || !body["items"].is_array()) continue;
    for (const auto& item : body["items"])
      if (item["kind"] == "update_result" && item["data"]["stage"] == stage) return item["data"];
  }
  return nullptr;
}

// The newest audit entry of `action`, read by the owner on a program started again; null when
// there is none.
nlohmann::ordered_json audit_entry(const Till& p, const std::string& action) {
  auto entries = p.call("recent_activity", {{"limit", 20}}).value;
  if (entries.is_array())
    for (const auto& e : entries)
      if (e["action"] == action) return e;
  return nullptr;
}

TEST(UpdateTwoFolders, MainComputerServesTheUpdateItRunsTillInstallsItAndARollbackInstalls) {
  testing::TempDir a_home, b_home;
  const fs::path record = a_home.path() / "installer-argv.txt";
  const std::string next = installer(record, "1.2.0");
  const std::string back = installer(record, "back to 1.1.0");
  testing::ScriptedServer files([&](const testing::SeenRequest& r) {
    const std::string& body = r.target.find("1.1.0") != std::string::npos ? back : next;
    return testing::ScriptedReply{testing::http_reply(200, body)};
  });
  testing::FakePostOffice office;
  office.give_instruction(
      instruction("u-1", "1.2.0", next, files.base() + "/vantolo-1.2.0-setup.exe", false));

  // B reaches A through a proxy that cuts the first transfer of the installer half-way.
  std::mutex seen_lock;
  int offer_asks = 0;
  std::vector<std::string> file_ranges;
  testing::FaultProxy proxy("http://127.0.0.1:8787");
  proxy.set_rule([&](const testing::SeenRequest& r) {
    std::lock_guard lock(seen_lock);
    if (r.target == "/orrinde/update") ++offer_asks;
    if (r.target != "/orrinde/update/file") return testing::Fault::Pass;
    std::string range;
    for (const auto& [n, v] : r.headers)
      if (n == "Range") range = v;
    file_ranges.push_back(range);
    return file_ranges.size() == 1 ? testing::Fault::CutBody : testing::Fault::Pass;
  });

  // A at 1.1.0: its first check-in (30 s after its start) brings the offer; the download is
  // checked and kept for the tills, who are offered nothing while A itself runs 1.1.0.
  std::optional<Till> b;
  {
    Till a(VANTOLO_TESTKEY_BINARY, a_home.path(), office.base());
    ASSERT_TRUE(a.ready());
    ASSERT_EQ(a.set_up_shop().status, 200);
    // Becoming the main computer restarts the agent at the loop's next tick (30 s at most). The
    // fake service hands out an instruction once, so it holds the check-ins until the agent of
    // the main computer is the one that asks.
    office.hold_checkins(true);
    Reply made = a.call("become_main_computer");
    ASSERT_EQ(made.status, 200) << made.value.dump();
    std::this_thread::sleep_for(std::chrono::seconds(35));
    office.hold_checkins(false);
    Reply code = a.call("new_pairing_code", {{"pin", "1234"}});
    ASSERT_EQ(code.status, 200) << code.value.dump();
    b.emplace(VANTOLO_TESTKEY_BINARY, b_home.path(), "http://127.0.0.1:9");
    ASSERT_TRUE(b->ready());
    Reply joined =
        b->call("join_shop",
                {{"url", proxy.base()}, {"code", code.value["code"]}, {"deviceName", "Till 2"}});
    ASSERT_EQ(joined.status, 200) << joined.value.dump();
    b->sign_in("Ama", "1234");

    Reply st;
    ASSERT_TRUE(eventually(std::chrono::seconds(180), [&] {
      st = a.call("update_status");
      return st.value["stage"] == "ready";
    })) << st.value.dump();
    EXPECT_EQ(st.value["version"], "1.2.0");
    EXPECT_EQ(st.value["fromMainComputer"], false);
    ASSERT_TRUE(eventually(std::chrono::seconds(30),
                           [&] { return fs::exists(a.data() / "shop-update" / "offer.json"); }));
    Reply installed = a.call("install_update", {{"saleOpen", false}});
    ASSERT_EQ(installed.status, 200) << installed.value.dump();
    EXPECT_EQ(installed.value, "1.2.0");
    EXPECT_EQ(a.wait_exit(std::chrono::seconds(15)), 0);
    ASSERT_EQ(lines_of(record).size(), 1u);
    EXPECT_TRUE(lines_of(record)[0].ends_with("|/P|/UPDATE|/R|")) << lines_of(record)[0];
    auto marker = json::parse(testing::read_file(a.data() / "updates" / "installing.json"));
    EXPECT_EQ(marker, (json{{"from", "1.1.0"}, {"to", "1.2.0"}}));
  }
  {
    std::lock_guard lock(seen_lock);
    EXPECT_TRUE(file_ranges.empty());
    offer_asks = 0;
  }
  EXPECT_FALSE(fs::exists(b->data() / "shop-update" / "offer.json"));

  // A starts again as 1.2.0, the version it keeps. The maker's service holds its check-ins
  // until B has taken the update: the rollback they bring takes the tills' copy away.
  office.hold_checkins(true);
  Till a(VANTOLO_TESTKEY_NEXT_BINARY, a_home.path(), office.base());
  ASSERT_TRUE(a.ready());
  {
    // Rounds are 10 s apart: B holds the update within two of them (the limit leaves room for
    // a loaded machine).
    Reply st;
    ASSERT_TRUE(eventually(std::chrono::seconds(60),
                           [&] {
                             st = b->call("update_status");
                             return st.value["stage"] == "ready";
                           }))
        << st.value.dump() << "\n"
        << b->log() << "\n"
        << a.log();
    EXPECT_EQ(st.value["version"], "1.2.0");
    EXPECT_EQ(st.value["fromMainComputer"], true);
    EXPECT_EQ(testing::read_file(b->data() / "shop-update" / "vantolo-1.2.0-setup.exe"), next);
    EXPECT_TRUE(fs::exists(b->data() / "shop-update" / "offer.json"));
    {
      std::lock_guard lock(seen_lock);
      EXPECT_LE(offer_asks, 3);  // one may have met A between its two runs
      ASSERT_EQ(file_ranges.size(), 2u);
      EXPECT_EQ(file_ranges[0], "bytes=0-");
      EXPECT_EQ(file_ranges[1], "bytes=" + std::to_string(next.size() / 2) + "-");
    }

    Reply installed = b->call("install_update", {{"saleOpen", false}});
    const auto asked = Clock::now();
    ASSERT_EQ(installed.status, 200) << installed.value.dump();
    EXPECT_EQ(installed.value, "1.2.0");
    EXPECT_EQ(b->wait_exit(std::chrono::seconds(15)), 0);
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LE(took, std::chrono::milliseconds(6000));
    auto runs = lines_of(record);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[1].starts_with(b->data().string())) << runs[1];
    EXPECT_TRUE(runs[1].ends_with("|/P|/UPDATE|/R|")) << runs[1];
    // Written before the end, and on disk once the program has gone.
    EXPECT_NE(b->log().find("installing Vantolo 1.2.0; closing for the setup"), std::string::npos)
        << b->log();
    b.reset();
  }
  office.give_instruction(
      instruction("u-2", "1.1.0", back, files.base() + "/vantolo-1.1.0-setup.exe", true));
  office.hold_checkins(false);
  {
    // The installer stands in for the new version: B starts again as it was and shows what the
    // install wrote.
    Till again(VANTOLO_TESTKEY_BINARY, b_home.path(), "http://127.0.0.1:9");
    ASSERT_TRUE(again.ready());
    again.sign_in("Ama", "1234");
    auto entry = audit_entry(again, "update.install");
    ASSERT_TRUE(entry.is_object()) << again.call("recent_activity", {{"limit", 20}}).value.dump();
    const auto& detail = entry["detail"];
    EXPECT_EQ(detail["from"], "1.1.0");
    EXPECT_EQ(detail["to"], "1.2.0");
    EXPECT_TRUE(fs::is_regular_file(detail["copy"].get<std::string>())) << detail.dump();
  }

  // A at 1.2.0 reported the install, and takes the rollback its check-in brought.
  json done;
  ASSERT_TRUE(eventually(std::chrono::seconds(60), [&] {
    done = update_result(office, "installed");
    return !done.is_null();
  }));
  EXPECT_EQ(done, (json{{"stage", "installed"}, {"version", "1.2.0"}, {"from", "1.1.0"}}));
  EXPECT_FALSE(fs::exists(a.data() / "updates" / "installing.json"));
  a.sign_in("Ama", "1234");
  Reply st;
  ASSERT_TRUE(eventually(std::chrono::seconds(30), [&] {
    st = a.call("update_status");
    return st.value["stage"] == "ready";
  })) << st.value.dump();
  EXPECT_EQ(st.value["version"], "1.1.0");
  EXPECT_EQ(st.value["rollback"], true);
  Reply rolled = a.call("install_update", {{"saleOpen", false}});
  ASSERT_EQ(rolled.status, 200) << rolled.value.dump();
  EXPECT_EQ(rolled.value, "1.1.0");
  EXPECT_EQ(a.wait_exit(std::chrono::seconds(15)), 0);
  auto runs = lines_of(record);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[2].starts_with(a.data().string())) << runs[2];

  Till again(VANTOLO_TESTKEY_BINARY, a_home.path(), office.base());
  ASSERT_TRUE(again.ready());
  again.sign_in("Ama", "1234");
  auto entry = audit_entry(again, "update.rollback");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["detail"]["from"], "1.2.0");
  EXPECT_EQ(entry["detail"]["to"], "1.1.0");
  EXPECT_TRUE(audit_entry(again, "update.install").is_object());
}

}  // namespace
}  // namespace vantolo
