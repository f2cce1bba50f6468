// The agent's host on a till: the shop's health figures, its name, the notices the maker's
// service sends, and the link's switch and address, over the till's database and data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "app/app.hpp"

namespace vantolo::orrinde {

class OrrindeHost final : public agent::AgentHost {
 public:
  OrrindeHost(std::filesystem::path data_dir, std::shared_ptr<app::AppShared> shared,
              std::shared_ptr<app::PhonesSlot> phones, bool hosting)
      : data_dir_(std::move(data_dir)), shared_(std::move(shared)), phones_(std::move(phones)),
        hosting_(hosting) {}

  agent::HealthSnapshot health_snapshot() override;
  std::string shop_identity() override;
  agent::InstructionOutcome apply_instruction(const agent::Instruction& instruction) override;
  bool enabled() override;
  std::string post_office_base() override;
  void check_in_failed(const std::string& text) override;

  bool hosting() const { return hosting_; }

 private:
  std::optional<uint64_t> devices_seen_today();
  std::filesystem::path data_dir_;
  // Weak: the agent that holds this lives in the till's shared state.
  std::weak_ptr<app::AppShared> shared_;
  std::shared_ptr<app::PhonesSlot> phones_;
  bool hosting_;
};

// RFC 3339 in UTC with "+00:00" and a fraction of the second only when it is not zero (3, 6 or
// 9 digits).
std::string rfc3339_offset(std::chrono::system_clock::time_point t);

// The later of "last-backup.json"'s "at" and the newest regular file in "backups".
std::optional<std::chrono::system_clock::time_point>
last_backup_time(const std::filesystem::path& data_dir);

}  // namespace vantolo::orrinde
