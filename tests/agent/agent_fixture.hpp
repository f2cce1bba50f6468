// What the agent's suites share: clocks moved by hand, and a fixture that starts agents on one
// data folder against the fake maker's service, with passes run by the test, and stops them at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/agent.hpp"
#include "agent/fakes.hpp"

namespace vantolo::agent {

// The agent's clocks, moved by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> unix_now =
      std::make_shared<std::atomic<int64_t>>(1'780'000'000);
  std::shared_ptr<std::atomic<int64_t>> steady_s = std::make_shared<std::atomic<int64_t>>(1000);
  AgentClock clock() const {
    AgentClock c;
    c.unix_seconds = [u = unix_now] { return u->load(); };
    c.steady = [s = steady_s] { return SteadyTime(Seconds(s->load())); };
    return c;
  }
  void advance(int64_t secs) {
    *unix_now += secs;
    *steady_s += secs;
  }
};

// An agent's configuration in a test: no thread (the test runs the passes), the first pass due
// at once, requests cut off after 10 s.
inline AgentConfig test_config(const std::filesystem::path& data_dir, AgentClock clock = {}) {
  AgentConfig cfg;
  cfg.data_dir = data_dir;
  cfg.clock = std::move(clock);
  cfg.start_thread = false;
  cfg.first_check_in = Seconds(0);
  cfg.request_limit = std::chrono::milliseconds(10'000);
  return cfg;
}

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override { host->base = office.base(); }
  void TearDown() override { stop_all(); }

  // The configuration of the agents this test starts: its folder and its clock.
  AgentConfig config() const {
    AgentConfig cfg = test_config(dir.path(), clock.clock());
    cfg.reports = reports;
    return cfg;
  }
  // Hands an error event to this test's report layer, as the program's event sink does.
  void report_layer(const core::LogEvent& event) { reports->handle(event); }
  Agent start_with(const AgentConfig& cfg) {
    auto a = Agent::start(cfg, host, outbox);
    EXPECT_TRUE(a) << a.error().debug();
    running.push_back(*a);
    return *a;
  }
  void stop_all() {
    for (auto& a : running) a.stop();
    running.clear();
  }
  static nlohmann::json body_of(const testing::SeenPost& p) {
    return nlohmann::json::parse(p.body);
  }

  testing::TempDir dir;
  testing::FakePostOffice office;
  ManualClock clock;
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<testing::MemoryOutbox> outbox = std::make_shared<testing::MemoryOutbox>();
  std::shared_ptr<ReportLayer> reports = std::make_shared<ReportLayer>();
  std::vector<Agent> running;
};

}  // namespace vantolo::agent
