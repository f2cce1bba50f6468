// The agent's outbox over the till's database: a bounded list in memory in front of hub_outbox,
// so that an error logged while the database lock is held never waits for that lock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.hpp"
#include "app/app.hpp"

namespace vantolo::orrinde {

class OrrindeOutbox final : public agent::AgentOutbox {
 public:
  static constexpr size_t MAX_PENDING = 500;

  explicit OrrindeOutbox(std::shared_ptr<app::AppShared> shared) : shared_(std::move(shared)) {}

  // In memory only: never touches the database, so it may be called under the database lock.
  agent::OutboxResult<> append(const std::string& kind, const std::string& data,
                               const std::string& at) override;
  agent::OutboxResult<std::vector<agent::OutboxRow>> oldest(size_t limit) override;
  agent::OutboxResult<> remove(const std::vector<int64_t>& ids) override;
  agent::OutboxResult<std::vector<agent::OutboxSize>> sizes() override;
  agent::OutboxResult<uint64_t> count() override;
  agent::OutboxResult<> clear() override;
  // Writes the pending items in one transaction; on failure they stay pending, in order, ahead
  // of any appended meanwhile.
  agent::OutboxResult<> flush() override;

  size_t pending() const;

 private:
  struct Item {
    std::string kind, data, at;
  };
  // Weak: the agent that holds this lives in the till's shared state.
  std::weak_ptr<app::AppShared> shared_;
  mutable std::mutex mu_;
  std::deque<Item> pending_;
};

}  // namespace vantolo::orrinde
