// A check-in carrying 200 queued items (body built, signed, posted, reply read) against a plain
// POST of the same bytes by the same client to the same fake maker's service; the ratio of the
// two is printed at the end (min, median and mean). Each check-in saves the identity before it
// goes (its number) and after its success (its time), each save with the disk's flush. Set
// VANTOLO_BENCH_DIR to a folder on another file system (such as /dev/shm) to compare with a
// cheap flush.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/agent.hpp"
#include "agent/fakes.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing::TempDir dir;
  testing::FakePostOffice office;
  office.accept_any_seq();
  auto host = std::make_shared<testing::FakeHost>();
  host->base = office.base();
  auto outbox = std::make_shared<testing::MemoryOutbox>();
  agent::AgentConfig cfg;
  cfg.data_dir = dir.path();
  if (const char* other = std::getenv("VANTOLO_BENCH_DIR")) {
    cfg.data_dir = std::filesystem::path(other) / dir.path().filename();
    std::filesystem::create_directories(cfg.data_dir);
  }
  cfg.start_thread = false;
  auto started = agent::Agent::start(cfg, host, outbox);
  if (!started) return 1;
  agent::Agent a = *started;
  a.run_pass();  // registers

  // Items the size of real error reports.
  auto fill = [&] {
    for (int i = 0; i < 200; ++i) {
      nlohmann::json data = {{"message", fmt::format("can't print receipt A-{}: printer is offline "
                                                     "(paper out or cover open)",
                                                     i)},
                             {"screen", "sell"},
                             {"target", "vantolo_lib::printing"},
                             {"version", "1.1.0"}};
      (void)outbox->append("error", data.dump(), "2026-03-01T10:00:00Z");
    }
  };
  net::HttpClient client(net::ClientOptions{std::chrono::milliseconds(45'000)});
  constexpr int kRuns = 200;
  std::vector<double> checkin, plain;
  for (int i = 0; i < kRuns + 10; ++i) {
    fill();
    office.forget_requests();
    auto t0 = Clock::now();
    a.run_pass();
    auto t1 = Clock::now();
    auto seen = office.seen("/v1/checkin");
    if (seen.size() != 1 || !seen[0].signature_ok || !outbox->rows().empty()) {
      std::fprintf(stderr, "the check-in did not go through\n");
      return 1;
    }
    net::ClientRequest req;
    req.method = "POST";
    req.url = office.base() + "/v1/checkin";
    req.headers.emplace_back("Content-Type", "application/json");
    for (const auto& [k, v] : seen[0].fields)
      if (k == "x-install" || k == "x-signature") req.headers.emplace_back(k, v);
    req.body = seen[0].body;
    auto t2 = Clock::now();
    auto r = client.send(req);
    auto t3 = Clock::now();
    if (!r || r->head.status != 200) {
      std::fprintf(stderr, "the plain post failed\n");
      return 1;
    }
    if (i < 10) continue;  // warm-up
    checkin.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  a.stop();
  if (cfg.data_dir != dir.path()) std::filesystem::remove_all(cfg.data_dir);
  double cmin = *std::min_element(checkin.begin(), checkin.end());
  double pmin = *std::min_element(plain.begin(), plain.end());
  double cmed = median(checkin), pmed = median(plain);
  std::printf("check-in with 200 items: min %.0f us, median %.0f us\n", cmin, cmed);
  std::printf("plain POST of the same bytes: min %.0f us, median %.0f us\n", pmin, pmed);
  std::printf("ratio: min %.2fx, median %.2fx; mean %.2fx over %zu check-ins\n", cmin / pmin,
              cmed / pmed, mean(checkin) / mean(plain), checkin.size());
  return 0;
}
