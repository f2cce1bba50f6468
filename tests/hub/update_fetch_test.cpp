// A till fetching its main computer's kept update over the real till-port routes on loopback,
// behind a relay that can cut a transfer: it resumes, checks the installer against the test
// key and keeps it; an installer that fails the check is never kept.
#include "sync/update_fetch.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "relay_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/minisign.hpp"
#include "support/scripted_server.hpp"

namespace vantolo::testing {
namespace {

namespace fs = std::filesystem;

std::string sha_hex(std::string_view bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return core::hex_encode(std::span<const uint8_t>(d, 32));
}

// Keeps on the main computer an installer for its own version with the offer the maker gave.
void keep_signed(RelayHub& hub, const std::string& served, const std::string& signed_as,
                 const SignOptions& sign = {}) {
  auto folder = hub.data / app::SHOP_UPDATE_FOLDER;
  fs::create_directories(folder);
  core::Offer offer{"1.1.0",
                    "https://dl.example.org/v.exe",
                    offer_signature(signed_as, sign),
                    sha_hex(signed_as),
                    signed_as.size(),
                    "Faster <i>reports</i>",
                    false,
                    false};
  core::OrderedJson kept = core::OrderedJson::object();
  kept["offer"] = core::write_offer(offer);
  std::ofstream(folder / app::KEPT_OFFER_FILE, std::ios::binary) << core::dump(kept);
  std::ofstream(folder / app::installer_name("1.1.0"), std::ios::binary) << served;
}

// Passes requests on to the main computer, Range included, and cuts the first installer
// answer after `cut` bytes of its body.
class CuttingRelay {
 public:
  CuttingRelay(std::string upstream, size_t cut)
      : upstream_(std::move(upstream)), cut_(cut),
        server_([this](const SeenRequest& r) { return on(r); }) {}
  std::string base() const { return server_.base(); }
  std::vector<std::string> file_ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  ScriptedReply on(const SeenRequest& r) {
    net::ClientRequest out{"GET", upstream_ + r.target, {}, {}};
    std::string range;
    for (const auto& [n, v] : r.headers) {
      if (n == "Authorization" || n == "Range") out.headers.emplace_back(n, v);
      if (n == "Range") range = v;
    }
    bool file = r.target == "/orrinde/update/file";
    bool cut_now = false;
    {
      std::lock_guard lock(mu_);
      if (file) {
        ranges_.push_back(range);
        cut_now = ranges_.size() == 1 && cut_ > 0;
      }
    }
    auto reply = client_.send(out);
    if (!reply) return ScriptedReply{"", {}, std::string::npos, {}, true};
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto v = reply->head.first_header("content-range"))
      headers.emplace_back("Content-Range", std::string(*v));
    std::string whole = http_reply(static_cast<int>(reply->head.status), reply->body, headers);
    if (!cut_now) return ScriptedReply{whole};
    ScriptedReply cut{whole.substr(0, whole.size() - reply->body.size() + cut_)};
    cut.close = true;
    return cut;
  }
  std::string upstream_;
  size_t cut_;
  net::HttpClient client_{net::ClientOptions{std::chrono::milliseconds(20'000)}};
  std::mutex mu_;
  std::vector<std::string> ranges_;
  ScriptedServer server_;
};

sync::TillFetchSettings till(const std::string& server, const fs::path& data) {
  return {server + "//", RelayHub::token_of("B"), data, "1.0.0", update_key()};
}

TEST(TillUpdateFetch, ACutTransferResumesAndTheCheckedInstallerIsKept) {
  sync::UpdateFetcher fetcher;
  RelayHub hub;
  const std::string installer = installer_bytes(1 << 20);
  keep_signed(hub, installer, installer);
  CuttingRelay relay("http://127.0.0.1:" + std::to_string(hub.port()), 400 * 1024);
  TempDir till_dir;

  fetcher.fetch_now(till(relay.base(), till_dir.path()));
  EXPECT_EQ(relay.file_ranges(), (std::vector<std::string>{"bytes=0-", "bytes=409600-"}));
  auto kept = app::read_kept_offer(till_dir.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->offer.version, "1.1.0");
  EXPECT_EQ(kept->offer.notes, "Faster <i>reports</i>");
  EXPECT_EQ(read_whole(kept->installer), installer);
  EXPECT_FALSE(fetcher.progress());
  EXPECT_FALSE(fetcher.failure());
  // The kept offer counts as on its way: the next round asks for the offer only.
  fetcher.fetch_now(till(relay.base(), till_dir.path()));
  EXPECT_EQ(relay.file_ranges().size(), 2u);
}

TEST(TillUpdateFetch, NoFetchStartsWhileAnInstallIsUnderWay) {
  sync::UpdateFetcher fetcher;
  fetcher.pause();
  EXPECT_FALSE(fetcher.start({"http://127.0.0.1:1", "t", "/nonexistent", "1.0.0", {}}));
  EXPECT_FALSE(fetcher.running());
  fetcher.resume();
  EXPECT_TRUE(fetcher.start({"http://127.0.0.1:1", "t", "/nonexistent", "1.0.0", {}}));
  fetcher.join();
  EXPECT_FALSE(fetcher.running());
}

TEST(TillUpdateFetch, AnInstallerThatFailsTheCheckIsNeverKept) {
  const std::string good = installer_bytes(50'000);
  std::string tampered = good;
  tampered[777] ^= 1;
  struct Case {
    const char* name;
    std::string served;
    SignOptions sign;
    std::string reason;
  };
  const Case cases[] = {
      {"tampered package", tampered, {}, "the file's sha256 doesn't match"},
      {"signed by another key",
       good,
       {.key = "other"},
       "the signature is in a form this app doesn't accept"},
      {"legacy signature",
       good,
       {.prehashed = false},
       "the signature is in a form this app doesn't accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::UpdateFetcher fetcher;
    RelayHub hub;
    keep_signed(hub, c.served, good, c.sign);
    TempDir till_dir;
    fetcher.fetch_now(till("http://127.0.0.1:" + std::to_string(hub.port()), till_dir.path()));
    EXPECT_FALSE(app::read_kept_offer(till_dir.path()));
    auto folder = till_dir.path() / app::SHOP_UPDATE_FOLDER;
    EXPECT_FALSE(fs::exists(folder / (app::installer_name("1.1.0") + ".part")));
    EXPECT_FALSE(fs::exists(folder / app::installer_name("1.1.0")));
    auto failure = fetcher.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version, "1.1.0");
    EXPECT_EQ(failure->reason, c.reason);
  }
}

// A fetch that throws ends as any other does: its fault is logged under its thread's name and
// the next fetch starts, rather than every later one being refused until a restart.
TEST(TillUpdateFetch, AFetchThatThrowsLetsTheNextOneStart) {
  auto log = std::make_shared<CaptureSink>();
  core::set_log_sinks({log});
  std::atomic<int> fetches{0};
  sync::UpdateFetcher fetcher([&](const sync::TillFetchSettings&) {
    ++fetches;
    throw std::runtime_error("the disk went away");
  });
  const sync::TillFetchSettings keyless{"http://127.0.0.1:1", "t", "/nonexistent", "1.0.0", {}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(fetcher.start(keyless)) << "fetch " << i;
    fetcher.join();
    EXPECT_FALSE(fetcher.running());
    EXPECT_FALSE(fetcher.progress());
  }
  EXPECT_EQ(fetches, 2);
  core::set_log_sinks({});
  int logged = 0;
  for (const auto& line : log->lines())
    if (line.text.find("vantolo-update") != std::string::npos &&
        line.text.find("the disk went away") != std::string::npos)
      ++logged;
  EXPECT_EQ(logged, 2);
}

// Two fetchers in one process, as two Apps' services hold them: one's failed check, thread and
// pause are its own.
TEST(TillUpdateFetch, TwoFetchersKeepTheirOwnRecordsAndPauses) {
  const std::string good = installer_bytes(50'000);
  std::string tampered = good;
  tampered[777] ^= 1;
  RelayHub hub;
  keep_signed(hub, tampered, good);
  TempDir a_dir;
  TempDir b_dir;
  sync::UpdateFetcher a;
  sync::UpdateFetcher b;
  a.fetch_now(till("http://127.0.0.1:" + std::to_string(hub.port()), a_dir.path()));
  ASSERT_TRUE(a.failure());
  EXPECT_EQ(a.failure()->reason, "the file's sha256 doesn't match");
  EXPECT_FALSE(b.failure());
  EXPECT_FALSE(b.progress());

  const sync::TillFetchSettings keyless{"http://127.0.0.1:1", "t", "/nonexistent", "1.0.0", {}};
  b.pause();
  EXPECT_FALSE(b.start(keyless));
  EXPECT_TRUE(a.start(keyless));
  a.join();
  EXPECT_FALSE(a.running());
  b.resume();
  EXPECT_TRUE(b.start(keyless));
  b.join();
  // A fetch that asks nothing leaves the last failure standing, and the other's still empty.
  ASSERT_TRUE(a.failure());
  EXPECT_EQ(a.failure()->version, "1.1.0");
  EXPECT_FALSE(b.failure());
}

// An offer declaring more than the installer's limit is never downloaded, while one at the
// limit is asked for; nothing is kept of either.
TEST(TillUpdateFetch, AnOfferLargerThanTheInstallerLimitIsNeverDownloaded) {
  struct Case {
    const char* name;
    uint64_t size;
    bool asked;
  };
  const Case cases[] = {
      {"one byte past the limit", core::MAX_UPDATE_BYTES + 1, false},
      {"a thousand gigabytes", uint64_t{1'000'000'000'000}, false},
      {"at the limit", core::MAX_UPDATE_BYTES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::UpdateFetcher fetcher;
    core::Offer offer{
        "1.1.0", "https://dl.example.org/v.exe", "c2ln", std::string(64, 'a'), c.size, "", false,
        false};
    const std::string offer_text = core::dump(core::write_offer(offer));
    ScriptedServer main([&](const SeenRequest& r) {
      if (r.target == "/orrinde/update") return ScriptedReply{http_reply(200, offer_text)};
      return ScriptedReply{http_reply(404, "")};
    });
    TempDir till_dir;
    fetcher.fetch_now(till(main.base(), till_dir.path()));
    bool asked = false;
    for (const auto& r : main.requests()) asked = asked || r.target == "/orrinde/update/file";
    EXPECT_EQ(asked, c.asked);
    EXPECT_FALSE(app::read_kept_offer(till_dir.path()));
    EXPECT_FALSE(
        fs::exists(till_dir.path() / app::SHOP_UPDATE_FOLDER / app::installer_name("1.1.0")));
  }
}

}  // namespace
}  // namespace vantolo::testing
