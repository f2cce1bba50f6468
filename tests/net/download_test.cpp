// The resumable download against a scripted server on loopback: a cut transfer resumes with a
// Range from the bytes on disk, and every answer a server can give ends in the right outcome
// with the download file as it must be.
#include "net/download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/scripted_server.hpp"

namespace vantolo::net {
namespace {

namespace fs = std::filesystem;
using vantolo::testing::http_reply;
using vantolo::testing::ScriptedReply;
using vantolo::testing::ScriptedServer;
using vantolo::testing::SeenRequest;
using Kind = DownloadResult::Kind;

// Multiplying by 7 alone repeats every 256 bytes, so i / 251 shifts the pattern as it goes: byte 0
// is 0, byte 256 is 1 and byte 409600 is 95. A resume that wrote the file's start at the cut would
// therefore fail the content check, not just pass on size.
std::string download_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// A file that can't be opened reads as an empty string, so a missing download shows up as a
// content mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name must match exactly and the first match wins. A header that is absent and one that is
// empty both give "", which is how the tests check that no Range was asked for.
std::string header(const SeenRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

// The process id in the directory's name keeps test processes running side by side out of each
// other's files. Tests within one process reuse the path, so TearDown has to empty it.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantolo-download-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  DownloadJob job(const ScriptedServer& server, uint64_t size) {
    DownloadJob j;
    j.url = server.base() + "/files/vantolo-1.2.0-setup.exe";
    j.part = dir_ / "vantolo-1.2.0-setup.exe.part";
    j.size = size;
    // The callback holds this fixture, so a job must not be used after its test ends.
    j.progress = [this](uint64_t have) { last_progress_ = have; };
    return j;
  }
  fs::path dir_;
  uint64_t last_progress_ = 0;
};

TEST_F(Download, ACutTransferResumesFromTheBytesOnDisk) {
  const std::string file = download_pattern(1 << 20);
  const size_t cut = 400 * 1024;
  ScriptedServer server([&](const SeenRequest& r) {
    std::string range = header(r, "Range");
    if (range.empty()) {
      // The whole file promised, 400 KiB sent, then the connection drops.
      std::string whole = http_reply(200, file);
      // The whole reply less the file leaves the length of its head, so this keeps the head and
      // exactly 409600 bytes of body.
      ScriptedReply reply{whole.substr(0, whole.size() - file.size() + cut)};
      reply.close = true;
      return reply;
    }
    // Skips the six characters of "bytes="; for "bytes=409600-" stoull reads 409600 and stops at
    // the dash.
    uint64_t from = std::stoull(range.substr(6));
    std::string rest = file.substr(from);
    return ScriptedReply{http_reply(
        206, rest, {{"Content-Range", "bytes " + std::to_string(from) + "-1048575/1048576"}})};
  });
  auto j = job(server, file.size());
  auto first = download_file(j);
  EXPECT_EQ(first.kind, Kind::Transient);
  // The drop may be reported in either of two ways, and the text after the colon is left open.
  EXPECT_TRUE(first.reason == "the download stopped early" ||
              first.reason.starts_with("the download stopped: "))
      << first.reason;
  // The second request's Range is built from this size, so all that arrived must be on disk when
  // the first call returns.
  EXPECT_EQ(fs::file_size(j.part), cut);

  auto second = download_file(j);
  EXPECT_EQ(second.kind, Kind::Complete) << second.reason;
  EXPECT_EQ(slurp(j.part), file);
  // Progress counts the whole file, including the 409600 bytes from the first call, not just the
  // 638976 the second one fetched.
  EXPECT_EQ(last_progress_, file.size());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(header(seen[0], "Range"), "");
  EXPECT_EQ(header(seen[1], "Range"), "bytes=409600-");

  // A file already whole asks for nothing.
  EXPECT_EQ(download_file(j).kind, Kind::Complete);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Download, EveryAnswerEndsRightAndLeavesTheFileAsItMustBe) {
  const std::string file = download_pattern(5000);
  struct Case {
    const char* name;
    size_t on_disk;  // bytes of the file already there (may exceed the size)
    std::function<std::string(const SeenRequest&)> answer;
    Kind kind;
    const char* reason;          // a prefix
    // Zero and none differ: zero means the file is still there but empty, as after an answer
    // larger than the size.
    std::optional<size_t> left;  // the download file's size after, none: gone
    const char* range;           // the Range the request carried
  };
  // `from` picks the bytes sent and `stated` is the start the header claims. The end is inclusive,
  // hence 4999 for a file of 5000 bytes.
  auto part = [&](size_t from, size_t stated) {
    return http_reply(206, file.substr(from),
                      {{"Content-Range", "bytes " + std::to_string(stated) + "-4999/5000"}});
  };
  const Case cases[] = {
      {"206 at the bytes on disk appends", 1000, [&](auto&) { return part(1000, 1000); },
       Kind::Complete, "", 5000, "bytes=1000-"},
      {"206 from 0 rewrites", 1000, [&](auto&) { return part(0, 0); }, Kind::Complete, "", 5000,
       "bytes=1000-"},
      {"206 elsewhere is not written at all", 1000, [&](auto&) { return part(2000, 2000); },
       Kind::Transient, "the update server sent the wrong part of the file", std::nullopt,
       "bytes=1000-"},
      {"206 without a range", 1000, [&](auto&) { return http_reply(206, file.substr(1000)); },
       Kind::Transient, "the update server sent the wrong part of the file", std::nullopt,
       "bytes=1000-"},
      {"200 rewrites from the start", 1000, [&](auto&) { return http_reply(200, file); },
       Kind::Complete, "", 5000, "bytes=1000-"},
      {"416 drops the file", 1000, [&](auto&) { return http_reply(416, "no"); }, Kind::Transient,
       "the download had to start again", std::nullopt, "bytes=1000-"},
      {"404 ends the offer", 0, [&](auto&) { return http_reply(404, "gone"); }, Kind::Permanent,
       "the update file isn't on the server (404)", std::nullopt, ""},
      {"403 ends the offer", 0, [&](auto&) { return http_reply(403, ""); }, Kind::Permanent,
       "the update server refused the download (403)", std::nullopt, ""},
      {"503 is tried later, file kept", 1000, [&](auto&) { return http_reply(503, "busy"); },
       Kind::Transient, "the update server answered 503", 1000, "bytes=1000-"},
      {"more than the size", 0, [&](auto&) { return http_reply(200, file + "extra"); },
       Kind::Permanent, "the file is larger than 5000 bytes", 0, ""},
      {"a file past the size starts again", 6000, [&](auto&) { return http_reply(200, file); },
       Kind::Complete, "", 5000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case makes the request count below belong to that case alone.
    ScriptedServer server([&](const SeenRequest& r) { return ScriptedReply{c.answer(r)}; });
    auto j = job(server, file.size());
    // The cases share one path, so a file left by the case before would change the Range this one
    // sends.
    fs::remove(j.part);
    if (c.on_disk > 0) {
      // For 6000 bytes on disk this is the whole file plus 1000 bytes of 'x', so keeping any of
      // the surplus would show.
      std::string before = c.on_disk <= file.size() ? file.substr(0, c.on_disk)
                                                    : file + std::string(c.on_disk - 5000, 'x');
      std::ofstream(j.part, std::ios::binary) << before;
    }
    auto r = download_file(j);
    EXPECT_EQ(r.kind, c.kind) << r.reason;
    // An empty expected reason matches anything, so the reason goes unchecked for the complete
    // cases.
    EXPECT_TRUE(r.reason.starts_with(c.reason)) << r.reason;
    if (c.left) {
      ASSERT_TRUE(fs::exists(j.part));
      EXPECT_EQ(fs::file_size(j.part), *c.left);
      if (c.kind == Kind::Complete) {
        EXPECT_EQ(slurp(j.part), file);
      }
    } else {
      EXPECT_FALSE(fs::exists(j.part));
    }
    auto seen = server.requests();
    // Even after a 416 or a wrong part, one call makes one request: starting again is left to the
    // next call.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header(seen[0], "Range"), c.range);
  }
}

TEST_F(Download, StopsBeforeTheNextPieceWhenToldAndKeepsWhatItHas) {
  const std::string file = download_pattern(1 << 20);
  ScriptedServer server([&](const SeenRequest&) { return ScriptedReply{http_reply(200, file)}; });
  auto j = job(server, file.size());
  // Turns false once 100,000 bytes are there, so the size kept is at least that, and more when the
  // last piece passes the mark.
  j.go_on = [](uint64_t have) { return have < 100'000; };
  auto r = download_file(j);
  EXPECT_EQ(r.kind, Kind::Abort);
  auto kept = fs::file_size(j.part);
  EXPECT_GE(kept, 100'000u);
  EXPECT_LT(kept, file.size());
  EXPECT_EQ(slurp(j.part), file.substr(0, kept));

  // Nobody there.
  DownloadJob none = job(server, 10);
  // Nothing is expected to listen on this port, so the connection itself fails and no HTTP answer
  // is involved.
  none.url = "http://127.0.0.1:1/x";
  auto gone = download_file(none);
  EXPECT_EQ(gone.kind, Kind::Transient);
  EXPECT_TRUE(gone.reason.starts_with("can't reach the update server: ")) << gone.reason;
}

}  // namespace
}  // namespace vantolo::net
