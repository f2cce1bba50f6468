// Where this user's data and logs live: the XDG base folders, named after the application
// identifier.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace vantolo::platform {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
core::Result<std::filesystem::path> data_dir(std::string_view identifier);

// $XDG_STATE_HOME/<identifier>/logs, or ~/.local/state/<identifier>/logs.
core::Result<std::filesystem::path> log_dir(std::string_view identifier);

}  // namespace vantolo::platform
