// The download and check of a 50 MB update: the program's resumable download from a server on
// loopback plus its one-pass check (size, SHA-256, minisign signature), against the baseline of
// `sha256sum` plus `minisign -V` of the same file, measured in the same run. Prints the min and
// median of each over the runs and their ratios.
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/update.hpp"
#include "net/download.hpp"
#include "support/minisign.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantolo::testing::http_reply;
using vantolo::testing::ScriptedReply;
using vantolo::testing::ScriptedServer;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t size = 50 * 1024 * 1024;
  if (std::system("command -v minisign >/dev/null && command -v sha256sum >/dev/null") != 0) {
    std::fprintf(stderr, "needs minisign and sha256sum\n");
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("vantolo-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string file(size, '\0');
  for (size_t i = 0; i < size; ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(file.data()), file.size(), d);
  vantolo::core::Offer offer;
  offer.version = "1.2.0";
  offer.size = size;
  offer.sha256 = vantolo::core::hex_encode(std::span<const uint8_t>(d, 32));
  const std::string minisig = vantolo::testing::minisign_text(file);
  offer.signature = vantolo::testing::b64(minisig);
  const std::string key = vantolo::testing::update_key();

  // The baseline's file and signature on disk.
  const fs::path base_file = dir / "vantolo-1.2.0-setup.exe";
  std::ofstream(base_file, std::ios::binary) << file;
  std::ofstream(base_file.string() + ".minisig") << minisig;
  const std::string pub = vantolo::testing::update_fixture("test.pub").string();
  const std::string baseline_cmd = "sha256sum '" + base_file.string() +
                                   "' >/dev/null && minisign -Vq -p '" + pub + "' -m '" +
                                   base_file.string() + "' >/dev/null";

  // Every request is answered from the one buffer, so the server's copying is not timed.
  const auto whole = std::make_shared<const std::string>(http_reply(200, file));
  ScriptedServer server([&](const vantolo::testing::SeenRequest&) {
    ScriptedReply reply;
    reply.shared = whole;
    return reply;
  });

  std::vector<double> ours, baseline;
  for (int r = 0; r < runs; ++r) {
    vantolo::net::DownloadJob job;
    job.url = server.base() + "/vantolo-1.2.0-setup.exe";
    job.part = dir / "download.part";
    job.size = size;
    fs::remove(job.part);
    auto t = Clock::now();
    auto got = vantolo::net::download_file(job);
    auto ok = vantolo::core::verify_update_file(job.part, key, offer);
    ours.push_back(seconds_since(t));
    if (got.kind != vantolo::net::DownloadResult::Kind::Complete || !ok) {
      std::fprintf(stderr, "the download or its check failed: %s\n",
                   ok ? got.reason.c_str() : ok.error().c_str());
      return 1;
    }
    t = Clock::now();
    if (std::system(baseline_cmd.c_str()) != 0) {
      std::fprintf(stderr, "the baseline failed\n");
      return 1;
    }
    baseline.push_back(seconds_since(t));
  }
  fs::remove_all(dir);
  double omin = *std::min_element(ours.begin(), ours.end());
  double bmin = *std::min_element(baseline.begin(), baseline.end());
  std::printf("download + check of 50 MB over loopback, %d runs\n", runs);
  std::printf("  ours:     min %.3f s  median %.3f s\n", omin, median(ours));
  std::printf("  baseline: min %.3f s  median %.3f s  (sha256sum + minisign -V, no download)\n",
              bmin, median(baseline));
  std::printf("  ratio ours/baseline: min %.2f  median %.2f  (target 1.0)\n", omin / bmin,
              median(ours) / median(baseline));
  return 0;
}
