// Problem reports: the one check every error or crash report passes before it travels.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace vantolo::app {

// The report built from `source`: {at, kind, location, message, screen, target, version}, every
// member present (null where the source gave nothing usable), texts clipped to their limits;
// none unless `kind` is exactly "error" or "crash", `source` is an object and its "message" is a
// text that is not blank.
std::optional<core::Json> report_item(std::string_view kind, const core::Json& source);

}  // namespace vantolo::app
