// The program's side of updates: keeping the agent's ready update for the shop's other tills,
// and the two commands of the Updates card (its status, and installing when no sale is open).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/updates.hpp"
#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vantolo::orrinde {

// Verifies the agent's ready installer against its offer and copies it into "shop-update" for
// the other tills, unless it is there already. Quiet when there is nothing to keep; a failed
// check or copy is logged and tried again at the next tick.
// The moment a test holds a tick at, where it begins to keep the ready update for the other tills.
inline constexpr std::string_view KEEP_FOR_TILLS_GATE = "keep-for-tills";
void keep_ready_installer_for_tills(const std::filesystem::path& data_dir,
                                    const agent::UpdateStage& stage);

struct UpdateStatus {
  std::string stage = "none";
  std::optional<std::string> version;
  std::string notes;
  bool changes_database = false;
  bool rollback = false;
  uint64_t done = 0;
  uint64_t total = 0;
  std::optional<std::string> reason;
  bool from_main_computer = false;
  std::optional<std::string> cannot;
  std::string running;
  bool operator==(const UpdateStatus&) const = default;
};

core::Result<UpdateStatus> update_status(app::App& app);
// Checks, copies the records, notes the installation in the audit log, starts exactly the
// installer it checked and, 1.5 s later, ends the program through the quitter of the App's update
// side. The version.
core::Result<std::string> install_update(app::App& app, bool sale_open);

}  // namespace vantolo::orrinde

template <> struct vantolo::core::JsonRecord<vantolo::orrinde::UpdateStatus> {
  static constexpr std::string_view name = "UpdateStatus";
  static auto fields() {
    using R = vantolo::orrinde::UpdateStatus;
    return std::tuple{field("stage", &R::stage),
                      field("version", &R::version),
                      field("notes", &R::notes),
                      field("changesDatabase", &R::changes_database),
                      field("rollback", &R::rollback),
                      field("done", &R::done),
                      field("total", &R::total),
                      field("reason", &R::reason),
                      field("fromMainComputer", &R::from_main_computer),
                      field("cannot", &R::cannot),
                      field("running", &R::running)};
  }
};
