// Recent activity: the owner's read of the shop's audit log, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace vantolo::app {

class App;

inline constexpr uint32_t kActivityCap = 500;

struct ActivityEntry {
  std::string at;
  std::optional<std::string> who;  // the person's current name
  std::string action;
  std::string entity;
  nlohmann::json detail;  // null when the stored text is not JSON
};
// {"at","who","action","entity","detail"}.
nlohmann::ordered_json to_json(const ActivityEntry& e);

// Owner only (ViewActivity). At most min(limit, 500) entries.
core::Result<std::vector<ActivityEntry>> recent_activity(App& app, uint32_t limit);

}  // namespace vantolo::app
