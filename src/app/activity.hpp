// Recent activity: the owner's read of the shop's audit log, newest first.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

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
using core::to_json;

// Owner only (ViewActivity). At most min(limit, 500) entries.
core::Result<std::vector<ActivityEntry>> recent_activity(App& app, uint32_t limit);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::ActivityEntry> {
  static constexpr std::string_view name = "ActivityEntry";
  static auto fields() {
    using R = vantolo::app::ActivityEntry;
    return std::tuple{field("at", &R::at), field("who", &R::who), field("action", &R::action),
                      field("entity", &R::entity), field("detail", &R::detail)};
  }
};
